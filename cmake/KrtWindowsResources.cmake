# SPDX-License-Identifier: MIT
# Version resources of the Windows binaries, from the project version (the one KRTGetVersion
# gives), and an application manifest for the programs.
#
#   krt_windows_resource(<target> <description>)
#
# gives <target> a VERSIONINFO (CompanyName, FileDescription, FileVersion, InternalName,
# LegalCopyright, OriginalFilename, ProductName, ProductVersion) and, for an executable, the
# manifest cmake/krt.manifest.in (asInvoker) as its resource 1 of type RT_MANIFEST, the one
# the loader reads.
set(KRT_RC_COMPANY "The krt developers")
set(KRT_RC_COPYRIGHT "Copyright (c) 2026 The krt developers. MIT License.")

function(krt_windows_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(KRT_RC_DESCRIPTION "${description}")
  set(KRT_RC_INTERNAL_NAME ${output_name})
  set(dir ${PROJECT_BINARY_DIR}/resources)
  if(type STREQUAL "EXECUTABLE")
    set(KRT_RC_FILENAME ${output_name}.exe)
    set(KRT_RC_FILETYPE VFT_APP)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/krt.manifest.in ${dir}/${target}.manifest @ONLY)
    # 1: CREATEPROCESS_MANIFEST_RESOURCE_ID; 24: RT_MANIFEST.
    set(KRT_RC_MANIFEST "1 24 \"${dir}/${target}.manifest\"")
  else()
    set(KRT_RC_FILENAME ${output_name}.dll)
    set(KRT_RC_FILETYPE VFT_DLL)
    set(KRT_RC_MANIFEST "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/krt.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  if(type STREQUAL "EXECUTABLE")
    set_property(SOURCE ${dir}/${target}.rc TARGET_DIRECTORY ${target} APPEND PROPERTY
                 OBJECT_DEPENDS ${dir}/${target}.manifest)
  endif()
endfunction()

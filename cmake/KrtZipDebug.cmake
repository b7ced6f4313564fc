# SPDX-License-Identifier: MIT
# The Windows .zip's binaries, stripped, and their debug information in a -debug.zip beside
# it. CPack runs this script twice (CPACK_PRE_BUILD_SCRIPTS and CPACK_POST_BUILD_SCRIPTS in
# cmake/KrtPackage.cmake):
#
# - before it packs the staging tree: for each .dll and .exe, objcopy --only-keep-debug writes
#   NAME.debug into CPACK_KRT_DEBUG_DIR (the same relative path), --strip-all strips the
#   binary and --add-gnu-debuglink names NAME.debug in it, with the CRC-32 that debuggers
#   check the file against;
# - after it has made the .zip (CPACK_PACKAGE_FILES is set then): the debug tree becomes
#   <the zip's name>-debug.zip, whose top folder is the main zip's, so that both unpack into
#   one tree.
cmake_minimum_required(VERSION 3.25)

foreach(var CPACK_KRT_OBJCOPY CPACK_KRT_DEBUG_DIR CPACK_PACKAGE_FILE_NAME CPACK_PACKAGE_DIRECTORY)
  if(NOT ${var})
    message(FATAL_ERROR "KrtZipDebug: ${var} is not set")
  endif()
endforeach()
set(debug_tree ${CPACK_KRT_DEBUG_DIR}/${CPACK_PACKAGE_FILE_NAME})

function(krt_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "KrtZipDebug: ${command} failed: ${error}")
  endif()
endfunction()

if(NOT DEFINED CPACK_PACKAGE_FILES)
  # The staging tree holds the top folder, CPACK_PACKAGE_FILE_NAME, with bin/ inside.
  set(stage ${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME})
  if(NOT IS_DIRECTORY ${stage})
    set(stage ${CPACK_TEMPORARY_DIRECTORY})
  endif()
  file(REMOVE_RECURSE ${CPACK_KRT_DEBUG_DIR})
  file(GLOB_RECURSE binaries RELATIVE ${stage} ${stage}/*.dll ${stage}/*.exe)
  if(NOT binaries)
    message(FATAL_ERROR "KrtZipDebug: no .dll or .exe in ${stage}")
  endif()
  foreach(binary IN LISTS binaries)
    set(debug ${debug_tree}/${binary}.debug)
    get_filename_component(debug_dir ${debug} DIRECTORY)
    get_filename_component(name ${binary} NAME)
    file(MAKE_DIRECTORY ${debug_dir})
    krt_run(${CPACK_KRT_OBJCOPY} --only-keep-debug ${stage}/${binary} ${debug})
    krt_run(${CPACK_KRT_OBJCOPY} --strip-all ${stage}/${binary})
    # The link holds the debug file's name only; a debugger looks for it beside the binary.
    krt_run(${CMAKE_COMMAND} -E chdir ${debug_dir}
            ${CPACK_KRT_OBJCOPY} --add-gnu-debuglink=${name}.debug ${stage}/${binary})
    message(STATUS "KrtZipDebug: ${binary} stripped, its debug information in ${binary}.debug")
  endforeach()
else()
  # Beside the zip, where CPack copies it after this script (CPACK_PACKAGE_FILES names the
  # copy still in its working tree).
  set(debug_zip ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-debug.zip)
  file(REMOVE ${debug_zip})
  krt_run(${CMAKE_COMMAND} -E chdir ${CPACK_KRT_DEBUG_DIR}
          ${CMAKE_COMMAND} -E tar cf ${debug_zip} --format=zip ${CPACK_PACKAGE_FILE_NAME})
  message(STATUS "KrtZipDebug: ${debug_zip}")
endif()

# SPDX-License-Identifier: MIT
# What `cmake --install` lays out, and the convention for the project's programs.
#
# Linux (any prefix):              Windows (the tree of the .zip):
#   bin/krt-sim, other programs      bin/krt.dll
#   lib/libkrt.so.1 and its links    lib/libkrt.dll.a (GNU linkers), lib/krt.lib (Microsoft's)
#   include/krt.h, krt.hpp,          lib/krt.def (the import names, for making another import
#     krt_version.h                    library: dlltool --kill-at -d krt.def -D krt.dll ...)
#   lib/cmake/krt/, lib/pkgconfig/   include/, lib/cmake/krt/, lib/pkgconfig/
# (lib/ is CMAKE_INSTALL_LIBDIR, which GNUInstallDirs may make lib/<multiarch> under /usr.)
include(CMakePackageConfigHelpers)

# krt_install_program(<target>...): installs programs to bin/. On Linux each gets an RPATH
# relative to its own location ($ORIGIN/../lib), so an installed program finds the installed
# libkrt.so wherever the tree was installed or copied, without LD_LIBRARY_PATH or ldconfig.
# Every program of the project (krt-sim, krt-show, krt, ...) is installed with this call, in
# the CMakeLists.txt that defines it, right after its add_executable().
function(krt_install_program)
  if(NOT WIN32)
    file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  endif()
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endfunction()

install(TARGETS krt EXPORT krtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES include/krt.h include/krt.hpp ${PROJECT_BINARY_DIR}/include/krt_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(WIN32)
  install(FILES ${KRT_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(FILES ${KRT_IMPORT_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME krt.def
          COMPONENT development)
endif()
install(EXPORT krtTargets NAMESPACE krt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krt
  COMPONENT development)

configure_package_config_file(cmake/krtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/krtConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/krtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/krtConfig.cmake ${PROJECT_BINARY_DIR}/krtConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/krt COMPONENT development)

configure_file(cmake/krt.pc.in ${PROJECT_BINARY_DIR}/krt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/krt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

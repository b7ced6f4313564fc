# SPDX-License-Identifier: MIT
# Packages of the install tree, made with `cpack` in the build directory (or the `package`
# target).
#
# Linux: Debian packages, one per install component, as Debian splits a library:
#   libkrt1      the shared library (libkrt.so.1 and its versioned file); what a program that
#                uses krt needs at run time. Its name carries the soname's major version, so
#                a later libkrt2 can be installed beside it.
#   libkrt-dev   what building against krt needs: krt.h, krt.hpp, krt_version.h, the libkrt.so
#                link, the CMake package and krt.pc. Depends on the same version of libkrt1.
#   krt-tools    the programs (krt-sim and the others installed with krt_install_program).
#   python3-krt  the Python binding (lib/python3/dist-packages/krt), pure Python over libkrt1.
# Windows: one .zip of the whole install tree (bin/krt.dll, lib/, include/, the CMake package).
set(CPACK_PACKAGE_NAME krt)
set(CPACK_PACKAGE_VENDOR "krt")
set(CPACK_PACKAGE_CONTACT "krt developers <krt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The symbols of krt.dll stay: the export-table check of the tests reads them, and the DLL
  # is small.
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development programs python)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkrt${PROJECT_VERSION_MAJOR})
  # A shlibs file, so packages built against libkrt1 depend on it; the package's scripts run
  # ldconfig on install and removal, so the loader's cache knows the library at once.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkrt-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "libkrt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-1)")

  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME krt-tools)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
  # The programs that use the library depend on the library package of this very build;
  # dpkg-shlibdeps finds libkrt.so.1 in the build tree for the rest of their dependencies.
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS
      "libkrt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-1)")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-krt)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3, libkrt${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION}-1)")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "krt for Python: the binding of the krt library")

  # Dependencies on the C and C++ runtimes, from the files themselves.
  find_program(KRT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KRT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "krt shared library")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "krt development files: headers, CMake package, krt.pc")
  set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "krt programs: the module simulator and tools")
endif()

include(CPack)

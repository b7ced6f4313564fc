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
# Windows: krt-VERSION-win32.zip (or -win64) of the whole install tree (bin/krt.dll and the
#   programs, stripped; lib/, include/, the CMake package) with README.txt, LICENSE.txt, the
#   HTML documentation in doc/html/ and the examples; and krt-VERSION-win32-debug.zip, the
#   debug information of the binaries (bin/NAME.debug, which each binary names in its
#   .gnu_debuglink section), in a tree of the same name, to unpack over the first.
#
# Every package carries the licence: /usr/share/doc/PACKAGE/copyright in Debian's
# machine-readable format, LICENSE.txt in the zip.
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
  # The binaries are stripped by the script below, which keeps their debug information apart;
  # CPack's own stripping would lose it. The build tree's files keep their symbols for the tests.
  set(CPACK_STRIP_FILES OFF)

  # For a Windows user: the licence, the README, the HTML documentation and the examples. The
  # text files get CRLF line ends, which every Notepad shows as lines.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(KRT_ZIP_ARCH 32-bit)
  else()
    set(KRT_ZIP_ARCH 64-bit)
  endif()
  set(KRT_ZIP_SYSTEM ${CPACK_SYSTEM_NAME})
  set(KRT_ZIP_TRIPLET ${KRT_MINGW_TRIPLET})
  set(KRT_VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    ${PROJECT_BINARY_DIR}/zip/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/zip/LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/zip/README.txt ${PROJECT_BINARY_DIR}/zip/LICENSE.txt
    DESTINATION . COMPONENT documentation)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
    COMPONENT documentation)
  if(KRT_DOCS_HTML)
    install(DIRECTORY ${KRT_DOCS_HTML}/ DESTINATION doc/html COMPONENT documentation)
  else()
    message(WARNING "doxygen not found: the .zip will have no doc/html")
  endif()
  # The bindings come with the install tree: the Python package in bin/krt (beside krt.dll,
  # where it finds the library), the C# and Pascal sources in share/krt/bindings.

  # Stripping, with the debug information kept in the -debug.zip (cmake/KrtZipDebug.cmake).
  set(CPACK_KRT_OBJCOPY ${CMAKE_OBJCOPY})
  set(CPACK_KRT_DEBUG_DIR ${PROJECT_BINARY_DIR}/packages-debug)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KrtZipDebug.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KrtZipDebug.cmake)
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
  # The licence in each package, as Debian wants it: /usr/share/doc/PACKAGE/copyright in the
  # machine-readable format, made from LICENSE.
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
  set(copyright "")
  set(licence_text "")
  foreach(line IN LISTS licence_lines)
    if(line MATCHES "^Copyright \\(c\\) (.*)$")
      set(copyright "${CMAKE_MATCH_1}")
    elseif(copyright AND line STREQUAL "")
      string(APPEND licence_text " .\n")
    elseif(copyright)
      string(APPEND licence_text " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" licence_text "${licence_text}")
  if(NOT copyright OR NOT licence_text)
    message(FATAL_ERROR "LICENSE: no copyright line and licence text found")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: krt
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}
Comment: The krt program of krt-tools links, at run time, Debian's libmosquitto1 (EPL-2.0 or
 EDL-1.0) for its MQTT bridge and libtomlplusplus3 (MIT) for the bridge's settings file; their
 licences are in those packages.

Files: *
Copyright: ${copyright}
License: MIT

License: MIT
${licence_text}")
  # krt (the tool) compiles in the web console's header-only libraries: their licences too.
  file(READ ${PROJECT_BINARY_DIR}/debian/copyright programs_copyright)
  string(APPEND programs_copyright "
Files: usr/include/boost/*
Copyright: Vinnie Falco, Christopher M. Kohlhoff and the Boost authors
Comment: Boost.Beast and Boost.Asio, header-only from Debian's libboost1.81-dev, compiled
 into krt for the web console (krt ui).
License: BSL-1.0

Files: usr/include/nlohmann/*
Copyright: 2013-2022 Niels Lohmann
Comment: nlohmann-json, header-only from Debian's nlohmann-json3-dev, compiled into krt.
License: MIT

License: BSL-1.0
 Permission is hereby granted, free of charge, to any person or organization
 obtaining a copy of the software and accompanying documentation covered by
 this license (the \"Software\") to use, reproduce, display, distribute,
 execute, and transmit the Software, and to prepare derivative works of the
 Software, and to permit third-parties to whom the Software is furnished to
 do so, all subject to the following:
 .
 The copyright notices in the Software and this entire statement, including
 the above license grant, this restriction and the following disclaimer,
 must be included in all copies of the Software, in whole or in part, and
 all derivative works of the Software, unless such copies or derivative
 works are solely in the form of machine-executable object code generated by
 a source language processor.
 .
 THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE, TITLE AND NON-INFRINGEMENT. IN NO EVENT
 SHALL THE COPYRIGHT HOLDERS OR ANYONE DISTRIBUTING THE SOFTWARE BE LIABLE
 FOR ANY DAMAGES OR OTHER LIABILITY, WHETHER IN CONTRACT, TORT OR OTHERWISE,
 ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER
 DEALINGS IN THE SOFTWARE.
")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/programs/copyright "${programs_copyright}")
  foreach(component_package runtime:libkrt${PROJECT_VERSION_MAJOR} development:libkrt-dev
                            programs:krt-tools python:python3-krt)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    set(file ${PROJECT_BINARY_DIR}/debian/copyright)
    if(component STREQUAL "programs")
      set(file ${PROJECT_BINARY_DIR}/debian/programs/copyright)
    endif()
    install(FILES ${file}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()

  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "krt shared library")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "krt development files: headers, CMake package, krt.pc")
  set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "krt programs: the module simulator and tools")
endif()

include(CPack)

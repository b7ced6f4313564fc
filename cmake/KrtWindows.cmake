# SPDX-License-Identifier: MIT
# The Windows form of the library: krt.dll with undecorated __stdcall exports listed in a
# module-definition file made from the public header, a version resource from the project
# version, the loader entry point, and a runtime linked in statically so that the DLL imports
# only system DLLs. For the tests: wine, in a prefix of this build, as the emulator that runs
# the cross-built programs.

include(${CMAKE_CURRENT_LIST_DIR}/KrtExports.cmake)
krt_generate_exports(${PROJECT_SOURCE_DIR}/include/krt.h ${PROJECT_BINARY_DIR}/exports)

enable_language(RC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/krt.rc.in ${PROJECT_BINARY_DIR}/krt.rc @ONLY)

# The loader calls DllMain; it is part of the objects so that the tests can call it too.
target_sources(krt_objects PRIVATE ${PROJECT_SOURCE_DIR}/src/library/dllmain_win32.cpp)

target_sources(krt PRIVATE ${PROJECT_BINARY_DIR}/exports/krt.def ${PROJECT_BINARY_DIR}/krt.rc)
set_target_properties(krt PROPERTIES
  PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME krt
  LINK_DEPENDS ${PROJECT_BINARY_DIR}/exports/krt.def)
# The .def names are undecorated; on i686 the linker matches each to its _Name@N symbol
# (stdcall fix-up, wanted here, so not worth a warning) and --kill-at keeps the @N forms out of
# the export table.
target_link_options(krt PRIVATE
  -static -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup -Wl,--kill-at)

# libkrt.dll.a and krt.lib, which resolve the header's decorated names on i686.
include(${CMAKE_CURRENT_LIST_DIR}/KrtImportLibrary.cmake)
krt_import_library(krt ${PROJECT_SOURCE_DIR}/include/krt.h ${PROJECT_BINARY_DIR}/exports)

if(KRT_BUILD_TESTS)
  # The COM ports of the wine prefix: the simulator steered by the integration tests (10: a
  # name in the device namespace), its control line (16) and the simulator of the drop-in
  # consumer (9: a plain name).
  set(KRT_WINE_SIM_PORT 10)
  set(KRT_WINE_CONTROL_PORT 16)
  set(KRT_WINE_CONSUMER_PORT 9)
  # 11, 12, 13: the krt tool's tests, two simulators and the first one's control line;
  # 20: the first simulator again, under a number the library does not map itself.
  set(KRT_WINE_PORTS "${KRT_WINE_CONSUMER_PORT} ${KRT_WINE_SIM_PORT} ${KRT_WINE_CONTROL_PORT} 11 12 13 20")
  set(KRT_WINE_PORT_DIR ${PROJECT_BINARY_DIR}/wine-ports)
  set(KRT_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(KRT_WINEARCH win32)
  else()
    set(KRT_WINEARCH win64)
  endif()
  find_program(KRT_WINE_PROGRAM wine)
  if(NOT KRT_WINE_PROGRAM)
    message(WARNING "wine not found: the Windows tests cannot run on this machine")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/krt-wine.sh.in ${PROJECT_BINARY_DIR}/krt-wine
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/krt-wine)
endif()

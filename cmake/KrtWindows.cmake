# SPDX-License-Identifier: MIT
# The Windows form of the library: krt.dll with undecorated __stdcall exports listed in a
# module-definition file made from the public header, a version resource from the project
# version, the loader entry point, and a runtime linked in statically so that the DLL imports
# only system DLLs. For the tests: wine, in a prefix of this build, as the emulator that runs
# the cross-built programs.

include(${CMAKE_CURRENT_LIST_DIR}/KrtExports.cmake)
krt_generate_exports(${PROJECT_SOURCE_DIR}/include/krt.h ${PROJECT_BINARY_DIR}/exports)

enable_language(RC)
include(${CMAKE_CURRENT_LIST_DIR}/KrtWindowsResources.cmake)

# The loader calls DllMain; it is part of the objects so that the tests can call it too.
target_sources(krt_objects PRIVATE ${PROJECT_SOURCE_DIR}/src/library/dllmain_win32.cpp)

target_sources(krt PRIVATE ${PROJECT_BINARY_DIR}/exports/krt.def)
krt_windows_resource(krt "${PROJECT_DESCRIPTION}")
set_target_properties(krt PROPERTIES
  PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME krt
  LINK_DEPENDS ${PROJECT_BINARY_DIR}/exports/krt.def)
# The .def names are undecorated; on i686 the linker matches each to its _Name@N symbol
# (stdcall fix-up, wanted here, so not worth a warning) and --kill-at keeps the @N forms out of
# the export table.
target_link_options(krt PRIVATE
  -static -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup -Wl,--kill-at)
# The DLL's compiler runtime is the Win32 thread model's (the programs keep the posix one):
# winpthreads, linked into a DLL, loses a TLS slot, two handles and its records of threads at
# every unload, and ends the host after about a thousand loads. What the Win32 runtime keeps,
# dll_runtime_win32.cpp gives back on unload: it is the DLL's emulated TLS, and it closes the
# runtime's semaphores, which the link routes through it.
set_target_properties(krt PROPERTIES
  CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/win32-thread-runtime-link.sh)
target_sources(krt PRIVATE ${PROJECT_SOURCE_DIR}/src/library/dll_runtime_win32.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/library/dll_runtime_win32.cpp PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Wshadow;-Werror")
# The 32-bit DLL keeps frame pointers, so that stacks in crash dumps that pass through it can
# be walked without its debug information (the 64-bit one has unwind tables for that).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_options(krt_objects PRIVATE -fno-omit-frame-pointer)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/library/dll_runtime_win32.cpp APPEND PROPERTY
               COMPILE_OPTIONS -fno-omit-frame-pointer)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The names as the linker sees them without the leading underscore of 32-bit C names.
  target_link_options(krt PRIVATE
    -Wl,--wrap=_imp__CreateSemaphoreW@16 -Wl,--wrap=_imp__CloseHandle@4)
else()
  target_link_options(krt PRIVATE -Wl,--wrap=__imp_CreateSemaphoreW -Wl,--wrap=__imp_CloseHandle)
endif()
# The oldest Windows the DLL loads on, in its header: Windows XP SP3 (5.1) for the 32-bit DLL,
# Windows XP x64 Edition (5.2) for the 64-bit one. It imports nothing later
# (platform/win32/tick_count64.cpp keeps the runtime's GetTickCount64 out; the test
# windows_minimum_version checks every import).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KRT_WINDOWS_MAJOR 5)
  set(KRT_WINDOWS_MINOR 1)
else()
  set(KRT_WINDOWS_MAJOR 5)
  set(KRT_WINDOWS_MINOR 2)
endif()
target_link_options(krt PRIVATE
  -Wl,--major-subsystem-version,${KRT_WINDOWS_MAJOR},--minor-subsystem-version,${KRT_WINDOWS_MINOR}
  -Wl,--major-os-version,${KRT_WINDOWS_MAJOR},--minor-os-version,${KRT_WINDOWS_MINOR})

# libkrt.dll.a and krt.lib, which resolve the header's decorated names on i686.
include(${CMAKE_CURRENT_LIST_DIR}/KrtImportLibrary.cmake)
krt_import_library(krt ${PROJECT_SOURCE_DIR}/include/krt.h ${PROJECT_BINARY_DIR}/exports)

if(KRT_BUILD_TESTS)
  # The COM ports of the wine prefix. Each test program that meets the simulator has its own
  # krt-sim on two ports: the module (a number the library opens, 1..16) and its control line
  # (any number: the harness opens it itself). Programs of one build run side by side.
  set(KRT_WINE_SIM_PROGRAMS krt_windows_serial krt_integration_serial krt_integration_enrol
      krt_integration_serial_faults krt_integration_transfer krt_unit_cpp krt_integration_observe)
  # The module ports are the numbers no test takes for a port without a module (COM3) or for
  # a simulator of its own (9 to 13, and 20), nor for the krt tool's missing port (15).
  set(module_ports 4 5 6 7 8 14 2)
  set(KRT_WINE_SIM_PORTS)
  foreach(program IN LISTS KRT_WINE_SIM_PROGRAMS)
    list(POP_FRONT module_ports module_port)
    if(NOT module_port)
      message(FATAL_ERROR "no COM port left for ${program}: add one to module_ports")
    endif()
    math(EXPR control_port "${module_port} + 20")
    set(KRT_WINE_SIM_PORT_${program} ${module_port})
    set(KRT_WINE_CONTROL_PORT_${program} ${control_port})
    list(APPEND KRT_WINE_SIM_PORTS ${module_port} ${control_port})
  endforeach()
  # The simulator of the drop-in consumer (9: a plain name) and of the examples (10: a name in
  # the device namespace); 11, 12, 13: the krt tool's tests, two simulators and the first
  # one's control line.
  set(KRT_WINE_CONSUMER_PORT 9)
  set(KRT_WINE_EXAMPLES_PORT 10)
  list(JOIN KRT_WINE_SIM_PORTS " " sim_ports)
  # 20: the krt tool's first simulator again, under a number the library does not map itself.
  set(KRT_WINE_PORTS "${KRT_WINE_CONSUMER_PORT} ${KRT_WINE_EXAMPLES_PORT} 11 12 13 20 ${sim_ports}")

  # krt_wine_sim_ports(<program> <port-var> <control-var>): the two ports of a test program.
  function(krt_wine_sim_ports program port_var control_var)
    if(NOT DEFINED KRT_WINE_SIM_PORT_${program})
      message(FATAL_ERROR "${program} meets the simulator under wine: give it its ports in "
                          "KRT_WINE_SIM_PROGRAMS (cmake/KrtWindows.cmake)")
    endif()
    set(${port_var} ${KRT_WINE_SIM_PORT_${program}} PARENT_SCOPE)
    set(${control_var} ${KRT_WINE_CONTROL_PORT_${program}} PARENT_SCOPE)
  endfunction()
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

# SPDX-License-Identifier: MIT
# GoogleTest for a cross build: compiled from the sources Debian ships in /usr/src/googletest
# (package googletest) with the cross compiler, since the distribution's libraries are built
# for the host. Defines GTest::gtest and GTest::gtest_main like find_package(GTest) does.
#
# Its headers are included as system headers, as they are from the installed package, so the
# project's warning flags do not apply to them.
if(TARGET GTest::gtest)
  return()
endif()

set(KRT_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources to cross-build (the googletest directory of the distribution)")
if(NOT EXISTS ${KRT_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${KRT_GTEST_SOURCE_DIR}: install googletest")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_build_tests OFF CACHE BOOL "" FORCE)
set(gtest_build_samples OFF CACHE BOOL "" FORCE)
# GoogleTest's own CMakeLists reads BUILD_SHARED_LIBS; the tests link it statically.
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${KRT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# GoogleTest 1.11 and later define these names themselves.
# Its speed does not matter to the tests; its compile time does (gtest-all.cc is large).
target_compile_options(gtest PRIVATE -O0)
target_compile_options(gtest_main PRIVATE -O0)

if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

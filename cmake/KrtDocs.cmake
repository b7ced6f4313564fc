# SPDX-License-Identifier: MIT
# The `docs` target: Doxygen HTML of the public headers and of the topic pages in docs/, in
# <build>/docs/html. Every warning is an error, so a public function, parameter or result
# left undocumented fails the target. It is not part of `all`; CI builds it as a stage of its
# own.
find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen is not installed (Debian package doxygen)"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

set(KRT_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KRT_DOCS_OUTPUT}/Doxyfile @ONLY)
file(GLOB KRT_DOCS_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
add_custom_target(docs
  COMMAND ${DOXYGEN_EXECUTABLE} ${KRT_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/include/krt.h ${PROJECT_SOURCE_DIR}/include/krt.hpp
          ${KRT_DOCS_PAGES}
  COMMENT "Doxygen HTML in ${KRT_DOCS_OUTPUT}/html"
  VERBATIM)

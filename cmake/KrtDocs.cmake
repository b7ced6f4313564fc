# SPDX-License-Identifier: MIT
# The `docs` target: Doxygen HTML of the public headers and of the topic pages in docs/, in
# <build>/docs/html. Every warning is an error, so a public function, parameter or result
# left undocumented fails the target. On Linux it is not part of `all` (CI builds it as a
# stage of its own); a Windows build makes it for the .zip. Sets KRT_DOCS_HTML, the HTML
# directory, when Doxygen is there.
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
# Made again only when a page or a header changed; a run that warned counts as not made.
add_custom_command(OUTPUT ${KRT_DOCS_OUTPUT}/html/index.html
  COMMAND ${DOXYGEN_EXECUTABLE} ${KRT_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/include/krt.h ${PROJECT_SOURCE_DIR}/include/krt.hpp
          ${KRT_DOCS_PAGES} ${KRT_DOCS_OUTPUT}/Doxyfile
  COMMENT "Doxygen HTML in ${KRT_DOCS_OUTPUT}/html"
  VERBATIM)
# The Windows .zip carries the HTML, so a Windows build makes it with everything else.
if(WIN32)
  set(KRT_DOCS_IN_ALL ALL)
endif()
add_custom_target(docs ${KRT_DOCS_IN_ALL} DEPENDS ${KRT_DOCS_OUTPUT}/html/index.html)
set(KRT_DOCS_HTML ${KRT_DOCS_OUTPUT}/html)

# SPDX-License-Identifier: MIT
# The export list of the Windows DLL, taken from the public header so that it never falls out
# of step with the functions that exist: every declaration of the form
#   KRT_EXPORT int KRT_API KRTName(...
# in include/krt.h is one export. CMake re-runs when the header changes.
#
# krt_generate_exports(<header> <output dir>) writes into <output dir>:
#   krt.def              the module-definition file the DLL is linked with
#   krt_exports.txt      the names, one a line (for the export-table check)
#   krt_export_names.h   KRT_EXPORT_NAMES, the names as a C initializer list (for consumers)
# and sets KRT_EXPORT_NAMES (the list) in the caller's scope.
function(krt_generate_exports header outdir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(STRINGS ${header} lines REGEX "KRT_API[ \t]+KRT[A-Za-z0-9_]*[ \t]*\\(")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "KRT_API[ \t]+(KRT[A-Za-z0-9_]*)[ \t]*\\(" match "${line}")
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "No exported functions found in ${header}")
  endif()
  list(SORT names)

  set(def "; Generated from krt.h by the build; do not edit.\nLIBRARY krt.dll\nEXPORTS\n")
  set(txt "")
  set(h "/* Generated from krt.h by the build; do not edit. */\n#define KRT_EXPORT_COUNT ${count}\n#define KRT_EXPORT_NAMES")
  foreach(name IN LISTS names)
    string(APPEND def "    ${name}\n")
    string(APPEND txt "${name}\n")
    string(APPEND h " \\\n    \"${name}\",")
  endforeach()
  string(APPEND h "\n")

  # Written only when different, so that a header edit that leaves the list alone relinks
  # nothing.
  foreach(pair "krt.def|def" "krt_exports.txt|txt" "krt_export_names.h|h")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 file)
    list(GET pair 1 var)
    file(CONFIGURE OUTPUT ${outdir}/${file} CONTENT "${${var}}" @ONLY)
  endforeach()
  set(KRT_EXPORT_NAMES ${names} PARENT_SCOPE)
endfunction()

# SPDX-License-Identifier: MIT
# Checks that a PE file loads on the oldest Windows it claims, from its headers and import
# table as objdump -p prints them:
# - the subsystem and operating-system versions of its header are MAJOR.MINOR;
# - every function it imports is in LIST (lines "DLL function", # comments), the exports of
#   that Windows version's system DLLs that the file may use.
#
#   cmake -DOBJDUMP=... -DFILE=krt.dll -DLIST=windows_xp_imports.txt -DMAJOR=5 -DMINOR=1
#         -P check_minimum_windows.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP FILE LIST MAJOR MINOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed")
endif()
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

set(failures)
foreach(field Subsystem OSystem)
  set(version "")
  foreach(part Major Minor)
    foreach(line IN LISTS lines)
      if(line MATCHES "^${part}${field}Version[ \t]+([0-9]+)")
        list(APPEND version ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  if(NOT version STREQUAL "${MAJOR};${MINOR}")
    list(APPEND failures "${field} version is '${version}', not ${MAJOR}.${MINOR}")
  endif()
endforeach()

file(STRINGS ${LIST} entries REGEX "^[^#]")
set(allowed)
foreach(entry IN LISTS entries)
  string(TOLOWER "${entry}" entry)
  string(STRIP "${entry}" entry)
  list(APPEND allowed "${entry}")
endforeach()

set(dll "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
  elseif(line MATCHES "^[ \t]*$" OR line MATCHES "^The Export Tables")
    set(dll "")
  elseif(dll AND line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z0-9_@?$]+)")
    set(function "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    string(TOLOWER "${dll} ${function}" key)
    if(NOT key IN_LIST allowed)
      list(APPEND failures "imports ${dll} ${function}, which ${LIST} does not list")
    endif()
  elseif(dll AND line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+<none>|Ordinal")
    list(APPEND failures "imports by ordinal from ${dll}: ${line}")
  endif()
endforeach()
if(count EQUAL 0)
  list(APPEND failures "no imported function found in the dump")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${FILE} does not load on Windows ${MAJOR}.${MINOR}:\n  ${text}")
endif()
message(STATUS "${FILE}: Windows ${MAJOR}.${MINOR} headers, ${count} imports all listed")

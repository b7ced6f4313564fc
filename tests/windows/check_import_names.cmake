# SPDX-License-Identifier: MIT
# Checks the import names of krt.dll (krt-import.def, from which libkrt.dll.a and krt.lib are
# made) against the functions the DLL defines: on i686 each listed name@N must be the
# decorated symbol _name@N that the compiler gave the function, or callers compiled with
# krt.h would ask the import library for a name it binds to nothing; on x86_64 the names are
# plain. Every exported function must be listed.
#
#   cmake -DNM=... -DDLL=krt.dll -DDEF=krt-import.def -DEXPORTS=krt_exports.txt -P ...
cmake_minimum_required(VERSION 3.25)

foreach(var NM DLL DEF EXPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} --defined-only ${DLL} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} ${DLL} failed")
endif()
string(REGEX MATCHALL " T _?KRT[A-Za-z0-9_]*(@[0-9]+)?" defined "${symbols}")
list(TRANSFORM defined REPLACE "^ T _?" "")

file(STRINGS ${DEF} lines REGEX "^    KRT")
list(TRANSFORM lines STRIP)
file(STRINGS ${EXPORTS} exported)

set(failed FALSE)
set(listed)
foreach(name IN LISTS lines)
  if(name MATCHES "@")
    # Decorated: the DLL must define exactly this symbol.
    if(NOT name IN_LIST defined)
      message(SEND_ERROR "${name} is not what the DLL defines for it")
      set(failed TRUE)
    endif()
  endif()
  string(REGEX REPLACE "@[0-9]+$" "" plain "${name}")
  list(APPEND listed ${plain})
endforeach()
set(missing ${exported})
list(REMOVE_ITEM missing ${listed})
if(missing)
  message(SEND_ERROR "Exported but missing from the import names: ${missing}")
  set(failed TRUE)
endif()
list(LENGTH lines count)
message(STATUS "${count} import names checked")
if(failed)
  message(FATAL_ERROR "the import names of krt.dll are wrong")
endif()

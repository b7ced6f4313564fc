# SPDX-License-Identifier: MIT
# Checks the export and import tables of krt.dll, as objdump -p prints them:
# - the exported names are exactly the functions the public header declares, undecorated (no
#   _Name@N forms beside them), and nothing is exported by ordinal only;
# - every KRT function the DLL defines (its symbol table, as nm prints it) is exported, which
#   the header's list alone cannot show when a declaration escaped it;
# - every imported DLL is a system DLL, so the runtime is inside the DLL.
#
#   cmake -DOBJDUMP=... -DNM=... -DDLL=krt.dll -DEXPORTS=krt_exports.txt -P check_dll_tables.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP NM DLL EXPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# System DLLs the library may use (compared without regard to case).
set(system_dlls kernel32.dll user32.dll gdi32.dll setupapi.dll ws2_32.dll msvcrt.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
# Square brackets would group list items; the table lines are read with <> in their place.
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

set(section "")
set(import_dll "")
set(setupapi_functions)
set(exported)
set(address_entries 0)
set(imports)
foreach(line IN LISTS lines)
  if(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(section names)
  elseif(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section addresses)
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]+< *[0-9]+> (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "addresses" AND line MATCHES "^[ \t]+< *[0-9]+> ")
    math(EXPR address_entries "${address_entries} + 1")
  endif()
  if(line MATCHES "DLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
    string(TOLOWER "${CMAKE_MATCH_1}" import_dll)
  elseif(line STREQUAL "" OR line MATCHES "^[ \t]*$")
    set(import_dll "")
  elseif(import_dll STREQUAL "setupapi.dll" AND line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z0-9_]+)")
    list(APPEND setupapi_functions "${CMAKE_MATCH_1}")
  endif()
endforeach()

file(STRINGS ${EXPORTS} declared)
list(SORT exported)
list(SORT declared)
set(failed FALSE)

list(LENGTH exported exported_count)
list(LENGTH declared declared_count)
message(STATUS "${exported_count} names exported, ${declared_count} declared in krt.h")
if(NOT exported STREQUAL declared)
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  message(SEND_ERROR "Export names differ from the header.\n  missing: ${missing}\n"
                     "  not declared: ${extra}")
  set(failed TRUE)
endif()
if(NOT address_entries EQUAL exported_count)
  message(SEND_ERROR "${address_entries} exported addresses but ${exported_count} names: "
                     "something is exported by ordinal only")
  set(failed TRUE)
endif()

# Defined functions: _Name and _Name@N (i686), Name (x86_64).
execute_process(COMMAND ${NM} --defined-only ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} ${DLL} failed")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ T _?KRT[A-Za-z0-9_]*" defined "${symbols}")
list(TRANSFORM defined REPLACE "^[0-9a-fA-F]+ T _?" "")
list(REMOVE_DUPLICATES defined)
list(LENGTH defined defined_count)
message(STATUS "${defined_count} KRT functions defined")
if(defined_count EQUAL 0)
  message(SEND_ERROR "No KRT functions in the symbol table of ${DLL} (stripped?)")
  set(failed TRUE)
endif()
set(unexported ${defined})
list(REMOVE_ITEM unexported ${exported})
if(unexported)
  message(SEND_ERROR "Defined but not exported: ${unexported}")
  set(failed TRUE)
endif()

message(STATUS "Imports: ${imports}")
if(NOT imports)
  message(SEND_ERROR "No import table found")
  set(failed TRUE)
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls)
    message(SEND_ERROR "Imports ${dll}, which is not a system DLL")
    set(failed TRUE)
  endif()
endforeach()

# SETUPAPI serves only the device-interface enumeration of the USB link's driver class.
set(setupapi_allowed SetupDiGetClassDevsA SetupDiEnumDeviceInterfaces
    SetupDiGetDeviceInterfaceDetailA SetupDiDestroyDeviceInfoList)
message(STATUS "From SETUPAPI: ${setupapi_functions}")
foreach(function IN LISTS setupapi_functions)
  if(NOT function IN_LIST setupapi_allowed)
    message(SEND_ERROR "Imports ${function} from SETUPAPI")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "krt.dll tables are wrong")
endif()

# SPDX-License-Identifier: MIT
# The import libraries of krt.dll that applications link with.
#
# On 32-bit Windows the header declares every function __stdcall, so a caller compiled with it
# refers to the decorated name (KRTErr2Str@8 for two 4-byte parameters), while the DLL exports
# the plain name (KRTErr2Str). An import library made from a .def of plain names knows only
# the plain ones and leaves such callers unresolved. The import library made here lists each
# function by its decorated name and, with --kill-at, binds it to the plain export: callers
# compiled with the header link, and the DLL's export table stays exactly the plain names.
# On x86_64 there is no decoration and both lists are the same.
#
# krt_import_library(<target> <header> <outdir>) writes <outdir>/krt-import.def and, after each
# link of <target>, replaces the linker's own import library with libkrt.dll.a (GNU linkers)
# and writes krt.lib (Microsoft's linker; llvm-dlltool makes it in that linker's short import
# form where it is installed, otherwise it is a copy of libkrt.dll.a, which it reads as well).
# Sets KRT_IMPORT_DEF and KRT_IMPORT_LIB (krt.lib) in the caller's scope.

# The bytes that a function's parameters take on the i686 stack, from its parameter list in
# the header: 4 for each, since every parameter type of the interface is a 32-bit integer or
# a pointer. A type of another size would need its own count, so it stops the configure.
function(krt_stdcall_bytes params out)
  string(STRIP "${params}" params)
  if(params STREQUAL "" OR params STREQUAL "void")
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  if(params MATCHES "(double|float|long long|int64_t|uint64_t|\\.\\.\\.)")
    message(FATAL_ERROR "krt.h: a parameter of another size than 4 bytes (${params}): "
                        "teach krt_stdcall_bytes its size")
  endif()
  string(REGEX REPLACE "[^,]" "" commas "${params}")
  string(LENGTH "${commas}" count)
  math(EXPR bytes "(${count} + 1) * 4")
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

function(krt_import_library target header outdir)
  file(READ ${header} text)
  # Comments may quote declarations; only code counts.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX MATCHALL "KRT_API[ \t\r\n]+KRT[A-Za-z0-9_]*[ \t\r\n]*\\([^)]*\\)" decls
         "${text}")
  set(def "; Generated from krt.h by the build; do not edit.\n")
  string(APPEND def "; The import names of krt.dll: decorated on i686, bound to the plain exports.\n")
  string(APPEND def "LIBRARY krt.dll\nEXPORTS\n")
  set(names)
  foreach(decl IN LISTS decls)
    string(REGEX MATCH "(KRT[A-Za-z0-9_]*)[ \t\r\n]*\\(([^)]*)\\)" _ "${decl}")
    set(name ${CMAKE_MATCH_1})
    if(name IN_LIST names)
      continue()
    endif()
    list(APPEND names ${name})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      krt_stdcall_bytes("${CMAKE_MATCH_2}" bytes)
      string(APPEND def "    ${name}@${bytes}\n")
    else()
      string(APPEND def "    ${name}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${outdir}/krt-import.def CONTENT "${def}" @ONLY)

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
    set(kill_at --kill-at)
    set(llvm_kill_at -k)
  else()
    set(machine i386:x86-64)
    set(kill_at)
    set(llvm_kill_at)
  endif()
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${KRT_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
  endif()
  find_program(KRT_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15)

  set(gnu_lib ${PROJECT_BINARY_DIR}/libkrt.dll.a)
  set(ms_lib ${PROJECT_BINARY_DIR}/krt.lib)
  if(KRT_LLVM_DLLTOOL)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(llvm_machine i386)
    else()
      set(llvm_machine i386:x86-64)
    endif()
    set(ms_command ${KRT_LLVM_DLLTOOL} -m ${llvm_machine} ${llvm_kill_at}
                   -d ${outdir}/krt-import.def -D krt.dll -l ${ms_lib})
  else()
    set(ms_command ${CMAKE_COMMAND} -E copy ${gnu_lib} ${ms_lib})
  endif()
  # The linker writes its import library as part of the link; this replaces it in the same
  # build step, so the tree's own consumers link with the same library as installed ones.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -m ${machine} ${kill_at} -d ${outdir}/krt-import.def -D krt.dll
            -l ${gnu_lib}
    COMMAND ${ms_command}
    COMMENT "Import libraries of krt.dll"
    VERBATIM)
  set_target_properties(${target} PROPERTIES IMPORT_PREFIX lib IMPORT_SUFFIX .dll.a)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${outdir}/krt-import.def)
  set(KRT_IMPORT_DEF ${outdir}/krt-import.def PARENT_SCOPE)
  set(KRT_IMPORT_LIB ${ms_lib} PARENT_SCOPE)
endfunction()

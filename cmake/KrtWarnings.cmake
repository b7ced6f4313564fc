# SPDX-License-Identifier: MIT
# Warnings are errors on every compiler the project builds with.
function(krt_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat=2
    -Wimplicit-fallthrough -Werror)
  # GCC 12 reports out-of-bounds and overlapping copies inside libstdc++'s own inlined
  # std::vector and std::string code at -O2 and above where there are none (GCC bugs 105329,
  # 106199, 107852); the sanitizer build catches real out-of-bounds accesses at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

# SPDX-License-Identifier: MIT
# Installs the package krt where the target interpreter searches for the install prefix, and
# records beside it the library directory of the same installation, relative to the package,
# so that the package loads that library whatever the prefix (and after DESTDIR staging).
#
# Set by the install code before this script: krt_python_source (bindings/python/krt),
# krt_python_site_dirs (the interpreter's site directories, in its search order),
# krt_python_prefix_scheme (its purelib under another prefix, relative), krt_python_libdir
# (CMAKE_INSTALL_LIBDIR), krt_python_binary_dir (for the generated file).
# A relative --prefix is taken from the directory cmake --install runs in, as cmake does.
set(prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH prefix NORMALIZE)

# Of the site directories inside the prefix, the nearest one (fewest levels below it); the
# first in search order on a tie: /usr gives lib/python3/dist-packages on Debian, /usr/local
# lib/python3.X/dist-packages, a virtual environment its site-packages.
set(destination "")
set(best_depth 1000)
foreach(directory IN LISTS krt_python_site_dirs)
  cmake_path(NORMAL_PATH directory)
  cmake_path(IS_PREFIX prefix "${directory}" NORMALIZE inside)
  if(NOT inside)
    continue()
  endif()
  file(RELATIVE_PATH relative "${prefix}" "${directory}")
  string(REGEX MATCHALL "[^/]+" levels "${relative}")
  list(LENGTH levels depth)
  if(depth LESS best_depth)
    set(best_depth ${depth})
    set(destination "${directory}")
  endif()
endforeach()
if(destination STREQUAL "")
  set(destination "${prefix}/${krt_python_prefix_scheme}")
  message(STATUS "The Python package krt goes to ${destination}, which the interpreter does "
                 "not search: add that directory to PYTHONPATH")
endif()
string(REGEX REPLACE "/$" "" destination "${destination}")

file(INSTALL DESTINATION "${destination}" TYPE DIRECTORY FILES "${krt_python_source}"
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

if(IS_ABSOLUTE "${krt_python_libdir}")
  set(libdir "${krt_python_libdir}")
else()
  set(libdir "${prefix}/${krt_python_libdir}")
endif()
file(RELATIVE_PATH relative_libdir "${destination}/krt" "${libdir}")
if(relative_libdir STREQUAL "")
  set(relative_libdir ".")
endif()
# A name of this install's own, so that installs side by side (a test's, cpack's) do not take
# each other's file.
string(RANDOM LENGTH 12 unique)
string(TIMESTAMP now "%s%f")
set(generated "${krt_python_binary_dir}/library_dir-${now}-${unique}.txt")
file(WRITE "${generated}" "${relative_libdir}\n")
file(INSTALL DESTINATION "${destination}/krt" TYPE FILE FILES "${generated}"
  RENAME library_dir.txt)
file(REMOVE "${generated}")

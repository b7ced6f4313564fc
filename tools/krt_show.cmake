# SPDX-License-Identifier: MIT
# krt-show: a grey BMP file in a window, painted through KRTShowFingerData. Builds on every
# system.
if(WIN32)
  # A console program, so that its messages reach the terminal. It carries the library's
  # objects rather than importing krt.dll: an import library of the undecorated __stdcall
  # exports cannot satisfy the decorated names that 32-bit callers ask for.
  add_executable(krt-show krt_show.cpp krt_show_win32.cpp)
  target_link_libraries(krt-show PRIVATE krt_objects user32 gdi32)
  set(krt_show_built TRUE)
else()
  find_package(X11)
  if(X11_FOUND)
    add_executable(krt-show krt_show.cpp krt_show_x11.cpp)
    target_link_libraries(krt-show PRIVATE krt X11::X11)
    set(krt_show_built TRUE)
  else()
    message(WARNING "libX11 not found (Debian: libx11-dev): krt-show is left out")
  endif()
endif()
if(krt_show_built)
  krt_warnings(krt-show)
  krt_install_program(krt-show)
  if(KRT_BUILD_TESTS)
    # Shows a golden grey BMP for a second; skipped without a display unless one is promised.
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(krt_show_command ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:krt-show>)
    else()
      set(krt_show_command $<TARGET_FILE:krt-show>)
    endif()
    add_test(NAME krt_show_window
             COMMAND sh ${PROJECT_SOURCE_DIR}/tests/display/with_display.sh ${krt_show_command}
                     ${PROJECT_SOURCE_DIR}/tests/golden/host/grey_64x32.bmp --scale 4 --seconds 1)
    set_tests_properties(krt_show_window PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 60 RESOURCE_LOCK krt_display)
  endif()
endif()

/* SPDX-License-Identifier: MIT */
// Image files krt writes beside the library's BMP: PNG through the system's encoder (libpng on
// Linux, GDI+ on Windows), and a window that shows an image.
#pragma once

#include <string>
#include <vector>

namespace krt::cli {

// Writes width x height grey values, first row at the top, as an 8-bit grey PNG. False with
// the reason in `error`.
bool WriteGreyPng(const std::string &path, const unsigned char *pixels, int width, int height,
                  std::string &error);

// The same PNG in memory, compressed for speed rather than size (a grey fingerprint image
// loses little by it): for the web console, which serves each capture once.
bool EncodeGreyPng(const unsigned char *pixels, int width, int height,
                   std::vector<unsigned char> &png, std::string &error);

// Whether this build and session can show a window at all (a display to open); false with
// the reason in `error`. Asked before the user is asked for a finger.
bool CanShow(std::string &error);

// Opens a window of the image's size, paints the image with KRTShowFingerData and keeps it
// until the user closes it, presses a key, or `seconds` pass (0: no limit). False with the
// reason in `error` (no display, painting failed).
bool ShowImage(const unsigned char *pixels, int width, int height, int seconds, std::string &error);

}  // namespace krt::cli

// SPDX-License-Identifier: MIT
// PNG files through libpng.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

#include "image_file.h"

namespace krt::cli {

bool WriteGreyPng(const std::string &path, const unsigned char *pixels, int width, int height,
                  std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create the file";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        error = "out of memory";
        return false;
    }
    // libpng reports its errors by a long jump back here; nothing with a destructor lives
    // between this point and the calls that may jump.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        error = "libpng failed to write the file";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < height; ++row)
        png_write_row(png,
                      pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(width));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0) {
        error = "write failed";
        return false;
    }
    return true;
}

}  // namespace krt::cli

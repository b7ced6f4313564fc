// SPDX-License-Identifier: MIT
// The failing bodies of the painting group: what a system without a display has.
#include "platform/painting.h"

namespace krt::platform {

// Gives each painting call a default that does nothing and reports failure, so a system's own
// class overrides just what it can do. Handles come back null and success flags false, while
// output arguments stay unwritten, so a caller has to test the result before reading them. The
// exception is Platform::Paint at the end, which hands out the native painting of the build.
void Painting::BeginPaintScope(OsHandle) {}

void Painting::EndPaintScope() {}

bool Painting::IsWindow(OsHandle) {
    return false;
}

int Painting::MessageBoxA(OsHandle, const char *, const char *, std::uint32_t) {
    return 0;
}

OsHandle Painting::GlobalAlloc(std::uint32_t, std::size_t) {
    return nullptr;
}

void *Painting::GlobalLock(OsHandle) {
    return nullptr;
}

bool Painting::GlobalUnlock(OsHandle) {
    return false;
}

bool Painting::GlobalFree(OsHandle) {
    return false;
}

OsHandle Painting::GetDC(OsHandle) {
    return nullptr;
}

bool Painting::ReleaseDC(OsHandle, OsHandle) {
    return false;
}

bool Painting::GetClientRect(OsHandle, WindowRect *) {
    return false;
}

OsHandle Painting::CreateCompatibleDC(OsHandle) {
    return nullptr;
}

bool Painting::DeleteDC(OsHandle) {
    return false;
}

OsHandle Painting::SelectObject(OsHandle, OsHandle) {
    return nullptr;
}

OsHandle Painting::CreatePalette(const PaletteEntry *, int) {
    return nullptr;
}

OsHandle Painting::SelectPalette(OsHandle, OsHandle, bool) {
    return nullptr;
}

std::uint32_t Painting::RealizePalette(OsHandle) {
    // Not 0 like the other numeric result: here the return value is a count of mapped entries, so
    // 0 could pass for success.
    return kGdiError;
}

OsHandle Painting::CreateDIBitmap(OsHandle, const void *, const void *) {
    return nullptr;
}

bool Painting::GetObjectA(OsHandle, BitmapSize *) {
    return false;
}

bool Painting::StretchBlt(OsHandle, int, int, int, int, OsHandle, int, int, int, int,
                          std::uint32_t) {
    return false;
}

bool Painting::DeleteObject(OsHandle) {
    return false;
}

}  // namespace krt::platform

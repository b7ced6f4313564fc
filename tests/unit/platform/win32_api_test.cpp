// SPDX-License-Identifier: MIT
// The Win32 platform layer's calls as the system receives them, argument by argument: every
// entry point of the layer's table (win32_api.h) is replaced by a recording stand-in, while the
// USB and mass-storage links, the serial link, the library load and the window painter run on
// the real Win32 layer above it. What no machine here has (the module's driver, a SCSI disk
// that answers) is answered by the stand-ins.
#include "platform/win32/win32_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "krt.h"
#include "link/links.h"
#include "platform/platform.h"
#include "protocol/device_handle.h"
#include "protocol/dispatch.h"
#include "protocol/instructions.h"
#include "protocol/packet.h"
#include "settings/process_values.h"

extern "C" int KRT_API DllMain(void *instance, unsigned long reason, void *reserved);

namespace krt::platform::win32 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// Win32 records that hold a pointer change size and offsets with the pointer width, so the
// expected sizes and offsets below are picked by this flag.
constexpr bool k64 = sizeof(void *) == 8;

// Copies the bytes while the call is still running, because a caller's stack buffer may be gone or
// reused when the test looks at the log. The pointer must be readable for the whole count; a count
// of 0 gives an empty vector.
Bytes BytesOf(const void *data, std::size_t count) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    return Bytes(p, p + count);
}

// ---- what the stand-ins saw ----

struct CreateFileCall {
    // Holds "(null)" when the caller passed no name, so that a null pointer shows up as a failed
    // comparison and not as a crash.
    std::string name;
    DWORD access;
    DWORD share;
    bool security;
    DWORD disposition;
    DWORD flags;
    bool templateFile;
};

struct IoctlCall {
    HANDLE device;
    DWORD code;
    Bytes input;
    DWORD outputSize;
    bool outputIsInput;  // the same buffer both ways
    bool outputGiven;
    bool returnedGiven;
    bool overlappedGiven;
    // Stays all zero when the call carried no OVERLAPPED, so overlappedGiven has to be checked
    // before these fields mean anything.
    OVERLAPPED overlapped;  // as it was at the call
};

struct TransferCall {
    HANDLE file;
    DWORD count;
    // Left empty for reads, whose buffer has no meaningful content yet when the call arrives.
    Bytes data;  // what a write carried
    bool countGiven;
    bool overlappedGiven;
};

struct ClassCall {
    Bytes guid;
    bool enumerator;
    bool window;
    DWORD flags;
};

struct EnumCall {
    bool deviceFilter;
    Bytes guid;
    DWORD index;
    DWORD cbSize;
    bool restZero;  // the record held nothing but its size
};

struct DetailCall {
    bool buffer;
    DWORD bufferSize;
    // 0 when no buffer was passed, as there is then no record to read the size from.
    DWORD cbSize;
    bool requiredGiven;
    bool deviceInfo;
};

// The order list shows the sequence across different functions, while the typed vectors keep the
// arguments of each kind of call in the order they came. Assigning an empty Log drops both
// together, which keeps them in step.
struct Log {
    Names order;  // every call by name
    std::vector<CreateFileCall> creates;
    std::vector<IoctlCall> ioctls;
    std::vector<TransferCall> reads;
    std::vector<TransferCall> writes;
    std::vector<ClassCall> classes;
    std::vector<EnumCall> enums;
    std::vector<DetailCall> details;
    std::vector<HANDLE> closed;
    std::vector<HANDLE> resets;
    std::vector<std::pair<HANDLE, DWORD>> waits;
    std::vector<std::string> driveTypes;
    std::vector<DWORD> purges;
    std::vector<DCB> states;
    std::vector<COMMTIMEOUTS> timeouts;
    struct EventCall {
        bool security;
        BOOL manualReset;
        BOOL initialState;
        bool name;
    };
    std::vector<EventCall> events;
    // display
    std::vector<std::pair<UINT, SIZE_T>> globalAllocs;
    std::vector<Bytes> palettes;  // the LOGPALETTE whole
    struct SelectPaletteCall {
        HDC dc;
        HPALETTE palette;
        BOOL background;
    };
    std::vector<SelectPaletteCall> selectPalettes;
    struct DibCall {
        HDC dc;
        BITMAPINFOHEADER header;
        DWORD init;
        bool bits;
        // True when the BITMAPINFO pointer and the header pointer are the same address, meaning
        // that the colour table is taken from directly behind the header in one block.
        bool infoIsHeader;
        UINT usage;
    };
    std::vector<DibCall> dibs;
    struct BltCall {
        HDC dst;
        int x, y, w, h;
        HDC src;
        int sx, sy, sw, sh;
        DWORD rop;
    };
    std::vector<BltCall> blts;
    struct BoxCall {
        HWND owner;
        std::string text, caption;
        UINT style;
    };
    std::vector<BoxCall> boxes;
    // Holds putting the old object back as well as the first selection, so index 0 is the bitmap
    // going into the memory DC.
    std::vector<std::pair<HDC, HGDIOBJ>> selects;
    std::vector<HGDIOBJ> deleted;
};

// ---- what the stand-ins answer ----

struct Script {
    // The position in this vector is the interface index the enumeration answers to, and its
    // length decides where the enumeration ends.
    std::vector<std::string> interfacePaths;  // of whichever class is asked for
    std::vector<std::string> removable;       // "E:" ...
    // Applies to control codes other than the pass-through one, which FakeDeviceIoControl answers
    // with success before it looks at this flag.
    bool controlFails = false;                // the driver's request fails
    bool identifyAnswers = true;              // a pass-through identify answers "U3"
    // Used up from the front by each read, so a test can queue a reply and have it delivered over
    // several calls.
    Bytes readData;                           // what ReadFile delivers
    DCB portState{};                          // what GetCommState reports
    // Five different values, so that a test can tell which timeouts were replaced and which were
    // carried over from the port.
    COMMTIMEOUTS portTimeouts{1, 2, 3, 4, 5};
    bool globalAllocFails = false;
    LONG clientWidth = 512;
    LONG clientHeight = 576;
};

Log g_log;
Script g_script;
// SetUp does not reset the clock, so tests may rely on differences between ticks but not on
// absolute values.
DWORD g_tick = 1000;

HANDLE Handle(std::uintptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

const HDEVINFO kSet = Handle(0x5E7);
const HANDLE kEvent = Handle(0xE7E);
const HDC kWindowDc = reinterpret_cast<HDC>(0xDC0);
const HDC kMemoryDc = reinterpret_cast<HDC>(0xDC1);
const HPALETTE kPalette = reinterpret_cast<HPALETTE>(0xBA1);
const HBITMAP kBitmap = reinterpret_cast<HBITMAP>(0xB17);
const HWND kWindow = reinterpret_cast<HWND>(0x3D0);
std::uintptr_t g_nextFile = 0x1000;

HANDLE WINAPI FakeCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    g_log.order.push_back("CreateFileA");
    g_log.creates.push_back({name != nullptr ? name : "(null)", access, share, sa != nullptr,
                             disposition, flags, templateFile != nullptr});
    // Every open succeeds with a new number, so the files of one device can be told apart. The
    // first three opens of a test give 0x1000, 0x1001 and 0x1002, and a closed number is not
    // handed out again within that test.
    return Handle(g_nextFile++);
}

BOOL WINAPI FakeCloseHandle(HANDLE handle) {
    g_log.order.push_back("CloseHandle");
    g_log.closed.push_back(handle);
    return TRUE;
}

BOOL WINAPI FakeReadFile(HANDLE file, LPVOID data, DWORD count, LPDWORD read,
                         LPOVERLAPPED overlapped) {
    g_log.order.push_back("ReadFile");
    g_log.reads.push_back({file, count, {}, read != nullptr, overlapped != nullptr});
    // Delivers the smaller of what was asked for and what is queued. With 12 bytes queued, a read
    // of 64 returns 12 and empties the queue; the next read succeeds with 0 bytes, much as a port
    // does when its timeout runs out.
    const DWORD n = std::min<DWORD>(count, static_cast<DWORD>(g_script.readData.size()));
    if (n > 0) std::memcpy(data, g_script.readData.data(), n);
    g_script.readData.erase(g_script.readData.begin(), g_script.readData.begin() + n);
    if (read != nullptr) *read = n;
    return TRUE;
}

BOOL WINAPI FakeWriteFile(HANDLE file, LPCVOID data, DWORD count, LPDWORD written,
                          LPOVERLAPPED overlapped) {
    g_log.order.push_back("WriteFile");
    g_log.writes.push_back(
        {file, count, BytesOf(data, count), written != nullptr, overlapped != nullptr});
    if (written != nullptr) *written = count;
    return TRUE;
}

// The pass-through record's fields, at this platform's offsets.
struct PassThrough {
    // The buffer pointer follows 20 bytes of smaller fields. A 64-bit build aligns it to 8, which
    // moves it to 24.
    std::size_t bufferAt = k64 ? 24 : 20;
};

BOOL WINAPI FakeDeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize,
                                LPVOID output, DWORD outputSize, LPDWORD returned,
                                LPOVERLAPPED overlapped) {
    g_log.order.push_back("DeviceIoControl");
    IoctlCall call{device,
                   code,
                   BytesOf(input, inputSize),
                   outputSize,
                   output == input,
                   output != nullptr,
                   returned != nullptr,
                   overlapped != nullptr,
                   {}};
    // Copied by value, since the caller owns the structure and may change or drop it once the call
    // returns.
    if (overlapped != nullptr) call.overlapped = *overlapped;
    // Logged before the answer is written, so a reply cannot alter the recorded request.
    g_log.ioctls.push_back(call);
    if (returned != nullptr) *returned = 0;
    // The pass-through request. The 40 bytes cover all that is read below: the pointer ends at
    // byte 32 and the first command byte is at 36 on 64-bit, both lower on 32-bit.
    if (code == 0x4D014 && inputSize >= 40) {
        auto *record = static_cast<std::uint8_t *>(input);
        const std::size_t cdbAt = k64 ? 36 : 28;
        void *buffer = nullptr;
        // The pointer is taken out with memcpy because the record arrives as plain bytes, with no
        // type the compiler could read it through.
        std::memcpy(&buffer, record + PassThrough{}.bufferAt, sizeof buffer);
        // The identify command, known by its first command byte, is answered through the buffer
        // pointer inside the record and not through the output argument, which is the record
        // itself. That buffer must have room for at least two bytes.
        if (record[cdbAt] == 0x87 && g_script.identifyAnswers && buffer != nullptr) {
            static_cast<std::uint8_t *>(buffer)[0] = 0x55;
            static_cast<std::uint8_t *>(buffer)[1] = 0x33;
        }
        return TRUE;
    }
    if (g_script.controlFails) {
        // Gives GetLastError a definite failure code, where otherwise it would hold whatever an
        // earlier call on this thread had left.
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FakePurgeComm(HANDLE, DWORD flags) {
    g_log.order.push_back("PurgeComm");
    g_log.purges.push_back(flags);
    return TRUE;
}

BOOL WINAPI FakeGetCommState(HANDLE, LPDCB dcb) {
    g_log.order.push_back("GetCommState");
    // The caller's length is kept across the copy, so the length that later reaches SetCommState
    // is the one the layer set and not one from the script.
    const DWORD length = dcb->DCBlength;
    *dcb = g_script.portState;
    dcb->DCBlength = length;
    return TRUE;
}

BOOL WINAPI FakeSetCommState(HANDLE, LPDCB dcb) {
    g_log.order.push_back("SetCommState");
    g_log.states.push_back(*dcb);
    return TRUE;
}

BOOL WINAPI FakeGetCommTimeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    g_log.order.push_back("GetCommTimeouts");
    *timeouts = g_script.portTimeouts;
    return TRUE;
}

BOOL WINAPI FakeSetCommTimeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    g_log.order.push_back("SetCommTimeouts");
    g_log.timeouts.push_back(*timeouts);
    return TRUE;
}

BOOL WINAPI FakeClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    g_log.order.push_back("ClearCommError");
    if (errors != nullptr) *errors = 0;
    // Reports a port with no errors and with both queues empty.
    if (status != nullptr) *status = COMSTAT{};
    return TRUE;
}

UINT WINAPI FakeGetDriveTypeA(LPCSTR root) {
    g_log.order.push_back("GetDriveTypeA");
    const std::string name = root != nullptr ? root : "(null)";
    g_log.driveTypes.push_back(name);
    for (const std::string &r : g_script.removable)
        if (r == name) return DRIVE_REMOVABLE;
    return DRIVE_NO_ROOT_DIR;
}

HDEVINFO WINAPI FakeSetupDiGetClassDevsA(const GUID *guid, PCSTR enumerator, HWND window,
                                         DWORD flags) {
    g_log.order.push_back("SetupDiGetClassDevsA");
    // The GUID is read through its pointer here, so a call without a class GUID cannot be
    // recorded.
    g_log.classes.push_back(
        {BytesOf(guid, sizeof *guid), enumerator != nullptr, window != nullptr, flags});
    return kSet;
}

BOOL WINAPI FakeSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA filter, const GUID *guid,
                                            DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    g_log.order.push_back("SetupDiEnumDeviceInterfaces");
    // A record that is zero but for the caller's size is what the system expects to receive.
    // Comparing the whole structure with such a blank shows leftovers in any other field.
    SP_DEVICE_INTERFACE_DATA blank{};
    blank.cbSize = data->cbSize;
    g_log.enums.push_back({filter != nullptr, BytesOf(guid, sizeof *guid), index, data->cbSize,
                           std::memcmp(&blank, data, sizeof blank) == 0});
    // The end of the list is reported as the system does it. A full walk over n paths therefore
    // takes n + 1 calls: one scripted path gives two enumeration entries in the order list.
    if (set != kSet || index >= g_script.interfacePaths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->Reserved = index;  // which interface it is, for the detail record
    return TRUE;
}

BOOL WINAPI FakeSetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                 DWORD detailSize, PDWORD required,
                                                 PSP_DEVINFO_DATA deviceInfo) {
    g_log.order.push_back("SetupDiGetDeviceInterfaceDetailA");
    g_log.details.push_back({detail != nullptr, detailSize, detail != nullptr ? detail->cbSize : 0,
                             required != nullptr, deviceInfo != nullptr});
    // An index outside the scripted paths throws here, which fails the test instead of reading
    // past the vector.
    const std::string &path = g_script.interfacePaths.at(data->Reserved);
    // The size counts the bytes before the path, the path and its terminator. For the 30-character
    // USB path below that is 4 + 30 + 1 = 35.
    const DWORD size = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                          path.size() + 1);
    if (required != nullptr) *required = size;
    // The size query with no buffer and a buffer that is too short end the same way: the needed
    // size has already been stored, and the call fails with ERROR_INSUFFICIENT_BUFFER.
    if (detail == nullptr || detailSize < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL WINAPI FakeSetupDiDestroyDeviceInfoList(HDEVINFO set) {
    g_log.order.push_back("SetupDiDestroyDeviceInfoList");
    return set == kSet ? TRUE : FALSE;
}

HANDLE WINAPI FakeCreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                               LPCSTR name) {
    g_log.order.push_back("CreateEventA");
    g_log.events.push_back({sa != nullptr, manualReset, initialState, name != nullptr});
    return kEvent;
}

BOOL WINAPI FakeResetEvent(HANDLE event) {
    g_log.order.push_back("ResetEvent");
    g_log.resets.push_back(event);
    return TRUE;
}

DWORD WINAPI FakeWaitForSingleObject(HANDLE handle, DWORD ms) {
    g_log.order.push_back("WaitForSingleObject");
    g_log.waits.emplace_back(handle, ms);
    // The event never becomes signalled. Each wait runs out at once, without real time passing,
    // and the wanted wait is kept in the log.
    return WAIT_TIMEOUT;
}

// A wait on the event beside the handle's cancel event: recorded as a wait on the first.
DWORD WINAPI FakeWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL all, DWORD ms) {
    g_log.order.push_back("WaitForMultipleObjects");
    // A wait for all the handles together is left out of the waits, so a test that expects one
    // recorded wait fails if the layer asks for that mode. The call's name is in the order list
    // either way.
    if (count > 0 && all == FALSE) g_log.waits.emplace_back(handles[0], ms);
    return WAIT_TIMEOUT;
}

DWORD WINAPI FakeGetTickCount() {
    // Moves on by 1 ms per call, so a loop that polls until a deadline does end, however little
    // real time has gone by. The call is not logged, which keeps the order lists independent of
    // how often the clock is read.
    return g_tick += 1;
}

void WINAPI FakeSleep(DWORD) {
    g_log.order.push_back("Sleep");
}

BOOL WINAPI FakeIsWindow(HWND window) {
    // Only kWindow passes as a window. This check is not logged either, so it does not appear in
    // the painter's expected order.
    return window == kWindow ? TRUE : FALSE;
}

int WINAPI FakeMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    g_log.order.push_back("MessageBoxA");
    // Text and caption are turned into strings, so both must be non-null.
    g_log.boxes.push_back({owner, text, caption, style});
    return IDOK;
}

HDC WINAPI FakeGetDC(HWND) {
    g_log.order.push_back("GetDC");
    return kWindowDc;
}

int WINAPI FakeReleaseDC(HWND, HDC) {
    g_log.order.push_back("ReleaseDC");
    return 1;
}

BOOL WINAPI FakeGetClientRect(HWND, LPRECT rect) {
    g_log.order.push_back("GetClientRect");
    *rect = RECT{0, 0, g_script.clientWidth, g_script.clientHeight};
    return TRUE;
}

// The memory blocks are the system's own: the painter copies into them.
HGLOBAL WINAPI FakeGlobalAlloc(UINT flags, SIZE_T bytes) {
    g_log.order.push_back("GlobalAlloc");
    g_log.globalAllocs.emplace_back(flags, bytes);
    // The request is logged before it is refused, so a failed allocation still shows its flags and
    // size.
    if (g_script.globalAllocFails) return nullptr;
    // RecordingApi does not replace the calls that lock and free memory, so the handle has to be
    // one the real system knows.
    return ::GlobalAlloc(flags, bytes);
}

HDC WINAPI FakeCreateCompatibleDC(HDC) {
    g_log.order.push_back("CreateCompatibleDC");
    return kMemoryDc;
}

BOOL WINAPI FakeDeleteDC(HDC) {
    g_log.order.push_back("DeleteDC");
    return TRUE;
}

HGDIOBJ WINAPI FakeSelectObject(HDC dc, HGDIOBJ object) {
    g_log.order.push_back("SelectObject");
    g_log.selects.emplace_back(dc, object);
    // Stands for the object that was selected before, which a caller has to select again before it
    // deletes the DC.
    return reinterpret_cast<HGDIOBJ>(0x01D);
}

HPALETTE WINAPI FakeCreatePalette(const LOGPALETTE *palette) {
    g_log.order.push_back("CreatePalette");
    // A LOGPALETTE has two 16-bit fields, version and count, followed by 4 bytes per entry: 4 + 4
    // * 256 = 1028 bytes for a full palette. The count is taken from the caller's own record.
    g_log.palettes.push_back(BytesOf(palette, 4 + sizeof(PALETTEENTRY) * palette->palNumEntries));
    return kPalette;
}

HPALETTE WINAPI FakeSelectPalette(HDC dc, HPALETTE palette, BOOL background) {
    g_log.order.push_back("SelectPalette");
    g_log.selectPalettes.push_back({dc, palette, background});
    return reinterpret_cast<HPALETTE>(0xBA0);
}

UINT WINAPI FakeRealizePalette(HDC) {
    g_log.order.push_back("RealizePalette");
    return 256;
}

HBITMAP WINAPI FakeCreateDIBitmap(HDC dc, const BITMAPINFOHEADER *header, DWORD init,
                                  const void *bits, const BITMAPINFO *info, UINT usage) {
    g_log.order.push_back("CreateDIBitmap");
    g_log.dibs.push_back({dc, *header, init, bits != nullptr,
                          static_cast<const void *>(info) == static_cast<const void *>(header),
                          usage});
    return kBitmap;
}

int WINAPI FakeGetObjectA(HANDLE, int size, LPVOID out) {
    g_log.order.push_back("GetObjectA");
    // Answers for a BITMAP only, and only once a bitmap has been made, as the size comes from the
    // last recorded header. Otherwise it returns 0, which is how GetObject reports failure.
    if (size != sizeof(BITMAP) || g_log.dibs.empty()) return 0;
    BITMAP b{};
    b.bmWidth = g_log.dibs.back().header.biWidth;
    b.bmHeight = g_log.dibs.back().header.biHeight;
    std::memcpy(out, &b, sizeof b);
    return sizeof b;
}

BOOL WINAPI FakeStretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw,
                           int sh, DWORD rop) {
    g_log.order.push_back("StretchBlt");
    g_log.blts.push_back({dst, x, y, w, h, src, sx, sy, sw, sh, rop});
    return TRUE;
}

BOOL WINAPI FakeDeleteObject(HGDIOBJ object) {
    g_log.order.push_back("DeleteObject");
    g_log.deleted.push_back(object);
    return TRUE;
}

Api RecordingApi() {
    Api api = SystemApi();
    api.CreateFileA = FakeCreateFileA;
    api.CloseHandle = FakeCloseHandle;
    api.ReadFile = FakeReadFile;
    api.WriteFile = FakeWriteFile;
    api.DeviceIoControl = FakeDeviceIoControl;
    api.PurgeComm = FakePurgeComm;
    api.GetCommState = FakeGetCommState;
    api.SetCommState = FakeSetCommState;
    api.GetCommTimeouts = FakeGetCommTimeouts;
    api.SetCommTimeouts = FakeSetCommTimeouts;
    api.ClearCommError = FakeClearCommError;
    api.GetDriveTypeA = FakeGetDriveTypeA;
    api.SetupDiGetClassDevsA = FakeSetupDiGetClassDevsA;
    api.SetupDiEnumDeviceInterfaces = FakeSetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailA = FakeSetupDiGetDeviceInterfaceDetailA;
    api.SetupDiDestroyDeviceInfoList = FakeSetupDiDestroyDeviceInfoList;
    api.CreateEventA = FakeCreateEventA;
    api.ResetEvent = FakeResetEvent;
    api.WaitForSingleObject = FakeWaitForSingleObject;
    api.WaitForMultipleObjects = FakeWaitForMultipleObjects;
    api.GetTickCount = FakeGetTickCount;
    api.Sleep = FakeSleep;
    api.IsWindow = FakeIsWindow;
    api.MessageBoxA = FakeMessageBoxA;
    api.GetDC = FakeGetDC;
    api.ReleaseDC = FakeReleaseDC;
    api.GetClientRect = FakeGetClientRect;
    api.GlobalAlloc = FakeGlobalAlloc;
    api.CreateCompatibleDC = FakeCreateCompatibleDC;
    api.DeleteDC = FakeDeleteDC;
    api.SelectObject = FakeSelectObject;
    api.CreatePalette = FakeCreatePalette;
    api.SelectPalette = FakeSelectPalette;
    api.RealizePalette = FakeRealizePalette;
    api.CreateDIBitmap = FakeCreateDIBitmap;
    api.GetObjectA = FakeGetObjectA;
    api.StretchBlt = FakeStretchBlt;
    api.DeleteObject = FakeDeleteObject;
    return api;
}

// The GUIDs in memory order, as the system reads them.
const Bytes kUsbClassBytes{0x66, 0x8C, 0x22, 0x76, 0x84, 0x95, 0xD3, 0x42,
                           0x96, 0x32, 0xEB, 0xAD, 0x0A, 0x23, 0x0D, 0x13};
const Bytes kDiskClassBytes{0x07, 0x63, 0xF5, 0x53, 0xBF, 0xB6, 0xD0, 0x11,
                            0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B};

constexpr DWORD kDigcfPresentInterface = 0x12;  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE
constexpr DWORD kReadWrite = 0xC0000000;        // GENERIC_READ | GENERIC_WRITE
constexpr DWORD kShareReadWrite = 3;            // FILE_SHARE_READ | FILE_SHARE_WRITE
// 4 bytes of size, 16 of GUID and 4 of flags make 24; the pointer-sized Reserved adds 8 or 4,
// giving 32 or 28.
constexpr DWORD kInterfaceDataSize = k64 ? 32 : 28;
// The size of the fixed part, not of the whole record with its path: 4 bytes of size and one
// character, which is 5 when packed on 32-bit and is rounded up to 8 on 64-bit. SetupAPI refuses a
// detail record whose cbSize is anything else.
constexpr DWORD kDetailSize = k64 ? 8 : 5;

class Win32Calls : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessValues();
        g_log = {};
        g_script = {};
        g_nextFile = 0x1000;
        table_ = RecordingApi();
        SetApi(&table_);
        Install(nullptr);  // the real Win32 layer, on the stand-ins
    }
    void TearDown() override {
        SetApi(nullptr);
        Process().usbIoEvent = nullptr;
        ResetProcessValues();
    }

    // Every file opened as the driver's files, volumes and disks are.
    static void ExpectSharedReadWriteOpens(const Names &names) {
        // The count comes first because the loop indexes the log by the names. An ASSERT in a
        // helper leaves only the helper; the test itself goes on after it.
        ASSERT_EQ(g_log.creates.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const CreateFileCall &c = g_log.creates[i];
            EXPECT_EQ(c.name, names[i]);
            EXPECT_EQ(c.access, kReadWrite) << c.name;
            EXPECT_EQ(c.share, kShareReadWrite) << c.name;
            EXPECT_FALSE(c.security) << c.name;
            EXPECT_EQ(c.disposition, static_cast<DWORD>(OPEN_EXISTING)) << c.name;
            EXPECT_EQ(c.flags, 0u) << c.name;  // synchronous: no FILE_FLAG_OVERLAPPED
            EXPECT_FALSE(c.templateFile) << c.name;
        }
    }

    static void ExpectClassSet(const Bytes &guid) {
        // Without this check an empty log would pass, as the loop below would have nothing to
        // compare.
        ASSERT_FALSE(g_log.classes.empty());
        for (const ClassCall &c : g_log.classes) {
            EXPECT_EQ(c.guid, guid);
            EXPECT_FALSE(c.enumerator);
            EXPECT_FALSE(c.window);
            EXPECT_EQ(c.flags, kDigcfPresentInterface);
        }
        for (const EnumCall &e : g_log.enums) {
            EXPECT_FALSE(e.deviceFilter);
            EXPECT_EQ(e.guid, guid);
            EXPECT_EQ(e.cbSize, kInterfaceDataSize);
            EXPECT_TRUE(e.restZero);
        }
    }

    Api table_{};
};

// ---- the USB link's driver ----

// The 74-byte vendor request: request code, byte count (low 16 bits, little-endian), word6 2,
// byte8 1.
Bytes VendorRequest(std::uint8_t request, std::uint32_t count) {
    // All 74 bytes start at zero, so the comparison also covers the bytes that are not set here. A
    // count of 12 puts 0x0C in byte 2 and 0 in byte 3; 64 puts 0x40 in byte 2. Bits above the low
    // 16 are dropped.
    Bytes r(74, 0);
    r[0] = request;
    r[2] = static_cast<std::uint8_t>(count);
    r[3] = static_cast<std::uint8_t>(count >> 8);
    r[6] = 2;
    r[8] = 1;
    return r;
}

TEST_F(Win32Calls, UsbEnumerationOpenFramesAndClose) {
    const std::string device = "\\\\?\\usb#vid_2109&pid_7638#krt0";
    g_script.interfacePaths = {device};
    // The event is put in by hand, because this test does not go through DllMain, which otherwise
    // creates it.
    Process().usbIoEvent = kEvent;

    EXPECT_EQ(link::UsbCountDevices(), 1);
    ExpectClassSet(kUsbClassBytes);
    // One device takes two enumeration calls: the second one fails and ends the count. Counting
    // opens no file and asks for no detail record.
    EXPECT_EQ(g_log.order, (Names{"SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces",
                                  "SetupDiEnumDeviceInterfaces", "SetupDiDestroyDeviceInfoList"}));

    g_log = {};
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(link::UsbOpen(&handle, 0, 64), 0);
    ExpectClassSet(kUsbClassBytes);
    // The detail record: first its size alone, then into a record of that size.
    ASSERT_EQ(g_log.details.size(), 2u);
    EXPECT_FALSE(g_log.details[0].buffer);
    EXPECT_EQ(g_log.details[0].bufferSize, 0u);
    EXPECT_TRUE(g_log.details[0].requiredGiven);
    EXPECT_TRUE(g_log.details[1].buffer);
    EXPECT_EQ(g_log.details[1].bufferSize,
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + device.size() + 1);
    EXPECT_EQ(g_log.details[1].cbSize, kDetailSize);
    EXPECT_FALSE(g_log.details[1].deviceInfo);
    // The device file is opened first, then the two pipes under its path. Their order matters
    // below, where writes are expected on the first pipe's handle and reads on the second's.
    ExpectSharedReadWriteOpens({device, device + "\\PIPE01", device + "\\PIPE00"});
    // The three handles are copied now, because the last step compares them with what was closed
    // after the device handle has been given up.
    const HANDLE file = handle->hDevice;
    const HANDLE pipeOut = handle->hPipeOut;
    const HANDLE pipeIn = handle->hPipeIn;

    // A command frame: the event reset, the request announcing it, one write of the frame.
    g_log = {};
    const std::uint8_t body[] = {0x01, 0x00, 0x03, 0x01};
    ASSERT_EQ(link::UsbSend(handle, 0xFFFFFFFF, body), 1);
    EXPECT_EQ(g_log.order, (Names{"ResetEvent", "DeviceIoControl", "WriteFile"}));
    EXPECT_EQ(g_log.resets, (std::vector<HANDLE>{kEvent}));
    ASSERT_EQ(g_log.ioctls.size(), 1u);
    const IoctlCall &frame = g_log.ioctls[0];
    EXPECT_EQ(frame.device, file);
    EXPECT_EQ(frame.code, 0x222014u);
    // The count announced is that of the whole frame and not of the 4-byte body: 2 start bytes, 4
    // of address, 4 of body and 2 of checksum make 12.
    EXPECT_EQ(frame.input, VendorRequest(0, 12));
    EXPECT_TRUE(frame.outputGiven);
    EXPECT_FALSE(frame.outputIsInput);
    EXPECT_EQ(frame.outputSize, 10u);
    EXPECT_TRUE(frame.returnedGiven);
    ASSERT_TRUE(frame.overlappedGiven);
    // The OVERLAPPED carries the event and is otherwise zero, so nothing left over from an earlier
    // request goes to the driver.
    EXPECT_EQ(frame.overlapped.hEvent, kEvent);
    EXPECT_EQ(frame.overlapped.Offset, 0u);
    EXPECT_EQ(frame.overlapped.OffsetHigh, 0u);
    EXPECT_EQ(frame.overlapped.Internal, 0u);
    ASSERT_EQ(g_log.writes.size(), 1u);
    EXPECT_EQ(g_log.writes[0].file, pipeOut);
    // The last two bytes are the sum of the body, high byte first: 01 + 00 + 03 + 01 = 0005.
    EXPECT_EQ(g_log.writes[0].data,
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}));
    EXPECT_TRUE(g_log.writes[0].countGiven);
    EXPECT_FALSE(g_log.writes[0].overlappedGiven);

    // A reply: announced with request 1 and its count, one read of that count on PIPE00.
    g_log = {};
    // The reply follows the same rule, 07 + 00 + 03 + 00 = 000A. It is only 12 bytes long although
    // 64 are asked for, so the receive has to accept a short read.
    g_script.readData = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};
    std::uint8_t reply[protocol::kBufferSize] = {};
    ASSERT_EQ(link::UsbReceive(handle, reply, 64, 1000), 1);
    ASSERT_EQ(g_log.ioctls.size(), 1u);
    EXPECT_EQ(g_log.ioctls[0].input, VendorRequest(1, 64));
    ASSERT_EQ(g_log.reads.size(), 1u);
    EXPECT_EQ(g_log.reads[0].file, pipeIn);
    EXPECT_EQ(g_log.reads[0].count, 64u);
    EXPECT_TRUE(g_log.reads[0].countGiven);
    EXPECT_FALSE(g_log.reads[0].overlappedGiven);

    // A request that fails is waited for on the event, for the caller's wait.
    g_log = {};
    g_script.controlFails = true;
    EXPECT_EQ(link::UsbReceive(handle, reply, 64, 1234), 0);
    // The wait is what is left of the caller's 1234 ms: the fake clock ticks once a call.
    ASSERT_EQ(g_log.waits.size(), 1u);
    // The wait must be on the shared event, the same handle the request carried in its OVERLAPPED.
    EXPECT_EQ(g_log.waits[0].first, kEvent);
    // The range leaves room for up to four clock reads before the wait, so the test does not
    // depend on their exact number.
    EXPECT_GE(g_log.waits[0].second, 1230u);
    EXPECT_LE(g_log.waits[0].second, 1234u);
    g_script.controlFails = false;

    // The close: the pipes before the device file.
    g_log = {};
    EXPECT_EQ(protocol::CloseDevice(handle), 0);
    EXPECT_EQ(g_log.closed, (std::vector<HANDLE>{pipeOut, pipeIn, file}));
}

TEST_F(Win32Calls, TheLibraryLoadMakesTheUsbEventWithTheLayersConstructor) {
    ASSERT_EQ(DllMain(nullptr, 1, nullptr), 1);  // process attach
    ASSERT_EQ(g_log.events.size(), 1u);
    EXPECT_FALSE(g_log.events[0].security);
    // A manual-reset event stays signalled until someone resets it, which is why the USB send
    // above is expected to call ResetEvent before each request.
    EXPECT_EQ(g_log.events[0].manualReset, TRUE);
    EXPECT_EQ(g_log.events[0].initialState, FALSE);
    EXPECT_FALSE(g_log.events[0].name);
    EXPECT_EQ(Process().usbIoEvent, kEvent);
    ASSERT_EQ(DllMain(nullptr, 0, nullptr), 1);  // detach by FreeLibrary
    // Detach closes the event exactly once and clears the stored handle, so later code cannot use
    // a closed one.
    EXPECT_EQ(g_log.closed, (std::vector<HANDLE>{kEvent}));
    EXPECT_EQ(Process().usbIoEvent, nullptr);
}

// ---- mass storage ----

// The fields of a pass-through record as the request carried it.
struct Record {
    // dataIn is the direction of the transfer: 1 when the device sends data to the host, 0 when
    // the host sends to it.
    unsigned length, scsiStatus, pathId, targetId, lun, cdbLength, senseLength, dataIn;
    std::uint32_t transferLength, timeout, senseOffset;
    bool buffer;
    Bytes cdb;
};

// Reads four bytes in the machine's own order, as the layer stored them. It does no bounds check,
// so the vector must hold at least at + 4 bytes.
std::uint32_t U32(const Bytes &b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Takes the record apart by offset and not through the system's structure, so that a wrong layout
// in the layer shows up. It needs at least 52 bytes on 64-bit and 44 on 32-bit, which
// ExpectPassThrough ensures by checking the size first. Bytes 9 to 11 are padding and are passed
// over.
Record ReadRecord(const Bytes &b) {
    const std::size_t bufferAt = k64 ? 24 : 20, senseAt = k64 ? 32 : 24, cdbAt = k64 ? 36 : 28;
    void *pointer = nullptr;
    // The pointer is only tested for null later. The caller's buffer may no longer exist when the
    // record is read.
    std::memcpy(&pointer, b.data() + bufferAt, sizeof pointer);
    return {static_cast<unsigned>(b[0] | b[1] << 8),
            b[2],
            b[3],
            b[4],
            b[5],
            b[6],
            b[7],
            b[8],
            U32(b, 12),
            U32(b, 16),
            U32(b, senseAt),
            pointer != nullptr,
            Bytes(b.begin() + static_cast<std::ptrdiff_t>(cdbAt),
                  b.begin() + static_cast<std::ptrdiff_t>(cdbAt + 16))};
}

void ExpectPassThrough(const IoctlCall &call, HANDLE device, std::uint8_t opcode, unsigned dataIn,
                       std::uint32_t length, std::uint32_t seconds) {
    EXPECT_EQ(call.device, device);
    EXPECT_EQ(call.code, 0x4D014u);  // IOCTL_SCSI_PASS_THROUGH_DIRECT
    // Has to stop the helper on a wrong size, because ReadRecord indexes the bytes without
    // checking.
    ASSERT_EQ(call.input.size(), 80u);
    EXPECT_TRUE(call.outputIsInput);
    EXPECT_EQ(call.outputSize, 80u);
    EXPECT_TRUE(call.returnedGiven);
    EXPECT_FALSE(call.overlappedGiven);
    const Record r = ReadRecord(call.input);
    // The 16 command bytes end at 36 + 16 = 52 on 64-bit, rounded up to 56 by the pointer's
    // alignment, and at 28 + 16 = 44 on 32-bit. The length covers the record alone and not the
    // whole 80-byte request.
    EXPECT_EQ(r.length, k64 ? 56u : 44u);
    EXPECT_EQ(r.scsiStatus, 0u);
    EXPECT_EQ(r.pathId, 0u);
    EXPECT_EQ(r.targetId, 1u);
    EXPECT_EQ(r.lun, 0u);
    EXPECT_EQ(r.cdbLength, 10u);
    EXPECT_EQ(r.senseLength, 0u);
    EXPECT_EQ(r.dataIn, dataIn);
    EXPECT_EQ(r.transferLength, length);
    EXPECT_EQ(r.timeout, seconds);
    EXPECT_EQ(r.senseOffset, k64 ? 56u : 48u);
    EXPECT_TRUE(r.buffer);
    // All 16 command bytes are compared, so anything but zero after the opcode fails, even beyond
    // the 10 bytes the record declares as the command's length.
    Bytes cdb(16, 0);
    cdb[0] = opcode;
    EXPECT_EQ(r.cdb, cdb);
}

TEST_F(Win32Calls, MassStorageScanOpenAndRequests) {
    g_script.removable = {"E:"};
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(link::UDiskOpen(&handle, 0, 64), 0);
    // The scan starts at C: and ends at the first drive that is removable and answers the identify
    // command, so no letter after E: is asked for.
    EXPECT_EQ(g_log.driveTypes, (Names{"C:", "D:", "E:"}));
    ExpectSharedReadWriteOpens({"\\\\.\\E:"});
    ASSERT_EQ(g_log.ioctls.size(), 1u);
    ExpectPassThrough(g_log.ioctls[0], handle->hDevice, 0x87, 1, 2, 2);
    EXPECT_TRUE(g_log.classes.empty());  // found by its letter

    g_log = {};
    const std::uint8_t body[] = {0x01, 0x00, 0x03, 0x01};
    ASSERT_EQ(link::UDiskSend(handle, 0xFFFFFFFF, body, 2000), 1);
    ASSERT_EQ(g_log.ioctls.size(), 1u);
    // The same 12-byte frame as on USB, sent to the device. The caller's 2000 ms arrive as 2,
    // because the record counts its timeout in seconds.
    ExpectPassThrough(g_log.ioctls[0], handle->hDevice, 0x86, 0, 12, 2);
    std::uint8_t data[512];
    int count = 512;
    EXPECT_EQ(link::UDiskReadData(handle, data, &count, protocol::LONG_WAIT), 0);
    // Index 1 because the log was not cleared after the send; this is the second request of the
    // step.
    ExpectPassThrough(g_log.ioctls[1], handle->hDevice, 0x85, 1, 512, 160);
    g_log = {};
    EXPECT_EQ(protocol::CloseDevice(handle), 0);
    // A mass-storage module has a single file to close, where the USB link has three.
    EXPECT_EQ(g_log.closed.size(), 1u);

    // Index 1: E: is module 0, so the disk class is searched, from its first disk on.
    g_log = {};
    g_script.interfacePaths = {"\\\\?\\usbstor#disk#0", "\\\\?\\usbstor#disk#1"};
    handle = nullptr;
    ASSERT_EQ(link::UDiskOpen(&handle, 1, 64), 0);
    ExpectClassSet(kDiskClassBytes);
    // Each disk's record: its size, then the record (the path fits the usual buffer).
    ASSERT_EQ(g_log.details.size(), 4u);
    // The entries come in pairs, a size query and then the filled record, so the loop goes from
    // one disk to the next in steps of two.
    for (std::size_t i = 0; i < 4; i += 2) {
        EXPECT_FALSE(g_log.details[i].buffer);
        EXPECT_EQ(g_log.details[i + 1].cbSize, kDetailSize);
    }
    ExpectSharedReadWriteOpens({"\\\\.\\E:", "\\\\?\\usbstor#disk#0", "\\\\?\\usbstor#disk#1"});
    // The device set is released even though the search ended early with a module found.
    EXPECT_EQ(g_log.order.back(), "SetupDiDestroyDeviceInfoList");
    EXPECT_EQ(protocol::CloseDevice(handle), 0);
}

// ---- the serial link ----

TEST_F(Win32Calls, SerialPortOpenStateTimeoutsAndBytes) {
    // The port starts with values that differ from the ones the link is expected to set, so each
    // change can be seen. fBinary and XonLim are there to show that fields the link does not set
    // are passed back as they were.
    g_script.portState.DCBlength = sizeof(DCB);
    g_script.portState.BaudRate = 9600;
    g_script.portState.fBinary = TRUE;
    g_script.portState.XonLim = 77;
    g_script.portState.ByteSize = 7;
    g_script.portState.Parity = 2;
    g_script.portState.StopBits = 0;
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(link::ComOpen(&handle, 3, 6, 64), 0);
    ASSERT_EQ(g_log.creates.size(), 1u);
    const CreateFileCall &open = g_log.creates[0];
    EXPECT_EQ(open.name, "COM3");
    EXPECT_EQ(open.access, kReadWrite);
    EXPECT_EQ(open.share, 0u);  // exclusive
    EXPECT_FALSE(open.security);
    EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(open.flags, 0u);  // synchronous
    EXPECT_FALSE(open.templateFile);
    // Only the input side is purged: output already handed over is never dropped.
    EXPECT_EQ(g_log.purges, (std::vector<DWORD>{PURGE_RXABORT, PURGE_RXCLEAR}));
    ASSERT_EQ(g_log.states.size(), 1u);
    const DCB &dcb = g_log.states[0];
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    // The 6 given to ComOpen comes out as 57600, which is 6 * 9600.
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, 0);
    // In a DCB the value 2 means two stop bits, while 0 means one; it is a code and not a count.
    EXPECT_EQ(dcb.StopBits, 2);
    EXPECT_EQ(dcb.fBinary, 1u);  // the rest as the port had it
    EXPECT_EQ(dcb.XonLim, 77);
    ASSERT_EQ(g_log.timeouts.size(), 1u);
    const COMMTIMEOUTS &t = g_log.timeouts[0];
    // The port reported 1, 2, 3, 4, 5 in this order. Just the second and the fifth change, both to
    // 100; the other three go back as they were read.
    EXPECT_EQ(t.ReadIntervalTimeout, 1u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);

    // One byte a call each way, synchronous.
    g_log = {};
    std::uint8_t byte = 0;
    g_script.readData = {0x5A};
    EXPECT_EQ(link::ReadOneByte(handle->hDevice, &byte), link::ReadOutcome::kByte);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(link::ComWriteByte(handle->hDevice, 0xA5), 1);
    ASSERT_EQ(g_log.reads.size(), 1u);
    EXPECT_EQ(g_log.reads[0].count, 1u);
    EXPECT_FALSE(g_log.reads[0].overlappedGiven);
    ASSERT_EQ(g_log.writes.size(), 1u);
    EXPECT_EQ(g_log.writes[0].data, Bytes{0xA5});
    EXPECT_FALSE(g_log.writes[0].overlappedGiven);
    EXPECT_EQ(protocol::CloseDevice(handle), 0);

    g_log = {};
    ASSERT_EQ(link::ComOpen(&handle, 12, 1, 64), 0);
    // Windows accepts a plain name only for COM1 to COM9. From COM10 on the port can be opened
    // only through the device prefix, so port 12 needs it and port 3 does not.
    EXPECT_EQ(g_log.creates.at(0).name, "\\\\.\\COM12");
    EXPECT_EQ(protocol::CloseDevice(handle), 0);
}

// ---- the window display ----

TEST_F(Win32Calls, WindowDisplayPaletteBitmapAndStretch) {
    // A width of 30 is no multiple of 4, so the row padding of the bitmap shows up in the sizes
    // checked below.
    ASSERT_EQ(KRTSetIMGLen(30, 20), 0);
    const Bytes image(30 * 20, 0x80);
    ASSERT_EQ(KRTShowFingerData(kWindow, image.data()), 0);
    // The second half undoes the first in reverse: old bitmap selected, memory DC deleted, old
    // palette selected, window DC released. The bitmap and the palette are deleted last, because
    // GDI objects must not be deleted while they are selected into a DC.
    EXPECT_EQ(g_log.order,
              (Names{"GlobalAlloc", "CreatePalette", "GetDC", "SelectPalette", "RealizePalette",
                     "CreateDIBitmap", "CreateCompatibleDC", "SelectObject", "GetObjectA",
                     "GetClientRect", "StretchBlt", "SelectObject", "DeleteDC", "SelectPalette",
                     "ReleaseDC", "DeleteObject", "DeleteObject"}));
    // The packed bitmap: info header, 256 colours, rows of 32 bytes.
    ASSERT_EQ(g_log.globalAllocs.size(), 1u);
    EXPECT_EQ(g_log.globalAllocs[0].first, static_cast<UINT>(GMEM_MOVEABLE | GMEM_ZEROINIT));
    // Each row of 30 pixels is padded to a multiple of 4 bytes, so 20 rows take 640 bytes. With
    // the 40-byte header and 256 colours of 4 bytes the block is 1704 bytes.
    EXPECT_EQ(g_log.globalAllocs[0].second, 40u + 1024u + 32u * 20u);
    // A LOGPALETTE of version 0x300 with 256 grey entries, flags 0.
    ASSERT_EQ(g_log.palettes.size(), 1u);
    const Bytes &palette = g_log.palettes[0];
    ASSERT_EQ(palette.size(), 4u + 4u * 256u);
    EXPECT_EQ(palette[0] | palette[1] << 8, 0x300);
    EXPECT_EQ(palette[2] | palette[3] << 8, 256);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(Bytes(palette.begin() + 4 + 4 * i, palette.begin() + 8 + 4 * i),
                  (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                         static_cast<std::uint8_t>(i), 0}))
            << i;
    ASSERT_EQ(g_log.selectPalettes.size(), 2u);
    EXPECT_EQ(g_log.selectPalettes[0].dc, kWindowDc);
    EXPECT_EQ(g_log.selectPalettes[0].palette, kPalette);
    EXPECT_EQ(g_log.selectPalettes[0].background, FALSE);  // a foreground palette
    ASSERT_EQ(g_log.dibs.size(), 1u);
    const Log::DibCall &dib = g_log.dibs[0];
    EXPECT_EQ(dib.dc, kWindowDc);
    EXPECT_EQ(dib.header.biSize, 40u);
    EXPECT_EQ(dib.header.biWidth, 30);
    // A positive height means that the rows are stored from the bottom up.
    EXPECT_EQ(dib.header.biHeight, 20);
    EXPECT_EQ(dib.header.biBitCount, 8);
    EXPECT_EQ(dib.init, static_cast<DWORD>(CBM_INIT));
    EXPECT_TRUE(dib.bits);
    EXPECT_TRUE(dib.infoIsHeader);
    EXPECT_EQ(dib.usage, static_cast<UINT>(DIB_RGB_COLORS));
    EXPECT_EQ(g_log.selects.at(0), (std::pair<HDC, HGDIOBJ>{kMemoryDc, kBitmap}));
    ASSERT_EQ(g_log.blts.size(), 1u);
    const Log::BltCall &blt = g_log.blts[0];
    EXPECT_EQ(blt.dst, kWindowDc);
    EXPECT_EQ(blt.x, 0);
    EXPECT_EQ(blt.y, 0);
    // The target is the whole client area as scripted, 512 by 576, and the source the whole 30 by
    // 20 image. The two directions are scaled separately, so the picture's proportions are not
    // kept.
    EXPECT_EQ(blt.w, 512);
    EXPECT_EQ(blt.h, 576);
    EXPECT_EQ(blt.src, kMemoryDc);
    EXPECT_EQ(blt.sx, 0);
    EXPECT_EQ(blt.sy, 0);
    EXPECT_EQ(blt.sw, 30);
    EXPECT_EQ(blt.sh, 20);
    EXPECT_EQ(blt.rop, static_cast<DWORD>(SRCCOPY));
    EXPECT_EQ(g_log.deleted, (std::vector<HGDIOBJ>{kBitmap, kPalette}));

    // No memory for the packed bitmap: the warning box, owned by the window, and 21.
    g_log = {};
    g_script.globalAllocFails = true;
    EXPECT_EQ(KRTShowFingerData(kWindow, image.data()), 21);
    ASSERT_EQ(g_log.boxes.size(), 1u);
    EXPECT_EQ(g_log.boxes[0].owner, kWindow);
    EXPECT_EQ(g_log.boxes[0].text, "Error alloc memory!");
    EXPECT_EQ(g_log.boxes[0].caption, "ErrorMessage");
    EXPECT_EQ(g_log.boxes[0].style, static_cast<UINT>(MB_ICONWARNING));
    // The allocation comes before any palette or DC is made, so a failure there leaves no drawing
    // object to release.
    EXPECT_EQ(g_log.order, (Names{"GlobalAlloc", "MessageBoxA"}));
}

}  // namespace
}  // namespace krt::platform::win32

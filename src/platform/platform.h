/* SPDX-License-Identifier: MIT */
// The operating-system layer. The links, commands and host utilities reach the system only
// through this interface, whose members are named after the Win32 calls they stand for, so
// that the code above reads the same on every system. win32/ maps each member one to one onto
// Win32; linux/ onto termios, clock_gettime, nanosleep and the locale environment; fake/
// (tests only) records every call and replays scripted results.
//
// The active implementation is process-wide. Install() swaps it (tests do that for a scope);
// Install(nullptr) brings back the real one of the build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cancel_event.h"
#include "platform/painting.h"

namespace krt::platform {

// An operating-system handle: a port, a file, an event. Null and kInvalidHandle both mean
// "not open".
using OsHandle = void *;
inline OsHandle const kInvalidHandle = reinterpret_cast<OsHandle>(~std::uintptr_t{0});

inline bool IsOpen(OsHandle h) {
    return h != nullptr && h != kInvalidHandle;
}

// The longest file or device path the system takes, in bytes without the NUL.
#ifdef _WIN32
inline constexpr std::size_t kMaxPathLength = 259;  // MAX_PATH less the NUL
#else
inline constexpr std::size_t kMaxPathLength = 4095;  // PATH_MAX less the NUL
#endif

// PurgeComm flags.
inline constexpr std::uint32_t kPurgeTxAbort = 0x01;
inline constexpr std::uint32_t kPurgeRxAbort = 0x02;
inline constexpr std::uint32_t kPurgeTxClear = 0x04;
inline constexpr std::uint32_t kPurgeRxClear = 0x08;

// The fields of a DCB that the serial link sets; a port keeps everything else as it is.
struct SerialState {
    std::uint32_t baudRate = 0;
    std::uint8_t byteSize = 8;
    std::uint8_t parity = 0;    // 0 none, 1 odd, 2 even
    std::uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// COMMTIMEOUTS, in milliseconds. A read of n bytes gives up after
// readTotalMultiplier * n + readTotalConstant; a write likewise with the write fields.
struct SerialTimeouts {
    std::uint32_t readInterval = 0;
    std::uint32_t readTotalMultiplier = 0;
    std::uint32_t readTotalConstant = 0;
    std::uint32_t writeTotalMultiplier = 0;
    std::uint32_t writeTotalConstant = 0;
};

// GetDriveTypeA results.
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveCdrom = 5;

// One SCSI command with its data phase, as the storage stack's direct pass-through carries
// it: the caller's buffer is used in place. Every system maps it onto its own record.
struct ScsiRequest {
    std::uint8_t cdb[16] = {};
    std::uint8_t cdbLength = 10;
    bool dataIn = true;        // device to host (SCSI_IOCTL_DATA_IN) or host to device
    void *data = nullptr;      // `length` bytes
    std::uint32_t length = 0;  // DataTransferLength asked for
    std::uint32_t timeoutSeconds = 0;
    // Filled in by the request:
    std::uint32_t transferred = 0;  // DataTransferLength afterwards, as the system reports it
    std::uint8_t scsiStatus = 0;
};

// A GUID in the system's layout: Data1..Data3 in the machine's byte order, then 8 bytes.
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

// GUID_DEVINTERFACE_DISK: the disk interface class, searched by the mass-storage link.
inline constexpr Guid kDiskInterfaceClass{
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

inline bool SameGuid(const Guid &a, const Guid &b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// What SetupDiEnumDeviceInterfaces reports for one position.
enum class EnumResult {
    Ok,
    NoMoreItems,  // ERROR_NO_MORE_ITEMS: no interface at this position or after it
    Failed,       // any other failure: later positions may still hold interfaces
};

// One enumerated interface, as the system describes it (SP_DEVICE_INTERFACE_DATA, at most 32
// bytes on any system). Only the implementation that filled it reads it.
struct DeviceInterface {
    alignas(8) std::uint8_t opaque[32];
};

// How WaitForSingleObject ended.
enum class WaitResult { Signalled, TimedOut, Failed };

class Platform {
public:
    virtual ~Platform() = default;

    // ---- serial port ----
    // CreateFileA(name, read | write, no sharing, OPEN_EXISTING, synchronous). `name` is a
    // Win32 port name ("COM3", "\\.\COM12"); on Linux it resolves through the COM port map.
    // Returns kInvalidHandle on failure.
    virtual OsHandle SerialOpen(const char *name) = 0;
    // PurgeComm with kPurge* flags. The output side never drops bytes already written.
    virtual bool SerialPurge(OsHandle port, std::uint32_t flags) = 0;
    virtual bool SerialGetState(OsHandle port, SerialState *state) = 0;
    virtual bool SerialSetState(OsHandle port, const SerialState &state) = 0;
    virtual bool SerialGetTimeouts(OsHandle port, SerialTimeouts *timeouts) = 0;
    virtual bool SerialSetTimeouts(OsHandle port, const SerialTimeouts &timeouts) = 0;
    // ClearCommError: false when the port is gone.
    virtual bool SerialClearErrors(OsHandle port) = 0;
    // ReadFile of one byte under the port's time-outs: true when the call succeeded; *count is
    // the number of bytes read (0 on a time-out). Blocks in the kernel while it waits; a wait
    // interrupted by a signal goes on with what is left of its time-out, never more. False
    // means the line is gone (adapter unplugged, line hung up) and comes at once, without
    // waiting out the time-out; errors that clear by themselves are not reported as failures.
    // An implementation may read ahead what the port already holds and serve later one-byte
    // reads from that; a purge of the input side drops it with the port's own buffer.
    virtual bool SerialReadByte(OsHandle port, std::uint8_t *byte, std::uint32_t *count) = 0;
    // WriteFile of one byte under the port's time-outs; *count as for reads: true with 0 when
    // the byte could not go out before the time-out, false at once when the line is gone.
    virtual bool SerialWriteByte(OsHandle port, std::uint8_t byte, std::uint32_t *count) = 0;
    // WriteFile of `size` bytes (one frame) with as few calls as the system allows, under the
    // one-byte rules: a call that takes part of the bytes is followed by one for the rest;
    // true with *count below `size` when a call took nothing before its time-out (or the
    // port's cancel signal was raised); false at once when the line is gone. The systems'
    // implementations keep the writer at the speed of the wire (line_pacer.h): a frame goes
    // to the system only once at most one frame's worth of earlier bytes is still to leave.
    // The body here writes byte by byte with SerialWriteByte.
    virtual bool SerialWrite(OsHandle port, const std::uint8_t *data, std::uint32_t size,
                             std::uint32_t *count);
    // Makes the reads and writes of `port` end early, reading or writing nothing more, once
    // `cancel` is raised (null: no longer). The signal stays the caller's and must outlive the
    // port or be detached first. The body here does nothing (waits end at their time-outs).
    virtual void SerialSetCancel(OsHandle port, const CancelEvent *cancel);
    // A pause of `ms` milliseconds of idle line after what was written to `port`: waits until
    // the bytes written so far have left the line (by the writer's estimate of the wire, or
    // the system's count of bytes still queued where that is later), then `ms` more. False
    // when `cancel` (null: none) ended it early. The body here is SleepUnlessCancelled(ms),
    // for a system that keeps no count of what is still on its way.
    virtual bool SerialPauseAfterSent(OsHandle port, std::uint32_t ms, const CancelEvent *cancel);

    // ---- handles ----
    // CloseHandle of any handle this interface returned.
    virtual bool CloseHandle(OsHandle handle) = 0;

    // ---- clock and pauses ----
    // GetTickCount: milliseconds since an arbitrary start, wrapping at 2^32.
    virtual std::uint32_t TickCount() = 0;
    virtual void Sleep(std::uint32_t ms) = 0;
    // Sleep that ends early when `cancel` (null: none) is raised: false then, else true. The
    // body here is Sleep(ms), then true.
    virtual bool SleepUnlessCancelled(std::uint32_t ms, const CancelEvent *cancel);

    // ---- language ----
    // GetSystemDefaultLangID: 0x0804 for Chinese (PRC), 0x0409 for English (United States).
    virtual std::uint16_t SystemLanguage() = 0;

    // ---- device interfaces (the USB link's driver class, the disk class) ----
    // Members of this group and the two below have bodies that fail, for systems without
    // the facility; an implementation overrides what its system has. On Linux only the disk
    // class has interfaces: every whole disk of /sys/block (linux/scsi_sg.h).

    // SetupDiGetClassDevsA(interfaceClass, no enumerator, no window, DIGCF_PRESENT |
    // DIGCF_DEVICEINTERFACE): the set of present interfaces of the class, or kInvalidHandle.
    virtual OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass);
    // SetupDiEnumDeviceInterfaces(set, no device filter, interfaceClass, position) with a
    // zeroed record of the system's size; fills *found (when not null) on success. The
    // system's code of a failure is noted (ERROR_NO_MORE_ITEMS, 259, at the end).
    virtual EnumResult EnumDeviceInterface(OsHandle set, const Guid &interfaceClass,
                                           std::uint32_t position, DeviceInterface *found);
    // SetupDiGetDeviceInterfaceDetailA, first without a buffer to learn the record's size,
    // then into a record of that size: the interface's device path. Copies the path with its
    // NUL into `path` only when both fit in `capacity` bytes (else `path` is left alone; a
    // null path with capacity 0 asks for the length alone). Returns the path's length without
    // the NUL, or -1 when no record could be had or the system reports one beyond 64 KiB. The
    // record is read only within the size the system reported, whatever it holds.
    virtual int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                                       std::size_t capacity);
    // SetupDiDestroyDeviceInfoList.
    virtual bool DestroyDeviceInterfaceSet(OsHandle set);

    // ---- files and driver requests (USB bulk link) ----
    // CreateFileA(path, read | write, share read | write, OPEN_EXISTING, synchronous): a
    // driver's device or pipe file. kInvalidHandle on failure. Closed with CloseHandle.
    virtual OsHandle OpenDeviceFile(const char *path);
    // ReadFile / WriteFile of `count` bytes without an OVERLAPPED record. *done is the byte
    // count the system reports (never taken beyond `count` by the caller).
    virtual bool ReadDeviceFile(OsHandle file, std::uint8_t *data, std::uint32_t count,
                                std::uint32_t *done);
    virtual bool WriteDeviceFile(OsHandle file, const std::uint8_t *data, std::uint32_t count,
                                 std::uint32_t *done);
    // DeviceIoControl(device, code, input, outputSize bytes of output) with an OVERLAPPED
    // record whose event is `event`. The output is not passed back; the implementation keeps
    // the record and the output buffer alive past the call, since a request that completes
    // later still writes into them.
    virtual bool DeviceIoControl(OsHandle device, std::uint32_t code, const std::uint8_t *input,
                                 std::uint32_t inputSize, std::uint32_t outputSize, OsHandle event);
    // CreateEventA(no security attributes, manual reset, not signalled, unnamed), or null.
    virtual OsHandle CreateManualResetEvent();
    virtual bool ResetEvent(OsHandle event);
    // WaitForSingleObject(event, ms).
    virtual WaitResult WaitForEvent(OsHandle event, std::uint32_t ms);
    // WaitForMultipleObjects of the event and the cancel signal (null: none): TimedOut also
    // when the cancel came first. The body here is WaitForEvent(event, ms).
    virtual WaitResult WaitForEventUnlessCancelled(OsHandle event, const CancelEvent *cancel,
                                                   std::uint32_t ms);

    // ---- storage (mass-storage link) ----
    // Drive types, volumes and disks, and SCSI pass-through; the disks of the disk interface
    // class come from the device-interface group above. The Linux mapping of letters and
    // interfaces onto /sys/block is in linux/scsi_sg.h.

    // GetDriveTypeA of a root name such as "E:": one of the kDrive* values.
    virtual std::uint32_t StorageDriveType(const char *rootName);
    // CreateFileA(name, read | write, share read | write, OPEN_EXISTING, no flags) of a volume
    // ("\\.\E:") or of a disk's device path, as the pass-through request needs it on Windows.
    // On Linux the node opens read-only: the SCSI generic request needs no write access, and
    // the system's own disks are among those the search opens. kInvalidHandle on failure;
    // CloseHandle closes it.
    virtual OsHandle StorageOpen(const char *name);
    // DeviceIoControl(IOCTL_SCSI_PASS_THROUGH_DIRECT) of one request, synchronous. True when
    // the system carried the request out, whatever SCSI status the device gave; the
    // request's results are filled in either way.
    virtual bool ScsiPassThroughDirect(OsHandle device, ScsiRequest &request);

    // ---- painting and message boxes (window display) ----
    // A grey image into a window; the warning box of a failed paint. The GDI subset the
    // painter uses is its own interface (painting.h); this gives the one in use, by default
    // the system's NativePainting().
    virtual Painting &Paint();

    // ---- the operating system's reason for the last failure ----
    // (free functions below)
};

// Records the system's error code of the call that just failed (errno on Linux,
// GetLastError() on Windows) as the calling thread's last OS error. Implementations call it
// where a system call fails, before anything else can change the code.
void NoteOsError();
// Sets the calling thread's last OS error to `code` (the fake scripts it).
void SetLastOsError(int code);
// The calling thread's last OS error, 0 when none was noted.
int LastOsError();
// A failure the library finds itself, where no system call failed (a port number it does not
// open, no module on the USB link): `code` is the system's code for that kind of failure
// (kInvalidArgumentCode, kNotConnectedCode) and `text` (a string constant) the library's own
// reason, which KRTGetLastOsError gives in place of the system's text. SetLastOsError and
// NoteOsError drop the text.
void SetLastLibraryError(int code, const char *text);
// The text of the last SetLastLibraryError on this thread; null when the last error is the
// system's.
const char *LastLibraryText();
// ERROR_INVALID_PARAMETER on Windows, EINVAL on Linux; ERROR_DEVICE_NOT_CONNECTED, ENODEV.
extern const int kInvalidArgumentCode;
extern const int kNotConnectedCode;
// The system's text for OS error `code` (strerror_r, FormatMessageA), cut to fit `size` bytes
// with the NUL always written when size > 0; nothing is written when text is null or size is
// 0. Code 0 gives an empty text.
void OsErrorText(int code, char *text, std::size_t size);

// The implementation in use.
Platform &Active();
// Makes `platform` the active one; nullptr restores the build's real implementation.
void Install(Platform *platform);
// The build's real implementation (win32/ or linux/).
Platform &Native();
#ifdef _WIN32
// Gives back what the real implementation made for ports and keeps no more, as an unload of
// the DLL by FreeLibrary does; the next use makes it again.
void ReleaseUnusedState();
#endif

}  // namespace krt::platform

/* SPDX-License-Identifier: MIT */
// The options every module command shares, opening a module with them, and turning the
// library's result codes into a message and an exit status.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "krt.h"
#include "session/exit_codes.h"
#include "session/text.h"
#include "system/system.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace krt::cli {

inline constexpr std::uint32_t kDefaultAddress = 0xFFFFFFFF;
inline constexpr int kDefaultBaud = 6;
// The module's answers for a page beyond its library, and for an empty page.
inline constexpr int kBeyondLibrary = 11;
inline constexpr int kEmptyPage = 12;  // 57600 baud, what modules leave the factory with

// A module that answers the first password check of an open and stays silent at the second
// (a wrong password in the base code set) makes the open return -2 after one 1 s wait; a
// silent line takes two. Half-way between tells them apart with a margin of half a second:
// a reply to the first check comes back well within it.
inline constexpr std::uint64_t kAnsweredWithinMs = 1500;

struct LinkOptions {
    std::string port;  // COMn, a number, or a device path (KRT_PORT); empty: search
    int baud = 0;      // multiplier of 9600 (KRT_BAUD); 0: not given, kDefaultBaud or search
    std::string address = "FFFFFFFF";
    std::string link = "com";
    int index = 0;
    std::vector<std::string> passwords;  // HEX8 each; the first one is used, probe tries all
    int packetSize = 2;                  // code 0..3: 32, 64, 128, 256 bytes

    // Adds --port, --baud, --address, --link, --index, --password, --packet-size.
    void AddTo(CLI::App &app, const std::string &portOption = "--port");
};

// What a command ends with: its status, the one-line message (empty on success), and the
// fields of its JSON object.
struct Outcome {
    int status = kExitOk;
    std::string message;
    Json json;
    int result = 0;  // the library's result behind a failure (0: none)
};

// The stable name of a failure, the same in `krt --json`, the web console and the bridge:
// "no_module", "cancelled", "file", "no_finger", "poor_image", "no_match", "not_found",
// "page_beyond_library", "page_empty", "packet" or "module_refused" for a library result.
std::string ErrorCode(int result);
// That of a command's outcome: its result's, else its exit status's ("bad_request" for a
// usage error, "declined", "no_module", "module_refused", "file", "no_finger", "cancelled").
std::string ErrorCode(const Outcome &outcome);
// The "error" object of a failed outcome in JSON: its code, its message, and the library's
// result and text where one lies under it.
Json ErrorJson(const Outcome &outcome);

// Where a device command goes: a COM port number for the library, and the path behind it.
struct PortTarget {
    int deviceType = DEVICE_COM;
    int comPort = 0;
    std::string path;  // the device path (Linux) or system name (Windows), for messages
};

// The check of a --baud value: bits per second (a multiple of 9600 up to 115200) or the
// multiplier itself, turned into the multiplier.
CLI::Validator BaudRate();

// What answered on one serial port.
struct PortAnswer {
    enum Kind { kSilent, kModule, kRefused, kUnusable };
    sys::SerialPort port;
    Kind kind = kSilent;
    int baud = 0;        // the rate it answered at (the last tried when silent)
    int codeOffset = 0;  // kModule: 0 or 0x30
    std::string reason;  // kUnusable: why the port did not open
};

// Opens the port at the usual rates (57600, then 115200; the given rate alone when there is
// one) with the given password and tells what answered; closes it again.
PortAnswer TryPort(const sys::SerialPort &port, const LinkOptions &options);

// The search for a module when no port is given: each serial port of the system in turn, at
// the usual rates. True with the options completed by the port and rate in `found`; false
// with the failure in `outcome`.
bool FindModule(const LinkOptions &options, LinkOptions &found, Outcome &outcome);

// Parses the link options; false with a usage message in `outcome` when they are wrong.
// `slot` is the COM number used when the port is a path that has to be mapped.
bool ResolveTarget(const LinkOptions &options, int slot, PortTarget &target, Outcome &outcome);
bool ParsePassword(const std::string &hex, std::array<unsigned char, 4> &password);
bool ParseAddress(const std::string &hex, std::uint32_t &address);

// An open module; closes itself.
class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens the module; false with the message and status in `outcome` when it cannot. With
    // no port given on the serial link, searches the serial ports first (FindModule).
    bool Open(const LinkOptions &options, Outcome &outcome, int slot = 16);
    void Close();
    // Takes over a handle opened elsewhere (the probe's own loop), with the password it passed.
    void Adopt(DeviceHandle *handle, std::uint32_t address, const PortTarget &target,
               std::array<unsigned char, 4> password);

    DeviceHandle *handle() const { return handle_; }
    std::uint32_t address() const { return address_; }
    const PortTarget &target() const { return target_; }
    int codeOffset() const { return codeOffset_; }
    int baud() const { return baud_; }

    // Pages of the library that hold a template, and the library's size in pages (index
    // blocks times 256); false with the failure in `outcome` (and its result in `*code`).
    bool UsedPages(std::vector<int> &pages, int &capacity, Outcome &outcome, int *code = nullptr);

    // The library's size in pages: the module answers 11 for a page beyond its library, so a
    // binary search with KRTLoadChar into feature buffer 2 below `indexPages` (what UsedPages
    // gives) finds it in about ten round trips. `size` is replaced; false with the failure.
    bool LibrarySize(int &size, Outcome &outcome);

private:
    DeviceHandle *handle_ = nullptr;
    std::uint32_t address_ = kDefaultAddress;
    PortTarget target_;
    int codeOffset_ = 0;
    int baud_ = kDefaultBaud;
    bool typedPassword_ = false;  // the password being tried was typed at the prompt
};

// Fills `outcome` for a failed library call: the library's text, the status of its class.
// Returns false so that callers can write `return Fail(...)`.
bool Fail(Outcome &outcome, int code, const std::string &what);

// The status of a result code: module codes are refusals, -1..-3 silence, -6..-8 files.
int StatusOf(int code);

// The message for a link that would not open, naming the cause.
std::string OpenFailureMessage(const PortTarget &target, int code);

}  // namespace krt::cli

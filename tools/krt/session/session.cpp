// SPDX-License-Identifier: MIT
#include "session/session.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "session/globals.h"
#include "system/system.h"

namespace krt::cli {
namespace {

// COM port numbers the library maps itself.
inline constexpr int kLibraryComPorts = 16;

bool IsHex(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// The COM port number of "3", "COM3", "com3" or "\\.\COM3"; 0 for anything else.
int ComNumber(const std::string &port) {
    std::string digits = port;
    if (digits.rfind("\\\\.\\", 0) == 0) digits = digits.substr(4);
    if (digits.size() > 3 && (digits[0] == 'C' || digits[0] == 'c') &&
        (digits[1] == 'O' || digits[1] == 'o') && (digits[2] == 'M' || digits[2] == 'm'))
        digits = digits.substr(3);
    else if (digits.size() != port.size())
        return 0;
    if (digits.empty() || digits.size() > 3) return 0;
    for (char c : digits)
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return 0;
    const int n = std::atoi(digits.c_str());
    return n >= 1 && n <= 255 ? n : 0;
}

std::string Rate(int baud) {
    return std::to_string(baud * 9600);
}

// -v: every frame sent and received, as hexadecimal on standard error; data packets and the
// raw blocks of the USB and mass-storage links only with -vv, as they are many.
void KRT_API TraceFrame(DeviceHandle *, int direction, const unsigned char *bytes, int length,
                        void *) {
    const bool frame = length >= 9 && bytes[0] == 0xEF && bytes[1] == 0x01;
    const bool data = !frame || bytes[6] == 0x02 || bytes[6] == 0x08;
    if (data && TheGlobals().verbose < 2) return;
    std::string text = direction == KRT_TRACE_SENT ? "> " : "< ";
    for (int i = 0; i < length; ++i) {
        if (i > 0) text += ' ';
        text += Hex(bytes + i, 1);
    }
    sys::Write(stderr, text + "\n");
}

}  // namespace

CLI::Validator BaudRate() {
    return CLI::Validator(
        [](std::string &value) -> std::string {
            int n = 0;
            try {
                std::size_t end = 0;
                n = std::stoi(value, &end);
                if (end != value.size()) n = 0;
            } catch (const std::exception &) {
                n = 0;
            }
            if (n >= 9600 && n % 9600 == 0) n /= 9600;
            if (n < 1 || n > 12)
                return "not a baud rate: " + value +
                       " (9600, 19200, ..., 57600, 115200, or 1..12 for a multiple of 9600)";
            value = std::to_string(n);
            return "";
        },
        "RATE", "BaudRate");
}

void LinkOptions::AddTo(CLI::App &app, const std::string &portOption) {
    const std::string prefix = portOption == "--port" ? "--" : portOption + "-";
    app.add_option(portOption, port,
                   "serial port: COM3, 3, or a device path such as /dev/ttyUSB0 (default: search)")
        ->envname(portOption == "--port" ? "KRT_PORT" : "");
    app.add_option(prefix + "baud", baud,
                   "baud rate: 57600 (the default), 115200, ... or its multiple of 9600, 1..12")
        ->envname(portOption == "--port" ? "KRT_BAUD" : "")
        ->transform(BaudRate());
    app.add_option(prefix + "password", passwords,
                   "module password, 8 hexadecimal digits (default 00000000; KRT_PASSWORD)")
        ->envname(portOption == "--port" ? "KRT_PASSWORD" : "")
        ->delimiter(',');
    if (portOption != "--port") return;
    app.add_option("--address", address, "module address, 8 hexadecimal digits")
        ->capture_default_str();
    app.add_option("--link", link, "link: com, usb or udisk")
        ->check(CLI::IsMember({"com", "usb", "udisk"}))
        ->capture_default_str();
    app.add_option("--index", index, "usb, udisk: which module, counted from 0")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--packet-size", packetSize, "data packets of 32 << N bytes, N = 0..3")
        ->check(CLI::Range(0, 3))
        ->capture_default_str();
}

bool ParsePassword(const std::string &hex, std::array<unsigned char, 4> &password) {
    if (hex.size() != 8 || !IsHex(hex)) return false;
    for (std::size_t i = 0; i < 4; ++i)
        password[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

bool ParseAddress(const std::string &hex, std::uint32_t &address) {
    if (hex.size() > 8 || !IsHex(hex)) return false;
    address = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    return true;
}

bool ResolveTarget(const LinkOptions &options, int slot, PortTarget &target, Outcome &outcome) {
    target = PortTarget{};
    outcome.status = kExitUsage;
    if (options.link == "usb" || options.link == "udisk") {
        target.deviceType = options.link == "usb" ? DEVICE_USB : DEVICE_UDISK;
        target.path = options.link + " #" + std::to_string(options.index);
        outcome.status = kExitOk;
        return true;
    }
    if (options.port.empty()) {
        outcome.message = L("no port given: use --port (COM3, /dev/ttyUSB0) or set KRT_PORT",
                            "未指定端口：请用 --port（COM3、/dev/ttyUSB0）或设置 KRT_PORT");
        return false;
    }
    target.deviceType = DEVICE_COM;
    target.comPort = ComNumber(options.port);
    if (target.comPort > kLibraryComPorts) {
        // The library numbers 16 ports; a higher one goes by its system name in a slot.
        const int n = target.comPort;
        if (KRTSetComPortName(slot, sys::ComDevicePath(n).c_str()) != KRT_OK) {
            outcome.message =
                Sub(L("the port name {0} is too long", "端口名 {0} 太长"), {options.port});
            return false;
        }
        target.comPort = slot;
        target.path = sys::DefaultComPath(n);
    } else if (target.comPort != 0) {
        target.path = sys::DefaultComPath(target.comPort);
    } else {
        if (KRTSetComPortName(slot, options.port.c_str()) != KRT_OK) {
            outcome.message =
                Sub(L("the port name {0} is too long", "端口名 {0} 太长"), {options.port});
            return false;
        }
        target.comPort = slot;
        target.path = options.port;
    }
    outcome.status = kExitOk;
    return true;
}

int StatusOf(int code) {
    if (code == KRT_OK) return kExitOk;
    if (code == KRT_ERR_CANCELLED) return kExitInterrupted;
    if (code == KRT_ERR_FILE_CREATE || code == KRT_ERR_FILE_OPEN || code == KRT_ERR_FILE_SIZE)
        return kExitFile;
    if (code == KRT_ERR_SEND || code == KRT_ERR_RECEIVE || code == KRT_ERR_REPLY)
        return kExitNoModule;
    if (code == KRT_ERR_PARAMETER) return kExitUsage;
    return kExitRefused;
}

bool Fail(Outcome &outcome, int code, const std::string &what) {
    outcome.status = StatusOf(code);
    outcome.result = code;
    if (code == KRT_ERR_CANCELLED) {
        outcome.message = L("interrupted", "已中断");
        return false;
    }
    outcome.message = what + ": " + ResultText(code) + " (" + std::to_string(code) + ")";
    return false;
}

std::string ErrorCode(int result) {
    if (result == KRT_ERR_CANCELLED) return "cancelled";
    if (result == KRT_ERR_SEND || result == KRT_ERR_RECEIVE || result == KRT_ERR_REPLY)
        return "no_module";
    if (result == KRT_ERR_FILE_CREATE || result == KRT_ERR_FILE_OPEN || result == KRT_ERR_FILE_SIZE)
        return "file";
    if (result == 2) return "no_finger";
    if ((result >= 3 && result <= 7) || result == 21) return "poor_image";
    if (result == 8) return "no_match";
    if (result == 9) return "not_found";
    if (result == kBeyondLibrary) return "page_beyond_library";
    if (result == kEmptyPage) return "page_empty";
    if (result == 1) return "packet";
    return "module_refused";
}

std::string ErrorCode(const Outcome &outcome) {
    if (outcome.result != 0) return ErrorCode(outcome.result);
    switch (outcome.status) {
        case kExitUsage:
            return "bad_request";
        case kExitNegative:
            return "declined";
        case kExitNoModule:
            return "no_module";
        case kExitFile:
            return "file";
        case kExitNoFinger:
            return "no_finger";
        case kExitInterrupted:
            return "cancelled";
        default:
            return "module_refused";
    }
}

Json ErrorJson(const Outcome &outcome) {
    Json error;
    error.Add("code", ErrorCode(outcome)).Add("message", outcome.message);
    if (outcome.result != 0)
        error.Add("result", outcome.result).Add("text", ResultText(outcome.result));
    return error;
}

std::string OpenFailureMessage(const PortTarget &target, int code) {
    if (target.deviceType != DEVICE_COM) {
        return Sub(L("no module found on {0}: {1}", "{0} 上没有找到模块：{1}"),
                   {target.path, ResultText(code)});
    }
    if (code == KRT_ERR_SEND) {
        const sys::PortDiagnosis d = sys::DiagnosePort(target.path);
        char osText[256] = {};
        const int osError = KRTGetLastOsError(osText, sizeof osText);
        const std::string reason =
            !d.reason.empty() ? d.reason : (osError != 0 ? std::string(osText) : "");
        switch (d.problem) {
            case sys::PortProblem::kMissing:
                return Sub(L("port {0} does not exist: is the module plugged in? ({1})",
                             "端口 {0} 不存在：模块插好了吗？（{1}）"),
                           {target.path, reason});
            case sys::PortProblem::kPermission:
                return Sub(L("no permission to open {0} ({1}): add yourself to the dialout "
                             "group (sudo usermod -aG dialout $USER) and log in again",
                             "没有权限打开 {0}（{1}）：请把用户加入 dialout 组"
                             "（sudo usermod -aG dialout $USER）并重新登录"),
                           {target.path, reason});
            case sys::PortProblem::kBusy:
                return Sub(L("port {0} is in use by another program ({1})",
                             "端口 {0} 正被其他程序使用（{1}）"),
                           {target.path, reason});
            default:
                break;
        }
        return Sub(L("cannot open port {0}{1}", "无法打开端口 {0}{1}"),
                   {target.path, reason.empty() ? "" : " (" + reason + ")"});
    }
    return Sub(L("no module answered on {0}: {1}", "{0} 上没有模块应答：{1}"),
               {target.path, ResultText(code)});
}

Session::~Session() {
    Close();
}

namespace {

// How long krt waits, after a Ctrl-C, for the module to finish what it was sending.
constexpr std::chrono::milliseconds kSettleLimit{1000};

// After a Ctrl-C ended a call, the module goes on sending what it began (the rest of an
// upload, a late reply). Before krt exits, one more short command lets that output pass: the
// library brings the line back in step first, so the command returns once the line is quiet,
// or is cancelled after kSettleLimit. Then a `krt ...; krt ...` in a shell meets a quiet line.
void Settle(DeviceHandle *handle, std::uint32_t address) {
    std::mutex mutex;
    std::condition_variable done;
    bool over = false;
    std::thread limit([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, kSettleLimit, [&] { return over; })) KRTCancel(handle);
    });
    int count = 0;
    KRTTemplateNum(handle, address, &count);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        over = true;
    }
    done.notify_one();
    limit.join();
}

}  // namespace

void Session::Close() {
    if (handle_ != nullptr) {
        sys::UnwatchHandle(handle_);
        if (sys::Interrupted() && target_.deviceType == DEVICE_COM) Settle(handle_, address_);
        KRTCloseDeviceEx(handle_);
    }
    handle_ = nullptr;
}

bool Session::Open(const LinkOptions &given, Outcome &outcome, int slot) {
    Close();
    LinkOptions options = given;
    if (options.link == "com" && options.port.empty() && !FindModule(given, options, outcome))
        return false;
    if (options.baud == 0) options.baud = kDefaultBaud;
    baud_ = options.baud;
    outcome.status = kExitUsage;
    if (!ParseAddress(options.address, address_)) {
        outcome.message =
            Sub(L("bad address {0}: 8 hexadecimal digits", "地址 {0} 有误：应为 8 位十六进制数"),
                {options.address});
        return false;
    }
    std::array<unsigned char, 4> password{0, 0, 0, 0};
    const std::string hex = options.passwords.empty() ? "00000000" : options.passwords.front();
    if (options.passwords.size() > 1 || !ParsePassword(hex, password)) {
        outcome.message = Sub(L("bad password {0}: one value of 8 hexadecimal digits",
                                "口令 {0} 有误：应为一个 8 位十六进制数"),
                              {hex});
        return false;
    }
    if (!ResolveTarget(options, slot, target_, outcome)) return false;
    KRTSetOpenPassword(password.data());
    DeviceHandle *handle = nullptr;
    const std::uint64_t start = sys::NowMs();
    const int r = KRTOpenDeviceEx(&handle, target_.deviceType, target_.comPort, options.baud,
                                  options.packetSize, options.index);
    const std::uint64_t elapsed = sys::NowMs() - start;
    if (sys::Interrupted()) {
        // Ctrl-C during the open, which has no handle to cancel yet.
        if (handle != nullptr) KRTCloseDeviceEx(handle);
        outcome.status = kExitInterrupted;
        outcome.message = L("interrupted", "已中断");
        return false;
    }
    if (r != KRT_OK) {
        // A failed second attempt can leave an open handle behind.
        if (handle != nullptr) KRTCloseDeviceEx(handle);
        outcome.result = r;
        const bool refused = r == 19 || (r == KRT_ERR_RECEIVE && elapsed < kAnsweredWithinMs &&
                                         target_.deviceType == DEVICE_COM);
        // No password given: a user at a terminal is asked for it, where ps cannot see it.
        std::string typed;
        if (refused && options.passwords.empty() && !TheGlobals().quiet &&
            sys::ReadSecret(Sub(L("The module on {0} refuses the default password. Password "
                                  "(8 hexadecimal digits): ",
                                  "{0} 上的模块不接受默认口令。口令（8 位十六进制数）："),
                                {target_.path}),
                            typed) &&
            !typed.empty()) {
            LinkOptions again = options;
            again.passwords = {typed};
            if (!ParsePassword(typed, password)) {
                outcome.status = kExitUsage;
                outcome.message =
                    L("bad password: 8 hexadecimal digits", "口令有误：应为 8 位十六进制数");
                return false;
            }
            typedPassword_ = true;
            const bool opened = Open(again, outcome, slot);
            typedPassword_ = false;
            return opened;
        }
        if (refused) {
            outcome.status = kExitRefused;
            // A password typed in secret is not shown again.
            outcome.message =
                Sub(L("the module on {0} refuses the password {1} (krt probe "
                      "--password A,B,... tries others)",
                      "{0} 上的模块不接受口令 {1}（krt probe --password A,B,... "
                      "可尝试其他口令）"),
                    {target_.path, typedPassword_ ? std::string(L("typed", "所输入的")) : hex});
            return false;
        }
        outcome.status = r > 0 ? kExitRefused : kExitNoModule;
        outcome.message = OpenFailureMessage(target_, r);
        if (r == KRT_ERR_RECEIVE && target_.deviceType == DEVICE_COM)
            outcome.message += Sub(L(" at {0} baud (krt probe searches the rates)",
                                     "，波特率 {0}（krt probe 可搜索波特率）"),
                                   {Rate(options.baud)});
        return false;
    }
    Adopt(handle, address_, target_, password);
    outcome.status = kExitOk;
    return true;
}

void Session::Adopt(DeviceHandle *handle, std::uint32_t address, const PortTarget &target,
                    std::array<unsigned char, 4> password) {
    if (handle != handle_) Close();
    handle_ = handle;
    sys::WatchHandle(handle_);
    if (TheGlobals().verbose > 0) KRTSetTraceCallback(handle_, &TraceFrame, nullptr);
    address_ = address;
    target_ = target;
    // The password check tells the code set: its first byte comes back as the offset.
    if (KRTVfyPwd(handle_, address_, password.data()) == KRT_OK) codeOffset_ = password[0];
}

bool Session::UsedPages(std::vector<int> &pages, int &capacity, Outcome &outcome, int *code) {
    pages.clear();
    capacity = 0;
    for (int block = 0; block < 256; ++block) {
        unsigned char table[32] = {};
        const int r = KRTReadIndexTable(handle_, address_, block, table);
        if (r > 0 && block > 0) break;  // past the last block of this module's library
        if (r != KRT_OK) {
            if (code != nullptr) *code = r;
            return Fail(outcome, r, L("cannot read the index table", "无法读取索引表"));
        }
        for (int bit = 0; bit < 256; ++bit)
            if ((table[bit / 8] >> (bit % 8) & 1) != 0) pages.push_back(block * 256 + bit);
        capacity += 256;
    }
    return true;
}

}  // namespace krt::cli

namespace krt::cli {

bool Session::LibrarySize(int &size, Outcome &outcome) {
    // Pages below `low` exist; `high` and above do not.
    int low = 0;
    int high = size;
    if (high <= 0) return true;
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        const int r = KRTLoadChar(handle_, address_, 2, middle);
        if (r == kBeyondLibrary) {
            high = middle;
        } else if (r == KRT_OK || r == kEmptyPage) {
            low = middle;
        } else {
            return Fail(outcome, r, L("cannot find the size of the library", "无法确定指纹库大小"));
        }
    }
    // Page 0 may itself be beyond a library of no pages.
    if (low == 0 && KRTLoadChar(handle_, address_, 2, 0) == kBeyondLibrary) high = 0;
    size = high;
    return true;
}

}  // namespace krt::cli

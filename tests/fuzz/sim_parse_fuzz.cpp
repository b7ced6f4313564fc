// SPDX-License-Identifier: MIT
// Fuzzes the simulator's readers of outside text and files: numbers, hexadecimal bytes and
// the fault notation of its command and control lines, and the template library file of
// --store. The text readers are checked against the plain rule of their notation (digits
// only, pairs of hexadecimal digits, a fault that reads back the same when written out
// again); a library file is either refused and left exactly as it was, or read, and then a
// change written and read back gives the same library.
//
//   input: selector byte, then the text or the file
#ifdef _WIN32
#include <process.h>
#define KRT_PROCESS_ID _getpid
#else
#include <unistd.h>
#define KRT_PROCESS_ID getpid
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_goal.h"
#include "parse.h"
#include "template_store.h"

using namespace krt::sim;
namespace fs = std::filesystem;

namespace {

krt::fuzz::Goal number("a decimal number accepted");
krt::fuzz::Goal hex("hexadecimal bytes accepted");
krt::fuzz::Goal fault("a fault notation accepted and read back the same");
krt::fuzz::Goal library("a library file read, changed, written and read back");
krt::fuzz::Goal refusedFile("a library file refused and left as it was");

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string HexText(const std::vector<std::uint8_t> &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// The notation of a fault, as a user writes it.
std::string FaultText(const Fault &f) {
    using Kind = Fault::Kind;
    switch (f.kind) {
        case Kind::Silence:
            return "silence";
        case Kind::StrayBytes:
            return "stray:" + HexText(f.bytes);
        case Kind::BadChecksum:
            return "checksum";
        case Kind::Stall:
            return "stall:" + std::to_string(f.count);
        case Kind::OverLong:
            return "overlong";
        case Kind::Late:
            return "late:" + std::to_string(f.delayMs);
        case Kind::Vanish:
            return "vanish:" + std::to_string(f.delayMs);
        case Kind::WrongPid:
            return "pid:" + HexText({f.pid});
        case Kind::DataSilence:
            return "data-silence:" + std::to_string(f.count);
        case Kind::DataBadChecksum:
            return "data-checksum:" + std::to_string(f.count);
        case Kind::DataAck:
            return "data-ack:" + std::to_string(f.count) + ":" + HexText(f.bytes);
        case Kind::DataOverLong:
            return "data-overlong:" + std::to_string(f.count);
    }
    return "";
}

bool Same(const Fault &a, const Fault &b) {
    return a.kind == b.kind && a.bytes == b.bytes && a.count == b.count && a.delayMs == b.delayMs &&
           a.pid == b.pid;
}

void Texts(const std::string &text) {
    long value = -1;
    bool digits = !text.empty() && text.size() <= 9;
    for (const char c : text) digits = digits && c >= '0' && c <= '9';
    const bool read = ParseDecimal(text, 0, 999999999, value);
    if (read != digits || (read && (value < 0 || std::to_string(value).size() > text.size())))
        __builtin_trap();
    long bounded = -1;
    if (ParseDecimal(text, 1, 65536, bounded) && (bounded < 1 || bounded > 65536 || !read))
        __builtin_trap();
    number.Reached(read);

    std::vector<std::uint8_t> bytes;
    bool pairs = text.size() % 2 == 0;
    for (const char c : text) pairs = pairs && IsHex(c);
    const bool hexRead = ParseHexBytes(text, bytes);
    if (hexRead != pairs) __builtin_trap();
    if (hexRead) {
        // The bytes the digits spell, upper or lower case.
        std::string upper = text;
        for (char &c : upper)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (HexText(bytes) != upper) __builtin_trap();
        hex.Reached(!bytes.empty());
    } else if (!bytes.empty()) {
        __builtin_trap();  // a refused text leaves the output as it was
    }

    Fault parsed;
    if (ParseFaultText(text, parsed)) {
        Fault again;
        if (!ParseFaultText(FaultText(parsed), again) || !Same(parsed, again)) __builtin_trap();
        fault.Reached();
    }
}

std::vector<std::uint8_t> Contents(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void LibraryFile(const std::uint8_t *data, std::size_t size, std::uint8_t pagesPick) {
    static const fs::path directory =
        fs::temp_directory_path() / ("krt-fuzz-store-" + std::to_string(KRT_PROCESS_ID()));
    static const bool made = [] {
        std::error_code error;
        fs::create_directories(directory, error);
        return std::atexit([] {
                   std::error_code e;
                   fs::remove_all(directory, e);
               }) == 0;
    }();
    (void)made;
    const std::string path = (directory / "library").string();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!file) return;
    }
    const int pages = 1 + pagesPick % 8;
    TemplateStore store(pages);
    std::string error;
    if (!store.Attach(path, &error)) {
        if (error.empty() || store.Count() != 0) __builtin_trap();
        const std::vector<std::uint8_t> after = Contents(path);
        if (after.size() != size || !std::equal(after.begin(), after.end(), data)) __builtin_trap();
        refusedFile.Reached();
        return;
    }
    if (store.Count() > pages) __builtin_trap();
    const Features features(kFeatureBytes, static_cast<std::uint8_t>(size));
    const int page = pagesPick % pages;
    if (!store.Store(page, features)) return;
    TemplateStore reread(pages);
    if (!reread.Attach(path, &error) || reread.Count() != store.Count()) __builtin_trap();
    for (int p = 0; p < pages; ++p) {
        const Features *a = store.At(p);
        const Features *b = reread.At(p);
        if ((a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b)) __builtin_trap();
    }
    // Nothing but the library stays in its directory.
    int entries = 0;
    for (const auto &entry : fs::directory_iterator(directory)) {
        (void)entry;
        ++entries;
    }
    if (entries != 1) __builtin_trap();
    library.Reached();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    if ((selector & 1) == 0) {
        Texts(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    } else {
        LibraryFile(data + 1, size - 1, static_cast<std::uint8_t>(selector >> 1));
    }
    return 0;
}

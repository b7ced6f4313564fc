// SPDX-License-Identifier: MIT
// A session through the C++ interface (krt.hpp): opens a module, enrols a finger when the
// library is empty, identifies it, and reports what the module holds.
//
//   module_session PORT[=PATH]
#include <krt.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The module named by `arg` (see common.h): PORT, or PORT=PATH to map the port first.
std::error_code Open(krt::Module &module, const std::string &arg) {
    krt::OpenOptions options;
    options.comPort = std::atoi(arg.c_str());
    if (const auto eq = arg.find('='); eq != std::string::npos) {
        if (auto ec = krt::set_com_port_name(options.comPort, arg.c_str() + eq + 1)) return ec;
    }
    return module.open(options);
}

// Two captures combined into a template in feature buffer 1.
std::error_code Register(krt::Module &module) {
    for (int buffer = 1; buffer <= 2; ++buffer) {
        std::error_code ec;
        while ((ec = module.get_image()) == krt::errc::no_finger) {
        }
        if (ec || (ec = module.gen_char(buffer))) return ec;
    }
    return module.reg_module();
}

int Fail(const char *step, std::error_code ec) {
    std::fprintf(stderr, "%s: %d (%s)\n", step, ec.value(), ec.message().c_str());
    if (ec == krt::errc::send) {
        const krt::OsError os = krt::last_os_error();
        if (os.code != 0) std::fprintf(stderr, "  system: %s\n", os.text.c_str());
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: module_session PORT[=PATH]\n");
        return 2;
    }
    const int version = krt::library_version();
    std::printf("krt %d.%d.%d\n", version / 10000, version / 100 % 100, version % 100);

    krt::Module module;  // closed again when main returns, whatever path it takes
    if (auto ec = Open(module, argv[1])) return Fail("open", ec);

    int count = 0;
    if (auto ec = module.template_num(count)) return Fail("count", ec);
    std::printf("%d templates stored\n", count);
    if (count == 0) {
        std::printf("place the same finger twice\n");
        if (auto ec = Register(module)) return Fail("enrol", ec);
        if (auto ec = module.store_char(1, 0)) return Fail("store", ec);
        std::printf("enrolled into page 0\n");
    }

    std::printf("place a finger to identify\n");
    std::error_code ec;
    while ((ec = module.get_image()) == krt::errc::no_finger) {
    }
    if (ec || (ec = module.gen_char(1))) return Fail("capture", ec);
    krt::SearchResult found;
    ec = module.search(1, 0, 256, found);
    if (ec == krt::errc::not_found) {
        std::printf("no template matches\n");
    } else if (ec) {
        return Fail("search", ec);
    } else {
        std::printf("identified: page %d, score %d\n", found.page, found.score);
    }

    std::array<std::uint8_t, KRT_RANDOM_DATA_MAX> random{};
    if (!module.get_random_data(random))
        std::printf("random bytes from the module: %02X %02X %02X %02X\n", random[0], random[1],
                    random[2], random[3]);
    return 0;
}

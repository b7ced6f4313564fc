// SPDX-License-Identifier: MIT
// The simulator in the test process, on a pseudo-terminal that the library opens as COM5.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "krt.h"
#include "pty_server.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

// Puts a simulated module behind a pseudo-terminal and maps COM5 to its slave side, so the library
// opens it like a real port. The settings become module options before the server is built; Start
// then checks the template store, starts the server and sets the mapping, and later calls pass
// through to that server. The mapping belongs to the process and the number is fixed, so two
// harnesses alive together would overwrite each other's mapping.
inline constexpr int kComPort = 5;

class InProcessSim final : public SimHarness {
public:
    explicit InProcessSim(const SimSettings &settings)
        : server_(ModuleFor(settings), sim::ServerOptions{settings.pace, ""}) {}

    // Runs after a failed Start too, since the factory then drops the object, so the server may
    // never have started and the name may never have been set.
    ~InProcessSim() override {
        server_.Stop();
        KRTSetComPortName(kComPort, nullptr);
    }

    bool Start() {
        std::string storeError;
        // A template store that failed to load is reported before the port exists, so a test gets
        // null instead of a module without its library.
        server_.WithModule([&storeError](sim::Module &m) { storeError = m.storeError(); });
        if (!storeError.empty()) {
            std::fprintf(stderr, "sim harness: %s\n", storeError.c_str());
            return false;
        }
        // The order matters: the slave path is asked for only once the server has started.
        return server_.Start() && KRTSetComPortName(kComPort, server_.SlavePath().c_str()) == 0;
    }

    int ComPort() const override { return kComPort; }
    bool PortsAreExclusive() const override { return true; }
    void InjectFault(const sim::Fault &fault) override { server_.InjectFault(fault); }
    void SetPersistentFault(const sim::Fault &fault) override { server_.SetPersistentFault(fault); }
    void ClearFaults() override { server_.ClearFaults(); }
    void SetFinger(int finger) override {
        server_.WithModule([finger](sim::Module &m) { m.options().finger = finger; });
    }
    std::vector<std::uint8_t> RawReceived() override { return server_.RawReceived(); }
    std::vector<double> IdleGapsMs() override {
        std::vector<double> ms;
        // Fractions of a millisecond are kept: a gap of 1500 microseconds gives 1.5.
        for (const sim::PtyServer::IdleGap &gap : server_.IdleGaps())
            ms.push_back(std::chrono::duration<double, std::milli>(gap.length()).count());
        return ms;
    }
    void ClearRecords() override { server_.ClearRecords(); }

private:
    static sim::ModuleOptions ModuleFor(const SimSettings &settings) {
        sim::ModuleOptions options;
        options.password = settings.password;
        options.codeSet = settings.plus30 ? sim::CodeSet::Plus30 : sim::CodeSet::Base;
        options.finger = settings.finger;
        options.pages = settings.pages;
        if (!settings.store.empty()) {
            std::error_code error;
            const std::filesystem::path path =
                std::filesystem::temp_directory_path(error) / ("krt-sim-store-" + settings.store);
            options.storePath = path.string();
            // This happens while the options are being made, before the server and its module
            // exist, so the module cannot load the old file. A file that is not there is no error.
            if (settings.freshStore) std::filesystem::remove(path, error);
        }
        return options;
    }

    sim::PtyServer server_;
};

}  // namespace

std::unique_ptr<SimHarness> SimHarness::Start(const SimSettings &settings) {
    auto sim = std::make_unique<InProcessSim>(settings);
    if (!sim->Start()) return nullptr;
    return sim;
}

}  // namespace krt::test

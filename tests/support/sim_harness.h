/* SPDX-License-Identifier: MIT */
// The simulated module as the integration tests see it: a module on a COM port that the
// library opens by number, with its faults and its record of received bytes under the test's
// control. On Linux the simulator runs in the test process on a pseudo-terminal and the COM
// port is mapped to its slave side; under wine the Linux krt-sim program serves the port and
// is steered over its control line. The tests are the same on both.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"

namespace krt::test {

struct SimSettings {
    std::array<std::uint8_t, 4> password{0, 0, 0, 0};
    bool plus30 = false;  // answers only the base codes plus 0x30
    int finger = 1;       // 0: no finger on the sensor
    bool pace = false;    // bytes at the port's baud rate
    int pages = 1000;     // pages of the template library
    // The template library file, by a name the harness places in its own scratch directory
    // ("" keeps the library in memory). The file outlives the simulator, so that a later
    // Start with the same name meets the library an earlier one left; freshStore discards
    // such a file first.
    std::string store;
    bool freshStore = false;
};

class SimHarness {
public:
    virtual ~SimHarness() = default;

    // A started simulator, or null when none can be started here.
    static std::unique_ptr<SimHarness> Start(const SimSettings &settings = {});

    // The COM port number under which the library reaches the simulator.
    virtual int ComPort() const = 0;

    // Whether the system refuses a second open of a port that is open already. Windows and
    // the Linux platform layer do; wine opens a serial device twice whatever the share mode.
    virtual bool PortsAreExclusive() const = 0;

    virtual void InjectFault(const sim::Fault &fault) = 0;  // for the next reply
    virtual void SetPersistentFault(const sim::Fault &fault) = 0;
    virtual void ClearFaults() = 0;
    virtual void SetFinger(int finger) = 0;

    // Every byte the module has received since the start or the last ClearRecords.
    virtual std::vector<std::uint8_t> RawReceived() = 0;
    // Paced only: how long the line from the host was idle, in milliseconds, each time it went
    // idle and bytes came again since the start or the last ClearRecords, oldest first.
    virtual std::vector<double> IdleGapsMs() = 0;
    virtual void ClearRecords() = 0;
};

}  // namespace krt::test

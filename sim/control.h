/* SPDX-License-Identifier: MIT */
// The control line of krt-sim: a second pseudo-terminal over which a client that cannot reach
// the simulator in its own process (a Windows test under wine opens the line as a COM port)
// steers it with text lines. Every line gets exactly one reply line, "ok" with an optional
// value or "error" with a reason:
//
//   ping                               -> ok
//   reset [password=HEX8] [code-set=base|plus30] [finger=N] [pace=0|1] [pages=N]
//         [store=NAME] [fresh-store=0|1]
//                                      -> ok          a new module on a new pseudo-terminal,
//                                                     linked where the old one was; the
//                                                     settings not named are those of the
//                                                     command line; faults and records are
//                                                     gone. NAME is a plain file name in
//                                                     krt-sim's working directory, where the
//                                                     template library is kept; fresh-store=1
//                                                     removes that file first
//   fault FAULT                        -> ok          for the next reply
//   fault-all FAULT                    -> ok          for every reply until clear-faults
//   clear-faults                       -> ok
//   finger N                           -> ok          0: no finger on the sensor
//   raw                                -> ok [HEX]    every byte received since the start of
//                                                     the module or clear-records (the latest
//                                                     kRawRecordLimit of them, 1 MiB)
//   pages                              -> ok [P,Q,...] the library pages that hold a template
//   gaps                               -> ok [US,...] paced only: how long the line from
//                                                     the host was idle each time it went idle
//                                                     (microseconds), since the start of the
//                                                     module or clear-records, oldest first
//                                                     (the pseudo-terminal's server only)
//   clear-records                      -> ok
//
// FAULT is the notation of the command line: silence, stray:HEX, checksum, stall:N, overlong,
// late:MS for the next reply frame; and for the data phase of the next serial upload
// data-silence:N (only N data packets go out), data-checksum:N (packet N's checksum is off),
// data-ack:N[:HH] (an acknowledgement with code HH, 01 unless given, before packet N),
// data-overlong:N (packet N carries 64 bytes more than the packet size).
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "module.h"
#include "parse.h"  // ParseFaultText, ParseHexBytes
#include "pty_server.h"

namespace krt::sim {

// Runs the commands of the control line against a simulator it owns.
class Controller {
public:
    Controller(ModuleOptions module, ServerOptions server);

    // Starts the first simulator; false when it cannot.
    bool Start();
    void Stop();

    // One command line (without its line end) and its reply (without its line end).
    std::string Execute(const std::string &line);

    PtyServer &server() { return *server_; }
    // Why the last start failed on the link ("" when it did not, or failed otherwise).
    const std::string &startError() const { return startError_; }

private:
    bool Restart(const ModuleOptions &module, const ServerOptions &server);
    std::string Reset(const std::vector<std::string> &words);

    ModuleOptions module_;
    ServerOptions serverOptions_;
    std::unique_ptr<PtyServer> server_;
    std::string startError_;
};

// krt-sim with a control line: starts the simulator, applies the faults of the command line,
// makes a link at `controlPath` to the control line's pseudo-terminal, prints the simulator's
// slave path on the first line of standard output and serves both until `stop` is set.
// Returns the program's exit status.
int ServeControlled(const ModuleOptions &module, const ServerOptions &server,
                    const std::vector<Fault> &faults, const Fault *persistent,
                    const std::string &controlPath, const volatile std::sig_atomic_t &stop);

}  // namespace krt::sim

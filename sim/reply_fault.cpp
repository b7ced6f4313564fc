// SPDX-License-Identifier: MIT
#include "reply_fault.h"

namespace krt::sim {

// Chooses and applies what goes wrong with an outgoing reply. Inject and SetPersistent hand
// data-phase faults to the module and keep the others; Next picks one for a reply, and ShapeReply
// edits that reply's bytes in place and returns what the sender must still do: wait, hang up or
// stay silent.
ShapedReply ShapeReply(const Fault &fault, std::vector<std::uint8_t> &reply) {
    ShapedReply shaped;
    switch (fault.kind) {
        case Fault::Kind::Silence:
            shaped.send = false;
            break;
        case Fault::Kind::StrayBytes:
            reply.insert(reply.begin(), fault.bytes.begin(), fault.bytes.end());
            break;
        case Fault::Kind::BadChecksum:
            // Adding one wraps 0xFF to 0x00, so the last byte always differs from the right one.
            reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
            break;
        case Fault::Kind::Stall:
            // A count of 5 cuts a 12-byte reply to its first 5 bytes; a count of 12 or more leaves
            // it whole.
            if (fault.count < static_cast<int>(reply.size()))
                reply.resize(static_cast<std::size_t>(fault.count));
            break;
        case Fault::Kind::OverLong:
            reply.resize(9);
            reply[7] = 0x02;
            reply[8] = 0x00;
            break;
        case Fault::Kind::Late:
            shaped.delayMs = fault.delayMs;
            break;
        case Fault::Kind::Vanish:
            shaped.delayMs = fault.delayMs;
            shaped.hangUp = true;
            shaped.send = false;
            break;
        case Fault::Kind::WrongPid: {
            reply[6] = fault.pid;
            unsigned sum = 0;
            // The sum is made anew so that it matches the changed byte. In a 12-byte reply it
            // covers bytes 6 to 9 and goes into 10 and 11, high byte first: 0x010A is stored as 01
            // 0A.
            for (std::size_t i = 6; i + 2 < reply.size(); ++i) sum += reply[i];
            reply[reply.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
            reply.back() = static_cast<std::uint8_t>(sum);
            break;
        }
        default:  // data-phase faults are the module's
            break;
    }
    return shaped;
}

void ReplyFaults::Inject(Module &module, const Fault &fault) {
    if (fault.IsDataPhase())
        module.InjectDataFault(fault);
    else
        next_.push_back(fault);
}

void ReplyFaults::SetPersistent(Module &module, const Fault &fault) {
    if (fault.IsDataPhase()) {
        module.SetPersistentDataFault(fault);
        return;
    }
    // Replaces an earlier persistent fault kept here, but not one the module holds.
    persistent_ = true;
    persistentFault_ = fault;
}

void ReplyFaults::Clear(Module &module) {
    next_.clear();
    persistent_ = false;
    module.ClearDataFaults();
}

// Leaves `fault` as it was when it returns false.
bool ReplyFaults::Next(Fault &fault) {
    if (!next_.empty()) {
        fault = next_.front();
        next_.pop_front();
        return true;
    }
    if (!persistent_) return false;
    fault = persistentFault_;
    return true;
}

}  // namespace krt::sim

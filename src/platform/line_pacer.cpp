// SPDX-License-Identifier: MIT
#include "platform/line_pacer.h"

#include <algorithm>

namespace krt::platform {

void LinePacer::SetRate(std::uint32_t baud, std::uint32_t bitsPerCharacter) noexcept {
    // The product is taken in 64 bits, since 10 bits times 1000000000 already overflows 32; 115200
    // baud gives 86805 ns, the fraction dropped.
    byteNs_ = baud == 0 ? 0 : std::uint64_t{bitsPerCharacter} * 1000000000u / baud;
    lineFreeAtUs_ = 0;
}

std::uint64_t LinePacer::WaitBefore(std::uint64_t nowUs, std::uint32_t count,
                                    std::uint32_t reportedQueued) const noexcept {
    if (byteNs_ == 0) return 0;
    const std::uint64_t allowedUs =
        std::max(std::uint64_t{count} * byteNs_ / 1000u, minimumLeadUs_);
    const std::uint64_t queuedUs = UnsentUs(nowUs, reportedQueued);
    return queuedUs > allowedUs ? queuedUs - allowedUs : 0;
}

std::uint64_t LinePacer::UnsentUs(std::uint64_t nowUs,
                                  std::uint32_t reportedQueued) const noexcept {
    if (byteNs_ == 0) return 0;
    const std::uint64_t estimatedUs = lineFreeAtUs_ > nowUs ? lineFreeAtUs_ - nowUs : 0;
    const std::uint64_t reportedUs = std::uint64_t{reportedQueued} * byteNs_ / 1000u;
    return std::max(estimatedUs, reportedUs);
}

void LinePacer::Wrote(std::uint64_t nowUs, std::uint32_t count) noexcept {
    if (byteNs_ == 0) return;
    // A backlog grows from its end, while an idle line starts at nowUs, so unused time earns no
    // credit.
    lineFreeAtUs_ = std::max(lineFreeAtUs_, nowUs) + std::uint64_t{count} * byteNs_ / 1000u;
}

}  // namespace krt::platform

// The mass-storage link is not built yet: every open fails, so no mass-storage record exists
// and the sender and receiver are never reached with one.
#include "link/links.h"

namespace krt::link {

int UDiskOpen(DeviceHandle **, int, int) {
    return -1;
}
int UDiskSend(DeviceHandle *, std::uint32_t, const std::uint8_t *, std::uint32_t) {
    return 0;
}
int UDiskReceive(DeviceHandle *, std::uint8_t *, int, std::uint32_t) {
    return 0;
}
// What a failed pass-through request gives.
int UDiskWriteData(DeviceHandle *, const std::uint8_t *, int, std::uint32_t) {
    return 1;
}
int UDiskReadData(DeviceHandle *, std::uint8_t *, int *, std::uint32_t) {
    return 1;
}
int UDiskWriteImage(DeviceHandle *, const std::uint8_t *, int) {
    return 1;
}
int UDiskReadImage(DeviceHandle *, std::uint8_t *, int) {
    return 1;
}

}  // namespace krt::link

// The USB bulk link is not built yet: every open fails, so no USB record exists and the
// sender and receiver are never reached with one.
#include "link/links.h"

namespace krt::link {

int UsbOpen(DeviceHandle **, int, int) {
    return -1;
}
int UsbSend(DeviceHandle *, std::uint32_t, const std::uint8_t *) {
    return 0;
}
int UsbReceive(DeviceHandle *, std::uint8_t *, int, std::uint32_t) {
    return 0;
}
// What a failed control request gives.
int UsbWriteData(DeviceHandle *, const std::uint8_t *, int) {
    return -4;
}
int UsbReadData(DeviceHandle *, std::uint8_t *, int, std::uint32_t) {
    return -4;
}
int UsbReadImage(DeviceHandle *, std::uint8_t *, int) {
    return -4;
}
int UsbWriteImage(DeviceHandle *, const std::uint8_t *, int) {
    return -4;
}

}  // namespace krt::link

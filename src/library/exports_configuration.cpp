// SPDX-License-Identifier: MIT
// Exported entry points: module configuration and system commands.
#include "commands/configuration.h"
#include "krt.h"
#include "protocol/device_handle.h"

extern "C" {

// Carries module settings and system commands from C callers to the command layer, one command per
// entry point. A CallScope on the handle is opened before the command runs, and the command's
// result goes back through Finish. No argument is range-checked or converted here, so the accepted
// values are decided further down. As the functions are noexcept, an exception that escaped a
// command would end the process instead of reaching the C caller.
KRT_EXPORT int KRT_API KRTSetBaud(DeviceHandle *handle, uint32_t address, int baud) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SetBaud(handle, address, baud));
}

KRT_EXPORT int KRT_API KRTSetSecurLevel(DeviceHandle *handle, uint32_t address,
                                        int level) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SetSecurLevel(handle, address, level));
}

KRT_EXPORT int KRT_API KRTSetPacketSize(DeviceHandle *handle, uint32_t address,
                                        int sizeCode) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SetPacketSize(handle, address, sizeCode));
}

// Takes in one call the three values that KRTSetBaud, KRTSetSecurLevel and KRTSetPacketSize take
// singly, in that order. All three are plain ints, so swapped arguments still compile.
KRT_EXPORT int KRT_API KRTSetBLS(DeviceHandle *handle, uint32_t address, int baud, int level,
                                 int sizeCode) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SetBLS(handle, address, baud, level, sizeCode));
}

// The password travels as a bare pointer with no length, so nothing at this level can tell how
// many bytes the caller supplied.
KRT_EXPORT int KRT_API KRTSetPwd(DeviceHandle *handle, uint32_t address,
                                 const unsigned char *password) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SetPwd(handle, address, password));
}

KRT_EXPORT int KRT_API KRTReadInfo(DeviceHandle *handle, uint32_t address, int notePage,
                                   unsigned char *data) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::ReadInfo(handle, address, notePage, data));
}

// Mirrors KRTReadInfo with a const buffer. Neither call carries a buffer size; the caller has to
// provide as many bytes as the command moves for one page.
KRT_EXPORT int KRT_API KRTWriteInfo(DeviceHandle *handle, uint32_t address, int notePage,
                                    const unsigned char *data) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::WriteInfo(handle, address, notePage, data));
}

KRT_EXPORT int KRT_API KRTGetRandomData(DeviceHandle *handle, uint32_t address,
                                        unsigned char *random) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::GetRandomData(handle, address, random));
}

KRT_EXPORT int KRT_API KRTDoUserDefine(DeviceHandle *handle, uint32_t address, int subCode,
                                       int value) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::DoUserDefine(handle, address, subCode, value));
}

// The pattern arguments run 4, 3, 5, not in numerical order, and are forwarded in that same order.
// Since all are ints, sorting them in one place but not the other would compile and silently
// exchange the patterns.
KRT_EXPORT int KRT_API KRTSetledsound(DeviceHandle *handle, uint32_t address, int pattern4,
                                      int pattern3, int pattern5, int startMask,
                                      int steps) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SetLedSound(handle, address, pattern4, pattern3, pattern5,
                                                  startMask, steps));
}

// Unlike the ignored first argument of KRTGetImgDataFromBMP, reserved is passed on to the command
// here, so its value can matter.
KRT_EXPORT int KRT_API KRTBurnCode(DeviceHandle *handle, uint32_t address, int value, int flag,
                                   int reserved) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::BurnCode(handle, address, value, flag, reserved));
}

// The exported name ends in FLAG while the internal one ends in Flag; callers link against the
// exported spelling, so it must stay as it is.
KRT_EXPORT int KRT_API KRTClearT7nFLAG(DeviceHandle *handle, uint32_t address) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::ClearT7nFlag(handle, address));
}

KRT_EXPORT int KRT_API KRTSleep(DeviceHandle *handle, uint32_t address) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::SleepModule(handle, address));
}

}  // extern "C"

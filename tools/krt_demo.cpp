// krt-demo: a session with the simulated module over a pseudo-terminal, through the public
// API only, printing each step and its result code.
#include <cstdio>

#include "krt.h"
#include "pty_server.h"

namespace {

int Step(const char *what, int result) {
    std::printf("%-44s -> %d\n", what, result);
    return result;
}

}  // namespace

int main() {
    krt::sim::PtyServer sim;
    if (!sim.Start()) {
        std::perror("krt-demo: cannot start the simulator");
        return 1;
    }
    const int port = 3;
    std::printf("simulator serving %s as COM%d\n", sim.SlavePath().c_str(), port);
    if (Step("KRTSetComPortName(COM3)", KRTSetComPortName(port, sim.SlavePath().c_str())) != 0)
        return 1;

    DeviceHandle *handle = nullptr;
    if (Step("KRTOpenDeviceEx(COM3, 115200 baud, 128 B)",
             KRTOpenDeviceEx(&handle, DEVICE_COM, port, 12, 2, 0)) != 0)
        return 1;

    unsigned char password[4] = {0, 0, 0, 0};
    int failures = 0;
    failures += Step("KRTVfyPwd(00 00 00 00)", KRTVfyPwd(handle, 0xFFFFFFFF, password)) != 0;
    failures += Step("KRTGetImage (finger on the sensor)", KRTGetImage(handle, 0xFFFFFFFF)) != 0;
    sim.WithModule([](krt::sim::Module &m) { m.options().finger = 0; });
    failures += Step("KRTGetImage (no finger: 2 expected)", KRTGetImage(handle, 0xFFFFFFFF)) != 2;
    failures += Step("KRTCloseDeviceEx", KRTCloseDeviceEx(handle)) != 0;
    sim.Stop();
    std::printf(failures == 0 ? "demo finished: every step as expected\n"
                              : "demo finished: %d step(s) not as expected\n",
                failures);
    return failures == 0 ? 0 : 1;
}

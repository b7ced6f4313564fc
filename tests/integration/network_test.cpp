// SPDX-License-Identifier: MIT
// The serial link over the network, through the public API, against real servers: the
// simulator's own TCP server (raw and RFC 2217), and the simulator's pseudo-terminal bridged
// by ser2net (raw and telnet(rfc2217) accepters) and by pyserial's RFC 2217 server, at 57600
// and 115200 baud: enrolment and identification, template and image round trips with no byte
// changed (0xFF bytes, which Telnet escapes, among them), the rate the server's line was set
// to, and a connection that ends in the middle of a transfer. Then the faults of an open: a
// refused connection, a host that does not resolve, a connection that never comes up, and
// names that are not port names. KRT_SOAK=1 makes 100 template and 10 image round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "net_peers.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kPort = 5;  // the COM port number the tests map to the network port
inline constexpr int kTemplateBytes = 512;
inline constexpr int kWidth = 256;
inline constexpr int kHeight = 288;
inline constexpr int kPixels = kWidth * kHeight;

bool Soak() {
    const char *soak = std::getenv("KRT_SOAK");
    return soak != nullptr && std::strcmp(soak, "1") == 0;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct NetCase {
    PeerKind kind;
    int multiplier;
};

std::string CaseName(const ::testing::TestParamInfo<NetCase> &info) {
    return std::string(PeerName(info.param.kind)) + "At" +
           std::to_string(info.param.multiplier * 9600);
}

class NetworkLink : public ::testing::TestWithParam<NetCase> {
protected:
    void SetUp() override { Open({}); }

    void TearDown() override {
        Close();
        KRTSetComPortName(kPort, nullptr);
    }

    void Close() {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
    }

    void Open(PeerOptions options) {
        Close();
        peer_.reset();
        options.multiplier = GetParam().multiplier;
        std::string why;
        peer_ = Peer::Start(GetParam().kind, options, &why);
        if (peer_ == nullptr) GTEST_SKIP() << why;
        ASSERT_EQ(KRTSetComPortName(kPort, peer_->Url().c_str()), 0);
        const int opened =
            KRTOpenDeviceEx(&handle_, DEVICE_COM, kPort, GetParam().multiplier, 2, 0);
        char reason[256] = {};
        KRTGetLastOsError(reason, sizeof reason);
        ASSERT_EQ(opened, 0) << peer_->Url() << ": " << reason;
    }

    void SetFinger(int finger) {
        peer_->WithModule([finger](sim::Module &m) { m.options().finger = finger; });
    }

    int Capture(int finger, int buffer) {
        SetFinger(finger);
        if (const int r = KRTGetImage(handle_, kAddress); r != 0) return r;
        return KRTGenChar(handle_, kAddress, buffer);
    }

    std::unique_ptr<Peer> peer_;
    DeviceHandle *handle_ = nullptr;
};

TEST_P(NetworkLink, EnrolAndIdentify) {
    ASSERT_EQ(KRTEmpty(handle_, kAddress), 0);
    ASSERT_EQ(Capture(3, 1), 0);
    ASSERT_EQ(Capture(3, 2), 0);
    ASSERT_EQ(KRTRegModule(handle_, kAddress), 0);
    ASSERT_EQ(KRTStoreChar(handle_, kAddress, 1, 7), 0);

    ASSERT_EQ(Capture(3, 1), 0);
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 0);
    EXPECT_EQ(page, 7);
    ASSERT_EQ(Capture(5, 1), 0);  // a finger never enrolled
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 9);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 1);
}

// Down, store, load and up again, each trip with other bytes: runs of 0xFF, and the bytes of
// Telnet commands (IAC SB COM-PORT SET-BAUDRATE ... IAC SE, IAC WILL, IAC IAC) as data, which
// a server that took them for commands would swallow or change.
TEST_P(NetworkLink, TemplateRoundTripsChangeNoByte) {
    const int trips = Soak() ? 100 : 10;
    const Bytes telnet = {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0,
                          0xFF, 0xFB, 0x2C, 0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A, 0xFF};
    for (int trip = 0; trip < trips; ++trip) {
        Bytes sent(kTemplateBytes);
        for (std::size_t b = 0; b < sent.size(); ++b)
            sent[b] = static_cast<std::uint8_t>(b * 7 + trip * 31);
        for (std::size_t b = 0; b < telnet.size(); ++b)
            sent[(trip * 37 + b) % sent.size()] = telnet[b];
        for (std::size_t b = 400; b < 450; ++b) sent[b] = 0xFF;
        const int page = trip % 1000;
        ASSERT_EQ(KRTDownChar(handle_, kAddress, 2, sent.data(), kTemplateBytes), 0) << trip;
        ASSERT_EQ(KRTStoreChar(handle_, kAddress, 2, page), 0) << trip;
        ASSERT_EQ(KRTLoadChar(handle_, kAddress, 3, page), 0) << trip;
        Bytes back(kTemplateBytes, 0);
        int length = 0;
        ASSERT_EQ(KRTUpChar(handle_, kAddress, 3, back.data(), &length), 0) << trip;
        ASSERT_EQ(length, kTemplateBytes);
        ASSERT_EQ(back, sent) << "round trip " << trip;
    }
}

// Pixels of 0xF0 and above pack, two by two, into 0xFF bytes. An image download takes over 2 s
// of pauses whatever the rate, so one rate does in a normal run.
TEST_P(NetworkLink, ImageRoundTripsChangeNoByte) {
    if (!Soak() && GetParam().multiplier != 12) GTEST_SKIP() << "at 115200 only, unless KRT_SOAK=1";
    const int trips = Soak() ? 10 : 1;
    for (int trip = 0; trip < trips; ++trip) {
        Bytes image(kPixels);
        for (int i = 0; i < kPixels; ++i)
            image[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>((i / kWidth) % 3 == 0 ? 0xF7 : i * 7 + trip * 29);
        // Sent in BMP order, last row first, so that it arrives in the module's order.
        Bytes sent(kPixels);
        for (int row = 0; row < kHeight; ++row)
            std::copy_n(image.begin() + (kHeight - 1 - row) * kWidth, kWidth,
                        sent.begin() + row * kWidth);
        ASSERT_EQ(KRTDownImage(handle_, kAddress, sent.data(), kPixels), 0) << trip;
        Bytes back(kPixels, 0x01);
        int size = -1;
        ASSERT_EQ(KRTUpImage(handle_, kAddress, back.data(), &size), 0) << trip;
        EXPECT_EQ(size, kPixels);
        for (std::uint8_t &p : image) p &= 0xF0;
        ASSERT_EQ(back, image) << "round trip " << trip;
    }
}

// Over RFC 2217 the link sets the server's line as it sets a local port: a module that takes
// only its own rate answers at the rate the open asked for, and the server's line is at it.
TEST_P(NetworkLink, TheServersLineRunsAtTheRateTheOpenSet) {
    if (!PeerSpeaksRfc2217(GetParam().kind)) GTEST_SKIP() << "a raw server's rate is its own";
    PeerOptions options;
    options.moduleChecksRate = true;
    Open(options);
    EXPECT_EQ(peer_->LineBaud(), static_cast<std::uint32_t>(GetParam().multiplier) * 9600u);
    EXPECT_EQ(KRTEmpty(handle_, kAddress), 0);

    // At another rate the module hears noise and the open fails.
    Close();
    const int other = GetParam().multiplier == 6 ? 12 : 6;
    EXPECT_NE(KRTOpenDeviceEx(&handle_, DEVICE_COM, kPort, other, 2, 0), 0);
    EXPECT_EQ(peer_->LineBaud(), static_cast<std::uint32_t>(other) * 9600u);
}

// A connection that ends in the middle of an upload is a line that hangs up: the upload fails
// at once instead of waiting out its 8 s, and the next command fails to send, at once too.
TEST_P(NetworkLink, AConnectionThatEndsMidTransferFailsAtOnce) {
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::DataSilence;
    fault.count = 20;  // 20 of the image's data packets go out, then nothing
    peer_->InjectFault(fault);
    std::thread dropper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        peer_->Drop();
    });
    Bytes image(kPixels);
    int size = -1;
    const auto start = Clock::now();
    const int result = KRTUpImage(handle_, kAddress, image.data(), &size);
    const long elapsed = ElapsedMs(start);
    dropper.join();
    EXPECT_EQ(result, -2);
    EXPECT_LT(elapsed, 3000) << "the upload waited on a connection that had ended";

    const auto again = Clock::now();
    EXPECT_EQ(KRTEmpty(handle_, kAddress), -1);
    EXPECT_LT(ElapsedMs(again), 500);
}

// Cancel, trace and progress act on a network port as on a local one.
struct Traced {
    int sentFrames = 0;
    int receivedFrames = 0;
    Bytes firstSent;
};

void KRT_API OnTrace(DeviceHandle *, int direction, const unsigned char *bytes, int length,
                     void *context) {
    auto *traced = static_cast<Traced *>(context);
    if (direction == KRT_TRACE_SENT) {
        if (traced->sentFrames++ == 0) traced->firstSent.assign(bytes, bytes + length);
    } else {
        ++traced->receivedFrames;
    }
}

void KRT_API OnProgress(DeviceHandle *, int done, int expected, void *context) {
    auto *last = static_cast<std::pair<int, int> *>(context);
    *last = {done, expected};
}

TEST_P(NetworkLink, CancelTraceAndProgressWorkOverTheNetwork) {
    Traced traced;
    ASSERT_EQ(KRTSetTraceCallback(handle_, OnTrace, &traced), 0);
    std::pair<int, int> progress{-1, -1};
    ASSERT_EQ(KRTSetHandleProgressCallback(handle_, OnProgress, &progress), 0);
    Bytes tmpl(kTemplateBytes, 0xFF);
    int length = 0;
    ASSERT_EQ(KRTDownChar(handle_, kAddress, 1, tmpl.data(), kTemplateBytes), 0);
    ASSERT_EQ(KRTUpChar(handle_, kAddress, 1, tmpl.data(), &length), 0);
    EXPECT_EQ(progress, std::make_pair(kTemplateBytes, kTemplateBytes));
    // The trace shows frames as the module sees them, not as Telnet carries them.
    EXPECT_EQ(traced.firstSent, (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x04, 0x09,
                                       0x01, 0x00, 0x0F}));
    EXPECT_EQ(traced.sentFrames, 1 + 4 + 1);      // command, 4 data packets, upload command
    EXPECT_EQ(traced.receivedFrames, 1 + 1 + 4);  // two acknowledgements, 4 data packets

    // A capture that never gets its answer ends at once when cancelled.
    sim::Fault silence;
    silence.kind = sim::Fault::Kind::Silence;
    peer_->InjectFault(silence);
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        KRTCancel(handle_);
    });
    const auto start = Clock::now();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), KRT_ERR_CANCELLED);
    EXPECT_LT(ElapsedMs(start), 1500);
    canceller.join();
    EXPECT_EQ(KRTEmpty(handle_, kAddress), 0) << "the handle stays usable";
}

std::vector<NetCase> AllCases() {
    std::vector<NetCase> cases;
    for (PeerKind kind : {PeerKind::kSimRaw, PeerKind::kSimRfc2217, PeerKind::kSer2netRaw,
                          PeerKind::kSer2netRfc2217, PeerKind::kPyserialRfc2217})
        for (int multiplier : {6, 12}) cases.push_back({kind, multiplier});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Peers, NetworkLink, ::testing::ValuesIn(AllCases()), CaseName);

// ---- faults of an open ----

class NetworkOpen : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        KRTSetComPortName(kPort, nullptr);
    }

    // The open's result, with the OS error and its text after it.
    int OpenName(const std::string &name, int *osError, std::string *text) {
        EXPECT_EQ(KRTSetComPortName(kPort, name.c_str()), 0);
        const int r = KRTOpenDeviceEx(&handle_, DEVICE_COM, kPort, 12, 2, 0);
        char buffer[256] = {};
        *osError = KRTGetLastOsError(buffer, sizeof buffer);
        *text = buffer;
        return r;
    }

    DeviceHandle *handle_ = nullptr;
};

// A listening socket that takes no connection: its backlog is filled by one that is never
// accepted, so the next connection stays unanswered.
struct Unanswered {
    Unanswered() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        for (int &fd : fillers) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~Unanswered() {
        for (int fd : fillers) close(fd);
        close(listener);
    }
    int listener = -1;
    int fillers[2] = {-1, -1};
    int port = 0;
};

TEST_F(NetworkOpen, ARefusedConnectionFailsAtOnceAndSaysWhy) {
    // A port bound and let go: nothing listens there.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(fd);
    for (const char *scheme : {"tcp://", "rfc2217://"}) {
        int error = 0;
        std::string text;
        const auto start = Clock::now();
        EXPECT_EQ(
            OpenName(std::string(scheme) + "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                     &error, &text),
            -1);
        EXPECT_LT(ElapsedMs(start), 1000);
        EXPECT_EQ(error, ECONNREFUSED) << text;
        EXPECT_EQ(handle_, nullptr);
    }
}

TEST_F(NetworkOpen, AHostThatDoesNotResolveFailsTheOpenAndSaysWhy) {
    int error = 0;
    std::string text;
    EXPECT_EQ(OpenName("rfc2217://no-such-host.invalid:2217", &error, &text), -1);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(handle_, nullptr);
}

TEST_F(NetworkOpen, AConnectionThatDoesNotComeUpFailsAfterThreeSeconds) {
    Unanswered server;
    int error = 0;
    std::string text;
    const auto start = Clock::now();
    EXPECT_EQ(OpenName("tcp://127.0.0.1:" + std::to_string(server.port), &error, &text), -1);
    const long elapsed = ElapsedMs(start);
    EXPECT_EQ(error, ETIMEDOUT) << text;
    // Each of the open's two attempts gives its connection 3 s.
    EXPECT_GE(elapsed, 2 * 3000 - 100);
    EXPECT_LT(elapsed, 2 * 3000 + 1500);
}

TEST_F(NetworkOpen, NamesThatAreNoPortNamesFailWithoutConnecting) {
    for (const char *name :
         {"tcp://", "tcp://127.0.0.1", "tcp://:2217", "tcp://127.0.0.1:", "tcp://127.0.0.1:0",
          "tcp://127.0.0.1:65536", "tcp://127.0.0.1:22x", "rfc2217://[::1:2217",
          "rfc2217://::1:2217", "tcp://127.0.0.1:123456"}) {
        int error = 0;
        std::string text;
        EXPECT_EQ(OpenName(name, &error, &text), -1) << name;
        EXPECT_EQ(error, EINVAL) << name;
    }
}

// The link purges its input before every packet; over RFC 2217 that asks the server to drop
// what it received from the module, and never what it is to send to it.
TEST(NetworkPurge, OnlyTheServersReceiveSideIsPurged) {
    sim::TcpServerOptions options;
    options.rfc2217 = true;
    sim::TcpServer server({}, options);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(KRTSetComPortName(kPort, server.Url().c_str()), 0);
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, kPort, 12, 2, 0), 0);
    ASSERT_EQ(KRTEmpty(handle, kAddress), 0);
    KRTCloseDeviceEx(handle);
    KRTSetComPortName(kPort, nullptr);
    const sim::LineSettings settings = server.Settings();
    EXPECT_EQ(settings.baud, 115200u);
    EXPECT_EQ(settings.dataSize, 8);
    EXPECT_EQ(settings.parity, 1);    // none
    EXPECT_EQ(settings.stopSize, 2);  // two stop bits
    EXPECT_GE(settings.purges, 3);    // the open's two, and one before each packet
    EXPECT_EQ(settings.transmitPurges, 0);
}

}  // namespace
}  // namespace krt::test

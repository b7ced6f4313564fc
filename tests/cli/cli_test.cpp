// SPDX-License-Identifier: MIT
// The installed krt program against the simulator on pseudo-terminals, as a user would run it:
// finding a module, enrolling and matching with scripted fingers, images, backups and copies,
// the JSON objects and the exit status of each class of failure.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json.h"
#include "krt.h"
#include "process.h"
#include "pty_server.h"

namespace krt::test {
namespace {

namespace fs = std::filesystem;

// The path of the program under test comes from KRT_CLI_PROGRAM. The fallback is the bare name
// krt, which has no directory part. Background starts its program with execv, which does not
// search PATH, and the README and manual page tests take the parent directory of this path, so
// those need the variable to hold a full path.
std::string Program() {
    const char *path = std::getenv("KRT_CLI_PROGRAM");
    return path != nullptr ? path : "krt";
}

// One simulated module on its own pseudo-terminal, serving from construction on. Tests that need a
// password, code set, size or rate of their own build a second one beside the fixture's.
struct Sim {
    // baud is in bits per second, not the rate codes krt also takes, so code 6 is written 6 * 9600
    // = 57600. With the default 0 the module has no rate of its own and answers at whatever rate
    // krt opens the port. A constructor cannot report a failed start, so it lands in started,
    // which a test asserts before its first command.
    explicit Sim(sim::ModuleOptions module = {}, std::uint32_t baud = 0, bool pace = false)
        : server(module, Options(baud, pace)) {
        started = server.Start();
    }
    static sim::ServerOptions Options(std::uint32_t baud, bool pace) {
        sim::ServerOptions o;
        o.baud = baud;
        o.pace = pace;
        return o;
    }
    // The finger changes while krt may be in the middle of a command, so the change goes through
    // the server's WithModule and not through a reference kept to the module. Finger 0 is an empty
    // sensor.
    void SetFinger(int finger) {
        server.WithModule([finger](sim::Module &m) { m.options().finger = finger; });
    }
    std::string Port() const { return server.SlavePath(); }
    sim::PtyServer server;
    bool started = false;
};

// Each test gets a fresh directory and a fresh module that answers at any rate. The helpers build
// on one another: Krt runs the program, On adds the command and port, and Enroll and Pages use On
// for the two steps most tests start and end with.
class Cli : public ::testing::Test {
protected:
    // The process id and test name keep tests that run in parallel out of each other's
    // directories. Removing the directory first clears what an aborted process with the same id
    // may have left. A failed ASSERT here makes GoogleTest skip the test body, so the bodies can
    // use sim_ unchecked.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("krt-cli-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sim_ = std::make_unique<Sim>();
        ASSERT_TRUE(sim_->started);
    }
    void TearDown() override { fs::remove_all(dir_); }

    RunResult Krt(std::vector<std::string> args, RunOptions options = {}) {
        return krt::test::Run(Program(), args, options);
    }
    // krt COMMAND --port PORT ARGS...
    RunResult On(const Sim &sim, const std::string &command, std::vector<std::string> args = {},
                 RunOptions options = {}) {
        // The command and port go in front of what the test passes, so On(sim, "verify", {"5"})
        // runs krt verify --port PORT 5. Options that must stand before the command need Krt with
        // the whole argument list instead.
        args.insert(args.begin(), {command, "--port", sim.Port()});
        return Krt(args, options);
    }
    // The whole of standard output has to be one JSON text, so a stray line printed beside the
    // object fails here. The failure is not fatal: the caller goes on with whatever was parsed.
    JsonValue Json(const RunResult &r) {
        JsonValue v;
        EXPECT_TRUE(ParseJson(r.out, v)) << r.out;
        return v;
    }
    // Enrols `finger` into `page`, lifting and placing it when krt asks.
    RunResult Enroll(Sim &sim, int finger, int page, std::vector<std::string> extra = {}) {
        // The finger is on the sensor before krt starts, so the first reading needs no prompt.
        // Nothing here lifts it at the end, which is why tests set the finger again before they
        // identify or capture with a particular one.
        sim.SetFinger(finger);
        RunOptions o;
        // The callback sees krt's output line by line while krt runs and moves the finger on the
        // words of the English prompts, so a reworded prompt or another locale would leave the
        // enrolment waiting. Its result is the signal to send to krt, with 0 for none; the
        // interrupt tests return SIGINT from the same hook.
        o.onLine = [&sim, finger](const std::string &line) {
            if (line.find("Lift") != std::string::npos) sim.SetFinger(0);
            if (line.find("again") != std::string::npos) sim.SetFinger(finger);
            return 0;
        };
        // The page becomes the first argument and the caller's options follow it, as in enroll
        // --port PORT 0 --baud 6.
        extra.insert(extra.begin(), std::to_string(page));
        return On(sim, "enroll", extra, o);
    }
    // Asks krt itself what the module holds, without a --baud. Tests on a paced line that want a
    // certain rate run list themselves with that rate.
    std::vector<int> Pages(const Sim &sim) {
        const RunResult r = On(sim, "list", {"--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return Json(r)["pages"].Ints();
    }

    fs::path dir_;
    std::unique_ptr<Sim> sim_;
};

TEST_F(Cli, ProbeFindsTheRateCodeSetAndPassword) {
    struct Case {
        int baud;
        const char *password;
        sim::CodeSet codeSet;
        const char *setName;
    };
    // The rates are codes in units of 9600: code 2 is a line of 19200 baud and code 12 one of
    // 115200. The first module's password stands second in the list given to probe, so probe has
    // to go on after a refusal; the second module's stands first.
    for (const Case c : {Case{2, "12345678", sim::CodeSet::Base, "base"},
                         Case{12, "00000000", sim::CodeSet::Plus30, "plus30"}}) {
        sim::ModuleOptions module;
        std::array<unsigned char, 4> key{};
        // Each pair of hexadecimal digits is one byte of the password: "12345678" gives 0x12,
        // 0x34, 0x56, 0x78, cut out at offsets 0, 2, 4 and 6.
        for (int i = 0; i < 4; ++i)
            key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(std::stoul(
                std::string(c.password).substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
        module.password = key;
        module.codeSet = c.codeSet;
        Sim sim(module, static_cast<std::uint32_t>(c.baud) * 9600);
        ASSERT_TRUE(sim.started);
        const RunResult r = On(sim, "probe", {"--json", "--password", "00000000,12345678"});
        ASSERT_EQ(r.status, 0) << r.err;
        const JsonValue v = Json(r);
        // probe reports the rate as its code, here 2 or 12, whereas info reports bits per second.
        EXPECT_EQ(v["baud"].number, c.baud);
        EXPECT_EQ(v["password"].text, c.password);
        EXPECT_EQ(v["code_set"].text, c.setName);
        EXPECT_EQ(v["port"].text, sim.Port());
    }
}

TEST_F(Cli, ProbeTellsARefusedPasswordFromSilence) {
    sim::ModuleOptions module;
    // Neither password offered below is this one. The module does answer, though, so the expected
    // status is 4, for a refusal, and not the 3 that a silent line gives.
    module.password = {1, 2, 3, 4};
    Sim sim(module, 6 * 9600);
    ASSERT_TRUE(sim.started);
    const RunResult r = On(sim, "probe", {"--password", "00000000,AABBCCDD"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("refuses every password"), std::string::npos) << r.err;
}

TEST_F(Cli, EnrollIdentifyVerifyDelete) {
    ASSERT_EQ(Enroll(*sim_, 3, 5).status, 0);
    EXPECT_EQ(Pages(*sim_), std::vector<int>{5});

    // An occupied page needs --force.
    const RunResult again = Enroll(*sim_, 4, 5);
    EXPECT_EQ(again.status, 4);
    EXPECT_NE(again.err.find("--force"), std::string::npos);

    // The refused enrolment above put finger 4 on the sensor, so finger 3 has to be placed again
    // before it can match page 5.
    sim_->SetFinger(3);
    const RunResult found = On(*sim_, "identify", {"--json"});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(Json(found)["page"].number, 5);
    EXPECT_EQ(On(*sim_, "verify", {"5"}).status, 0);

    sim_->SetFinger(4);
    // Status 1 is a plain "no": krt worked, but the finger matches nothing. Scripts can tell it
    // from the failures, which start at 2.
    EXPECT_EQ(On(*sim_, "identify").status, 1);
    EXPECT_EQ(On(*sim_, "verify", {"5"}).status, 1);

    // A declined confirmation deletes nothing; --yes does.
    RunOptions no;
    no.input = "n\n";
    // The page is listed again before the delete with --yes, so a declined question that deleted
    // after all would show here and not be hidden by the second delete.
    EXPECT_EQ(On(*sim_, "delete", {"5"}, no).status, 1);
    EXPECT_EQ(Pages(*sim_), std::vector<int>{5});
    EXPECT_EQ(On(*sim_, "delete", {"5", "--yes"}).status, 0);
    EXPECT_TRUE(Pages(*sim_).empty());
}

// The statuses these tests hold krt to: 1 for a negative answer or a declined question, 2 for
// wrong usage, 3 for a port that cannot be used or a silent line, 4 for something the module or
// its contents refuse, 5 for files, 6 for no finger in time and 130 for Ctrl-C. Scripts depend on
// them, so a change of one is a change of krt's interface.
TEST_F(Cli, ExitStatusOfEachFailureClass) {
    // The "no finger" row waits one second for a finger, and needs the empty sensor to end in
    // status 6.
    sim_->SetFinger(0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const std::string port = sim_->Port();
    // An empty message is found in any output, so those rows check the status alone. The row at
    // another rate expects success, because the fixture's module has no rate of its own; a line
    // that really stays silent is tested after the loop.
    const std::vector<Case> cases = {
        {"usage", {"enroll", "--port", port}, 2, "PAGE"},
        {"unknown command", {"fly"}, 2, ""},
        {"missing port", {"list", "--port", "/dev/krt-no-such-port"}, 3, "does not exist"},
        {"silence at another rate",
         {"list", "--port", port, "--baud", "1", "--password", "00000000"},
         0,
         ""},
        {"wrong password",
         {"list", "--port", port, "--password", "01020304"},
         4,
         "refuses the password"},
        {"no finger", {"enroll", "1", "--port", port, "--timeout", "1"}, 6, "no finger"},
        {"missing backup", {"restore", (dir_ / "none").string(), "--port", port}, 5, "manifest"},
        {"empty page", {"verify", "7", "--port", port}, 1, "holds no template"},
    };
    for (const Case &c : cases) {
        const RunResult r = Krt(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    // The module keeps its own rate: every other one is silence.
    Sim fixed({}, 6 * 9600);
    ASSERT_TRUE(fixed.started);
    const RunResult r = On(fixed, "list", {"--baud", "1"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("no module answered"), std::string::npos) << r.err;
}

TEST_F(Cli, ModuleOptionsGoBeforeOrAfterTheCommand) {
    const std::string port = sim_->Port();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *said;  // in standard error, or in the JSON object with --json
    };
    // The rows pair the ways of writing an option, --port=PORT and --port PORT, and the two ways
    // of giving a rate: 6 and 57600 mean the same. The capacity of 1000 is that of a simulator
    // with default options.
    const std::vector<Case> cases = {
        {{"--port", port, "list"}, 0, ""},
        {{"--baud", "6", "--password", "00000000", "list", "--port", port}, 0, ""},
        {{"--port=" + port, "--baud=57600", "list", "--json"}, 0, "\"command\":\"list\""},
        {{"--json", "--port", port, "-v", "list"}, 0, "\"capacity\":1000"},
        // A wrong value before the command is the same usage error as after it.
        {{"--baud", "99", "list", "--port", port}, 2, "not a baud rate: 99"},
        {{"--timeout", "5", "identify", "--port", port},
         2,
         "--timeout is an option of the command, not of krt: give it after the command "
         "(krt identify"},
        {{"--frobnicate", "list"}, 2, "unknown option --frobnicate"},
        {{"--port", port, "sim"}, 2, "krt sim takes no --port"},
        {{"--port"}, 2, "--port needs a value"},
        {{"--port", port}, 2, "--port needs a command after it"},
    };
    for (const Case &c : cases) {
        const RunResult r = Krt(c.args);
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_NE((r.err + r.out).find(c.said), std::string::npos) << line << "\n" << r.err;
        // A successful plain listing has no brace in it and must name the number of pages as well,
        // so rows with an empty text still prove that list ran. Rows with --json print an object
        // and are checked by their own text. The library is empty, hence the plural "templates".
        if (c.status == 0 && r.out.find('{') == std::string::npos) {
            EXPECT_NE(r.out.find("templates in 1000 pages"), std::string::npos) << line << r.out;
        }
    }
    // -v before the command shows the frames.
    const RunResult traced = Krt({"-v", "--port", port, "list"});
    EXPECT_NE(traced.err.find("> EF 01"), std::string::npos) << traced.err;
}

// krt set changes the security level, the packet size and the baud rate; info shows them as
// the module reports them. A module with a rate of its own answers at the new rate only, so
// a new rate is confirmed first (--yes for scripts) and checked by opening it again.
TEST_F(Cli, SetChangesTheSettingsThatInfoShows) {
    // The module starts at 57600 baud, where krt finds it without a --baud. Once the rate has been
    // changed below, the calls that must reach it name the rate, as a wrong one meets silence.
    Sim sim({}, 6 * 9600);
    ASSERT_TRUE(sim.started);
    // Reads the settings back through a new krt process each time, so what it shows has come from
    // the module and not from anything set remembered.
    const auto info = [&](const std::string &baud) {
        const RunResult r = On(sim, "info", {"--json", "--baud", baud});
        EXPECT_EQ(r.status, 0) << r.err;
        return Json(r);
    };
    JsonValue v = info("57600");
    EXPECT_EQ(v["baud"].number, 57600);
    EXPECT_EQ(v["security"].number, 3);
    EXPECT_EQ(v["packet_size"].number, 128);

    EXPECT_EQ(On(sim, "set", {"security", "4"}).status, 0);
    const RunResult size = On(sim, "set", {"packet-size", "256"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_NE(size.out.find("packet size set to 256 bytes"), std::string::npos) << size.out;
    v = info("57600");
    EXPECT_EQ(v["security"].number, 4);
    EXPECT_EQ(v["packet_size"].number, 256);
    const RunResult text = On(sim, "info");
    // The three lines are matched as one piece, line ends included, which fixes their order and
    // lets nothing come between them.
    EXPECT_NE(text.out.find("baud: 57600\nsecurity level: 4\npacket size: 256 bytes\n"),
              std::string::npos)
        << text.out;

    struct Case {
        const char *setting;
        const char *value;
        const char *said;
    };
    // Every row passes --yes, so no confirmation can end the command first: status 2 then comes
    // from the check of the value. The values lie just outside what is accepted, such as 0 and 6
    // around the levels 1 to 5, and 13 after rate code 12.
    for (const Case c :
         {Case{"security", "0", "security level 0: 1 (most lenient) to 5"},
          Case{"security", "6", "security level 6"}, Case{"security", "x", "security level x"},
          Case{"packet-size", "100", "packet size 100: 32, 64, 128 or 256 bytes"},
          Case{"packet-size", "2", "packet size 2"}, Case{"baud", "13", "not a baud rate: 13"},
          Case{"baud", "57601", "not a baud rate: 57601"}, Case{"speed", "1", "speed not in"}}) {
        const RunResult r = On(sim, "set", {c.setting, c.value, "--yes"});
        EXPECT_EQ(r.status, 2) << c.setting << " " << c.value;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }

    // A new rate is asked for; no (or no answer at all) changes nothing.
    for (const char *answer : {"n\n", ""}) {
        RunOptions o;
        o.input = answer;
        const RunResult declined = On(sim, "set", {"baud", "115200"}, o);
        EXPECT_EQ(declined.status, 1) << declined.err;
        EXPECT_NE(declined.err.find("answers at 115200 baud only"), std::string::npos)
            << declined.err;
    }
    // Opening at the old rate still works after both refusals, which shows that the rate was left
    // alone.
    EXPECT_EQ(info("57600")["baud"].number, 57600);
    RunOptions yes;
    yes.input = "y\n";
    const RunResult changed = On(sim, "set", {"baud", "115200"}, yes);
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find("the module answers at 115200 baud"), std::string::npos);
    // From now on the module answers at 115200 only.
    EXPECT_EQ(On(sim, "list", {"--baud", "57600"}).status, 3);
    v = info("115200");
    EXPECT_EQ(v["baud"].number, 115200);
    EXPECT_EQ(v["security"].number, 4);
    // The two rates mean different things: the word after baud is the new rate, 9600, while --baud
    // 12 is the present one, 115200, at which krt opens the port to make the change.
    EXPECT_EQ(On(sim, "set", {"baud", "9600", "--yes", "--baud", "12", "--json"}).status, 0);
    EXPECT_EQ(info("9600")["baud"].number, 9600);

    // A module that answers at any rate but reports another in its page: its page is not
    // taken for settings, and info says so.
    const RunResult other = On(*sim_, "info", {"--baud", "115200"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("security level: - (not reported by the module)"), std::string::npos)
        << other.out;
    const RunResult otherJson = On(*sim_, "info", {"--baud", "115200", "--json"});
    // In JSON an unreported setting is left out altogether, where the text shows a dash, so a
    // reader of the JSON has to check that the key is there.
    EXPECT_EQ(otherJson.out.find("\"security\""), std::string::npos) << otherJson.out;
}

TEST_F(Cli, APortWithoutPermissionNamesTheDialoutGroup) {
    // A user who may not open the device node, as on a fresh system: the pseudo-terminal's
    // slave belongs to root and its group.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run krt as another user";
    // Mode 0600 leaves access to the owner alone. Root passes permission checks whatever the mode
    // is, so krt is then run through setpriv under another user and group id, with the
    // supplementary groups cleared so that none of them lets it in.
    ASSERT_EQ(chmod(sim_->Port().c_str(), 0600), 0);
    const RunResult r =
        krt::test::Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            Program(), "list", "--port", sim_->Port()});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("no permission"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dialout"), std::string::npos) << r.err;
}

TEST_F(Cli, APortInUseIsNamedSo) {
    // This process holds the module open through the library, as another program would.
    ASSERT_EQ(KRTSetComPortName(9, sim_->Port().c_str()), 0);
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, 9, 6, 2, 0), 0);
    const RunResult r = On(*sim_, "list");
    // The handle is closed after krt has ended, so the port is held for the whole of its run, and
    // before the checks.
    KRTCloseDeviceEx(handle);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
}

TEST_F(Cli, ChineseLocaleGivesChineseUtf8Messages) {
    Sim fixed({}, 6 * 9600);
    ASSERT_TRUE(fixed.started);
    RunOptions zh;
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are emptied here; a value
    // inherited from the shell that runs the tests would otherwise choose the language.
    zh.env = {"LANG=zh_CN.UTF-8", "LC_ALL=", "LC_MESSAGES="};
    const RunResult r = On(fixed, "list", {"--baud", "1"}, zh);
    EXPECT_EQ(r.status, 3);
    // Ours and the library's text (converted from GBK) alike.
    EXPECT_NE(r.err.find("没有模块应答"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("接收数据包失败"), std::string::npos) << r.err;
}

// Decodes with libpng's simplified interface to one grey byte a pixel, rows packed from the top. A
// file that cannot be read gives an empty vector, which differs from any image. If the header
// cannot be read, width and height keep the caller's values.
std::vector<unsigned char> ReadPng(const std::string &path, int &width, int &height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<unsigned char> pixels;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return pixels;
    // The format is set between the two calls because PNG_IMAGE_SIZE is worked out from it, and
    // the second call converts the pixels to it.
    image.format = PNG_FORMAT_GRAY;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) pixels.clear();
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return pixels;
}

TEST_F(Cli, CaptureWritesBmpPngAndBase64OfTheModulesImage) {
    sim_->SetFinger(7);
    // Each capture takes a new image; the serial line carries its upper four bits a pixel.
    const auto capture = [this](const std::string &file) {
        const RunResult r = On(*sim_, "capture", {file});
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        std::vector<unsigned char> image;
        sim_->server.WithModule([&image](sim::Module &m) {
            for (unsigned char v : m.image()) image.push_back(static_cast<unsigned char>(v & 0xF0));
        });
        return image;
    };
    // The BMP file stores the rows bottom-up.
    const auto bmpPixels = [](const std::vector<unsigned char> &file) {
        std::vector<unsigned char> top;
        for (int row = 287; row >= 0; --row) {
            const auto begin = file.begin() + 1078 + row * 256;
            top.insert(top.end(), begin, begin + 256);
        }
        return top;
    };
    const auto readAll = [](const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        // The stream buffer iterators copy bytes as they are, where formatted reading would skip
        // those that look like white space.
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    };

    const std::vector<unsigned char> bmpImage = capture((dir_ / "f.bmp").string());
    const std::vector<unsigned char> bmp = readAll(dir_ / "f.bmp");
    ASSERT_EQ(bmp.size(), 1078u + 256u * 288u);
    EXPECT_EQ(bmpPixels(bmp), bmpImage);

    const std::vector<unsigned char> pngImage = capture((dir_ / "f.png").string());
    int width = 0, height = 0;
    EXPECT_EQ(ReadPng((dir_ / "f.png").string(), width, height), pngImage);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 288);

    // The Base64 text is a whole BMP file.
    const std::vector<unsigned char> b64Image = capture((dir_ / "f.b64").string());
    std::ifstream text(dir_ / "f.b64");
    std::string line;
    std::getline(text, line);
    // Base64 text is longer than what it encodes, so a buffer of the text's length is large
    // enough: the 74806 bytes of the BMP make 99744 characters. It is then cut to the number of
    // bytes the decoder reports. A single line is read, so the whole text has to be on the first
    // one.
    std::vector<unsigned char> decoded(line.size());
    decoded.resize(
        static_cast<std::size_t>(KRTBase64TOByte(line.c_str(), nullptr, decoded.data())));
    ASSERT_EQ(decoded.size(), bmp.size());
    // Headers and palette equal those of the first BMP, but the pixels are those of a later
    // capture and are compared with that capture's own image.
    EXPECT_TRUE(std::equal(bmp.begin(), bmp.begin() + 1078, decoded.begin()));
    EXPECT_EQ(bmpPixels(decoded), b64Image);

    const RunResult colour = On(*sim_, "capture", {(dir_ / "c.bmp").string(), "--colour", "1"});
    EXPECT_EQ(colour.status, 0) << colour.err;
    // A coloured BMP has three bytes a pixel and no palette, so the pixels start at 54 = 14 + 40.
    // Rows of 768 bytes need no padding either.
    EXPECT_EQ(fs::file_size(dir_ / "c.bmp"), 54u + 256u * 288u * 3u);
    // Colour goes with BMP alone, and .jpg is no format krt writes. Both are usage errors, status
    // 2, not file errors.
    EXPECT_EQ(On(*sim_, "capture", {(dir_ / "c.png").string(), "--colour", "1"}).status, 2);
    EXPECT_EQ(On(*sim_, "capture", {(dir_ / "f.jpg").string()}).status, 2);
}

// What krt capture writes opens in two standard decoders, each of which must say nothing on
// standard error: ImageMagick (identify and convert, which refuse a BMP header whose file size
// is wrong) and Pillow. Both see the module's image, the right way up.
TEST_F(Cli, CapturedFilesOpenInImageMagickAndPillow) {
    const std::string identify = KRT_CLI_IDENTIFY;
    const std::string convert = KRT_CLI_CONVERT;
    const std::string pillow = KRT_CLI_PILLOW;
    // Without all three tools the test is skipped: the decoders are compared with each other, so
    // two would not be enough for the checks below.
    if (identify.empty() || convert.empty() || pillow.empty())
        GTEST_SKIP() << "needs ImageMagick (identify, convert) and Python with Pillow";
    sim_->SetFinger(6);
    struct Case {
        const char *file;
        std::vector<std::string> options;
        const char *identified;  // identify's "%m %w %h"
        const char *pillowMode;
        const char *raw;         // convert's raw output format
        std::size_t pixelBytes;  // bytes a pixel of that format
    };
    const std::vector<Case> cases = {
        {"grey.bmp", {}, "BMP3 256 288", "L", "gray", 1},
        {"colour.bmp", {"--colour", "2"}, "BMP3 256 288", "RGB", "rgb", 3},
        {"grey.png", {}, "PNG 256 288", "L", "gray", 1},
    };
    const auto readAll = [](const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Pillow writes its decoded pixels to a raw file and prints mode and size. load() forces the
    // decoding, because open() reads little more than the header and would let damaged pixel data
    // pass.
    const std::string script =
        "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
        "open(sys.argv[2], 'wb').write(im.tobytes()); print(im.mode, im.width, im.height)";
    for (const Case &c : cases) {
        const std::string file = (dir_ / c.file).string();
        std::vector<std::string> args{file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(On(*sim_, "capture", args).status, 0) << c.file;
        std::string image;
        sim_->server.WithModule([&image](sim::Module &m) {
            for (unsigned char v : m.image()) image.push_back(static_cast<char>(v & 0xF0));
        });

        const RunResult id = krt::test::Run(identify, {"-format", "%m %w %h", file});
        EXPECT_EQ(id.status, 0) << c.file << ": " << id.err;
        // A decoder can warn about a file and still exit with 0, so its standard error has to be
        // empty too.
        EXPECT_EQ(id.err, "") << c.file;
        EXPECT_EQ(id.out, c.identified) << c.file;

        const std::string imRaw = (dir_ / "magick.raw").string();
        const RunResult conv =
            krt::test::Run(convert, {file, "-depth", "8", std::string(c.raw) + ":" + imRaw});
        EXPECT_EQ(conv.status, 0) << c.file << ": " << conv.err;
        EXPECT_EQ(conv.err, "") << c.file;
        const std::string magick = readAll(imRaw);
        EXPECT_EQ(magick.size(), 256u * 288u * c.pixelBytes) << c.file;

        const std::string pilRaw = (dir_ / "pillow.raw").string();
        const RunResult pil = krt::test::Run(pillow, {"-c", script, file, pilRaw});
        EXPECT_EQ(pil.status, 0) << c.file << ": " << pil.err;
        EXPECT_EQ(pil.err, "") << c.file;
        EXPECT_EQ(pil.out, std::string(c.pillowMode) + " 256 288\n") << c.file;
        // The two raw files must agree byte for byte. For grey images they are also compared with
        // the module's image; the coloured one has no such reference, since the module's image
        // holds one value a pixel, so there the agreement of the decoders is the check.
        EXPECT_EQ(readAll(pilRaw), magick) << c.file << ": the decoders disagree";
        if (c.pixelBytes == 1) {
            EXPECT_EQ(magick, image) << c.file << ": not the module's image";
        }
    }
}

TEST_F(Cli, ProgressOfALongUploadIsABarOnATerminalAndLinesElsewhere) {
    // A paced line at 115200 baud: the image takes a few seconds.
    Sim slow({}, 0, true);
    ASSERT_TRUE(slow.started);
    const RunResult lines = On(slow, "capture", {(dir_ / "a.bmp").string(), "--baud", "12"});
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_NE(lines.err.find("(100%)\n"), std::string::npos) << lines.err;
    // A carriage return would mean that a bar was being redrawn in a log file or pipe.
    EXPECT_EQ(lines.err.find('\r'), std::string::npos);

    RunOptions terminal;
    // Standard error becomes a terminal for this run, and that alone switches krt from lines to a
    // bar it redraws after a carriage return.
    terminal.errorTerminal = true;
    const RunResult bar =
        On(slow, "capture", {(dir_ / "b.bmp").string(), "--baud", "12"}, terminal);
    ASSERT_EQ(bar.status, 0) << bar.err;
    EXPECT_NE(bar.err.find("\rimage ["), std::string::npos) << bar.err;
    EXPECT_NE(bar.err.find("] 100%"), std::string::npos) << bar.err;

    // A template moves within a second: no progress at all.
    ASSERT_EQ(Enroll(*sim_, 3, 1).status, 0);
    const RunResult quick = On(*sim_, "backup", {(dir_ / "backup").string()});
    EXPECT_EQ(quick.err.find('%'), std::string::npos) << quick.err;
}

TEST_F(Cli, CaptureShowsTheImageInAWindow) {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        // KRT_REQUIRE_DISPLAY=1 turns the skip into a failure, so a run that is meant to have a
        // display cannot drop this test unnoticed.
        const char *required = std::getenv("KRT_REQUIRE_DISPLAY");
        if (required != nullptr && std::string(required) == "1") FAIL() << "no DISPLAY";
        GTEST_SKIP() << "no X display (scripts/with-xvfb.sh gives one)";
    }
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = On(*sim_, "capture", {"--show", "--show-seconds", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot show"), std::string::npos) << r.err;
    // Just a lower bound: the window has to stay for the second asked for, and a slow machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Without a display the window is refused with its reason.
    RunOptions none;
    none.env = {"DISPLAY="};
    const RunResult refused = On(*sim_, "capture", {"--show", "--show-seconds", "1"}, none);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("no X display"), std::string::npos) << refused.err;
}

// One "page" line of a manifest, without its date, which no test compares.
struct ManifestLine {
    int page, size;
    std::string crc, file;
};

// Reads the manifest independently of krt's own reader. From "page 1 512 00000000 d a.tpl" it
// takes page 1, size 512, the checksum and the file name, and drops the date field. A line that
// does not fit is passed over and a missing file gives no entries, so callers check the number of
// entries. complete is set by a line whose first word is "complete".
std::vector<ManifestLine> ReadManifest(const fs::path &dir, bool &complete) {
    std::ifstream in(dir / "manifest.txt");
    std::vector<ManifestLine> out;
    std::string line;
    complete = false;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string key, date;
        w >> key;
        ManifestLine m;
        if (key == "page" && (w >> m.page >> m.size >> m.crc >> date >> m.file)) out.push_back(m);
        if (key == "complete") complete = true;
    }
    return out;
}

// The usual CRC-32, worked out bit by bit apart from krt's code: start with all ones, reflected
// polynomial 0xEDB88320, invert at the end, so that "123456789" gives CBF43926. The result is
// eight upper-case digits, as in the manifest. A missing or empty file yields 00000000.
std::string Crc(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int c = in.get(); c != EOF; c = in.get()) {
        crc ^= static_cast<std::uint32_t>(c);
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // mixed in just for a 1 that is shifted out.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08X", ~crc);
    return text;
}

TEST_F(Cli, BackupEmptyRestoreIdentify) {
    ASSERT_EQ(Enroll(*sim_, 3, 2).status, 0);
    ASSERT_EQ(Enroll(*sim_, 8, 40).status, 0);
    const fs::path backup = dir_ / "backup";
    const RunResult b = On(*sim_, "backup", {backup.string(), "--json"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(Json(b)["complete"].boolean);

    bool complete = false;
    const auto entries = ReadManifest(backup, complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto &e : entries) {
        EXPECT_EQ(static_cast<int>(fs::file_size(backup / e.file)), e.size);
        EXPECT_EQ(e.crc, Crc(backup / e.file)) << e.file;
    }
    // The manifest lists pages in ascending order, which makes the first entry page 2 and the
    // second page 40.
    EXPECT_EQ(entries[0].page, 2);
    EXPECT_EQ(entries[1].page, 40);
    // A second backup into the same directory needs --force.
    EXPECT_EQ(On(*sim_, "backup", {backup.string()}).status, 5);

    ASSERT_EQ(On(*sim_, "delete", {"--all", "--yes"}).status, 0);
    // The library has to be empty before the restore, or pages that had never been deleted would
    // pass for restored ones.
    ASSERT_TRUE(Pages(*sim_).empty());
    const RunResult r = On(*sim_, "restore", {backup.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Pages(*sim_), (std::vector<int>{2, 40}));
    // Matching finger 8 on page 40 shows that the template itself came back to its own page, which
    // the list of page numbers alone would not.
    sim_->SetFinger(8);
    const RunResult found = On(*sim_, "identify", {"--json"});
    EXPECT_EQ(Json(found)["page"].number, 40);

    // Restoring onto occupied pages skips them unless --force.
    EXPECT_EQ(On(*sim_, "restore", {backup.string()}).status, 4);
    EXPECT_EQ(On(*sim_, "restore", {backup.string(), "--force"}).status, 0);
}

// A backup restores what it saved, whatever the template length says: the module may send
// fewer bytes than the length, and the manifest then records the bytes that came.
TEST_F(Cli, BackupRestoreRoundTripOverTemplateLengths) {
    // One template serves both rounds: each round deletes it and restores it from its own backup,
    // so the second starts from what the first put back.
    ASSERT_EQ(Enroll(*sim_, 5, 9).status, 0);
    for (const char *length : {"512", "1024"}) {
        SCOPED_TRACE(length);
        const fs::path backup = dir_ / (std::string("backup-") + length);
        const RunResult b = On(*sim_, "backup", {backup.string(), "--char-len", length});
        ASSERT_EQ(b.status, 0) << b.err;
        bool complete = false;
        const auto entries = ReadManifest(backup, complete);
        ASSERT_TRUE(complete);
        ASSERT_EQ(entries.size(), 1u);
        // The size stays 512 even when --char-len says 1024. A manifest that recorded 1024 would
        // describe a file longer than the one written.
        EXPECT_EQ(entries[0].size, 512);  // what the module sent
        {
            // The capacity is the library's size (1000 pages), not its index table's blocks.
            std::ifstream in(backup / "manifest.txt");
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            // The line breaks on both sides tie the match to a whole line, so neither 10000 nor a
            // longer key would pass.
            EXPECT_NE(text.find("\ncapacity 1000\n"), std::string::npos) << text;
        }
        ASSERT_EQ(On(*sim_, "delete", {"--all", "--yes"}).status, 0);
        const RunResult r = On(*sim_, "restore", {backup.string()});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(Pages(*sim_), (std::vector<int>{9}));
        // The restored template is the one saved: a new backup holds the same bytes.
        const fs::path again = dir_ / (std::string("again-") + length);
        ASSERT_EQ(On(*sim_, "backup", {again.string()}).status, 0);
        // Equal checksums of the first and second backup show that saving, deleting and restoring
        // changed no byte of the template.
        EXPECT_EQ(Crc(again / entries[0].file), entries[0].crc);
    }
}

TEST_F(Cli, RestoreOfADamagedBackupRestoresTheSoundFiles) {
    ASSERT_EQ(Enroll(*sim_, 3, 1).status, 0);
    ASSERT_EQ(Enroll(*sim_, 4, 2).status, 0);
    const fs::path backup = dir_ / "backup";
    ASSERT_EQ(On(*sim_, "backup", {backup.string()}).status, 0);
    {
        // Opened for both reading and writing, the file keeps its contents, and one byte at offset
        // 10 is overwritten in place. The length stays right, so it takes the checksum to notice
        // the damage.
        std::fstream f(backup / "page-00001.tpl", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('\x55');
    }
    ASSERT_EQ(On(*sim_, "delete", {"--all", "--yes"}).status, 0);
    const RunResult r = On(*sim_, "restore", {backup.string(), "--json"});
    // The sound page 2 is written all the same, but the run still ends with 5, and the JSON names
    // page 1 as missing, so a script can see that the restore was partial.
    EXPECT_EQ(r.status, 5);
    const JsonValue v = Json(r);
    EXPECT_EQ(v["pages"].Ints(), std::vector<int>{2});
    EXPECT_EQ(v["missing"].Ints(), std::vector<int>{1});
    EXPECT_EQ(Pages(*sim_), std::vector<int>{2});
}

TEST_F(Cli, RestoreRefusesAManifestItCannotTrust) {
    // A well-formed start, so that the rows which use it get as far as their page line and are
    // refused for that line and not for a missing field. The "d" in those lines fills the place of
    // the date.
    const std::string header =
        "krt-backup 1\ncreated x\nport p\nbaud 6\ncode-set base\ntemplate-length 512\n";
    struct Case {
        const char *what;
        std::string text;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"not a manifest", "hello\n", "not a krt backup"},
        {"a file outside the directory", header + "page 1 512 00000000 d ../secret.tpl\n",
         "outside the directory"},
        {"an absolute file", header + "page 1 512 00000000 d /etc/passwd\n", "outside"},
        {"a size beyond any template", header + "page 1 999999 00000000 d page-00001.tpl\n",
         "bad size"},
        {"a page twice", header + "page 1 512 00000000 d a.tpl\npage 1 512 00000000 d b.tpl\n",
         "twice"},
    };
    for (const Case &c : cases) {
        const fs::path backup = dir_ / "bad";
        fs::create_directories(backup);
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before krt reads it. Truncating replaces the manifest of the row before.
        std::ofstream(backup / "manifest.txt", std::ios::trunc) << c.text;
        const RunResult r = On(*sim_, "restore", {backup.string()});
        EXPECT_EQ(r.status, 5) << c.what;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
    }
    // Nothing at all was written, though the last manifest's first page line is acceptable taken
    // alone: a manifest is checked as a whole before any page is restored.
    EXPECT_TRUE(Pages(*sim_).empty());
}

// A module whose upload a Ctrl-C cut short goes on sending the rest of it (at 9600 baud a
// template's data packets take most of a second): the next krt runs at once, as in a shell's
// `krt ...; krt ...`, and meets its own answers.
// A process that ends in the middle of an upload leaves a module still sending the rest of
// it; the next process opens it and runs a command at once: krt ended by Ctrl-C during a
// backup, and a small program of the library's ended by SIGKILL, which cleans up nothing.
TEST_F(Cli, TheNextProcessMeetsItsOwnAnswersAfterOneEndedMidUpload) {
    Sim paced({}, 0, true);
    ASSERT_TRUE(paced.started);
    for (int page = 0; page < 3; ++page)
        ASSERT_EQ(Enroll(paced, 3 + page, page, {"--baud", "6"}).status, 0);
    // A fixed seed gives the same series of delays on each run, so a failing round can be
    // repeated. The delays of 0 to 60 ms put the kill at different places in the upload.
    std::mt19937 random(35);
    std::uniform_int_distribution<int> killAfterMs(0, 60);
    const fs::path backup = dir_ / "backup";
    int failures = 0;
    for (int round = 0; round < 20; ++round) {
        RunOptions interrupt;
        // The signal goes out as page 0 is reported saved, with two pages still to come, so it
        // tends to fall into the next upload. --force lets later rounds write over what an
        // interrupted one may have left.
        interrupt.onLine = [](const std::string &line) {
            return line.find("saved page 0") != std::string::npos ? SIGINT : 0;
        };
        const RunResult cut =
            On(paced, "backup", {backup.string(), "--force", "--baud", "6"}, interrupt);
        // 130 is 128 + SIGINT, as a shell reports it.
        EXPECT_EQ(cut.status, 130) << round << cut.err;
        const RunResult listed = On(paced, "list", {"--json", "--baud", "6"});
        // Leftover upload bytes taken for a reply would show as a failed command or as wrong
        // pages. The result is recorded without ending the test, so all twenty rounds run and the
        // count tells how often it went wrong.
        if (listed.status != 0 || Json(listed)["pages"].Ints() != std::vector<int>{0, 1, 2}) {
            ++failures;
            ADD_FAILURE() << "after Ctrl-C, round " << round << ": " << listed.err;
        }

        RunOptions kill;
        const int after = killAfterMs(random);
        // The wait comes after the program says it is uploading, so the kill lands inside the
        // transfer and not before it begins. The random delay is fetched outside the callback and
        // copied in, which keeps it to one a round.
        kill.onLine = [after](const std::string &line) {
            if (line.find("uploading") == std::string::npos) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(after));
            return SIGKILL;
        };
        const RunResult killed = krt::test::Run(KRT_CLI_UPLOADER, {paced.Port(), "6"}, kill);
        // 128 + 9 = 137 shows that the signal ended the program. An upload that finished first
        // would exit with another status, and the round would prove nothing.
        EXPECT_EQ(killed.status, 128 + SIGKILL) << round << killed.out;
        const RunResult count = On(paced, "list", {"--json", "--baud", "6"});
        if (count.status != 0 || Json(count)["pages"].Ints() != std::vector<int>{0, 1, 2}) {
            ++failures;
            ADD_FAILURE() << "after SIGKILL, round " << round << ": " << count.err;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(Cli, InterruptedRestoreKeepsWhatItWroteAndNamesTheRest) {
    // A paced line at 9600 baud: each template takes most of a second each way.
    Sim slow({}, 0, true);
    ASSERT_TRUE(slow.started);
    for (int page = 0; page < 3; ++page)
        ASSERT_EQ(Enroll(slow, 3 + page, page, {"--baud", "1"}).status, 0);
    const fs::path backup = dir_ / "backup";
    ASSERT_EQ(On(slow, "backup", {backup.string(), "--baud", "1"}).status, 0);
    ASSERT_EQ(On(slow, "delete", {"--all", "--yes", "--baud", "1"}).status, 0);

    RunOptions interrupt;
    interrupt.onLine = [](const std::string &line) {
        return line.find("restored page 0") != std::string::npos ? SIGINT : 0;
    };
    const RunResult r = On(slow, "restore", {backup.string(), "--baud", "1"}, interrupt);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("missing: "), std::string::npos) << r.err;
    const std::vector<int> left = [&] {
        const RunResult l = On(slow, "list", {"--json", "--baud", "1"});
        return Json(l)["pages"].Ints();
    }();
    // Checked before front() is called, which is undefined on an empty vector. At least page 0 has
    // to be there, since krt had reported it, and at least one page has to be absent, or the
    // signal came too late to test anything.
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front(), 0);
    EXPECT_LT(left.size(), 3u);
    // The rest comes in with a second run; the pages already there are skipped.
    EXPECT_EQ(On(slow, "restore", {backup.string(), "--baud", "1"}).status, 4);
    EXPECT_EQ(On(slow, "list", {"--json", "--baud", "1"}).out.find("[0,1,2]") != std::string::npos,
              true);
}

TEST_F(Cli, InterruptedBackupLeavesAValidPartialBackup) {
    Sim slow({}, 0, true);
    ASSERT_TRUE(slow.started);
    for (int page = 0; page < 3; ++page)
        ASSERT_EQ(Enroll(slow, 3 + page, page, {"--baud", "1"}).status, 0);
    RunOptions interrupt;
    interrupt.onLine = [](const std::string &line) {
        return line.find("saved page 0") != std::string::npos ? SIGINT : 0;
    };
    const fs::path backup = dir_ / "backup";
    const RunResult r = On(slow, "backup", {backup.string(), "--baud", "1"}, interrupt);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("missing: "), std::string::npos) << r.err;

    bool complete = true;
    const auto entries = ReadManifest(backup, complete);
    EXPECT_FALSE(complete);
    ASSERT_FALSE(entries.empty());
    // Fewer than three entries show that the backup really was cut short; at least one shows that
    // what had been saved was kept.
    ASSERT_LT(entries.size(), 3u);
    for (const auto &e : entries) EXPECT_EQ(e.crc, Crc(backup / e.file)) << e.file;

    // What it holds restores.
    ASSERT_EQ(On(slow, "delete", {"--all", "--yes", "--baud", "1"}).status, 0);
    const RunResult restore = On(slow, "restore", {backup.string(), "--baud", "1"});
    // A partial backup is restored with status 0: what it lists is all there, and the missing
    // "complete" line leads to a remark on standard error and not to a failure.
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.err.find("incomplete"), std::string::npos) << restore.err;
}

TEST_F(Cli, CtrlCEndsTheWaitForAFinger) {
    sim_->SetFinger(0);
    RunOptions interrupt;
    interrupt.onLine = [](const std::string &line) {
        return line.find("Place your finger") != std::string::npos ? SIGINT : 0;
    };
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = On(*sim_, "enroll", {"1", "--timeout", "60"}, interrupt);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    // Half the timeout given to krt, so an end within it is due to the signal and not to the 60
    // seconds running out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(Pages(*sim_).empty());
}

TEST_F(Cli, CopyBetweenTwoModules) {
    ASSERT_EQ(Enroll(*sim_, 5, 9).status, 0);
    Sim second;
    ASSERT_TRUE(second.started);
    const RunResult r = On(*sim_, "copy", {"--to", second.Port(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json(r)["pages"].Ints(), std::vector<int>{9});
    EXPECT_EQ(Pages(second), std::vector<int>{9});
    // Finger 5 has been enrolled on the first module alone, so a match on the second shows that
    // the copied template works there.
    second.SetFinger(5);
    EXPECT_EQ(Json(On(second, "identify", {"--json"}))["page"].number, 9);
}

// A program left running with pipes for its standard streams, for a conversation with it.
class Background {
public:
    // `keysTerminal`: standard input is a pseudo-terminal, so that Type() types keys on it.
    explicit Background(const std::vector<std::string> &args, bool keysTerminal = false) {
        // In each pair, index 0 is the reading side and index 1 the writing side, and the terminal
        // is fitted to the same scheme: slave in toIn[0], master in toIn[1]. O_CLOEXEC keeps the
        // parent's ends out of the new program; had it kept the writing end of its own input, it
        // would never see that input end. If a step fails, the constructor returns with pid_ still
        // -1.
        int toIn[2], fromOut[2], fromErr[2];
        if (keysTerminal) {
            toIn[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            // The slave can be opened only after grantpt and unlockpt. O_NOCTTY on both opens
            // keeps the terminal from becoming the controlling terminal of the test process.
            if (toIn[1] < 0 || grantpt(toIn[1]) != 0 || unlockpt(toIn[1]) != 0) return;
            toIn[0] = open(ptsname(toIn[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (toIn[0] < 0) return;
        } else if (pipe2(toIn, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(fromOut, O_CLOEXEC) != 0 || pipe2(fromErr, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 gives descriptors 0 to 2 without the close-on-exec flag, so these three survive
            // execv while the originals close.
            dup2(toIn[0], 0);
            dup2(fromOut[1], 1);
            dup2(fromErr[1], 2);
            std::vector<char *> argv;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            // args[0] has to be a path, as execv does not search PATH. If it fails, _exit leaves
            // without running the exit handlers copied from the test process or flushing its
            // buffered output a second time; 127 is what a shell uses for a command not found.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The child's ends have to be closed here. While this process held a writing end of the
        // output pipes, reading them would never reach the end, and Drain would hang.
        close(toIn[0]);
        close(fromOut[1]);
        close(fromErr[1]);
        in_ = toIn[1];
        out_ = fromOut[0];
        err_ = fromErr[0];
    }
    // A test that stops at a failed ASSERT may leave the program running. A status below 0 means
    // that nobody has waited for it yet, so it is killed and reaped here.
    ~Background() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }
    // The negated and discarded result keeps compilers quiet that warn about an ignored write.
    // Into a pipe the text arrives as written; into a terminal it arrives as typed keys.
    void Type(const std::string &text) { (void)!write(in_, text.data(), text.size()); }
    // Reads both streams until `text` is in one of them, for at most `seconds`.
    bool Await(const std::string &text, int seconds = 10) {
        // All output so far is searched, so text that came earlier counts at once; waiting for the
        // same text a second time would not wait. Polling in steps of 100 ms keeps the time limit
        // in force while the program is silent. If the program ends without printing the text, the
        // answer is still false at the limit and not sooner.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out.find(text) == std::string::npos && err.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(fds, 2, 100) <= 0) continue;
            char buffer[1024];
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    // Reads both streams to their end (once the program has ended).
    void Drain() {
        char buffer[1024];
        for (int i = 0; i < 2; ++i) {
            ssize_t n = 0;
            while ((n = read(i == 0 ? out_ : err_, buffer, sizeof buffer)) > 0)
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    int Wait() {
        // An end by signal is reported as 128 plus its number, as a shell does, so SIGINT reads as
        // 130 whether the program caught it and exited with 130 or died of it. The status is kept:
        // a second call finds no child to wait for and returns the same value.
        int raw = 0;
        if (waitpid(pid_, &raw, 0) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }
    void Signal(int signal) { kill(pid_, signal); }
    std::string out, err;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
};

TEST_F(Cli, SimCommandServesAModuleAtItsOwnRate) {
    // `krt sim` runs the krt-sim installed beside krt; it says the port to use and serves
    // until it is ended.
    Background sim({Program(), "sim", "--baud", "3", "--password", "0A0B0C0D"});
    ASSERT_TRUE(sim.Await("\n")) << sim.err;
    const std::string prefix = "export KRT_PORT=";
    // rfind with position 0 asks whether the text starts with the prefix. The line has to be the
    // first thing printed, since users pass it to their shell, and the port is what stands between
    // the prefix and the line end.
    ASSERT_EQ(sim.out.rfind(prefix, 0), 0u) << sim.out;
    const std::string port = sim.out.substr(prefix.size(), sim.out.find('\n') - prefix.size());
    const RunResult r = Krt({"probe", "--port", port, "--password", "0A0B0C0D", "--json"});
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 130);
    ASSERT_EQ(r.status, 0) << r.err;
    // The simulator was given the same code, 3, so probe found the module's own rate and not
    // merely one at which it would answer.
    EXPECT_EQ(Json(r)["baud"].number, 3);
}

TEST_F(Cli, SimCommandTakesKeysThatAnEnrolmentFollows) {
    const std::string link = (dir_ / "port").string();
    Background sim({Program(), "sim", "--link", link});
    ASSERT_TRUE(sim.Await("export KRT_PORT=" + link + "\n")) << sim.out << sim.err;
    // The help on the keys comes after the export line. Waiting for both means that the simulator
    // is ready to read what is typed next.
    ASSERT_TRUE(sim.Await("keys:")) << sim.err;
    sim.Type("l\n");
    EXPECT_TRUE(sim.Await("the library is empty")) << sim.err;
    // krt enroll in another terminal, the fingers placed and lifted with keys.
    sim.Type("3\n");
    ASSERT_TRUE(sim.Await("finger 3 on the sensor")) << sim.err;
    RunOptions o;
    // The port reaches krt through KRT_PORT, as after the export line in a user's shell, which is
    // why this run uses Krt and not On.
    o.env = {"KRT_PORT=" + link};
    o.onLine = [&sim](const std::string &line) {
        if (line.find("Lift") != std::string::npos) sim.Type("0\n");
        if (line.find("again") != std::string::npos) sim.Type("3\n");
        return 0;
    };
    const RunResult enroll = Krt({"enroll", "4"}, o);
    EXPECT_EQ(enroll.status, 0) << enroll.err;
    sim.Type("list\n");
    EXPECT_TRUE(sim.Await("1 template on pages 4")) << sim.err;

    // A second simulator does not take over the link this one serves.
    const RunResult second = Krt({"sim", "--link", link});
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.err.find("a simulator that is running"), std::string::npos) << second.err;
    EXPECT_EQ(Krt({"list", "--port", link}).status, 0);

    sim.Type("q\n");
    EXPECT_EQ(sim.Wait(), 0);
    // symlink_status looks at the link itself. A plain exists() follows it, and would report a
    // link left pointing at a vanished terminal as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlives the simulator";
    // The link of a simulator that has ended is free again.
    fs::create_symlink("/dev/pts/999999", link);
    Background again({Program(), "sim", "--link", link});
    EXPECT_TRUE(again.Await("export KRT_PORT=" + link)) << again.err;
    again.Signal(SIGINT);
    EXPECT_EQ(again.Wait(), 130);
}

// One command of a console example in the README and the lines it prints.
struct ConsoleCommand {
    std::string command;
    std::vector<std::string> lines;
};

// The ```console blocks of the README section that starts with `heading`.
std::vector<std::vector<ConsoleCommand>> ReadmeConsoleBlocks(const std::string &heading) {
    // Collects from the one section whose heading line equals the argument; the next line starting
    // with "## " ends it. Inside a block, "$ krt list" starts a command and the lines after it are
    // its output. Lines ahead of the first command are dropped.
    std::ifstream in(KRT_README);
    std::vector<std::vector<ConsoleCommand>> blocks;
    bool section = false;
    bool block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) section = line == heading;
        if (!section) continue;
        if (line.rfind("```", 0) == 0) {
            // A fence line opens a block when none is open and it reads exactly ```console;
            // otherwise it leaves the state closed. Blocks in other languages are thus passed
            // over, and their closing fence opens nothing.
            block = !block && line == "```console";
            if (block) blocks.emplace_back();
        } else if (block && line.rfind("$ ", 0) == 0) {
            blocks.back().push_back({line.substr(2), {}});
        } else if (block && !blocks.back().empty()) {
            blocks.back().back().lines.push_back(line);
        }
    }
    return blocks;
}

// The search goes on behind the inserted text. Turning "/dev/pts/3" into "/dev/pts/30" would
// otherwise find the old name inside the new one for ever. from must not be empty, as that would
// match without end.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The README's first session, typed as it is printed: `krt sim` in one terminal, whose keys
// are typed on a pseudo-terminal when the other terminal asks for them, and the commands of
// the second block in a shell, each compared line by line with what the README shows. A
// README that no longer tells the truth fails here.
TEST_F(Cli, ReadmeSessionRunsAsPrinted) {
    const auto blocks = ReadmeConsoleBlocks("## A short example");
    ASSERT_EQ(blocks.size(), 2u) << "expected the simulator's terminal and the user's";
    ASSERT_EQ(blocks[0].size(), 1u);
    const std::string shownPort = "/dev/pts/3";  // the port the README's krt sim printed
    const std::string bin = fs::path(Program()).parent_path().string();
    // env clears the KRT_ variables of the shell that runs the tests, fixes the language to
    // English and puts the tested program's directory first in PATH, so the README's plain "krt"
    // is this one.
    const std::vector<std::string> env = {"/usr/bin/env",
                                          "-u",
                                          "KRT_PORT",
                                          "-u",
                                          "KRT_BAUD",
                                          "-u",
                                          "KRT_PASSWORD",
                                          "-u",
                                          "KRT_SIM_PROGRAM",
                                          "LC_ALL=C",
                                          "HOME=" + dir_.string(),
                                          "PATH=" + bin + ":/usr/bin:/bin"};
    std::vector<std::string> simArgs = env;
    simArgs.insert(simArgs.end(), {"/bin/sh", "-c", blocks[0][0].command});
    // With a terminal as its input the simulator takes single keys, so the test types "1" or "q"
    // without a line end; the test above, on a pipe, sends whole lines.
    Background sim(simArgs, true);
    ASSERT_TRUE(sim.Await("keys:")) << sim.out << sim.err;
    const std::string prefix = "export KRT_PORT=";
    ASSERT_EQ(sim.out.rfind(prefix, 0), 0u) << sim.out;
    const std::string port = sim.out.substr(prefix.size(), sim.out.find('\n') - prefix.size());

    // The second terminal's shell starts in a directory of its own (finger.png lands there).
    std::string exports = "cd '" + dir_.string() + "'; ";
    for (const ConsoleCommand &c : blocks[1]) {
        const std::string command = Replace(c.command, shownPort, port);
        if (command.rfind("export ", 0) == 0) {
            exports += command + "; ";
            continue;
        }
        RunOptions o;
        o.timeoutSeconds = 30;
        o.onLine = [&sim](const std::string &line) {
            if (line.find("press 1..9") != std::string::npos) sim.Type("1");
            if (line.find("press 0") != std::string::npos) sim.Type("0");
            return 0;
        };
        std::vector<std::string> args(env.begin() + 1, env.end());
        // Both streams go into one, so the lines come in the order a terminal would show them and
        // can be compared with the README as a whole.
        args.insert(args.end(), {"/bin/sh", "-c", exports + command + " 2>&1"});
        const RunResult r = krt::test::Run(env[0], args, o);
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.out;
        // The port differs from run to run, so it is swapped for the printed one before comparing;
        // the other way round was done on the command.
        EXPECT_EQ(Lines(Replace(r.out, port, shownPort)), c.lines) << c.command;
    }
    EXPECT_TRUE(fs::exists(dir_ / "finger.png"));
    EXPECT_TRUE(fs::exists(dir_ / "module-backup" / "manifest.txt"));
    sim.Type("q");
    EXPECT_EQ(sim.Wait(), 0);
    // After the end, the farewell and anything printed since the last Await are still in the pipes
    // and have to be read before the whole session is compared.
    sim.Drain();
    EXPECT_EQ(Lines(Replace(sim.out + sim.err, port, shownPort)), blocks[0][0].lines);
}

TEST_F(Cli, HelpAndManualPageListEveryCommandAndTheExitStatuses) {
    const RunResult help = Krt({"--help"});
    EXPECT_EQ(help.status, 0);
    const RunResult man = Krt({"--man-page"});
    EXPECT_EQ(man.status, 0);
    for (const char *command :
         {"probe", "ports", "enroll", "identify", "verify", "list", "delete", "info", "set",
          "capture", "backup", "restore", "copy", "sim", "help"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
        EXPECT_NE(man.out.find(std::string(".SS ") + command), std::string::npos) << command;
    }
    EXPECT_NE(help.out.find("130"), std::string::npos);
    EXPECT_NE(man.out.find(".SH \"EXIT STATUS\""), std::string::npos);
    // The page is looked for in the install prefix: with the program at PREFIX/bin/krt it is
    // PREFIX/share/man/man1/krt.1.
    const fs::path installed =
        fs::path(Program()).parent_path().parent_path() / "share" / "man" / "man1" / "krt.1";
    EXPECT_TRUE(fs::exists(installed)) << installed;
}

// Names in a directory, hidden ones too: what a command left behind.
std::vector<std::string> Names(const fs::path &dir) {
    std::vector<std::string> names;
    // With the error code a missing directory gives an empty list and no exception. The names are
    // sorted because a directory iterator has no set order, and the tests compare whole lists.
    std::error_code error;
    for (const auto &e : fs::directory_iterator(dir, error))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Cli, BackupForceKeepsThePreviousBackupUntilTheNewOneIsComplete) {
    Sim slow({}, 0, true);
    ASSERT_TRUE(slow.started);
    for (int page = 0; page < 3; ++page)
        ASSERT_EQ(Enroll(slow, 3 + page, page, {"--baud", "1"}).status, 0);
    const fs::path backup = dir_ / "backup";
    ASSERT_EQ(On(slow, "backup", {backup.string(), "--baud", "1"}).status, 0);
    const std::string before = ReadText(backup / "manifest.txt");

    // Ctrl-C part-way through a new backup over it: the old one is there, whole and unchanged.
    RunOptions interrupt;
    interrupt.onLine = [](const std::string &line) {
        return line.find("saved page 0") != std::string::npos ? SIGINT : 0;
    };
    const RunResult r = On(slow, "backup", {backup.string(), "--force", "--baud", "1"}, interrupt);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("kept as it was"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(backup / "manifest.txt"), before);
    bool complete = false;
    const auto entries = ReadManifest(backup, complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(entries.size(), 3u);
    for (const auto &e : entries) EXPECT_EQ(e.crc, Crc(backup / e.file)) << e.file;
    // The listing of the parent directory has to hold the backup alone: a half-written copy beside
    // it, hidden or not, would show here.
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"backup"}) << "a temporary was left";

    // A complete one takes its place, and nothing of the old one is left beside it.
    ASSERT_EQ(On(slow, "delete", {"1", "--yes", "--baud", "1"}).status, 0);
    ASSERT_EQ(On(slow, "backup", {backup.string(), "--force", "--baud", "1"}).status, 0);
    const auto now = ReadManifest(backup, complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(Names(backup),
              (std::vector<std::string>{"manifest.txt", "page-00000.tpl", "page-00002.tpl"}));
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"backup"});
}

TEST_F(Cli, BackupNeverReplacesADirectoryWithOtherFiles) {
    ASSERT_EQ(Enroll(*sim_, 3, 1).status, 0);
    const fs::path backup = dir_ / "backup";
    ASSERT_EQ(On(*sim_, "backup", {backup.string()}).status, 0);
    std::ofstream(backup / "notes.txt") << "mine";
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    std::ofstream(other / "report.doc") << "mine too";
    // The two directories differ: one is a backup with a foreign file added, the other was never a
    // backup. --force covers neither, as replacing the directory would delete files krt did not
    // write.
    for (const auto &[dir, reason] :
         {std::pair{backup, "not part of its backup"}, std::pair{other, "no backup"}}) {
        const RunResult r = On(*sim_, "backup", {dir.string(), "--force"});
        EXPECT_EQ(r.status, 5) << dir;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadText(backup / "notes.txt"), "mine");
    EXPECT_EQ(ReadText(other / "report.doc"), "mine too");
    // An empty directory takes a backup.
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    // Appending an empty path adds a trailing slash, as shell completion does, so that spelling is
    // tested too.
    EXPECT_EQ(On(*sim_, "backup", {(empty / "").string()}).status, 0);
    EXPECT_TRUE(fs::exists(empty / "page-00001.tpl"));
}

TEST_F(Cli, RestoreOfFilesOfAnotherTemplateLengthIsAFileError) {
    ASSERT_EQ(Enroll(*sim_, 3, 1).status, 0);
    const fs::path backup = dir_ / "backup";
    ASSERT_EQ(On(*sim_, "backup", {backup.string()}).status, 0);
    std::string text = ReadText(backup / "manifest.txt");
    const auto at = text.find("template-length 512");
    ASSERT_NE(at, std::string::npos);
    // 19 is the length of "template-length 512". The file keeps its right size and checksum, 512
    // bytes, so what is left to refuse it is the new length of 256.
    text.replace(at, 19, "template-length 256");
    std::ofstream(backup / "manifest.txt", std::ios::trunc) << text;
    ASSERT_EQ(On(*sim_, "delete", {"--all", "--yes"}).status, 0);
    const RunResult r = On(*sim_, "restore", {backup.string()});
    // A template longer than the template length cannot have come from the backup's module.
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("longer than the template length"), std::string::npos) << r.err;
    EXPECT_TRUE(Pages(*sim_).empty());
}

TEST_F(Cli, CaptureChecksTheFileCanBeWrittenBeforeAskingForAFinger) {
    sim_->SetFinger(0);
    fs::create_directories(dir_ / "d.png");
    const struct {
        fs::path file;
        const char *reason;
    } cases[] = {{dir_ / "no-such-dir" / "x.png", "No such file or directory"},
                 {dir_ / "d.png", "Is a directory"}};
    for (const auto &c : cases) {
        // The sensor is empty, so a krt that asked for the finger first would wait 30 s and fail
        // for want of a finger instead of ending with 5 and the reason about the file.
        const RunResult r = On(*sim_, "capture", {c.file.string(), "--timeout", "30"});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Place your finger"), std::string::npos) << r.err;
    }
    // Written, the file is all that is left: no temporary beside it.
    sim_->SetFinger(7);
    const RunResult r = On(*sim_, "capture", {(dir_ / "f.bmp").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"d.png", "f.bmp"}));
}

// Runs a shell script in a private mount namespace, where it may mount file systems of its
// own; skipped where that is not allowed.
RunResult InPrivateMounts(const std::string &script, RunOptions options = {}) {
    // The mounts live in the namespace that unshare creates and disappear with the script, so
    // nothing has to be unmounted, even when the script fails half-way.
    return krt::test::Run("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script}, options);
}

bool PrivateMountsWork() {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) return false;
    // Being root is not enough, as a container may still forbid mounting, so a small mount is
    // really tried.
    return InPrivateMounts("mount -t tmpfs tmpfs /mnt").status == 0;
}

TEST_F(Cli, AFullOrReadOnlyFileSystemLosesNoFileAndLeavesNoTemporary) {
    if (!PrivateMountsWork()) GTEST_SKIP() << "needs root and unshare -m to mount a small tmpfs";
    sim_->SetFinger(7);
    ASSERT_EQ(Enroll(*sim_, 3, 1).status, 0);
    const fs::path good = dir_ / "good.png";
    ASSERT_EQ(On(*sim_, "capture", {good.string()}).status, 0);
    const fs::path mnt = dir_ / "small";
    fs::create_directories(mnt);
    // The script defines krt as a shell function that puts the port after the command name. Setup
    // steps that fail leave with 90 or 91, while the results under test are printed as text such
    // as capture=5, so one failed command does not hide the ones after it. The second dd, in
    // smaller blocks, uses up room the first may have left.
    const std::string m = mnt.string();
    // krt COMMAND ARGS... on the simulator.
    const std::string script =
        "set -u; krt() { c=$1; shift; " + Program() + " $c --port " + sim_->Port() +
        " \"$@\"; }\n" + "mount -t tmpfs -o size=512k tmpfs " + m + " || exit 90\n" +
        // A valid old.png and an old backup, then a disk with no room left.
        "cp " + good.string() + " " + m + "/old.png\n" + "krt backup " + m +
        "/b >/dev/null 2>&1 || exit 91\n" + "cp -r " + m + "/b " + m + "/b.copy\n" +
        "dd if=/dev/zero of=" + m + "/filler bs=4k 2>/dev/null\n" + "dd if=/dev/zero of=" + m +
        "/filler2 bs=512 2>/dev/null\n" + "krt capture " + m + "/old.png; echo capture=$?\n" +
        "cmp -s " + good.string() + " " + m + "/old.png && echo old-kept\n" + "krt backup " + m +
        "/b --force; echo backup=$?\n" + "diff -r " + m + "/b " + m +
        "/b.copy >/dev/null && echo backup-kept\n" + "ls -A " + m + " | tr '\\n' ' '; echo\n" +
        "mount -o remount,ro " + m + "\n" + "krt capture " + m + "/new.png; echo readonly=$?\n";
    const RunResult r = InPrivateMounts(script);
    // The last command is an echo, so a status of 0 means that the setup went through and says
    // nothing yet about krt; the lines below look at its results.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("capture=5"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("old-kept"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("backup=5"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("backup-kept"), std::string::npos) << r.out;
    // The whole listing is matched, so a temporary left by the failed capture or the failed backup
    // would break it.
    EXPECT_NE(r.out.find("b b.copy filler filler2 old.png \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("readonly=5"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
}

TEST_F(Cli, CtrlCAtAConfirmationEndsWith130AndDeletesNothing) {
    ASSERT_EQ(Enroll(*sim_, 3, 5).status, 0);
    RunOptions o;
    // An open input leaves the question unanswered. If the input ended, krt would take that for a
    // no and finish with 1 before the signal came.
    o.keepInputOpen = true;
    // Time enough for krt to reach the question; that "[y/N]" was printed is checked below, so a
    // signal that came too early fails the test.
    o.interruptAfterMs = {1500};
    const RunResult r = On(*sim_, "delete", {"5"}, o);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("[y/N]"), std::string::npos) << r.err;
    EXPECT_EQ(Pages(*sim_), std::vector<int>{5});
}

// Whether this library's KRTCancel ends a wait: a reply held back 1.5 s comes back cancelled.
bool CancelEndsAWait() {
    // Tried once in a test process and remembered, since the trial takes a simulator and up to 1.5
    // s.
    static const bool works = [] {
        Sim sim;
        if (!sim.started || KRTSetComPortName(8, sim.Port().c_str()) != 0) return false;
        DeviceHandle *handle = nullptr;
        if (KRTOpenDeviceEx(&handle, DEVICE_COM, 8, 6, 2, 0) != 0) return false;
        sim::Fault late;
        late.kind = sim::Fault::Kind::Late;
        late.delayMs = 1500;
        // Injected after the open, so that the delay falls on the reply to KRTGetImage and not on
        // the exchange that opens the device.
        sim.server.InjectFault(late);
        std::thread cancel([handle] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            KRTCancel(handle);
        });
        const int r = KRTGetImage(handle, 0xFFFFFFFF);
        // The thread uses the handle, so it has to end before the handle is closed.
        cancel.join();
        KRTCloseDeviceEx(handle);
        return r == KRT_ERR_CANCELLED;
    }();
    return works;
}

TEST_F(Cli, CtrlCEndsAWaitOnASilentModuleAtOnce) {
    if (!CancelEndsAWait()) GTEST_SKIP() << "KRTCancel of this library does not end a wait";
    sim_->SetFinger(0);
    RunOptions o;
    o.onLine = [this](const std::string &line) {
        if (line.find("Place your finger") == std::string::npos) return 0;
        // The module falls silent while krt waits for the finger: a wait of minutes.
        sim::Fault silence;
        silence.kind = sim::Fault::Kind::Silence;
        sim_->server.SetPersistentFault(silence);
        // The pause lets krt get into a wait on the module that has just fallen silent; a signal
        // sent at once could still meet it between two commands, which is the easier case.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return SIGINT;
    };
    const RunResult r = On(*sim_, "enroll", {"1", "--timeout", "60"}, o);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - r.signalled).count();
    // The wait ends at once; before it exits krt gives the module up to 1 s to finish what it
    // was at (a silent module takes all of it).
    EXPECT_LT(took, 1300) << "from Ctrl-C to the end";
}

TEST_F(Cli, ASecondCtrlCEndsAnOpenThatCannotBeCancelled) {
    // A silent line: the open keeps its own waits, seconds in all.
    sim::Fault silence;
    silence.kind = sim::Fault::Kind::Silence;
    sim_->server.SetPersistentFault(silence);
    RunOptions o;
    // The first signal falls into the open, which keeps waiting; the second has to end krt without
    // that wait. The limit of 200 ms below is far shorter than the open's own waits.
    o.interruptAfterMs = {200, 300};
    const RunResult r = On(*sim_, "list", {}, o);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - r.signalled).count(),
              200);
}

TEST_F(Cli, UsageMessagesSayWhatIsWrong) {
    ASSERT_EQ(Enroll(*sim_, 3, 5).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    const std::string port = sim_->Port();
    // The stored template is on page 5, outside the pages 7 and 6-9 that the valid deletes name,
    // so those find nothing and end with 1. The failure text prints args[1], so each row needs at
    // least two arguments.
    const std::vector<Case> cases = {
        {{"delete", "-1", "--port", port}, 2, "krt: -1: pages are numbered from 0"},
        {{"delete", "70000", "--port", port}, 2, "krt: 70000: pages go up to 65535"},
        {{"delete", "5-3", "--port", port}, 2, "krt: 5-3: the range ends before it starts"},
        {{"delete", "x", "--port", port}, 2, "krt: x is not a page"},
        {{"delete", "7", "--port", port}, 1, "page 7 holds no template: nothing deleted"},
        {{"delete", "6-9", "--port", port}, 1, "pages 6-9 hold no template"},
        {{"enrl", "3"}, 2, "krt: unknown command 'enrl'; did you mean 'enroll'?"},
        {{"help", "bakup"}, 2, "did you mean 'backup'?"},
        {{"list", "--baud", "57601", "--port", port}, 2, "krt: --baud: not a baud rate: 57601"},
        {{"verify", "--port", port}, 2, "krt: PAGE is required"},
    };
    for (const Case &c : cases) {
        const RunResult r = Krt(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos)
            << c.args[0] << " " << c.args[1] << ": " << r.out << r.err;
    }
    EXPECT_EQ(Pages(*sim_), std::vector<int>{5});
    // One template is one, and the help uses the spelling "enrol".
    const RunResult list = On(*sim_, "list");
    EXPECT_NE(list.out.find("1 template in"), std::string::npos) << list.out;
    sim_->SetFinger(4);
    RunOptions o;
    o.onLine = [this](const std::string &line) {
        if (line.find("Lift") != std::string::npos) sim_->SetFinger(0);
        if (line.find("again") != std::string::npos) sim_->SetFinger(4);
        return 0;
    };
    EXPECT_EQ(Krt({"enrol", "6", "--port", port}, o).status, 0);
    // Pages 5 and 6 are both taken by now, the second by the enrolment just made, and the message
    // joins them into one range.
    const RunResult deleted = On(*sim_, "delete", {"5-6", "--yes"});
    EXPECT_NE(deleted.out.find("deleted 2 templates: 5-6"), std::string::npos) << deleted.out;
}

TEST_F(Cli, HelpCommandAndVersion) {
    const RunResult all = Krt({"help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("ports"), std::string::npos) << all.out;
    const RunResult one = Krt({"help", "backup"});
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.out.find("--force"), std::string::npos) << one.out;
    const RunResult version = Krt({"--version"});
    EXPECT_EQ(version.status, 0);
    // The library's version is one number, 10000 times the major, 100 times the minor and the
    // patch: 10203 reads as 1.2.3. The program has to print the same version as the library these
    // tests are linked with.
    const int v = KRTGetVersion();
    const std::string number = std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) +
                               "." + std::to_string(v % 100);
    EXPECT_NE(version.out.find("krt " + number), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("MIT"), std::string::npos) << version.out;
}

TEST_F(Cli, PromptsGoToStandardErrorAndResultsToStandardOutput) {
    ASSERT_EQ(Enroll(*sim_, 3, 2).status, 0);
    sim_->SetFinger(3);
    const RunResult r = On(*sim_, "identify");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Place your finger"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Place your finger"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("match: page 2"), std::string::npos) << r.out;
    const RunResult b = On(*sim_, "backup", {(dir_ / "b").string()});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("saved page 2"), std::string::npos) << b.err;
    EXPECT_NE(b.out.find("backed up 1 template: 2"), std::string::npos) << b.out;
}

TEST_F(Cli, TheLibrarySizeIsTheModulesOwn) {
    sim::ModuleOptions module;
    module.pages = 1000;
    Sim thousand(module);
    ASSERT_TRUE(thousand.started);
    const RunResult info = On(thousand, "info");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("templates: 0 of 1000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("code set: base"), std::string::npos) << info.out;
    EXPECT_EQ(Json(On(thousand, "list", {"--json"}))["capacity"].number, 1000);
    // Pages count from 0, so a library of 1000 ends at page 999. With --json the error is an
    // object on standard output, and carries the library's code beside the text.
    const RunResult beyond = On(thousand, "verify", {"1010", "--json"});
    EXPECT_EQ(beyond.status, 4);
    EXPECT_NE(beyond.out.find("page 1010 is beyond the library (1000 pages)"), std::string::npos)
        << beyond.out;
    EXPECT_EQ(Json(beyond)["code"].number, 11);
    // Enrolment finds out before it asks for a finger.
    thousand.SetFinger(0);
    const RunResult enroll = On(thousand, "enroll", {"1000", "--timeout", "30"});
    EXPECT_EQ(enroll.status, 4);
    EXPECT_NE(enroll.err.find("page 1000 is beyond the library (1000 pages)"), std::string::npos)
        << enroll.err;
    EXPECT_EQ(enroll.err.find("Place your finger"), std::string::npos) << enroll.err;
    // The edges of the search: the last page of a block, a library of one page.
    for (const int pages : {1, 255, 256, 257, 512}) {
        sim::ModuleOptions m;
        m.pages = pages;
        Sim s(m);
        ASSERT_TRUE(s.started);
        EXPECT_EQ(Json(On(s, "list", {"--json"}))["capacity"].number, pages) << pages;
    }
}

TEST_F(Cli, IdentifyOnAnEmptyLibrarySaysSoBeforeAskingForAFinger) {
    sim_->SetFinger(0);
    const RunResult r = On(*sim_, "identify", {"--timeout", "30"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("the library is empty"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Place your finger"), std::string::npos) << r.err;
}

TEST_F(Cli, JsonIsUtf8WhateverTheLocale) {
    Sim fixed({}, 6 * 9600);
    ASSERT_TRUE(fixed.started);
    RunOptions gbk;
    gbk.env = {"LANG=zh_CN.GBK", "LC_ALL=", "LC_MESSAGES="};
    const RunResult r = On(fixed, "list", {"--baud", "1", "--json"}, gbk);
    EXPECT_EQ(r.status, 3);
    const JsonValue v = Json(r);
    EXPECT_NE(v["error"].text.find("没有模块应答"), std::string::npos) << r.out;
    // Messages for the terminal follow its encoding: no UTF-8 there.
    const RunResult plain = On(fixed, "list", {"--baud", "1"}, gbk);
    // The same words are there in GBK, whose bytes differ from the UTF-8 of this source, so the
    // search must not find them.
    EXPECT_EQ(plain.err.find("没有模块应答"), std::string::npos);
}

TEST_F(Cli, BaudInBitsPerSecondAndThePasswordFromTheEnvironment) {
    sim::ModuleOptions module;
    module.password = {0x12, 0x34, 0x56, 0x78};
    Sim fast(module, 12 * 9600);
    ASSERT_TRUE(fast.started);
    EXPECT_EQ(On(fast, "list", {"--baud", "115200", "--password", "12345678"}).status, 0);
    RunOptions env;
    env.env = {"KRT_BAUD=115200", "KRT_PASSWORD=12345678"};
    const RunResult r = On(fast, "list", {}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The wrong password in the environment is refused, which shows that the variable is really
    // used and the success above did not come from a default. The rate is given as a code here and
    // in bits per second before.
    env.env = {"KRT_BAUD=12", "KRT_PASSWORD=00000000"};
    EXPECT_EQ(On(fast, "list", {}, env).status, 4);
}

TEST_F(Cli, OneProgressBarForAWholeBackupWithRateAndTimeLeft) {
    Sim fast({}, 0, true);
    ASSERT_TRUE(fast.started);
    for (int page = 0; page < 3; ++page)
        ASSERT_EQ(Enroll(fast, 3 + page, page, {"--baud", "12"}).status, 0);
    RunOptions terminal;
    terminal.errorTerminal = true;
    // At 115200 baud the whole run takes a fraction of a second, and still shows.
    const RunResult quick =
        On(fast, "backup", {(dir_ / "q").string(), "--baud", "115200"}, terminal);
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_NE(quick.err.find("\rbackup ["), std::string::npos) << quick.err;
    // At 19200 baud three templates of 512 bytes take about 0.8 s, slow enough for a rate and a
    // time left to be shown. "0:0" matches any time under ten seconds.
    const RunResult bar = On(fast, "backup", {(dir_ / "a").string(), "--baud", "19200"}, terminal);
    ASSERT_EQ(bar.status, 0) << bar.err;
    EXPECT_NE(bar.err.find("\rbackup ["), std::string::npos) << bar.err;
    EXPECT_NE(bar.err.find("B/s, 0:0"), std::string::npos) << bar.err;
    EXPECT_NE(bar.err.find("left"), std::string::npos) << bar.err;
    EXPECT_NE(bar.err.find("100%, 3 done"), std::string::npos) << bar.err;
    // The bar is one for the run: its percentage never goes back.
    int last = -1;
    for (std::size_t at = bar.err.find("] "); at != std::string::npos;
         at = bar.err.find("] ", at + 1)) {
        const int percent = std::atoi(bar.err.c_str() + at + 2);
        EXPECT_GE(percent, last) << bar.err;
        last = percent;
    }
    // Not a terminal: the pages alone, with the figures when -v asks for them.
    const RunResult plain = On(fast, "backup", {(dir_ / "b").string(), "--baud", "12"});
    EXPECT_EQ(plain.err.find('%'), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("saved page 2\n"), std::string::npos) << plain.err;
    const RunResult verbose = On(fast, "backup", {(dir_ / "c").string(), "--baud", "12", "-v"});
    EXPECT_NE(verbose.err.find("saved page 2 (100%, 3 done"), std::string::npos) << verbose.err;
}

TEST_F(Cli, VerboseShowsEveryFrameAndDataPacketsOnlyWhenAskedTwice) {
    ASSERT_EQ(Enroll(*sim_, 3, 1).status, 0);
    const RunResult frames = On(*sim_, "backup", {(dir_ / "a").string(), "-v"});
    ASSERT_EQ(frames.status, 0) << frames.err;
    // The upload command of page 1 and its acknowledgement.
    EXPECT_NE(frames.err.find("> EF 01 FF FF FF FF 01 00 04 08 01 00 0E"), std::string::npos)
        << frames.err;
    EXPECT_NE(frames.err.find("< EF 01 FF FF FF FF 07 00 03 00 00 0A"), std::string::npos);
    // A seventh byte of 02 marks a data packet from the module. These are many for one template,
    // so a single -v leaves them out and -vv brings them in, as the checks below show.
    EXPECT_EQ(frames.err.find("< EF 01 FF FF FF FF 02"), std::string::npos) << "data at -v";
    const RunResult data = On(*sim_, "backup", {(dir_ / "b").string(), "-vv"});
    EXPECT_NE(data.err.find("< EF 01 FF FF FF FF 02"), std::string::npos) << data.err;
    EXPECT_NE(data.err.find("< EF 01 FF FF FF FF 08"), std::string::npos) << data.err;
    EXPECT_EQ(On(*sim_, "list").err.find("> EF"), std::string::npos);
}

TEST_F(Cli, ARefusedDefaultPasswordIsAskedForUnseenOnATerminal) {
    sim::ModuleOptions module;
    module.password = {0x12, 0x34, 0x56, 0x78};
    Sim locked(module, 6 * 9600);
    ASSERT_TRUE(locked.started);
    RunOptions o;
    o.inputTerminal = true;
    // The password is typed once the prompt has appeared. Sent earlier, it could be echoed by the
    // terminal before krt had switched echoing off, and the check on what the terminal showed
    // would fail.
    o.inputAfter = "Password";
    o.input = "12345678\n";
    const RunResult r = On(locked, "list", {}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("refuses the default password"), std::string::npos) << r.err;
    EXPECT_EQ(r.terminal.find("12345678"), std::string::npos) << "echoed: " << r.terminal;
    // A wrong one is refused without being shown again.
    o.input = "01020304\n";
    const RunResult wrong = On(locked, "list", {}, o);
    EXPECT_EQ(wrong.status, 4);
    EXPECT_EQ((wrong.err + wrong.out).find("01020304"), std::string::npos) << wrong.err;
    // Without a terminal nothing is asked.
    const RunResult piped = On(locked, "list");
    EXPECT_EQ(piped.status, 4);
    EXPECT_EQ(piped.err.find("Password"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace krt::test

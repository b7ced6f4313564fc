// SPDX-License-Identifier: MIT
// The installed krt bridge between simulated modules on pseudo-terminals and a real Mosquitto
// broker that the test starts on a free loopback port, watched by an MQTT client of the test's
// own: status and last will, events per finger, commands and their results, the broker and a
// module going away and coming back, TLS, and Home Assistant's discovery records.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <unistd.h>

#include "harness.h"
#include "pty_server.h"

namespace krt::test {
namespace {

std::string Program() {
    const char *path = std::getenv("KRT_CLI_PROGRAM");
    return path != nullptr ? path : "krt";
}

// A simulated module behind a stable path (a link that follows it across restarts).
struct Door {
    explicit Door(const fs::path &at) : link(at) { Start(); }
    void Start() {
        sim::ModuleOptions module;
        module.finger = 0;
        server = std::make_unique<sim::PtyServer>(module);
        ASSERT_TRUE(server->Start());
        fs::remove(link);
        fs::create_symlink(server->SlavePath(), link);
    }
    void Stop() { server.reset(); }
    void Finger(int finger) {
        server->WithModule([finger](sim::Module &m) { m.options().finger = finger; });
    }
    fs::path link;
    std::unique_ptr<sim::PtyServer> server;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("krt-bridge-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        bridge_.reset();
        fs::remove_all(dir_);
    }
    void StartBridge(const std::string &url, const std::vector<std::string> &modules,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {Program(), "bridge", "--broker", url, "--id", "test"};
        for (const std::string &m : modules) {
            args.push_back("--module");
            args.push_back(m);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        bridge_ = std::make_unique<Child>(args, dir_ / "bridge.log");
    }
    std::string Log() {
        std::ifstream in(dir_ / "bridge.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Places `finger`, lifts it once the bridge has reported it.
    void Touch(Door &door, Watcher &w, int finger, Message &event) {
        const std::size_t from = w.Count();
        door.Finger(finger);
        ASSERT_TRUE(
            w.Await([](const Message &m) { return m.topic == "krt/front/event"; }, event, 10, from))
            << Log();
        door.Finger(0);
        ASSERT_TRUE(w.Await("krt/front/recognised", "OFF", 10, from)) << Log();
    }
    // Enrols `finger` through the bridge, placing and lifting it at its prompts.
    json Enrol(Door &door, Watcher &w, int finger, const json &command) {
        const std::size_t from = w.Count();
        w.Publish("krt/front/command", command.dump());
        for (const char *prompt : {"place", "lift", "place-again"}) {
            Message m;
            if (!w.Await(
                    [&](const Message &x) {
                        const json e = json::parse(x.payload, nullptr, false);
                        return x.topic == "krt/front/event" && e.is_object() &&
                               e.value("prompt", "") == prompt;
                    },
                    m, 10, from))
                return json();
            door.Finger(std::string(prompt) == "lift" ? 0 : finger);
        }
        const json result = w.Result("front", command["id"]);
        door.Finger(0);
        return result;
    }

    fs::path dir_;
    std::unique_ptr<Child> bridge_;
};

TEST_F(Bridge, StatusIsRetainedAndTheLastWillSaysOfflineWhenTheBridgeDies) {
    Broker broker(dir_);
    Door door(dir_ / "front");
    StartBridge(broker.Url(), {"front=" + door.link.string()});
    {
        Watcher w(broker.port());
        ASSERT_TRUE(w.Await("krt/front/status", "online")) << Log();
    }
    // A client that comes later is told the state at once: the message is retained.
    Watcher late(broker.port());
    Message m;
    ASSERT_TRUE(late.Await([](const Message &x) { return x.topic == "krt/front/status"; }, m));
    EXPECT_TRUE(m.retained);
    EXPECT_EQ(m.payload, "online");
    const std::size_t from = late.Count();
    bridge_->End(SIGKILL);
    EXPECT_TRUE(late.Await("krt/front/status", "offline", 10, from));
    EXPECT_TRUE(late.Await("krt/bridge/test/status", "offline", 10, from));
}

TEST_F(Bridge, EventsPerFingerCommandsAndResults) {
    Broker broker(dir_);
    Door door(dir_ / "front");
    StartBridge(broker.Url(), {"front=" + door.link.string()});
    Watcher w(broker.port());
    ASSERT_TRUE(w.Await("krt/front/status", "online")) << Log();

    json r = Enrol(door, w, 4, {{"id", "e1"}, {"command", "enrol"}, {"page", 5}});
    ASSERT_TRUE(r.is_object()) << Log();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["page"], 5);
    // An occupied page is refused, before any prompt, unless the command says to replace it.
    w.Publish("krt/front/command", json{{"id", "e2"}, {"command", "enrol"}, {"page", 5}}.dump());
    r = w.Result("front", "e2");
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["error"]["code"], "occupied");

    Message event;
    Touch(door, w, 4, event);
    json e = json::parse(event.payload);
    EXPECT_EQ(e["event"], "identified") << e;
    EXPECT_EQ(e["page"], 5);
    EXPECT_GT(e["score"].get<int>(), 0);
    EXPECT_TRUE(e.contains("time"));
    Touch(door, w, 9, event);
    EXPECT_EQ(json::parse(event.payload)["event"], "unknown") << event.payload;

    struct Case {
        json command;
        bool ok;
        const char *errorCode;  // for failures
    };
    const Case cases[] = {
        {{{"id", 1}, {"command", "info"}}, true, ""},
        {{{"id", 2}, {"command", "template-get"}, {"page", 5}}, true, ""},
        {{{"id", 3}, {"command", "template-get"}, {"page", 6}}, false, "empty-page"},
        {{{"id", 4}, {"command", "delete"}}, false, "bad-field"},
        {{{"id", 5}, {"command", "format"}}, false, "bad-command"},
        {{{"id", 6}, {"command", "template-put"}, {"page", 7}, {"template", "@@"}},
         false,
         "bad-field"},
    };
    for (const Case &c : cases) {
        w.Publish("krt/front/command", c.command.dump());
        r = w.Result("front", c.command["id"]);
        ASSERT_TRUE(r.is_object()) << c.command << Log();
        EXPECT_EQ(r["ok"], c.ok) << r;
        if (!c.ok) {
            EXPECT_EQ(r["error"]["code"], c.errorCode) << r;
        }
    }
    w.Publish("krt/front/command", "not json at all");
    Message refusal;
    EXPECT_TRUE(w.Await(
        [](const Message &x) {
            return x.topic == "krt/front/result" && x.payload.find("bad-json") != std::string::npos;
        },
        refusal));

    // Copying a finger between doors: what template-get gave, template-put stores elsewhere,
    // and the finger is then found on the new page too.
    w.Publish("krt/front/command",
              json{{"id", "g"}, {"command", "template-get"}, {"page", 5}}.dump());
    const json got = w.Result("front", "g");
    ASSERT_EQ(got["ok"], true) << got;
    w.Publish(
        "krt/front/command",
        json{{"id", "p"}, {"command", "template-put"}, {"page", 9}, {"template", got["template"]}}
            .dump());
    EXPECT_EQ(w.Result("front", "p")["ok"], true);
    w.Publish("krt/front/command", json{{"id", "i"}, {"command", "info"}}.dump());
    EXPECT_EQ(w.Result("front", "i")["pages"], json::array({5, 9}));
    w.Publish("krt/front/command", json{{"id", "d"}, {"command", "delete"}, {"page", 5}}.dump());
    EXPECT_EQ(w.Result("front", "d")["ok"], true);
    Touch(door, w, 4, event);
    EXPECT_EQ(json::parse(event.payload)["page"], 9) << event.payload;

    // A capture: the image as PNG on its own topic.
    const std::size_t from = w.Count();
    w.Publish("krt/front/command", json{{"id", "c"}, {"command", "capture"}}.dump());
    door.Finger(2);
    r = w.Result("front", "c");
    door.Finger(0);
    ASSERT_EQ(r["ok"], true) << r;
    Message image;
    ASSERT_TRUE(
        w.Await([](const Message &x) { return x.topic == "krt/front/image"; }, image, 10, from));
    EXPECT_EQ(image.payload.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(r["png_bytes"], image.payload.size());
    EXPECT_EQ(r["width"], 256);
}

TEST_F(Bridge, ACancelEndsAWaitingEnrolment) {
    Broker broker(dir_);
    Door door(dir_ / "front");
    StartBridge(broker.Url(), {"front=" + door.link.string()});
    Watcher w(broker.port());
    ASSERT_TRUE(w.Await("krt/front/status", "online")) << Log();
    w.Publish("krt/front/command", json{{"id", "e"}, {"command", "enrol"}}.dump());
    Message m;
    ASSERT_TRUE(w.Await(
        [](const Message &x) { return x.payload.find("\"place\"") != std::string::npos; }, m));
    const auto start = Clock::now();
    w.Publish("krt/front/command", json{{"id", "x"}, {"command", "cancel"}}.dump());
    const json r = w.Result("front", "e");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r["error"]["code"], "cancelled") << r;
    EXPECT_EQ(w.Result("front", "x")["cancelled"], true);
}

TEST_F(Bridge, EventsWaitForABrokerThatWasAwayAndArriveInOrder) {
    // The watcher's session outlives the broker's restart, so that it hears whatever the
    // bridge sends once it is back, however soon that is.
    Broker broker(dir_, "persistence true\npersistence_location " + dir_.string() + "/\n");
    Door door(dir_ / "front");
    StartBridge(broker.Url(), {"front=" + door.link.string()});
    Watcher w(broker.port(), "krt-test-watcher");
    ASSERT_TRUE(w.Await("krt/front/status", "online")) << Log();
    ASSERT_EQ(Enrol(door, w, 3, {{"id", "e"}, {"command", "enrol"}, {"page", 1}})["ok"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t from = w.Count();
    broker.Stop(SIGTERM);
    for (int i = 0; i < 3; ++i) {  // three fingers while the broker is away
        door.Finger(i == 1 ? 8 : 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        door.Finger(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    broker.Start();
    // All three, in the order of the fingers, once the bridge is back (it retries the broker
    // after 1, 2, 4 ... s).
    std::vector<std::string> seen;
    const auto until = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < until) {
        seen.clear();
        for (const Message &m : w.Since(from))
            if (m.topic == "krt/front/event") seen.push_back(json::parse(m.payload)["event"]);
        if (seen.size() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"identified", "unknown", "identified"})) << Log();
}

TEST_F(Bridge, AModuleThatGoesAwayIsOfflineUntilItAnswersAgain) {
    Broker broker(dir_);
    Door door(dir_ / "front");
    StartBridge(broker.Url(), {"front=" + door.link.string()});
    Watcher w(broker.port());
    ASSERT_TRUE(w.Await("krt/front/status", "online")) << Log();
    std::size_t from = w.Count();
    door.Stop();
    ASSERT_TRUE(w.Await("krt/front/status", "offline", 10, from)) << Log();
    // A command meanwhile is answered, not kept for later.
    w.Publish("krt/front/command", json{{"id", "o"}, {"command", "info"}}.dump());
    EXPECT_EQ(w.Result("front", "o")["error"]["code"], "module-offline");
    from = w.Count();
    door.Start();
    EXPECT_TRUE(w.Await("krt/front/status", "online", 40, from)) << Log();
}

TEST_F(Bridge, DiscoveryRecordsAreValidAndGoWithTheirModule) {
    Broker broker(dir_);
    Door front(dir_ / "front"), back(dir_ / "back");
    StartBridge(broker.Url(), {"front=" + front.link.string(), "back=" + back.link.string()});
    Watcher w(broker.port());
    const std::string records[] = {"homeassistant/sensor/krt_test/back_last/config",
                                   "homeassistant/binary_sensor/krt_test/back_recognised/config",
                                   "homeassistant/button/krt_test/back_enrol/config"};
    for (const std::string &topic : records) {
        Message m;
        ASSERT_TRUE(w.Await([&](const Message &x) { return x.topic == topic; }, m)) << Log();
        const json config = json::parse(m.payload, nullptr, false);
        ASSERT_TRUE(config.is_object()) << m.payload;
        EXPECT_EQ(config["availability_topic"], "krt/back/status");
        EXPECT_EQ(config["device"]["identifiers"][0], "krt_test_back");
        EXPECT_FALSE(config.value("unique_id", "").empty());
    }
    // Retained: a client that subscribes later gets them at once.
    {
        Watcher late(broker.port());
        for (const std::string &topic : records) {
            Message m;
            EXPECT_TRUE(late.Await([&](const Message &x) { return x.topic == topic; }, m)) << topic;
            EXPECT_TRUE(m.retained) << topic;
        }
    }
    bridge_->End(SIGTERM);
    // Started again without the back door: its records are removed (empty and retained).
    const std::size_t from = w.Count();
    StartBridge(broker.Url(), {"front=" + front.link.string()});
    for (const std::string &topic : records) EXPECT_TRUE(w.Await(topic, "", 10, from)) << topic;
    Watcher late(broker.port());
    Message m;
    EXPECT_FALSE(late.Await([&](const Message &x) { return x.topic == records[0]; }, m, 1));
}

TEST_F(Bridge, TlsWithTheBrokersCertificateVerified) {
    const fs::path ca = dir_ / "ca.pem", key = dir_ / "server.key", cert = dir_ / "server.pem";
    const std::string d = dir_.string();
    const std::string make =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=krt-test-ca "
        "-keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes "
        "-subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile ext -out server.pem 2>/dev/null && "
        // A broker started as root reads its files as the user mosquitto.
        "chmod a+r server.key server.pem ca.pem";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const int tlsPort = FreePort();
    Broker broker(dir_,
                  "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + ca.string() +
                      "\ncertfile " + cert.string() + "\nkeyfile " + key.string() + "\n",
                  tlsPort);
    Door door(dir_ / "front");
    const std::string url = "mqtts://localhost:" + std::to_string(tlsPort);
    // The broker's certificate checks out against the CA given.
    StartBridge(url, {"front=" + door.link.string()}, {"--tls-ca", ca.string()});
    Watcher w(broker.port());
    EXPECT_TRUE(w.Await("krt/front/status", "online")) << Log();
    bridge_->End(SIGTERM);
    EXPECT_TRUE(w.Await("krt/front/status", "offline"));
    // Against a CA that did not sign it, the bridge never connects.
    const std::string other = "cd '" + d +
                              "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
                              "-subj /CN=other -keyout other.key -out other.pem 2>/dev/null";
    ASSERT_EQ(std::system(other.c_str()), 0);
    const std::size_t from = w.Count();
    StartBridge(url, {"front=" + door.link.string()}, {"--tls-ca", (dir_ / "other.pem").string()});
    EXPECT_FALSE(w.Await("krt/front/status", "online", 3, from));
}

TEST_F(Bridge, TheBrokersPasswordComesFromAFileAndIsShownNowhere) {
    const std::string secret = "Door-Secret-4711";
    const fs::path passwords = dir_ / "passwords", secretFile = dir_ / "mqtt-password";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + passwords.string() + "' doors " + secret +
                           " && chmod a+r '" + passwords.string() + "'")
                              .c_str()),
              0);
    std::ofstream(secretFile) << secret << "\n";
    const int guarded = FreePort();
    Broker broker(dir_,
                  "listener " + std::to_string(guarded) +
                      " 127.0.0.1\nallow_anonymous false\npassword_file " + passwords.string() +
                      "\n",
                  guarded, "per_listener_settings true\n");
    Door door(dir_ / "front");
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(guarded);
    Watcher w(broker.port());
    struct Case {
        const char *what;
        std::string password;  // "" for the right one from the file
        bool online;
    };
    const Case cases[] = {{"wrong password", "not-it", false}, {"password file", "", true}};
    for (const Case &c : cases) {
        const std::size_t from = w.Count();
        const fs::path file = c.password.empty() ? secretFile : dir_ / "wrong";
        if (!c.password.empty()) std::ofstream(file) << c.password << "\n";
        StartBridge(url, {"front=" + door.link.string()},
                    {"--username", "doors", "--password-file", file.string()});
        EXPECT_EQ(w.Await("krt/front/status", "online", c.online ? 10 : 3, from), c.online)
            << c.what << Log();
        bridge_->End(SIGTERM);
        EXPECT_EQ(Log().find(secret), std::string::npos) << c.what;
    }
    // Nor does it appear in the process list: the command line names the file only.
    StartBridge(url, {"front=" + door.link.string()},
                {"--username", "doors", "--password-file", secretFile.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string all;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(all.find(secret), std::string::npos);
}

}  // namespace
}  // namespace krt::test

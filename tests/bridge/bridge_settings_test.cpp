// SPDX-License-Identifier: MIT
// What krt bridge takes before anything connects: broker addresses, module specs, the
// settings file and the JSON commands, each refused with a reason when it is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bridge/command.h"
#include "bridge/settings.h"

namespace krt::cli::bridge {
namespace {

namespace fs = std::filesystem;

TEST(BridgeSettings, BrokerAddresses) {
    struct Case {
        const char *url;
        bool ok;
        const char *host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker", true, "broker", 1883, false},
        {"mqtt://broker:1884", true, "broker", 1884, false},
        {"mqtts://broker.example", true, "broker.example", 8883, true},
        {"mqtts://10.1.2.3:9000/", true, "10.1.2.3", 9000, true},
        {"mqtt://[::1]:1883", true, "::1", 1883, false},
        {"mqtt://[::1]", true, "::1", 1883, false},
        {"tcp://broker:1883", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://broker:", false, "", 0, false},
        {"mqtt://broker:0", false, "", 0, false},
        {"mqtt://broker:65536", false, "", 0, false},
        {"mqtt://broker:12ab", false, "", 0, false},
        {"mqtt://user@broker", false, "", 0, false},
        {"mqtt://[::1", false, "", 0, false},
    };
    for (const Case &c : cases) {
        BrokerSettings b;
        std::string error;
        EXPECT_EQ(ParseBrokerUrl(c.url, b, error), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(b.host, c.host) << c.url;
            EXPECT_EQ(b.port, c.port) << c.url;
            EXPECT_EQ(b.tls, c.tls) << c.url;
        } else {
            EXPECT_FALSE(error.empty()) << c.url;
        }
    }
}

TEST(BridgeSettings, ModuleSpecs) {
    struct Case {
        const char *spec;
        bool ok;
        const char *name;
        const char *port;
        int baud;
    };
    const Case cases[] = {
        {"front=/dev/ttyUSB0", true, "front", "/dev/ttyUSB0", 0},
        {"back-door=tcp://gate:2000@115200", true, "back-door", "tcp://gate:2000", 12},
        {"side_1=rfc2217://[::1]:2217@6", true, "side_1", "rfc2217://[::1]:2217", 6},
        {"a=COM3", true, "a", "COM3", 0},
        {"front", false, "", "", 0},
        {"=/dev/ttyUSB0", false, "", "", 0},
        {"fr/ont=/dev/ttyUSB0", false, "", "", 0},  // a topic level of its own
        {"fr+nt=/dev/ttyUSB0", false, "", "", 0},   // an MQTT wildcard
        {"front=", false, "", "", 0},
        {"front=/dev/ttyUSB0@1000", false, "", "", 0},
    };
    for (const Case &c : cases) {
        ModuleSettings m;
        std::string error;
        EXPECT_EQ(ParseModuleSpec(c.spec, m, error), c.ok) << c.spec;
        if (c.ok) {
            EXPECT_EQ(m.name, c.name);
            EXPECT_EQ(m.link.port, c.port);
            EXPECT_EQ(m.link.baud, c.baud);
        }
    }
}

class BridgeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("krt-bridge-settings-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

TEST_F(BridgeFile, ASettingsFileGivesEveryModuleAndThePasswordFromItsFile) {
    const std::string secret = Write("secret", "s3cr3t\n");
    const std::string path = Write("bridge.toml",
                                   "broker = \"mqtts://broker.example:8884\"\n"
                                   "username = \"door\"\n"
                                   "password-file = \"" +
                                       secret +
                                       "\"\n"
                                       "tls-ca = \"/etc/krt/ca.pem\"\n"
                                       "prefix = \"site1\"\n"
                                       "id = \"gate-host\"\n"
                                       "queue = 50\n"
                                       "discovery = false\n"
                                       "[[module]]\nname = \"front\"\nport = \"/dev/ttyUSB0\"\n"
                                       "[[module]]\nname = \"back\"\nport = \"tcp://gate:2000\"\n"
                                       "baud = 115200\n");
    BridgeSettings s;
    std::string error;
    ASSERT_TRUE(LoadConfigFile(path, s, error)) << error;
    EXPECT_EQ(s.broker.host, "broker.example");
    EXPECT_EQ(s.broker.port, 8884);
    EXPECT_TRUE(s.broker.tls);
    EXPECT_EQ(s.broker.username, "door");
    EXPECT_EQ(s.broker.password, "s3cr3t");
    EXPECT_EQ(s.broker.caFile, "/etc/krt/ca.pem");
    EXPECT_EQ(s.prefix, "site1");
    EXPECT_EQ(s.id, "gate-host");
    EXPECT_EQ(s.queueLimit, 50u);
    EXPECT_FALSE(s.discovery);
    ASSERT_EQ(s.modules.size(), 2u);
    EXPECT_EQ(s.modules[1].name, "back");
    EXPECT_EQ(s.modules[1].link.port, "tcp://gate:2000");
    EXPECT_EQ(s.modules[1].link.baud, 12);
    EXPECT_TRUE(CheckSettings(s, error)) << error;
}

TEST_F(BridgeFile, BadSettingsFilesAreRefusedWithTheirReason) {
    struct Case {
        const char *text;
        const char *said;  // part of the reason
    };
    const Case cases[] = {
        {"broker = \"mqtt://b\"\npassword = \"x\"\n", "password-file"},
        {"brokr = \"mqtt://b\"\n", "unknown setting"},
        {"broker = 5\n", "must be a string"},
        {"broker = \"http://b\"\n", "mqtt://"},
        {"queue = 0\n", "queue"},
        {"[[module]]\nname = \"front\"\n", "name and a port"},
        {"[[module]]\nname = \"a/b\"\nport = \"/dev/ttyS0\"\n", "letters"},
        {"broker = \"mqtt://b\n", ":1:"},  // an unterminated string, with its line
        {"password-file = \"/nonexistent/krt\"\n", "cannot read"},
    };
    for (const Case &c : cases) {
        BridgeSettings s;
        std::string error;
        EXPECT_FALSE(LoadConfigFile(Write("bad.toml", c.text), s, error)) << c.text;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(BridgeSettings, WholeSettingsChecks) {
    BridgeSettings s;
    std::string error;
    EXPECT_FALSE(CheckSettings(s, error));  // no broker
    ASSERT_TRUE(ParseBrokerUrl("mqtt://b", s.broker, error));
    EXPECT_FALSE(CheckSettings(s, error));  // no module
    ModuleSettings m;
    ASSERT_TRUE(ParseModuleSpec("front=/dev/ttyS0", m, error));
    s.modules = {m, m};
    EXPECT_FALSE(CheckSettings(s, error));  // twice the same name
    EXPECT_NE(error.find("front"), std::string::npos);
    s.modules = {m};
    EXPECT_TRUE(CheckSettings(s, error)) << error;
    s.broker.caFile = "ca.pem";  // a CA without TLS would be a false sense of safety
    EXPECT_FALSE(CheckSettings(s, error));
    s.broker.caFile.clear();
    s.broker.keyFile = "client.key";
    EXPECT_FALSE(CheckSettings(s, error));
    s.broker.keyFile.clear();
    s.prefix = "krt/#";
    EXPECT_FALSE(CheckSettings(s, error));
}

TEST(BridgeCommands, WellFormedCommands) {
    struct Case {
        const char *json;
        Verb verb;
        const char *id;
        int page;
        bool force;
        int timeoutMs;
    };
    const Case cases[] = {
        {R"({"id":"a1","command":"enrol"})", Verb::kEnrol, "\"a1\"", -1, false, 20000},
        {R"({"id":7,"command":"enroll","page":3,"force":true,"timeout":5})", Verb::kEnrol, "7", 3,
         true, 5000},
        {R"({"command":"delete","page":0})", Verb::kDelete, "", 0, false, 20000},
        {R"({"command":"identify","timeout":60})", Verb::kIdentify, "", -1, false, 60000},
        {R"({"command":"verify","page":999})", Verb::kVerify, "", 999, false, 20000},
        {R"({"command":"capture"})", Verb::kCapture, "", -1, false, 20000},
        {R"({"command":"info","extra":[1,2]})", Verb::kInfo, "", -1, false, 20000},
        {R"({"command":"template-get","page":12})", Verb::kTemplateGet, "", 12, false, 20000},
        {R"({"command":"cancel","id":"x"})", Verb::kCancel, "\"x\"", -1, false, 20000},
    };
    for (const Case &c : cases) {
        Command command;
        std::string code, message;
        ASSERT_TRUE(ParseCommand(c.json, command, code, message)) << c.json << ": " << message;
        EXPECT_EQ(command.verb, c.verb) << c.json;
        EXPECT_EQ(command.id, c.id) << c.json;
        EXPECT_EQ(command.page, c.page) << c.json;
        EXPECT_EQ(command.force, c.force) << c.json;
        EXPECT_EQ(command.timeoutMs, c.timeoutMs) << c.json;
    }
    Command put;
    std::string code, message;
    ASSERT_TRUE(ParseCommand(R"({"command":"template-put","page":4,"template":"AAEC/w=="})", put,
                             code, message))
        << message;
    EXPECT_EQ(put.templ, (std::vector<unsigned char>{0x00, 0x01, 0x02, 0xFF}));
}

TEST(BridgeCommands, MalformedCommandsAreRefusedWithAStableCodeAndKeepTheirId) {
    struct Case {
        std::string json;
        const char *code;
        const char *id;
    };
    const Case cases[] = {
        {"not json", "bad-json", ""},
        {"[1,2]", "bad-json", ""},
        {std::string(kMaxCommandBytes + 1, ' '), "bad-json", ""},
        {R"({"id":5})", "bad-command", "5"},
        {R"({"id":"q","command":"format"})", "bad-command", "\"q\""},
        {R"({"id":"q","command":7})", "bad-command", "\"q\""},
        {R"({"id":[1],"command":"info"})", "bad-field", ""},
        {R"({"id":"d","command":"delete"})", "bad-field", "\"d\""},
        {R"({"command":"delete","page":-1})", "bad-field", ""},
        {R"({"command":"delete","page":70000})", "bad-field", ""},
        {R"({"command":"delete","page":"3"})", "bad-field", ""},
        {R"({"command":"delete","page":2.5})", "bad-field", ""},
        {R"({"command":"identify","timeout":0})", "bad-field", ""},
        {R"({"command":"enrol","force":"yes"})", "bad-field", ""},
        {R"({"command":"template-put","page":1})", "bad-field", ""},
        {R"({"command":"template-put","page":1,"template":"AAE"})", "bad-field", ""},
        {R"({"command":"template-put","page":1,"template":"AA=A"})", "bad-field", ""},
        {R"({"command":"template-put","page":1,"template":"A*=="})", "bad-field", ""},
        {R"({"command":"template-put","page":1,"template":""})", "bad-field", ""},
    };
    for (const Case &c : cases) {
        Command command;
        std::string code, message;
        EXPECT_FALSE(ParseCommand(c.json, command, code, message)) << c.json.substr(0, 80);
        EXPECT_EQ(code, c.code) << c.json.substr(0, 80);
        EXPECT_EQ(command.id, c.id) << c.json.substr(0, 80);
        EXPECT_FALSE(message.empty());
    }
}

TEST(BridgeCommands, Base64RoundTrips) {
    for (std::size_t n = 0; n < 8; ++n) {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(0xF0 + i * 7);
        std::vector<unsigned char> back;
        ASSERT_TRUE(DecodeBase64(EncodeBase64(bytes.data(), bytes.size()), back)) << n;
        EXPECT_EQ(back, bytes) << n;
    }
    EXPECT_EQ(EncodeBase64(reinterpret_cast<const unsigned char *>("foob"), 4), "Zm9vYg==");
}

}  // namespace
}  // namespace krt::cli::bridge

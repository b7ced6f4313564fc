/* SPDX-License-Identifier: MIT */
// What a bridge is told: the broker, its credentials, the topics and the modules. Read from
// the command line or from a TOML file with the same names; checked here, before anything
// connects, so that a bad setting is a usage message and never a half-started bridge.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "../session.h"

namespace krt::cli::bridge {

struct BrokerSettings {
    std::string host;
    int port = 1883;
    bool tls = false;  // mqtts://: TLS with the server's certificate verified
    std::string username;
    std::string password;  // from a file or KRT_MQTT_PASSWORD, never from the command line
    std::string caFile;    // the CA that signed the broker's certificate (mqtts://)
    std::string certFile;  // a client certificate and its key, for brokers that ask for one
    std::string keyFile;
};

struct ModuleSettings {
    std::string name;  // the topic level krt/NAME: letters, digits, '-' and '_'
    LinkOptions link;  // its port (serial, tcp://, rfc2217://) and rate
};

struct BridgeSettings {
    BrokerSettings broker;
    std::string prefix = "krt";  // topics are PREFIX/NAME/...
    std::string discoveryPrefix = "homeassistant";
    bool discovery = true;  // Home Assistant's MQTT discovery
    std::string id;         // this bridge among others on the broker (default: the host name)
    std::size_t queueLimit = 1000;  // events kept per module while the broker is away
    int pollMs = 150;               // between two looks for a finger
    std::vector<ModuleSettings> modules;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 by default); HOST may be an IPv6
// address in brackets. False with the reason in `error`.
bool ParseBrokerUrl(const std::string &url, BrokerSettings &broker, std::string &error);

// NAME=PORT[@BAUD] as --module takes it; BAUD as --baud takes it (57600 or 6).
bool ParseModuleSpec(const std::string &spec, ModuleSettings &module, std::string &error);

// A name that can stand as one topic level and in a Home Assistant object id.
bool ValidName(const std::string &name);

// Reads a TOML file into `settings` (what the file names replaces what is there):
//   broker = "mqtts://broker.example:8883"
//   username = "door"            password-file = "/etc/krt/mqtt-password"
//   tls-ca = "ca.pem"            tls-cert = "client.pem"    tls-key = "client.key"
//   prefix = "krt"               discovery = true           discovery-prefix = "homeassistant"
//   id = "gate-host"             queue = 1000
//   [[module]]
//   name = "front"               port = "/dev/ttyUSB0"      baud = 57600
// A `password` key is refused: the password stays in a file of its own.
bool LoadConfigFile(const std::string &path, BridgeSettings &settings, std::string &error);

// Reads the password from a file (its first line), false with the reason.
bool ReadPasswordFile(const std::string &path, std::string &password, std::string &error);

// The checks that need the whole of the settings: a broker, at least one module, names unique,
// a client key only with its certificate. False with the reason.
bool CheckSettings(const BridgeSettings &settings, std::string &error);

}  // namespace krt::cli::bridge

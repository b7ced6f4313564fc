// SPDX-License-Identifier: MIT
// krt bridge: its options, from the command line and a settings file.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "../commands.h"
#include "settings.h"
#include "worker.h"

#include <unistd.h>

namespace krt::cli {
namespace {

// What the command line gave: an empty string, an empty list or a queue of 0 means the option was
// not used, and the setting then keeps its value from the config file or its default.
struct BridgeOptions {
    std::string config;
    std::string broker;
    std::string username;
    std::string passwordFile;
    std::string caFile, certFile, keyFile;
    std::vector<std::string> modules;
    std::string prefix, discoveryPrefix, id;
    bool noDiscovery = false;
    int queue = 0;
};

// The host name as a bridge id: what is not a letter, a digit or '-' becomes '_'.
std::string HostName() {
    // The call is told one byte less than the buffer holds, so a name cut to fit still ends in the
    // zero set here.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::string id;
    // door.local becomes door_local. The cast matters because isalnum is undefined for a negative
    // char, which a byte above 127 can be.
    for (const char *c = name; *c != '\0'; ++c)
        id += std::isalnum(static_cast<unsigned char>(*c)) != 0 || *c == '-' ? *c : '_';
    return id.empty() ? "bridge" : id;
}

// Merges the settings in order of rank: the config file first, then each option that was given on
// top of it, and the environment or the host name only for what is still empty. The status starts
// as kExitUsage, so each early return reports a usage error with its message.
Outcome RunBridgeCommand(const BridgeOptions &o) {
    Outcome out;
    out.json.Add("command", "bridge");
    out.status = kExitUsage;
    bridge::BridgeSettings s;
    std::string error;
    if (!o.config.empty() && !bridge::LoadConfigFile(o.config, s, error)) {
        out.message = error;
        return out;
    }
    if (!o.broker.empty() && !bridge::ParseBrokerUrl(o.broker, s.broker, error)) {
        out.message = error;
        return out;
    }
    if (!o.username.empty()) s.broker.username = o.username;
    // The password file outranks the config file's password, and KRT_MQTT_PASSWORD counts only
    // when neither is there: with a password in the config file the variable is ignored.
    if (!o.passwordFile.empty()) {
        if (!bridge::ReadPasswordFile(o.passwordFile, s.broker.password, error)) {
            out.message = error;
            return out;
        }
    } else if (const char *env = std::getenv("KRT_MQTT_PASSWORD");
               env != nullptr && s.broker.password.empty()) {
        s.broker.password = env;
    }
    if (!o.caFile.empty()) s.broker.caFile = o.caFile;
    if (!o.certFile.empty()) s.broker.certFile = o.certFile;
    if (!o.keyFile.empty()) s.broker.keyFile = o.keyFile;
    if (!o.prefix.empty()) s.prefix = o.prefix;
    if (!o.discoveryPrefix.empty()) s.discoveryPrefix = o.discoveryPrefix;
    // The flag can only switch discovery off; without it the config file's choice stands.
    if (o.noDiscovery) s.discovery = false;
    if (o.queue > 0) s.queueLimit = static_cast<std::size_t>(o.queue);
    if (!o.id.empty()) s.id = o.id;
    if (s.id.empty()) s.id = HostName();
    // Modules from the command line are added to those already in the settings and do not replace
    // them, unlike the single-valued options above.
    for (const std::string &spec : o.modules) {
        bridge::ModuleSettings m;
        if (!bridge::ParseModuleSpec(spec, m, error)) {
            out.message = error;
            return out;
        }
        s.modules.push_back(m);
    }
    // Checked only now, on the merged result, so a config file may leave out what an option
    // supplies.
    if (!bridge::CheckSettings(s, error)) {
        out.message = error;
        return out;
    }
    out.status = bridge::RunBridge(s);
    if (out.status == kExitInterrupted) out.status = kExitOk;  // the way a bridge is stopped
    return out;
}

}  // namespace

// Only declares the subcommand. Parsing fills the options later, and the callback then stores the
// work in action for the caller to run, so the bridge does not start during parsing. action is
// captured by reference and must still exist when the command line is parsed.
void AddBridge(CLI::App &app, const Globals &, Action &action) {
    CLI::App *sub = app.add_subcommand(
        "bridge", "serve modules to an MQTT broker: events, commands, Home Assistant discovery");
    // CLI11 keeps references to these fields and writes to them after this function has returned,
    // so they cannot be locals; the callback's copy of the pointer keeps them alive.
    auto o = std::make_shared<BridgeOptions>();
    sub->add_option("--config", o->config, "a TOML file with the settings below");
    sub->add_option("--broker", o->broker, "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)");
    sub->add_option("--username", o->username, "the broker's user name");
    sub->add_option("--password-file", o->passwordFile,
                    "a file whose first line is the broker's password (or KRT_MQTT_PASSWORD)");
    sub->add_option("--tls-ca", o->caFile, "the CA certificate that signed the broker's");
    sub->add_option("--tls-cert", o->certFile, "a client certificate, for brokers that ask");
    sub->add_option("--tls-key", o->keyFile, "the client certificate's key");
    sub->add_option("--module", o->modules,
                    "NAME=PORT[@BAUD], once per module (serial, tcp:// or rfc2217://)");
    sub->add_option("--prefix", o->prefix, "the topics' first level (default krt)");
    sub->add_option("--discovery-prefix", o->discoveryPrefix,
                    "Home Assistant's discovery prefix (default homeassistant)");
    sub->add_flag("--no-discovery", o->noDiscovery, "publish no Home Assistant records");
    sub->add_option("--id", o->id, "this bridge's name on the broker (default: the host name)");
    // The range refuses 0, which RunBridgeCommand reads as "not given".
    sub->add_option("--queue", o->queue,
                    "events kept per module while the broker is away (default 1000)")
        ->check(CLI::Range(1, 1000000));
    sub->footer(
        "Topics, under PREFIX/NAME for each module: status (online/offline, retained; the "
        "last will), event (JSON per finger: identified with page and score, unknown; the "
        "prompts of an enrolment), recognised (ON/OFF), command (JSON: enrol, delete, "
        "identify, verify, capture, info, template-get, template-put, cancel, each with an "
        "\"id\"), result (one per command, the same id), image (a capture's PNG). Home "
        "Assistant finds the modules through MQTT discovery. The password is read from "
        "--password-file or KRT_MQTT_PASSWORD, never from the command line.");
    sub->callback([&action, o] { action = [o] { return RunBridgeCommand(*o); }; });
}

}  // namespace krt::cli

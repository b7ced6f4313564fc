// SPDX-License-Identifier: MIT
#include "settings.h"

#include <toml++/toml.h>

#include <cctype>
#include <fstream>
#include <set>

namespace krt::cli::bridge {
namespace {

// Reads the bridge's settings from their text forms and checks that they fit together.
// LoadConfigFile parses a TOML file and passes its broker and module entries to ParseBrokerUrl and
// ParseModuleSpec, so those values obey the same rules wherever the text comes from. CheckSettings
// looks at the finished result for missing parts and conflicts between fields. Failures return
// false with a message for the user, and outputs may by then be partly written, so a caller should
// drop them.
bool Digits(const std::string &text) {
    // At most five digits keeps the value within range for std::stoi in ParseBrokerUrl. 70000
    // passes here and is refused there by the range check.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// 57600, 115200, ... or the multiplier 1..12, as --baud takes it.
bool ParseBaud(const std::string &text, int &baud) {
    // The length and digit checks come first because std::stol throws on empty text or text that
    // does not start with a number.
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = std::stol(text);
    // Rates are stored as multiples of 9600: 57600 becomes 6 and 115200 becomes 12. 10000 is no
    // multiple, stays as it is and fails the range check below, as does 124800, which becomes 13.
    if (n >= 9600 && n % 9600 == 0) n /= 9600;
    if (n < 1 || n > 12) return false;
    baud = static_cast<int>(n);
    return true;
}

}  // namespace

// Used for module names and the bridge's id. Leaving out '/', '+' and '#' keeps a name to one
// plain level of an MQTT topic.
bool ValidName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
    return true;
}

// Sets tls, port and host and leaves the other broker fields alone, so credentials and certificate
// paths read earlier survive. The scheme decides TLS and the default port, which an explicit port
// then replaces.
bool ParseBrokerUrl(const std::string &url, BrokerSettings &broker, std::string &error) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        broker.tls = false;
        broker.port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        broker.tls = true;
        broker.port = 8883;
        rest = url.substr(8);
    } else {
        error = "the broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: " + url;
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string port;
    bool hasPort = false;
    // An IPv6 address contains colons itself, so brackets mark where it ends. "[::1]:8883" gives
    // the host "::1" and the port "8883".
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "no ']' after the IPv6 address: " + url;
            return false;
        }
        broker.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "unexpected text after the address: " + url;
                return false;
            }
            port = after.substr(1);
            hasPort = true;
        }
    } else {
        const std::size_t colon = rest.rfind(':');
        // Without a colon the position is npos, and substr then takes the whole text as the host.
        broker.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    if (broker.host.empty() || broker.host.find_first_of("/@?# ") != std::string::npos) {
        error = "no usable host in " + url;
        return false;
    }
    if (hasPort) {
        if (!Digits(port) || std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "the broker's port must be a number from 1 to 65535: " + url;
            return false;
        }
        broker.port = std::stoi(port);
    }
    return true;
}

// Splits NAME=PORT[@BAUD]. Without a baud part link.baud keeps the value the caller's object came
// with.
bool ParseModuleSpec(const std::string &spec, ModuleSettings &module, std::string &error) {
    // The first '=' separates, so a port may contain further ones while a name cannot.
    const std::size_t equals = spec.find('=');
    if (equals == std::string::npos) {
        error = "a module is NAME=PORT: " + spec;
        return false;
    }
    module.name = spec.substr(0, equals);
    std::string port = spec.substr(equals + 1);
    if (!ValidName(module.name)) {
        error = "a module's name is letters, digits, '-' and '_' (at most 64): " + module.name;
        return false;
    }
    // PORT@BAUD; an '@' inside a network address's user part is not ours to take, so only a
    // trailing "@digits" counts.
    const std::size_t at = port.rfind('@');
    if (at != std::string::npos && at + 1 < port.size() &&
        port.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        if (!ParseBaud(port.substr(at + 1), module.link.baud)) {
            error = "not a baud rate in " + spec;
            return false;
        }
        port.resize(at);
    }
    // Tested after the baud part is cut off, so "door=@57600" is refused as well as "door=".
    if (port.empty()) {
        error = "module " + module.name + " has no port";
        return false;
    }
    module.link.port = port;
    module.link.passwords = {"00000000"};
    return true;
}

// Only the first line is the password; anything after it is ignored. A file that opens but is
// empty succeeds with an empty password.
bool ReadPasswordFile(const std::string &path, std::string &password, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the password file " + path;
        return false;
    }
    std::getline(in, password);
    // The file is opened in binary mode, so a CRLF line ending leaves a '\r' that would otherwise
    // become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// Keys missing from the file leave their settings as they were, so defaults must be in place
// before the call. Modules are appended to those already in the list.
bool LoadConfigFile(const std::string &path, BridgeSettings &settings, std::string &error) {
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
        return false;
    }
    // A key read further down must be listed here too, or the check below refuses it as unknown.
    static const std::set<std::string> kKeys = {
        "broker", "username", "password-file", "tls-ca",    "tls-cert",         "tls-key",
        "prefix", "id",       "queue",         "discovery", "discovery-prefix", "module"};
    // All keys are checked before a value is stored, so a misspelt setting stops the load instead
    // of being silently ignored.
    for (const auto &[key, value] : table) {
        const std::string name(key.str());
        // Tested apart from the unknown keys to give a message that points to password-file.
        if (name == "password") {
            error = path + ": a password is never kept in the settings; name a password-file";
            return false;
        }
        if (kKeys.count(name) == 0) {
            error = path + ": unknown setting \"" + name + "\"";
            return false;
        }
    }
    // An absent key succeeds and leaves `out` alone; only a value of the wrong type fails.
    const auto text = [&](const char *key, std::string &out) -> bool {
        const toml::node *node = table.get(key);
        if (node == nullptr) return true;
        if (!node->is_string()) {
            error = path + ": \"" + key + "\" must be a string";
            return false;
        }
        out = node->value<std::string>().value_or("");
        return true;
    };
    // These two are held as text because they need a second step: the URL has to be split and the
    // password file opened. An empty string counts as not given.
    std::string broker, passwordFile;
    if (!text("broker", broker) || !text("username", settings.broker.username) ||
        !text("password-file", passwordFile) || !text("tls-ca", settings.broker.caFile) ||
        !text("tls-cert", settings.broker.certFile) || !text("tls-key", settings.broker.keyFile) ||
        !text("prefix", settings.prefix) || !text("id", settings.id) ||
        !text("discovery-prefix", settings.discoveryPrefix))
        return false;
    if (!broker.empty() && !ParseBrokerUrl(broker, settings.broker, error)) return false;
    if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, settings.broker.password, error))
        return false;
    if (const toml::node *node = table.get("discovery")) {
        if (!node->is_boolean()) {
            error = path + ": \"discovery\" must be true or false";
            return false;
        }
        settings.discovery = node->value<bool>().value_or(true);
    }
    if (const toml::node *node = table.get("queue")) {
        const auto n = node->value<std::int64_t>();
        // The type test is needed beside the value, since the TOML library can convert a float
        // such as 5.0 to an integer. The order matters too: *n may be read only after !n has been
        // ruled out.
        if (!node->is_integer() || !n || *n < 1 || *n > 1000000) {
            error = path + ": \"queue\" must be a count from 1 to 1000000";
            return false;
        }
        settings.queueLimit = static_cast<std::size_t>(*n);
    }
    if (const toml::node *node = table.get("module")) {
        const toml::array *modules = node->as_array();
        if (modules == nullptr) {
            error = path + ": \"module\" must be a list of [[module]] tables";
            return false;
        }
        for (const toml::node &entry : *modules) {
            const toml::table *m = entry.as_table();
            // get_as gives null for a missing key and for a value of another type, so one check
            // covers both, as well as an entry that is not a table.
            const auto name = m != nullptr ? m->get_as<std::string>("name") : nullptr;
            const auto port = m != nullptr ? m->get_as<std::string>("port") : nullptr;
            if (name == nullptr || port == nullptr) {
                error = path + ": every [[module]] needs a name and a port";
                return false;
            }
            // The entry is put back into the command line's form, so ParseModuleSpec applies the
            // same checks: name "door", port "/dev/ttyS0" and baud 57600 become
            // "door=/dev/ttyS0@57600".
            std::string spec = name->get() + "=" + port->get();
            if (const toml::node *baud = m->get("baud")) {
                const auto n = baud->value<std::int64_t>();
                if (!baud->is_integer() || !n) {
                    error = path + ": module " + name->get() + ": \"baud\" must be a number";
                    return false;
                }
                spec += "@" + std::to_string(*n);
            }
            ModuleSettings module;
            if (!ParseModuleSpec(spec, module, error)) {
                error = path + ": " + error;
                return false;
            }
            settings.modules.push_back(module);
        }
    }
    return true;
}

// Meant for the complete settings, after every source has been merged, because it judges fields
// against each other. It changes nothing and reports only the first problem found.
bool CheckSettings(const BridgeSettings &settings, std::string &error) {
    if (settings.broker.host.empty()) {
        error = "no broker: --broker mqtt://HOST[:PORT] (or broker = ... in --config)";
        return false;
    }
    if (settings.modules.empty()) {
        error = "no module: --module NAME=PORT (or [[module]] in --config)";
        return false;
    }
    std::set<std::string> names;
    for (const ModuleSettings &m : settings.modules)
        if (!names.insert(m.name).second) {
            error = "two modules are named " + m.name;
            return false;
        }
    // True when exactly one of the two is given; both or neither pass.
    if (!settings.broker.keyFile.empty() != !settings.broker.certFile.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!settings.broker.caFile.empty() && !settings.broker.tls) {
        error = "--tls-ca needs an mqtts:// broker";
        return false;
    }
    // '+' and '#' are MQTT wildcards, valid in subscriptions but not in a topic that is published
    // to.
    if (settings.prefix.empty() || settings.prefix.find_first_of("+#") != std::string::npos ||
        settings.discoveryPrefix.empty() ||
        settings.discoveryPrefix.find_first_of("+#") != std::string::npos) {
        error = "a topic prefix may not be empty nor hold '+' or '#'";
        return false;
    }
    // An empty id is accepted here, so code that uses it must be ready for one.
    if (!settings.id.empty() && !ValidName(settings.id)) {
        error = "the bridge's id is letters, digits, '-' and '_': " + settings.id;
        return false;
    }
    return true;
}

}  // namespace krt::cli::bridge

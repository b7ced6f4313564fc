// SPDX-License-Identifier: MIT
// The bridge as a whole: a worker per module, and the bridge's own connection, which keeps
// Home Assistant's discovery records and the list of the modules they were made for, so that
// a module taken out of the settings loses its records at the next start.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "../commands.h"
#include "../system.h"
#include "../text.h"
#include "worker.h"

namespace krt::cli::bridge {
namespace {

using nlohmann::json;

// How long the bridge waits for the retained list of its modules after it subscribed: a
// broker sends retained messages at once, so this is only the bound for one that has none.
constexpr int kRetainedWaitMs = 1500;

// One Home Assistant record of a module, held as the two parts that vary in its topic;
// DiscoveryTopic and DiscoveryPayload build the rest from the settings.
struct Discovery {
    std::string component;  // sensor, binary_sensor, button
    std::string object;     // NAME_last, ...
};

// The same three records serve for publishing and for removal in Tend, so both reach the same
// topics. Renaming a component or object here would leave records already retained under the old
// name out of the removal's reach.
std::vector<Discovery> DiscoveryRecords(const std::string &name) {
    return {{"sensor", name + "_last"},
            {"binary_sensor", name + "_recognised"},
            {"button", name + "_enrol"}};
}

// With prefix homeassistant, id pi and module door, the sensor goes to
// homeassistant/sensor/krt_pi/door_last/config. The id in the path keeps apart two bridges that
// each have a module door.
std::string DiscoveryTopic(const BridgeSettings &s, const Discovery &d) {
    return s.discoveryPrefix + "/" + d.component + "/krt_" + s.id + "/" + d.object + "/config";
}

json DiscoveryPayload(const BridgeSettings &s, const std::string &name, const Discovery &d) {
    const std::string base = s.prefix + "/" + name;
    const int v = KRTGetVersion();
    // A module's three records carry the same identifier, by which Home Assistant groups them into
    // one device. The version is split into decimal pairs: 10203 gives 10203 / 10000 = 1, 102 %
    // 100 = 2 and 10203 % 100 = 3, so "1.2.3".
    json device = {{"identifiers", {"krt_" + s.id + "_" + name}},
                   {"name", "Fingerprint " + name},
                   {"manufacturer", "krt"},
                   {"model", "fingerprint module"},
                   {"sw_version", std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) +
                                      "." + std::to_string(v % 100)}};
    json payload = {{"unique_id", "krt_" + s.id + "_" + d.object},
                    {"availability_topic", base + "/status"},
                    {"payload_available", "online"},
                    {"payload_not_available", "offline"},
                    {"device", device}};
    if (d.component == "sensor") {
        payload["name"] = "Last identification";
        payload["icon"] = "mdi:fingerprint";
        payload["state_topic"] = base + "/event";
        payload["json_attributes_topic"] = base + "/event";
        // Prompts of a guided enrolment come on the same topic: they leave the state alone.
        payload["value_template"] =
            "{% if value_json.event == 'identified' %}{{ value_json.page }}"
            "{% elif value_json.event == 'unknown' %}unknown{% else %}{{ this.state }}{% endif %}";
    } else if (d.component == "binary_sensor") {
        payload["name"] = "Finger recognised";
        payload["state_topic"] = base + "/recognised";
        payload["payload_on"] = "ON";
        payload["payload_off"] = "OFF";
    } else {
        // Whatever is neither sensor nor binary_sensor lands here, so a further kind of record
        // needs its own branch before this one.
        payload["name"] = "Enrol a finger";
        payload["command_topic"] = base + "/command";
        payload["payload_press"] = R"({"command":"enrol","id":"home-assistant"})";
    }
    return payload;
}

// The callbacks given to client_ only note what happened, under mutex_, and wake changed_; the
// publishing is left to Tend and Stop, which the owner calls. The settings are held by reference
// and must outlive the object.
class BridgeConnection {
public:
    explicit BridgeConnection(const BridgeSettings &settings)
        : settings_(settings),
          base_(settings.prefix + "/bridge/" + settings.id),
          client_(settings.broker, "krt-" + settings.id) {
        // MQTT carries the will in the connect packet, so it has to be set before Start.
        client_.SetWill(base_ + "/status", "offline");
        client_.Subscribe(base_ + "/modules");
        client_.OnMessage([this](const std::string &topic, const std::string &payload) {
            if (topic != base_ + "/modules") return;
            const std::lock_guard<std::mutex> lock(mutex_);
            // With exceptions off, a payload that is not JSON parses to a discarded value, which
            // is no array and adds no names. heard_ is set even then, so a broken list does not
            // make Tend wait out its time.
            const json list = json::parse(payload, nullptr, false);
            if (list.is_array())
                for (const json &name : list)
                    if (name.is_string() && ValidName(name.get<std::string>()))
                        previous_.insert(name.get<std::string>());
            heard_ = true;
            changed_.notify_all();
        });
        client_.OnConnection([this](bool connected) {
            const std::lock_guard<std::mutex> lock(mutex_);
            connected_ = connected;
            if (connected)
                due_ =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetainedWaitMs);
            changed_.notify_all();
        });
    }

    bool Start(std::string &error) { return client_.Start(error); }

    // On every connect: the records of the modules of an earlier run that are gone now are
    // removed (an empty retained message), those of today's are published, and the list.
    void Tend() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!connected_ || published_) return;
        // Ends on the list, on a lost connection or at due_, whichever comes first: entered 100 ms
        // after the connect, it waits at most 1400 ms. RunBridge's loop stands still meanwhile, so
        // an interrupt is looked at only afterwards.
        changed_.wait_until(lock, due_, [this] { return heard_ || !connected_; });
        if (!connected_) return;
        std::set<std::string> now;
        for (const ModuleSettings &m : settings_.modules) now.insert(m.name);
        std::vector<std::string> gone;
        for (const std::string &name : previous_)
            if (now.count(name) == 0) gone.push_back(name);
        // The callbacks take mutex_ too, so it is not held while publishing; from here on only the
        // local gone and now are used.
        lock.unlock();
        for (const std::string &name : gone) {
            for (const Discovery &d : DiscoveryRecords(name))
                client_.Publish(DiscoveryTopic(settings_, d), "", true);
            client_.Publish(settings_.prefix + "/" + name + "/status", "", true);
        }
        json list = json::array();
        for (const std::string &name : now) {
            // A module is listed even with discovery off, so its retained status can still be
            // cleared once it leaves the settings.
            list.push_back(name);
            if (settings_.discovery)
                for (const Discovery &d : DiscoveryRecords(name))
                    client_.Publish(DiscoveryTopic(settings_, d),
                                    DiscoveryPayload(settings_, name, d).dump(), true);
        }
        // The list is replaced only after the removals: a run that ends before this line leaves
        // the old list on the broker, and the next start can remove the same records again.
        client_.Publish(base_ + "/modules", list.dump(), true);
        client_.Publish(base_ + "/status", "online", true);
        lock.lock();
        previous_.clear();
        published_ = true;
    }

    // Has to be called regularly, before Tend: when it finds the connection down it clears
    // published_, and Tend then announces everything again after the next connect.
    void OnReconnect() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) published_ = false;
    }

    void Stop() {
        // After an orderly MQTT disconnect the broker discards the will, so offline is published
        // here explicitly.
        client_.Publish(base_ + "/status", "offline", true);
        client_.Stop();
    }

private:
    const BridgeSettings &settings_;
    std::string base_;
    MqttClient client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> previous_;
    bool heard_ = false;
    bool connected_ = false;
    bool published_ = false;
    std::chrono::steady_clock::time_point due_{};
};

}  // namespace

int RunBridge(const BridgeSettings &settings) {
    BridgeConnection bridge(settings);
    std::string error;
    if (!bridge.Start(error)) {
        Warn(error);
        return kExitUsage;
    }
    // One lock shared by all workers; declared before them, so that it is destroyed after them.
    std::mutex openLock;
    std::vector<std::unique_ptr<ModuleWorker>> workers;
    for (const ModuleSettings &module : settings.modules) {
        auto worker = std::make_unique<ModuleWorker>(settings, module, openLock);
        if (!worker->Start(error)) {
            Warn(module.name + ": " + error);
            // The worker that failed is not in the list yet; only those that did start are
            // stopped.
            for (auto &w : workers) w->Stop();
            bridge.Stop();
            return kExitUsage;
        }
        workers.push_back(std::move(worker));
    }
    Tell(TheGlobals(), Sub(L("bridging {0} module(s) to {1}:{2}; Ctrl-C stops",
                             "正在把 {0} 个模块桥接到 {1}:{2}；Ctrl-C 停止"),
                           {std::to_string(workers.size()), settings.broker.host,
                            std::to_string(settings.broker.port)}));
    while (!sys::Interrupted()) {
        bridge.OnReconnect();
        bridge.Tend();
        sys::SleepMs(100);
    }
    for (auto &w : workers) w->Stop();
    bridge.Stop();
    return kExitInterrupted;
}

}  // namespace krt::cli::bridge

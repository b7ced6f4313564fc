/* SPDX-License-Identifier: MIT */
// One connection to the broker, on libmosquitto's own network thread: it connects in the
// background, reconnects by itself with a growing pause (1 s to 30 s) and subscribes again
// after each connect. Publications are QoS 1; a publication while the broker is away is
// refused, so that the caller keeps it in its own bounded queue.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"

struct mosquitto;
struct mosquitto_message;

namespace krt::cli::bridge {

class MqttClient {
public:
    using MessageHandler =
        std::function<void(const std::string &topic, const std::string &payload)>;
    using ConnectionHandler = std::function<void(bool connected)>;
    using PublishedHandler = std::function<void(int messageId)>;

    MqttClient(const BrokerSettings &broker, const std::string &clientId);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Before Start: the retained last will the broker publishes when this connection dies,
    // the topics to follow, and the handlers (called on the network thread).
    void SetWill(const std::string &topic, const std::string &payload);
    void Subscribe(const std::string &topic);
    void OnMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
    void OnConnection(ConnectionHandler handler) { onConnection_ = std::move(handler); }
    // The broker acknowledged the publication with this id.
    void OnPublished(PublishedHandler handler) { onPublished_ = std::move(handler); }

    // Starts connecting; false with the reason when the settings cannot work at all (a TLS
    // file that does not load, a host name that does not resolve is not such a case: that is
    // retried like a broker that is down).
    bool Start(std::string &error);
    // Disconnects after what was published has been handed to the socket; ends the thread.
    void Stop();

    // False while the broker is away; `messageId` (when given) names the publication in the
    // broker's acknowledgement.
    bool Publish(const std::string &topic, const std::string &payload, bool retain,
                 int *messageId = nullptr);
    bool Connected() const { return connected_; }

private:
    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnMessageArrived(mosquitto *, void *self, const mosquitto_message *message);
    static void OnPublishAcknowledged(mosquitto *, void *self, int messageId);

    BrokerSettings broker_;
    mosquitto *client_ = nullptr;
    std::vector<std::string> topics_;
    MessageHandler onMessage_;
    ConnectionHandler onConnection_;
    PublishedHandler onPublished_;
    std::atomic<bool> connected_{false};
    bool started_ = false;
};

}  // namespace krt::cli::bridge

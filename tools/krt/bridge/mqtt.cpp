// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <mosquitto.h>

namespace krt::cli::bridge {
namespace {

// Wraps a libmosquitto client whose network thread does the connecting, receiving and
// acknowledging. The constructor registers static callbacks with the object itself as their user
// data, and each callback casts that pointer back and forwards to the stored handler. Will, topics
// and handlers are set first, then Start launches the thread and Stop ends it. The atomic
// connected_ flag is what the callbacks share with Publish, which refuses to send while it is
// false.
constexpr int kKeepAliveSeconds = 30;
// Used for the will, subscriptions and publications alike. QoS 1 means delivery at least once, so
// a receiver may see the same message twice.
constexpr int kQos = 1;

void InitLibrary() {
    // The library's global setup must run before the first client is made, and call_once keeps it
    // to one run even if clients are constructed on several threads.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttClient::MqttClient(const BrokerSettings &broker, const std::string &clientId)
    : broker_(broker) {
    InitLibrary();
    // `true` asks for a clean session: the broker keeps no subscriptions between connections,
    // which is why OnConnect subscribes afresh each time.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    // A constructor cannot return the failure, so client_ stays null and Start reports it. The
    // other methods either test for null or do nothing until a connection has been made.
    if (client_ == nullptr) return;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttClient::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttClient::OnDisconnect);
    mosquitto_message_callback_set(client_, &MqttClient::OnMessageArrived);
    mosquitto_publish_callback_set(client_, &MqttClient::OnPublishAcknowledged);
    // Reconnects from 1 s, doubling to 30 s: a broker that is down is not flooded.
    mosquitto_reconnect_delay_set(client_, 1, 30, true);
}

MqttClient::~MqttClient() {
    // The thread has to end before the client is destroyed, since its callbacks use both the
    // client and this object.
    Stop();
    if (client_ != nullptr) mosquitto_destroy(client_);
}

// The will travels in the connect request, so it has to be set before Start to count for the first
// connection. It is retained, so later subscribers see it too.
void MqttClient::SetWill(const std::string &topic, const std::string &payload) {
    if (client_ != nullptr)
        mosquitto_will_set(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                           kQos, true);
}

void MqttClient::Subscribe(const std::string &topic) {
    // Only recorded here; the request is sent by OnConnect. The list has no lock and the network
    // thread reads it, so it must be complete before Start.
    topics_.push_back(topic);
}

bool MqttClient::Start(std::string &error) {
    if (client_ == nullptr) {
        error = "cannot make an MQTT client";
        return false;
    }
    // An empty user name means an anonymous connection, and a password without a user name is not
    // passed on.
    if (!broker_.username.empty() &&
        mosquitto_username_pw_set(client_, broker_.username.c_str(),
                                  broker_.password.empty() ? nullptr : broker_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "the MQTT user name is not usable";
        return false;
    }
    if (broker_.tls) {
        // Without --tls-ca the system's certificate authorities vouch for the broker.
        const int rc =
            mosquitto_tls_set(client_, broker_.caFile.empty() ? nullptr : broker_.caFile.c_str(),
                              broker_.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                              broker_.certFile.empty() ? nullptr : broker_.certFile.c_str(),
                              broker_.keyFile.empty() ? nullptr : broker_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
            return false;
        }
        // The broker's certificate is verified, its name included (never insecure).
        mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(client_, false);
    }
    // The async call leaves the connection to the network thread, so success here does not mean
    // that the broker has accepted it; OnConnect tells that.
    const int rc =
        mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port, kKeepAliveSeconds);
    // A broker that is not there yet is retried by the network thread.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI) {
        error = std::string("cannot connect to the broker: ") + mosquitto_strerror(rc);
        return false;
    }
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        error = "cannot start the MQTT network thread";
        return false;
    }
    // Set only once the thread runs, so Stop after a failed Start does nothing.
    started_ = true;
    return true;
}

void MqttClient::Stop() {
    if (!started_) return;
    started_ = false;
    // The disconnect must come first: loop_stop without force waits for the thread to finish, and
    // the thread finishes only after a requested disconnect.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    connected_ = false;
}

bool MqttClient::Publish(const std::string &topic, const std::string &payload, bool retain,
                         int *messageId) {
    // Also covers a client that could not be made, since only OnConnect sets the flag.
    if (!connected_) return false;
    // True means that the library took the message, not that the broker has it; that is reported
    // later through OnPublishAcknowledged with the same id.
    return mosquitto_publish(client_, messageId, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), kQos, retain) == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnPublishAcknowledged(mosquitto *, void *self, int messageId) {
    auto *me = static_cast<MqttClient *>(self);
    if (me->onPublished_) me->onPublished_(messageId);
}

void MqttClient::OnConnect(mosquitto *client, void *self, int rc) {
    auto *me = static_cast<MqttClient *>(self);
    if (rc != 0) return;  // refused (bad credentials): the network thread tries again later
    // Subscriptions are requested before the handler runs, so they go ahead of whatever it
    // publishes.
    for (const std::string &topic : me->topics_)
        mosquitto_subscribe(client, nullptr, topic.c_str(), kQos);
    // Set before the handler is called, so that the handler can already use Publish.
    me->connected_ = true;
    if (me->onConnection_) me->onConnection_(true);
}

void MqttClient::OnDisconnect(mosquitto *, void *self, int) {
    auto *me = static_cast<MqttClient *>(self);
    me->connected_ = false;
    if (me->onConnection_) me->onConnection_(false);
}

void MqttClient::OnMessageArrived(mosquitto *, void *self, const mosquitto_message *message) {
    auto *me = static_cast<MqttClient *>(self);
    if (!me->onMessage_ || message->topic == nullptr) return;
    // The payload is bytes with a length, not a terminated string, and may be null when empty. The
    // handler gets a std::string copy because the library releases the message after the callback.
    const char *bytes = static_cast<const char *>(message->payload);
    me->onMessage_(message->topic,
                   bytes != nullptr
                       ? std::string(bytes, static_cast<std::size_t>(message->payloadlen))
                       : std::string());
}

}  // namespace krt::cli::bridge

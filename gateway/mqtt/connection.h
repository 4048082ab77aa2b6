// One connection to an MQTT broker (libmosquitto) on a network thread of
// its own. It connects from the first second and, whenever the broker is
// down, goes away or refuses the session, tries again with back-off
// (1 s doubling to 30 s) for as long as it runs; the state and the last
// failure are in the log and in stats(). Every front end that speaks MQTT
// (the JSON topics, Sparkplug, Home Assistant) has one.
//
//   MqttConnection c;
//   c.start(settings, {.connected = ..., .message = ...}, why);
//   c.publish("plant/x", "1", 1, true);
//   c.stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "core/config.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace fxgate {

class MqttConnection {
  public:
    struct Will {
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = true;
    };
    struct Settings {
        MqttConfig broker;     // host, port, credentials, TLS, keepalive, QoS
        std::string clientId;  // default: broker.clientId
        std::optional<Will> will;
        std::string name = "MQTT";  // how the log names this connection
    };
    // A message received on a subscription. `props` is valid during the
    // callback only (MQTT 5; null on 3.1.1).
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
        int qos = 0;
        const mqtt5__property* props = nullptr;
        std::string responseTopic;  // MQTT 5 response topic, or empty
        std::string correlation;    // MQTT 5 correlation data, or empty
    };
    // Each runs on the network thread.
    struct Callbacks {
        std::function<void()> beforeConnect;  // may change the will (setWill)
        std::function<void()> connected;      // the broker accepted the session
        std::function<void()> disconnected;   // an accepted session ended
        std::function<void(const Message&)> message;
        std::function<void(int mid)> acknowledged;  // a QoS 1 or 2 message is done
    };
    struct Stats {
        bool connected = false;
        int protocol = 5;        // 5, or 4 for 3.1.1
        uint64_t connects = 0;   // sessions the broker accepted
        uint64_t attempts = 0;   // connection attempts
        uint64_t published = 0;  // messages handed to the library
        std::string state;       // "connected", "connecting", "retrying in 4 s", "stopped"
        std::string lastError;   // why the last attempt or session failed
    };
    // Subscription options of MQTT 5.
    static constexpr int kRetainAsPublished = 0x08;
    static constexpr int kNoLocal = 0x04;

    MqttConnection();
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    // Starts the network thread. False with `why` only when the client
    // cannot be made at all (bad TLS files, no memory); a broker that is
    // not there is tried again, not an error.
    bool start(const Settings& settings, Callbacks callbacks, std::string& why);
    // Waits up to `flush` for messages of QoS 1 and 2 to be acknowledged,
    // disconnects cleanly (the will is not sent) and joins the thread.
    void stop(std::chrono::milliseconds flush = std::chrono::milliseconds(3000));
    bool running() const { return mosq_ != nullptr; }

    // The will for the next connection attempt (call from beforeConnect,
    // or before start).
    bool setWill(const Will& will);
    // False when the message could not be queued (not connected, too big).
    // `mid`, when given, receives the message id that acknowledged() names.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const mqtt5__property* props = nullptr, int* mid = nullptr);
    bool subscribe(const std::string& pattern, int qos, int options = 0);

    bool connected() const { return connected_; }
    int protocol() const { return protocol_; }
    Stats stats() const;
    // Waits until no message of QoS 1 or 2 is unacknowledged (or the
    // connection is down).
    bool waitForPublished(std::chrono::milliseconds limit);
    // Messages of QoS 1 or 2 handed to the library and not yet acknowledged.
    uint64_t outstanding() const;

  private:
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mqtt5__property* props);
    static void onPublish(mosquitto*, void* self, int mid, int rc, const mqtt5__property*);
    void run();
    void waitToRetry(const std::string& why);
    void setState(std::string state, std::string error = {});

    Settings settings_;
    Callbacks callbacks_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<int> protocol_{5};
    std::chrono::milliseconds backoff_{1000};
    std::string lastLogged_;  // network thread only
    bool sessionUp_ = false;  // network thread only: a session was accepted since the last drop

    mutable std::mutex mutex_;  // guards stats_, outstanding_, and the waits
    std::condition_variable wake_;
    Stats stats_;
    uint64_t outstanding_ = 0;
    // Message ids of QoS 1 or 2 awaiting their acknowledgement, and the
    // last ids acknowledged that were not (yet) among them: a QoS 0
    // message's, or a PUBACK that came before publish() returned.
    std::unordered_set<int> pending_;
    std::deque<int> early_;
    void clearOutstandingLocked();
};

}  // namespace fxgate

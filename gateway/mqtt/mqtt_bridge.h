// The MQTT front end: publishes every tag and PLC status as retained JSON,
// the gateway's own online/offline status (offline also as the last will),
// and takes writes from <prefix>/<plc>/<tag>/set.
//
// Topics (prefix from [mqtt]):
//   <prefix>/<plc>/<tag>             {"value": ..., "ts": ..., "quality": ...}  retained
//   <prefix>/<plc>/status            the PLC's status                          retained
//   <prefix>/gateway/<id>/status     {"online": true|false, ...}                retained, will
//   <prefix>/<plc>/<tag>/set         a write: a JSON value or {"value": ...}
//   <prefix>/<plc>/<tag>/set/result  {"ok": true} or {"ok": false, "error", "reason"}
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/gateway.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace fxgate {

class MqttBridge : public FrontEnd {
  public:
    struct Stats {
        bool connected = false;
        int protocol = 0;  // 5 or 4 (3.1.1)
        uint64_t published = 0;
        uint64_t connects = 0;
        uint64_t writesAccepted = 0;  // acknowledged by the PLC
        uint64_t writesRefused = 0;   // refused or failed
    };

    MqttBridge();
    ~MqttBridge() override;

    std::string_view name() const override { return "mqtt"; }
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override;

    Stats stats() const;

  private:
    // libmosquitto's callbacks (its own thread).
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
    static void onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property* props);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mqtt5__property* props);
    static void onPublish(mosquitto*, void* self, int mid, int rc, const mqtt5__property* props);

    bool open(const MqttConfig& cfg, std::string& why);
    void close(bool sayOffline);
    void publish(const std::string& topic, const std::string& payload, bool retain,
                 const mqtt5__property* props = nullptr);
    void republishAll();
    void onCacheEvent(const CacheEvent& e);
    void handleSet(const std::string& topic, const std::string& payload, bool retained,
                   const mqtt5__property* props);
    void sendResult(const std::string& plc, const std::string& tag, const nlohmann::json& result,
                    const std::string& responseTopic, const std::string& correlation);
    std::string gatewayStatusTopic() const;
    bool waitForPublished(std::chrono::milliseconds limit);

    mosquitto* mosq_ = nullptr;
    MqttConfig cfg_;
    int protocol_ = 5;

    // Guards gateway_ and the order of publications (a republish and a
    // change never cross).
    mutable std::mutex mutex_;
    Gateway* gateway_ = nullptr;
    TagCache::Subscription subscription_;
    std::vector<std::string> statusTopics_;
    std::vector<std::vector<std::string>> tagTopics_;
    std::vector<std::string> knownTopics_;  // retained topics of the attached plant
    std::atomic<bool> connected_{false};

    // Writes already seen, by topic and correlation data (MQTT 5), so that a
    // request delivered twice is applied once.
    std::mutex seenMutex_;
    std::deque<std::string> seenOrder_;
    std::map<std::string, nlohmann::json> seen_;  // outcome, or null while in flight

    mutable std::mutex statsMutex_;
    Stats stats_;
    std::condition_variable publishedCv_;
    uint64_t outstanding_ = 0;
};

}  // namespace fxgate

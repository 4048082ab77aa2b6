// The MQTT front end: publishes every tag and PLC status as retained JSON,
// the gateway's own online/offline status (offline also as the last will),
// and takes writes from <prefix>/<plc>/<tag>/set.
//
// Topics (prefix from [mqtt]):
//   <prefix>/<plc>/<tag>             {"value": ..., "ts": ..., "quality": ...}  retained
//   <prefix>/<plc>/status            the PLC's status                          retained
//   <prefix>/gateway/<id>/status     {"online": true|false, ...}                retained, will
//   <prefix>/<plc>/<tag>/set         a write: a JSON value or {"value": ...}
//   <prefix>/<plc>/<tag>/set/result  {"ok": true, "value": <held>} or
//                                     {"ok": false, "error", "reason"}
//
// While the broker is away, or slower than the plant (as many messages in
// flight as the window holds), a tag's change goes to the outbox (store/)
// instead; once the broker takes messages again the outbox is replayed in
// order on the tag's topic, not retained, with its original time stamp
// and "replayed": true, beside the live changes (which keep a share of the
// window). The retained message of a topic stays the latest value.
//
// A write with MQTT 5 correlation data is applied once: the same request
// (same topic, correlation data and payload) delivered again gets the first
// answer again, also while the first is still in flight. A refusal that
// changed nothing (busy, reloading, expired) is not remembered, so a retry
// is tried. Results also go to the MQTT 5 response topic when it lies
// outside the gateway's own topics (or under [mqtt] response_prefix).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/gateway.h"
#include "mqtt/connection.h"
#include "mqtt/outbox_pump.h"

namespace fxgate {

class MqttBridge : public FrontEnd {
  public:
    struct Stats {
        bool connected = false;
        int protocol = 0;  // 5 or 4 (3.1.1)
        uint64_t published = 0;
        uint64_t connects = 0;
        uint64_t attempts = 0;        // connection attempts
        std::string state;            // the connection's state, e.g. "retrying in 4 s"
        std::string lastError;        // why the last attempt or session failed
        uint64_t writesAccepted = 0;  // acknowledged by the PLC
        uint64_t writesRefused = 0;   // refused or failed
        uint64_t replayed = 0;        // messages sent from the outbox
    };

    MqttBridge() = default;
    ~MqttBridge() override;

    std::string_view name() const override { return "mqtt"; }
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override;

    Stats stats() const;

  private:
    // A write request seen with correlation data: its payload, and its
    // outcome once known. Requests delivered again while it is in flight
    // wait for it and get the same answer.
    struct Seen {
        std::string payload;
        bool done = false;
        nlohmann::json result;
        std::vector<std::string> waiters;  // response topics still to answer
    };

    bool open(const MqttConfig& cfg, std::string& why);
    void close(bool sayOffline);
    // False when the connection did not take it (lost in the meantime).
    bool publish(const std::string& topic, const std::string& payload, bool retain,
                 const mqtt5__property* props = nullptr);
    void republishAll();
    void onConnected();
    void onCacheEvent(const CacheEvent& e);
    void handleSet(const MqttConnection::Message& m);
    void sendResult(const std::string& plc, const std::string& tag, const nlohmann::json& result,
                    const std::string& responseTopic, const std::string& correlation);
    // Empty when the response topic may be used, else why not.
    std::string responseTopicRefusal(const std::string& topic) const;
    std::string gatewayStatusTopic() const;

    std::optional<int> sendReplayed(const store::Entry& e);
    // A live change handed to the library is kept until its PUBACK; a
    // connection lost before then puts it in the outbox, so that a change
    // the broker never took is replayed, not lost.
    void liveAcknowledged(int mid);
    void liveLost();

    MqttConnection connection_;
    MqttConfig cfg_;
    OutboxPump pump_{"mqtt"};
    std::atomic<uint64_t> sessions_{0};  // sessions the broker accepted
    bool open_ = false;

    // Guards gateway_ and the order of publications (a republish and a
    // change never cross).
    mutable std::mutex mutex_;
    Gateway* gateway_ = nullptr;
    TagCache::Subscription subscription_;
    std::vector<std::string> statusTopics_;
    std::vector<std::vector<std::string>> tagTopics_;
    std::vector<std::string> knownTopics_;  // retained topics of the attached plant

    // Writes seen, by topic and correlation data (MQTT 5), so that a request
    // delivered twice is applied once.
    std::mutex seenMutex_;
    std::deque<std::string> seenOrder_;
    std::map<std::string, std::shared_ptr<Seen>> seen_;

    // Live changes the broker has not acknowledged, by message id, each
    // with the outbox id reserved when it was sent.
    std::mutex liveMutex_;
    std::map<int, store::Entry> liveInFlight_;

    mutable std::mutex statsMutex_;
    uint64_t writesAccepted_ = 0;
    uint64_t writesRefused_ = 0;
};

}  // namespace fxgate

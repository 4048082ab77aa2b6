// The Home Assistant front end: publishes the discovery config of every tag
// (discovery.h) as retained messages on a broker connection of its own,
// again when Home Assistant announces itself online and when a PLC's family
// or model becomes known; clears (an empty retained message) the config of
// every tag that left the configuration, on reload and, from what the
// broker retained, at start.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/gateway.h"
#include "homeassistant/config.h"
#include "homeassistant/discovery.h"
#include "mqtt/connection.h"

namespace fxgate::homeassistant {

class HomeAssistantFrontEnd : public FrontEnd {
  public:
    struct Stats {
        uint64_t configsPublished = 0;
        uint64_t configsRemoved = 0;
    };

    HomeAssistantFrontEnd() = default;
    ~HomeAssistantFrontEnd() override;

    std::string_view name() const override { return "homeassistant"; }
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override;

    Stats stats() const;

  private:
    bool start(const MqttConfig& broker, std::string& why);
    void onConnected();
    void onMessage(const MqttConnection::Message& m);
    void onCacheEvent(const CacheEvent& e);
    void publishPlcLocked(size_t plc, const PlcStatus& status);
    void publishAllLocked();
    void removeLocked(const std::string& topic);

    MqttConnection connection_;
    mutable std::mutex mutex_;
    Gateway* gateway_ = nullptr;
    std::optional<Settings> settings_;
    MqttConfig broker_;
    TagCache::Subscription subscription_;
    std::set<std::string> topics_;  // config topics of the attached plant
    // Family and model each PLC's configs were last published with.
    std::vector<std::pair<std::string, std::optional<uint16_t>>> published_;
    Stats stats_;
};

}  // namespace fxgate::homeassistant

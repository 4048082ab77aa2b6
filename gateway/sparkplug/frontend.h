// The Sparkplug B front end: the edge node (edge_node.h) on a broker
// connection of its own, with NDEATH as its will, renewed with the next
// bdSeq before every connection attempt.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/gateway.h"
#include "mqtt/connection.h"
#include "mqtt/outbox_pump.h"
#include "sparkplug/config.h"
#include "sparkplug/edge_node.h"

namespace fxgate::sparkplug {

class SparkplugFrontEnd : public FrontEnd {
  public:
    SparkplugFrontEnd();
    ~SparkplugFrontEnd() override;

    std::string_view name() const override { return "sparkplug"; }
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override;

    EdgeNode::Stats stats() const { return node_.stats(); }
    MqttConnection::Stats connectionStats() const { return connection_.stats(); }

  private:
    bool start(const MqttConfig& broker, std::string& why);
    void stop();
    // Ends the session and starts a new one, off the network thread.
    void restart();
    // Waits for a restart in progress to be done.
    void finishRestart();

    MqttConnection connection_;
    OutboxPump pump_{"sparkplug"};
    std::atomic<uint64_t> sessions_{0};
    EdgeNode node_;
    std::optional<Settings> settings_;
    MqttConfig broker_;
    std::mutex restartMutex_;
    std::thread restartThread_;
};

}  // namespace fxgate::sparkplug

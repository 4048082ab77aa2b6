// The web front end of fxgate: the live plant page at /, the REST API under
// /api (writes through the gateway's one write path, with a Bearer token),
// the Server-Sent Events stream /api/events and Prometheus metrics at
// /metrics. It keeps serving across configuration reloads: attach() points
// it at the new gateway and every open page gets a fresh snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway.h"
#include "core/history.h"
#include "event_hub.h"
#include "http_config.h"
#include "metrics.h"
#include "request.h"
#include "server.h"

namespace fxgate::http {

// Events queued per stream before it starts over with a snapshot.
inline constexpr size_t kMaxQueuedEvents = 4096;

class HttpFrontEnd : public FrontEnd {
  public:
    HttpFrontEnd();
    ~HttpFrontEnd() override;

    std::string_view name() const override { return "http"; }
    // The first attach of a configuration with an [http] section binds the
    // listening socket (false with the reason when it cannot); later ones
    // take the new gateway and token. Without [http] nothing is served.
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override;

    void setMqttFigures(std::function<MqttFigures()> figures);

    // The port it listens on (the one picked when the configuration said 0).
    uint16_t port() const { return port_; }
    std::string url() const;

    HttpStats stats() const;

  private:
    struct Rates;
    std::optional<Response> checkRequest(Request& req);
    void handle(const Request& req, const std::shared_ptr<Responder>& reply);
    Response write(const Request& req, const std::shared_ptr<Responder>& reply);
    void tick();
    void onCacheEvent(const Gateway& gw, const CacheEvent& e);
    nlohmann::json plcJson(const Gateway& gw, size_t plc, bool withTags) const;
    static nlohmann::json tagJson(const Gateway& gw, size_t plc, size_t tag, const TagState& s);
    // The value as the page and the "text" field show it: `decimals`
    // digits after the point, or hex/binary words ("0x00FF").
    static std::string valueText(const TagConfig& tag, const nlohmann::json& value);
    nlohmann::json snapshotJson() const;
    std::string metricsText() const;
    Response historyResponse(const Request& req, size_t plc, size_t tag) const;
    Response rangeResponse(const Request& req, size_t plc, size_t tag) const;
    static nlohmann::json storeJson();

    HttpConfig config_;
    EventHub hub_;
    std::unique_ptr<Server> server_;
    uint16_t port_ = 0;
    bool loopbackOnly_ = false;

    // Guards gateway_, the subscription, the token and the rates.
    mutable std::shared_mutex mutex_;
    Gateway* gateway_ = nullptr;
    TagCache::Subscription subscription_;
    std::unique_ptr<Rates> rates_;
    std::shared_ptr<TagHistory> history_;  // null with history_minutes = 0
    std::function<MqttFigures()> mqttFigures_;

    std::thread ticker_;
    std::mutex tickMutex_;
    std::condition_variable tickCv_;
    bool stopping_ = false;

    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> writesAccepted_{0};
    std::atomic<uint64_t> writesRefused_{0};
    std::atomic<uint64_t> authFailures_{0};
};

}  // namespace fxgate::http

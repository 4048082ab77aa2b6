#include "mqtt/mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/payload.h"
#include "core/plant.h"

namespace fxgate {
namespace {

constexpr size_t kMaxSetPayload = 64 * 1024;
constexpr size_t kSeenWrites = 1024;

struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};

std::string mosqError(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    return mosquitto_strerror(rc);
}

// Splits "a/b/c" into its levels.
std::vector<std::string> levels(const std::string& topic) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t slash = topic.find('/', start);
        out.push_back(topic.substr(start, slash - start));
        if (slash == std::string::npos) {
            return out;
        }
        start = slash + 1;
    }
}

}  // namespace

MqttBridge::MqttBridge() {
    static LibInit init;
}

MqttBridge::~MqttBridge() {
    detach();
    close(false);
}

MqttBridge::Stats MqttBridge::stats() const {
    std::lock_guard lock(statsMutex_);
    Stats s = stats_;
    s.connected = connected_;
    s.protocol = protocol_ == 5 ? 5 : 4;
    return s;
}

std::string MqttBridge::gatewayStatusTopic() const {
    return cfg_.prefix + "/gateway/" + cfg_.clientId + "/status";
}

bool MqttBridge::open(const MqttConfig& cfg, std::string& why) {
    cfg_ = cfg;
    protocol_ = 5;
    mosq_ = mosquitto_new(cfg.clientId.c_str(), true, this);
    if (!mosq_) {
        why = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    int rc = MOSQ_ERR_SUCCESS;
    if (!cfg.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, cfg.username.c_str(),
                                       cfg.password.empty() ? nullptr : cfg.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !cfg.tlsCa.empty()) {
        rc = mosquitto_tls_set(mosq_, cfg.tlsCa.c_str(), nullptr,
                               cfg.tlsCert.empty() ? nullptr : cfg.tlsCert.c_str(),
                               cfg.tlsKey.empty() ? nullptr : cfg.tlsKey.c_str(), nullptr);
    }
    const std::string offline = nlohmann::json{{"online", false}}.dump();
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set_v5(mosq_, gatewayStatusTopic().c_str(),
                                   static_cast<int>(offline.size()), offline.data(), 1, true,
                                   nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = "MQTT setup: " + mosqError(rc);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    mosquitto_connect_v5_callback_set(mosq_, &MqttBridge::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttBridge::onDisconnect);
    mosquitto_message_v5_callback_set(mosq_, &MqttBridge::onMessage);
    mosquitto_publish_v5_callback_set(mosq_, &MqttBridge::onPublish);
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    mosquitto_max_inflight_messages_set(mosq_, 100);
    logInfo("MQTT: connecting to " + cfg.host + ":" + std::to_string(cfg.port) + " as " +
            cfg.clientId);
    rc = mosquitto_connect_bind_async(mosq_, cfg.host.c_str(), cfg.port, cfg.keepaliveS, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The loop keeps trying with back-off.
        logWarning("MQTT: broker " + cfg.host + ":" + std::to_string(cfg.port) +
                   " not reachable yet: " + mosqError(rc));
    }
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = "MQTT network thread: " + mosqError(rc);
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    return true;
}

void MqttBridge::close(bool sayOffline) {
    if (!mosq_) {
        return;
    }
    if (sayOffline && connected_) {
        publish(gatewayStatusTopic(), nlohmann::json{{"online", false}}.dump(), true);
    }
    waitForPublished(std::chrono::milliseconds(3000));
    mosquitto_disconnect_v5(mosq_, 0, nullptr);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
}

bool MqttBridge::waitForPublished(std::chrono::milliseconds limit) {
    std::unique_lock lock(statsMutex_);
    return publishedCv_.wait_for(lock, limit, [this] { return outstanding_ == 0 || !connected_; });
}

bool MqttBridge::attach(Gateway& gateway, std::string& why) {
    const Config& config = gateway.config();
    if (!config.mqtt.enabled) {
        close(true);
        logNotice("no [mqtt] in " + config.file + ": not publishing to MQTT");
        return true;
    }
    if (mosq_ && !(config.mqtt == cfg_)) {
        logNotice("MQTT: settings changed, reconnecting");
        close(true);
    }
    if (!mosq_ && !open(config.mqtt, why)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    gateway_ = &gateway;
    statusTopics_.clear();
    tagTopics_.clear();
    std::vector<std::string> topics;
    for (const auto& p : config.plcs) {
        statusTopics_.push_back(cfg_.prefix + "/" + p.name + "/status");
        topics.push_back(statusTopics_.back());
        tagTopics_.emplace_back();
        for (const auto& t : p.tags) {
            tagTopics_.back().push_back(cfg_.prefix + "/" + p.name + "/" + t.name);
            topics.push_back(tagTopics_.back().back());
        }
    }
    // Retained topics of PLCs and tags that the new configuration dropped
    // are cleared, so the broker holds no state nobody keeps up to date.
    if (connected_) {
        for (const auto& old : knownTopics_) {
            if (std::find(topics.begin(), topics.end(), old) == topics.end()) {
                publish(old, "", true);
            }
        }
    }
    knownTopics_ = std::move(topics);
    subscription_ = gateway.cache().subscribe([this](const CacheEvent& e) { onCacheEvent(e); });
    if (connected_) {
        republishAll();
    }
    return true;
}

void MqttBridge::detach() {
    subscription_.reset();
    std::lock_guard lock(mutex_);
    gateway_ = nullptr;
}

void MqttBridge::shutdown() {
    detach();
    close(true);
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, bool retain,
                         const mqtt5__property* props) {
    if (!mosq_) {
        return;
    }
    int mid = 0;
    {
        std::lock_guard lock(statsMutex_);
        ++outstanding_;
    }
    const int rc =
        mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), cfg_.qos, retain, protocol_ == 5 ? props : nullptr);
    std::lock_guard lock(statsMutex_);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++stats_.published;
        if (cfg_.qos == 0) {
            --outstanding_;
        }
    } else {
        --outstanding_;
        logDebug("MQTT: publish to " + topic + " failed: " + mosqError(rc));
    }
}

void MqttBridge::onPublish(mosquitto*, void* self, int, int, const mqtt5__property*) {
    auto* b = static_cast<MqttBridge*>(self);
    std::lock_guard lock(b->statsMutex_);
    if (b->outstanding_ > 0) {
        --b->outstanding_;
    }
    if (b->outstanding_ == 0) {
        b->publishedCv_.notify_all();
    }
}

// Called with mutex_ held.
void MqttBridge::republishAll() {
    if (!gateway_) {
        return;
    }
    const Config& c = gateway_->config();
    for (size_t p = 0; p < c.plcs.size(); ++p) {
        publish(statusTopics_[p], statusPayload(c.plcs[p], gateway_->cache().status(p)).dump(),
                true);
        const auto states = gateway_->cache().tags(p);
        for (size_t t = 0; t < states.size(); ++t) {
            if (states[t].known) {
                publish(tagTopics_[p][t], tagPayload(c.plcs[p].tags[t], states[t]).dump(), true);
            }
        }
    }
}

void MqttBridge::onCacheEvent(const CacheEvent& e) {
    std::lock_guard lock(mutex_);
    if (!gateway_ || !connected_) {
        return;  // republished in full on (re)connect
    }
    const Config& c = gateway_->config();
    if (const auto* tc = std::get_if<TagChange>(&e)) {
        publish(tagTopics_[tc->plc][tc->tag],
                tagPayload(c.plcs[tc->plc].tags[tc->tag], tc->state).dump(), true);
    } else if (const auto* sc = std::get_if<StatusChange>(&e)) {
        publish(statusTopics_[sc->plc], statusPayload(c.plcs[sc->plc], sc->status).dump(), true);
    }
}

void MqttBridge::onConnect(mosquitto* m, void* self, int rc, int, const mqtt5__property*) {
    auto* b = static_cast<MqttBridge*>(self);
    if (rc != 0) {
        if (b->protocol_ == 5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
            logNotice("MQTT: the broker does not speak MQTT 5; using 3.1.1");
            b->protocol_ = 4;
            mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        } else {
            logError("MQTT: the broker refused the connection: " +
                     std::string(mosquitto_reason_string(rc)));
        }
        return;
    }
    b->connected_ = true;
    {
        std::lock_guard lock(b->statsMutex_);
        ++b->stats_.connects;
    }
    logNotice("MQTT: connected to " + b->cfg_.host + ":" + std::to_string(b->cfg_.port) +
              " (MQTT " + (b->protocol_ == 5 ? "5" : "3.1.1") + ")");
    const std::string setTopic = b->cfg_.prefix + "/+/+/set";
    mosquitto_subscribe_v5(m, nullptr, setTopic.c_str(), 1, 0, nullptr);
    std::lock_guard lock(b->mutex_);
    b->publish(
        b->gatewayStatusTopic(),
        nlohmann::json{{"online", true}, {"since", isoTime(std::chrono::system_clock::now())}}
            .dump(),
        true);
    b->republishAll();
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
    auto* b = static_cast<MqttBridge*>(self);
    const bool was = b->connected_.exchange(false);
    {
        std::lock_guard lock(b->statsMutex_);
        b->outstanding_ = 0;
        b->publishedCv_.notify_all();
    }
    if (was && rc != 0) {
        logWarning("MQTT: connection lost (" + mosqError(rc) + "); reconnecting");
    }
}

void MqttBridge::onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                           const mqtt5__property* props) {
    auto* b = static_cast<MqttBridge*>(self);
    const std::string payload(static_cast<const char*>(msg->payload),
                              msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
    b->handleSet(msg->topic, payload, msg->retain, props);
}

void MqttBridge::sendResult(const std::string& plc, const std::string& tag,
                            const nlohmann::json& result, const std::string& responseTopic,
                            const std::string& correlation) {
    mosquitto_property* props = nullptr;
    if (!correlation.empty()) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    }
    const std::string text = result.dump();
    const std::string topic = cfg_.prefix + "/" + plc + "/" + tag + "/set/result";
    {
        std::lock_guard lock(mutex_);
        publish(topic, text, false, props);
        if (!responseTopic.empty() && responseTopic != topic) {
            publish(responseTopic, text, false, props);
        }
    }
    mosquitto_property_free_all(&props);
    std::lock_guard lock(statsMutex_);
    if (result.value("ok", false)) {
        ++stats_.writesAccepted;
    } else {
        ++stats_.writesRefused;
    }
}

void MqttBridge::handleSet(const std::string& topic, const std::string& payload, bool retained,
                           const mqtt5__property* props) {
    const auto parts = levels(topic);
    const size_t n = parts.size();
    if (n < 4 || parts[n - 1] != "set") {
        return;
    }
    const std::string& plc = parts[n - 3];
    const std::string& tag = parts[n - 2];
    std::string responseTopic;
    std::string correlation;
    if (props) {
        char* rt = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &rt, false)) {
            responseTopic = rt;
            std::free(rt);
        }
        void* cd = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &cd, &len, false)) {
            correlation.assign(static_cast<const char*>(cd), len);
            std::free(cd);
        }
    }
    auto refuse = [&](std::string_view code, const std::string& reason) {
        logInfo("MQTT: write to " + plc + "/" + tag + " refused: " + reason);
        sendResult(plc, tag, {{"ok", false}, {"error", code}, {"reason", reason}}, responseTopic,
                   correlation);
    };
    if (payload.empty() && correlation.empty()) {
        // An empty message is how a client clears a retained /set at the
        // broker; it carries no value, so it is no write and gets no answer.
        return;
    }
    if (retained) {
        // A retained /set would be applied again at every reconnect.
        refuse("retained",
               "retained set messages are ignored; publish writes without the retain flag");
        return;
    }
    if (payload.size() > kMaxSetPayload) {
        refuse("bad request", "payload larger than 64 KiB");
        return;
    }
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) {
        refuse("bad request",
               "the payload is not JSON (send e.g. 12.5, true, \"text\" or {\"value\": 12.5})");
        return;
    }
    auto unwrapped = fxgate::writeValueOf(value);
    if (!unwrapped) {
        refuse("bad request", "an object payload must be {\"value\": ...} and nothing else");
        return;
    }
    value = std::move(*unwrapped);
    // A request that carries correlation data and was seen already is
    // answered again, not applied again.
    std::string key;
    if (!correlation.empty()) {
        key = topic + '\0' + correlation;
        bool again = false;
        nlohmann::json earlier;
        {
            std::lock_guard lock(seenMutex_);
            if (auto it = seen_.find(key); it != seen_.end()) {
                again = true;
                earlier = it->second;
            } else {
                seen_[key] = nullptr;
                seenOrder_.push_back(key);
                if (seenOrder_.size() > kSeenWrites) {
                    seen_.erase(seenOrder_.front());
                    seenOrder_.pop_front();
                }
            }
        }
        if (again) {
            logInfo("MQTT: write to " + plc + "/" + tag + " delivered again; not applied twice");
            if (!earlier.is_null()) {
                sendResult(plc, tag, earlier, responseTopic, correlation);
            }
            return;
        }
    }
    std::unique_lock lock(mutex_);
    if (!gateway_) {
        lock.unlock();
        refuse("stopped", "the gateway is reloading; try again");
        return;
    }
    Gateway* gw = gateway_;
    lock.unlock();
    gw->write(plc, tag, value,
              [this, plc, tag, value, responseTopic, correlation, key](const WriteOutcome& o) {
                  nlohmann::json result = o.toJson();
                  if (o.ok()) {
                      result["value"] = value;
                      logInfo("MQTT: wrote " + value.dump() + " to " + plc + "/" + tag);
                  } else {
                      logInfo("MQTT: write to " + plc + "/" + tag + " refused: " + o.reason);
                  }
                  if (!key.empty()) {
                      std::lock_guard seenLock(seenMutex_);
                      if (auto it = seen_.find(key); it != seen_.end()) {
                          it->second = result;
                      }
                  }
                  sendResult(plc, tag, result, responseTopic, correlation);
              });
}

}  // namespace fxgate

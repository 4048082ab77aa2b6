/*
 * Keeps Home Assistant's discovery configs on the broker in line with the configuration, over an
 * MQTT connection of its own. attach works out the set of config topics, clears retained configs
 * no longer in it, subscribes to the tag cache and starts or restarts the connection. onConnected
 * subscribes to Home Assistant's status and to this node's retained configs, then publishes all
 * configs. onMessage republishes when Home Assistant comes online and clears stray retained
 * configs, and onCacheEvent republishes a PLC once its family or model is known. mutex_ guards
 * settings_, gateway_, topics_, published_ and stats_, and is released around connection_.stop()
 * and the cache subscribe.
 */
#include "homeassistant/frontend.h"

#include "core/log.h"

namespace fxgate::homeassistant {

// detach runs first so no cache callback reaches this object while the connection stops.
HomeAssistantFrontEnd::~HomeAssistantFrontEnd() {
    detach();
    connection_.stop();
}

bool HomeAssistantFrontEnd::attach(Gateway& gateway, std::string& why) {
    const Config& config = gateway.config();
    const auto settings = settingsOf(config);
    std::unique_lock lock(mutex_);
    if (!settings) {
        // Discovery switched off: the entities go away with their configs.
        for (const auto& t : std::set<std::string>(topics_)) {
            removeLocked(t);
        }
        topics_.clear();
        lock.unlock();
        // Stopped outside the lock, since the connection's callbacks take mutex_.
        connection_.stop();
        return true;
    }
    // A running connection restarts only when the section or the [mqtt] broker settings changed.
    const bool restart =
        connection_.running() && (settings_ != settings || !(broker_ == config.mqtt));
    if (restart) {
        logNotice("homeassistant: settings changed, reconnecting");
        lock.unlock();
        connection_.stop();
        lock.lock();
    }
    gateway_ = &gateway;
    settings_ = settings;
    std::set<std::string> topics;
    for (size_t p = 0; p < config.plcs.size(); ++p) {
        // Topics do not depend on the PLC status, so an empty one is enough to list them.
        for (const auto& d : discoveryOf(config, *settings, p, PlcStatus{})) {
            topics.insert(d.topic);
        }
    }
    for (const auto& old : topics_) {
        if (topics.count(old) == 0) {
            removeLocked(old);
        }
    }
    topics_ = std::move(topics);
    // Every PLC's configs count as unsent, and the size follows the PLC count that onCacheEvent
    // checks against.
    published_.assign(config.plcs.size(), {});
    // When not connected, onConnected publishes once the connection comes up.
    if (connection_.connected()) {
        publishAllLocked();
    }
    lock.unlock();
    // Subscribed with the lock released, then stored under it.
    auto sub = gateway.cache().subscribe([this](const CacheEvent& e) { onCacheEvent(e); });
    {
        std::lock_guard relock(mutex_);
        subscription_ = std::move(sub);
    }
    if (!connection_.running()) {
        // start reads settings_, which must already be set above.
        return start(config.mqtt, why);
    }
    return true;
}

bool HomeAssistantFrontEnd::start(const MqttConfig& broker, std::string& why) {
    broker_ = broker;
    MqttConnection::Settings s;
    s.broker = broker;
    s.clientId = settings_->clientId;
    s.name = "Home Assistant";
    MqttConnection::Callbacks cb;
    cb.connected = [this] { onConnected(); };
    cb.message = [this](const MqttConnection::Message& m) { onMessage(m); };
    return connection_.start(s, std::move(cb), why);
}

void HomeAssistantFrontEnd::detach() {
    // The subscription is moved out under the lock and reset after it, so a callback running
    // onCacheEvent can still take mutex_ and finish.
    TagCache::Subscription sub;
    {
        std::lock_guard lock(mutex_);
        sub = std::move(subscription_);
    }
    sub.reset();
    std::lock_guard lock(mutex_);
    gateway_ = nullptr;
}

void HomeAssistantFrontEnd::shutdown() {
    // The configs stay: the entities turn unavailable through the gateway's
    // status, and come back with it.
    connection_.stop();
}

HomeAssistantFrontEnd::Stats HomeAssistantFrontEnd::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void HomeAssistantFrontEnd::onConnected() {
    std::string prefix;
    std::string node;
    {
        std::lock_guard lock(mutex_);
        if (!settings_) {
            return;
        }
        prefix = settings_->discoveryPrefix;
        node = settings_->nodeId;
    }
    connection_.subscribe(prefix + "/status", 1);
    // What the broker retained of this node's configs: those of tags no
    // longer configured are cleared as they arrive.
    connection_.subscribe(prefix + "/+/" + node + "/+/config", 1, MqttConnection::kNoLocal);
    std::lock_guard lock(mutex_);
    publishAllLocked();
}

void HomeAssistantFrontEnd::onMessage(const MqttConnection::Message& m) {
    std::lock_guard lock(mutex_);
    if (!settings_) {
        return;
    }
    if (m.topic == statusTopic(*settings_)) {
        if (m.payload == "online") {
            logInfo("homeassistant: Home Assistant is online, sending the discovery again");
            publishAllLocked();
        }
        return;
    }
    // Only retained, non-empty configs for topics not in topics_ are cleared; the empty payloads
    // of earlier removals are ignored, so clearing does not repeat.
    if (m.retain && !m.payload.empty() && topics_.count(m.topic) == 0) {
        removeLocked(m.topic);
    }
}

void HomeAssistantFrontEnd::onCacheEvent(const CacheEvent& e) {
    const auto* s = std::get_if<StatusChange>(&e);
    if (s == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (gateway_ == nullptr || s->plc >= published_.size()) {
        return;
    }
    // The device's model comes from the PLC: its configs go again once known.
    if (s->status.online && std::pair(s->status.family, s->status.model) != published_[s->plc]) {
        publishPlcLocked(s->plc, s->status);
    }
}

void HomeAssistantFrontEnd::publishPlcLocked(size_t plc, const PlcStatus& status) {
    // While disconnected, published_ is left as it is and onConnected sends everything later.
    if (!connection_.connected()) {
        return;
    }
    for (const auto& d : discoveryOf(gateway_->config(), *settings_, plc, status)) {
        if (connection_.publish(d.topic, d.config.dump(), 1, true)) {
            ++stats_.configsPublished;
        }
    }
    // The pair is recorded even if some publishes failed.
    published_[plc] = {status.family, status.model};
}

void HomeAssistantFrontEnd::publishAllLocked() {
    if (gateway_ == nullptr) {
        return;
    }
    for (size_t p = 0; p < published_.size(); ++p) {
        publishPlcLocked(p, gateway_->cache().status(p));
    }
}

void HomeAssistantFrontEnd::removeLocked(const std::string& topic) {
    // An empty retained payload replaces the retained config on the broker, which removes the
    // entity from Home Assistant.
    if (connection_.publish(topic, "", 1, true)) {
        ++stats_.configsRemoved;
        logInfo("homeassistant: removed " + topic);
    }
}

}  // namespace fxgate::homeassistant

#include "mqtt/mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/payload.h"
#include "core/plant.h"

namespace fxgate {
namespace {

constexpr size_t kMaxSetPayload = 64 * 1024;
constexpr size_t kSeenWrites = 1024;
// Messages of QoS 1 in flight at most (libmosquitto's in-flight limit). A
// replay keeps its share of it and hands over more only while the whole
// window is not taken, so live changes always find room before it.
constexpr uint64_t kWindow = 100;
// Live changes waiting for their PUBACK at most, in flight or in the
// library's queue behind the window: what a burst of a scan needs. Beyond
// it the broker is slower than the plant, and a change goes to the outbox
// instead of growing that queue.
constexpr uint64_t kLiveQueue = 1000;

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

MqttBridge::~MqttBridge() {
    detach();
    close(false);
}

MqttBridge::Stats MqttBridge::stats() const {
    const auto c = connection_.stats();
    Stats s;
    s.connected = c.connected;
    s.protocol = c.protocol;
    s.published = c.published;
    s.connects = c.connects;
    s.attempts = c.attempts;
    s.state = c.state;
    s.lastError = c.lastError;
    std::lock_guard lock(statsMutex_);
    s.writesAccepted = writesAccepted_;
    s.writesRefused = writesRefused_;
    s.replayed = pump_.replayed();
    return s;
}

std::string MqttBridge::gatewayStatusTopic() const {
    return cfg_.prefix + "/gateway/" + cfg_.clientId + "/status";
}

bool MqttBridge::open(const MqttConfig& cfg, std::string& why) {
    cfg_ = cfg;
    MqttConnection::Settings settings;
    settings.broker = cfg;
    settings.will = MqttConnection::Will{gatewayStatusTopic(),
                                         nlohmann::json{{"online", false}}.dump(), 1, true};
    MqttConnection::Callbacks callbacks;
    callbacks.connected = [this] { onConnected(); };
    callbacks.message = [this](const MqttConnection::Message& m) { handleSet(m); };
    callbacks.acknowledged = [this](int mid) {
        pump_.acknowledged(mid);
        liveAcknowledged(mid);
    };
    callbacks.disconnected = [this] {
        pump_.connectionLost();
        liveLost();
    };
    if (!connection_.start(settings, std::move(callbacks), why)) {
        return false;
    }
    open_ = true;
    return true;
}

void MqttBridge::close(bool sayOffline) {
    if (!open_) {
        return;
    }
    if (sayOffline && connection_.connected()) {
        publish(gatewayStatusTopic(), nlohmann::json{{"online", false}}.dump(), true);
    }
    connection_.stop(std::chrono::milliseconds(3000));
    pump_.release();
    open_ = false;
}

bool MqttBridge::attach(Gateway& gateway, std::string& why) {
    const Config& config = gateway.config();
    if (!config.mqtt.enabled) {
        close(true);
        logNotice("no [mqtt] in " + config.file + ": not publishing to MQTT");
        return true;
    }
    if (open_ && !(config.mqtt == cfg_)) {
        logNotice("MQTT: settings changed, reconnecting");
        close(true);
    }
    if (!open_ && !open(config.mqtt, why)) {
        return false;
    }
    if (auto st = store::shared(store::settingsOf(config)); st != pump_.store()) {
        const auto live = static_cast<uint64_t>(st->settings().liveSharePct);
        pump_.start(
            std::move(st), std::max<uint64_t>(1, kWindow * (100 - live) / 100),
            [this](const store::Entry& e) { return sendReplayed(e); },
            [this] { return connection_.connected() && connection_.outstanding() < kWindow; });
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
    if (connection_.connected()) {
        for (const auto& old : knownTopics_) {
            if (std::find(topics.begin(), topics.end(), old) == topics.end()) {
                publish(old, "", true);
            }
        }
    }
    knownTopics_ = std::move(topics);
    subscription_ = gateway.cache().subscribe([this](const CacheEvent& e) { onCacheEvent(e); });
    if (connection_.connected()) {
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

bool MqttBridge::publish(const std::string& topic, const std::string& payload, bool retain,
                         const mqtt5__property* props) {
    return connection_.publish(topic, payload, cfg_.qos, retain, props);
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

std::optional<int> MqttBridge::sendReplayed(const store::Entry& e) {
    const TagState state = store::stateOf(e);
    nlohmann::json payload;
    {
        std::lock_guard lock(mutex_);
        const auto slash = e.key.find('/');
        std::optional<TagId> id;
        if (gateway_ && slash != std::string::npos) {
            id = gateway_->findTag(e.key.substr(0, slash), e.key.substr(slash + 1));
        }
        payload = id ? tagPayload(gateway_->config().plcs[id->plc].tags[id->tag], state)
                     : tagPayload(TagConfig{}, state);
    }
    payload["replayed"] = true;
    int mid = 0;
    if (!connection_.publish(cfg_.prefix + "/" + e.key, payload.dump(), cfg_.qos, false, nullptr,
                             &mid)) {
        return std::nullopt;
    }
    return cfg_.qos == 0 ? 0 : mid;
}

void MqttBridge::onCacheEvent(const CacheEvent& e) {
    std::lock_guard lock(mutex_);
    if (!gateway_) {
        return;
    }
    const Config& c = gateway_->config();
    // Away or behind: changes wait in the outbox; the status is republished
    // in full on (re)connect.
    const bool connected = connection_.connected();
    const uint64_t outstanding = connection_.outstanding();
    const uint64_t replaying = std::min<uint64_t>(pump_.inflight(), outstanding);
    const bool live = connected && outstanding - replaying < kLiveQueue;
    // Before the first session nothing is missed (the first connection
    // publishes every value), unless an outage goes on from a run before.
    const bool keep = connected || sessions_ > 0 || pump_.heldAtStart();
    if (const auto* tc = std::get_if<TagChange>(&e)) {
        const auto& plc = c.plcs[tc->plc];
        // A connection lost since `live` was read refuses the change: kept
        // like any other the broker cannot take now. One it takes is kept
        // in memory until its PUBACK (liveLost()).
        store::Entry entry = store::entryOf(plc.name + "/" + plc.tags[tc->tag].name, tc->state);
        int mid = 0;
        const bool sent =
            live && connection_.publish(tagTopics_[tc->plc][tc->tag],
                                        tagPayload(plc.tags[tc->tag], tc->state).dump(), cfg_.qos,
                                        true, nullptr, &mid);
        if (sent && keep && cfg_.qos > 0) {
            // Its place in the outbox, should the connection be lost before
            // the broker takes it: before whatever is kept from now on.
            entry.id = pump_.reserveId();
            std::lock_guard held(liveMutex_);
            liveInFlight_.insert_or_assign(mid, std::move(entry));
        } else if (!sent && keep) {
            if (!connection_.connected()) {
                // What the lost connection had in flight is older than this
                // change: to the outbox first, also when the connection's
                // own word of the loss has not come yet.
                liveLost();
            }
            std::vector<store::Entry> one;
            one.push_back(std::move(entry));
            pump_.append(std::move(one));
        }
    } else if (!live) {
        return;
    } else if (const auto* sc = std::get_if<StatusChange>(&e)) {
        publish(statusTopics_[sc->plc], statusPayload(c.plcs[sc->plc], sc->status).dump(), true);
    }
}

void MqttBridge::liveAcknowledged(int mid) {
    std::lock_guard lock(liveMutex_);
    liveInFlight_.erase(mid);
}

void MqttBridge::liveLost() {
    std::vector<store::Entry> lost;
    {
        std::lock_guard lock(liveMutex_);
        for (auto& [mid, e] : liveInFlight_) {
            lost.push_back(std::move(e));
        }
        liveInFlight_.clear();
    }
    // In the order they were sent (their reserved ids; message ids wrap).
    std::sort(lost.begin(), lost.end(),
              [](const store::Entry& a, const store::Entry& b) { return a.id < b.id; });
    pump_.append(std::move(lost));
}

void MqttBridge::onConnected() {
    ++sessions_;
    // Retain-as-published (MQTT 5) keeps the retain flag of a /set published
    // while the gateway is subscribed, so a retained write is told from a
    // live one in every case.
    connection_.subscribe(cfg_.prefix + "/+/+/set", 1, MqttConnection::kRetainAsPublished);
    std::lock_guard lock(mutex_);
    publish(gatewayStatusTopic(),
            nlohmann::json{{"online", true}, {"since", isoTime(std::chrono::system_clock::now())}}
                .dump(),
            true);
    republishAll();
}

std::string MqttBridge::responseTopicRefusal(const std::string& topic) const {
    if (topic.find_first_of("+#") != std::string::npos) {
        return "the response topic '" + topic + "' holds a wildcard";
    }
    if (!cfg_.responsePrefix.empty()) {
        if (topic.rfind(cfg_.responsePrefix, 0) != 0) {
            return "the response topic '" + topic + "' is not under '" + cfg_.responsePrefix + "'";
        }
        return {};
    }
    if (topic == cfg_.prefix || topic.rfind(cfg_.prefix + "/", 0) == 0) {
        return "the response topic '" + topic + "' lies in the gateway's own topics";
    }
    return {};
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
        if (!responseTopic.empty() && responseTopic != topic &&
            responseTopicRefusal(responseTopic).empty()) {
            publish(responseTopic, text, false, props);
        }
    }
    mosquitto_property_free_all(&props);
    std::lock_guard lock(statsMutex_);
    if (result.value("ok", false)) {
        ++writesAccepted_;
    } else {
        ++writesRefused_;
    }
}

namespace {

// Outcomes after which nothing reached the PLC: a retry with the same
// correlation data is tried again rather than answered from memory.
bool worthRetrying(const nlohmann::json& result) {
    const std::string error = result.value("error", "");
    return error == "busy" || error == "stopped" || error == "expired" || error == "plc failed";
}

}  // namespace

void MqttBridge::handleSet(const MqttConnection::Message& m) {
    const auto parts = levels(m.topic);
    const size_t n = parts.size();
    if (n < 4 || parts[n - 1] != "set") {
        return;
    }
    const std::string& plc = parts[n - 3];
    const std::string& tag = parts[n - 2];
    const std::string& payload = m.payload;
    const std::string& correlation = m.correlation;
    std::string responseTopic = m.responseTopic;
    if (!responseTopic.empty()) {
        if (const std::string why = responseTopicRefusal(responseTopic); !why.empty()) {
            logInfo("MQTT: write to " + plc + "/" + tag + ": " + why +
                    "; answering on the result topic only");
            responseTopic.clear();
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
    if (m.retain) {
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
    std::unique_lock lock(mutex_);
    if (!gateway_) {
        lock.unlock();
        refuse("stopped", "the gateway is reloading; try again");
        return;
    }
    Gateway* gw = gateway_;
    lock.unlock();

    // A request that carries correlation data and was seen already (same
    // topic, same payload) is answered again, not applied again.
    std::string key;
    std::shared_ptr<Seen> seen;
    if (!correlation.empty()) {
        key = m.topic + '\0' + correlation;
        std::lock_guard seenLock(seenMutex_);
        auto it = seen_.find(key);
        if (it != seen_.end() && it->second->payload == payload) {
            if (!it->second->done) {
                it->second->waiters.push_back(responseTopic);
                logInfo("MQTT: write to " + plc + "/" + tag +
                        " delivered again while in flight; answered once it is done");
                return;
            }
            logInfo("MQTT: write to " + plc + "/" + tag + " delivered again; not applied twice");
            const nlohmann::json earlier = it->second->result;
            sendResult(plc, tag, earlier, responseTopic, correlation);
            return;
        }
        seen = std::make_shared<Seen>();
        seen->payload = payload;
        if (it != seen_.end()) {
            it->second = seen;  // the same correlation data for another request
        } else {
            seen_[key] = seen;
            seenOrder_.push_back(key);
            if (seenOrder_.size() > kSeenWrites) {
                seen_.erase(seenOrder_.front());
                seenOrder_.pop_front();
            }
        }
    }
    WriteContext context;
    context.source = "mqtt";
    context.client = responseTopic.empty() ? m.topic : "reply to " + responseTopic;
    gw->write(
        plc, tag, value,
        [this, plc, tag, responseTopic, correlation, key, seen](const WriteOutcome& o) {
            const nlohmann::json result = o.toJson();
            std::vector<std::string> waiters;
            if (seen) {
                std::lock_guard seenLock(seenMutex_);
                seen->done = true;
                seen->result = result;
                waiters.swap(seen->waiters);
                if (worthRetrying(result)) {
                    auto it = seen_.find(key);
                    if (it != seen_.end() && it->second == seen) {
                        seen_.erase(it);
                    }
                }
            }
            sendResult(plc, tag, result, responseTopic, correlation);
            for (const auto& w : waiters) {
                sendResult(plc, tag, result, w, correlation);
            }
        },
        context);
}

}  // namespace fxgate

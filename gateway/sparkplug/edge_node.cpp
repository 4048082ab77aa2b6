/*
 * Runs a Sparkplug B edge node over an abstract Transport: it builds NBIRTH, DBIRTH, DDATA, DDEATH
 * and NDEATH payloads from the gateway's tag cache and routes incoming STATE, NCMD and DCMD
 * messages. A single mutex_ guards the state shared by cache events, connection callbacks and the
 * flusher thread, and every method ending in Locked expects it held. Changes of a born device
 * gather per PLC in pending_ and go out as one DDATA per PLC after the batch window; while the
 * node is unborn or the outbox is behind, they go to Transport::keep instead and come back through
 * replay() as historical DDATA.
 */
#include "sparkplug/edge_node.h"

#include <algorithm>

#include "core/log.h"
#include "core/plant.h"

namespace fxgate::sparkplug {
namespace {

// Deadline placed in each DCMD write's WriteContext, counted from when the command passes its
// check.
constexpr auto kWriteDeadline = std::chrono::seconds(10);

}  // namespace

// The flusher thread lives from here until the destructor sets stopping_.
EdgeNode::EdgeNode(Transport transport) : transport_(std::move(transport)) {
    flushThread_ = std::thread([this] { flusher(); });
}

EdgeNode::~EdgeNode() {
    // Detached first so that no cache event or DCMD write is still using the gateway while the
    // thread stops.
    detach();
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_ so that the flusher's wait predicate cannot miss it before notify_all.
        stopping_ = true;
    }
    wake_.notify_all();
    flushThread_.join();
}

void EdgeNode::attach(Gateway& gateway, const Settings& settings) {
    {
        std::lock_guard lock(mutex_);
        // The old devices' DDEATHs are sent while devices_ still holds the old names.
        if (born_) {
            // The plant changed: its devices die and are born again as configured now.
            for (size_t p = 0; p < deviceBorn_.size(); ++p) {
                deviceDeathLocked(p);
            }
        }
        gateway_ = &gateway;
        settings_ = settings;
        devices_.clear();
        for (const auto& p : gateway.config().plcs) {
            devices_.push_back(p.name);
        }
        // Aliases are rebuilt from the new plant's tags, so a DBIRTH after this may carry new
        // aliases for the same tag.
        aliases_.emplace(gateway.config());
        deviceBorn_.assign(gateway.config().plcs.size(), false);
        pending_.assign(gateway.config().plcs.size(), {});
        // Reset to nullopt: a PLC's scan-count fallback in deviceReadyLocked starts only with its
        // next online StatusChange.
        scansAtOnline_.assign(gateway.config().plcs.size(), std::nullopt);
        anyPending_ = false;
        if (mayBirthLocked()) {
            birthAllLocked();
        }
    }
    // Subscribed without mutex_ held, because the listener onCacheEvent takes mutex_ itself.
    auto sub = gateway.cache().subscribe([this](const CacheEvent& e) { onCacheEvent(e); });
    std::lock_guard lock(mutex_);
    subscription_ = std::move(sub);
}

void EdgeNode::detach() {
    // Taken first so that a command() still handing over writes finishes before gateway_ is
    // cleared.
    std::lock_guard writing(writeMutex_);
    TagCache::Subscription sub;
    {
        std::lock_guard lock(mutex_);
        sub = std::move(subscription_);
    }
    sub.reset();  // outside the lock: a listener may be waiting for it
    std::lock_guard lock(mutex_);
    // With gateway_ null, cache events, commands, flushes and replays do nothing.
    gateway_ = nullptr;
}

// Requires settings_ to be set. For example, group "plant", node "fxgate-line1", type "DDATA" and
// device "plc1" give "spBv1.0/plant/DDATA/fxgate-line1/plc1".
std::string EdgeNode::topic(std::string_view type, std::string_view device) const {
    const Settings& s = *settings_;
    std::string t = "spBv1.0/" + s.groupId + "/" + std::string(type) + "/" + s.edgeNodeId;
    if (!device.empty()) {
        t += "/" + std::string(device);
    }
    return t;
}

std::vector<std::string> EdgeNode::subscriptions() const {
    std::lock_guard lock(mutex_);
    // "+" is MQTT's single-level wildcard, matching the DCMD topic of any one device.
    std::vector<std::string> out{topic("NCMD"), topic("DCMD") + "/+"};
    if (!settings_->primaryHostId.empty()) {
        out.push_back("spBv1.0/STATE/" + settings_->primaryHostId);
    }
    return out;
}

std::string EdgeNode::nodeDeathLocked() const {
    pb::Payload p;
    p.set_timestamp(nowMs());
    pb::Payload_Metric* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_datatype(static_cast<uint32_t>(pb::Int64));
    m->set_timestamp(p.timestamp());
    // bdSeq_ starts at -1, so before the first willPayload() the NDEATH carries 0.
    m->set_long_value(static_cast<uint64_t>(std::max<int64_t>(bdSeq_, 0)));
    return p.SerializeAsString();
}

std::string EdgeNode::willPayload() {
    std::lock_guard lock(mutex_);
    // Advanced before each connection attempt, so the will and the NBIRTH that follows carry the
    // same value; 255 wraps to 0.
    bdSeq_ = (bdSeq_ + 1) % 256;
    stats_.bdSeq = static_cast<uint64_t>(bdSeq_);
    return nodeDeathLocked();
}

void EdgeNode::connected() {
    std::lock_guard lock(mutex_);
    connected_ = true;
    // A new session always starts unborn; with a primary host, births wait for its STATE.
    born_ = false;
    // The host's retained STATE arrives again with the subscription.
    hostOnline_ = false;
    if (mayBirthLocked()) {
        birthAllLocked();
    }
}

void EdgeNode::disconnected() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    born_ = false;
    deviceBorn_.assign(deviceBorn_.size(), false);
    // Changes gathered for a DDATA that never went out are history now.
    for (size_t plc = 0; plc < pending_.size(); ++plc) {
        // Each PLC's gathered changes go to the outbox, or are dropped when there is none.
        keepPendingLocked(plc);
    }
}

void EdgeNode::keepPendingLocked(size_t plc) {
    if (transport_.keep && gateway_ != nullptr) {
        const PlcConfig& cfg = gateway_->config().plcs.at(plc);
        for (const auto& [t, state] : pending_[plc]) {
            // The kept key is "<device>/<tag name>", the form replay() splits again at the first
            // slash.
            transport_.keep(store::entryOf(devices_.at(plc) + "/" + cfg.tags.at(t).name, state));
        }
    }
    pending_[plc].clear();
}

bool EdgeNode::mayBirthLocked() const {
    return connected_ && gateway_ != nullptr && settings_ &&
           (settings_->primaryHostId.empty() || hostOnline_);
}

uint64_t EdgeNode::nextSeqLocked() {
    // Wraps 255 to 0. After an NBIRTH (seq 0), the first DBIRTH has 1.
    seq_ = (seq_ + 1) % 256;
    return seq_;
}

bool EdgeNode::publishLocked(const std::string& topic, const pb::Payload& p, int qos) {
    return transport_.publish(topic, p.SerializeAsString(), qos, false);
}

void EdgeNode::birthAllLocked() {
    pb::Payload p;
    p.set_timestamp(nowMs());
    seq_ = 0;
    p.set_seq(seq_);
    // NBIRTH carries only the node's two metrics, bdSeq and Rebirth (false), each with the
    // payload's time.
    pb::Payload_Metric* bd = p.add_metrics();
    bd->set_name("bdSeq");
    bd->set_datatype(static_cast<uint32_t>(pb::Int64));
    bd->set_timestamp(p.timestamp());
    bd->set_long_value(static_cast<uint64_t>(std::max<int64_t>(bdSeq_, 0)));
    pb::Payload_Metric* rebirth = p.add_metrics();
    rebirth->set_name(std::string(kRebirth));
    rebirth->set_alias(kRebirthAlias);
    rebirth->set_datatype(static_cast<uint32_t>(pb::Boolean));
    rebirth->set_timestamp(p.timestamp());
    rebirth->set_boolean_value(false);
    publishLocked(topic("NBIRTH"), p);
    born_ = true;
    ++stats_.births;
    logNotice("sparkplug: NBIRTH of " + settings_->groupId + "/" + settings_->edgeNodeId +
              ", bdSeq " + std::to_string(bdSeq_));
    // Every device is reborn in this session only once ready; a device that is not ready waits for
    // a later cache event.
    for (size_t plc = 0; plc < deviceBorn_.size(); ++plc) {
        deviceBorn_[plc] = false;
        if (deviceReadyLocked(plc)) {
            deviceBirthLocked(plc);
        }
    }
}

// A device is born after its first complete scan, so that its DBIRTH carries
// its values: online, and every tag read good or changed since it came
// online. A tag that stays refused changes nothing; for it, as many group
// reads since coming online as the device has tags are enough.
bool EdgeNode::deviceReadyLocked(size_t plc) const {
    const PlcStatus status = gateway_->cache().status(plc);
    if (!status.online) {
        return false;
    }
    const std::vector<TagState> states = gateway_->cache().tags(plc);
    const bool read = std::all_of(states.begin(), states.end(), [&](const TagState& s) {
        return s.known &&
               ((s.quality == Quality::kGood && !s.value.is_null()) || s.ts >= status.since);
    });
    const auto first = scansAtOnline_.at(plc);
    // Example: a PLC with 5 tags that came online at scan count 100 is ready at 105, even if one
    // tag stays refused.
    return read || (first && status.scans >= *first + states.size());
}

void EdgeNode::deviceBirthLocked(size_t plc) {
    const PlcConfig& cfg = gateway_->config().plcs.at(plc);
    const std::vector<TagState> states = gateway_->cache().tags(plc);
    pb::Payload p;
    p.set_timestamp(nowMs());
    p.set_seq(nextSeqLocked());
    for (size_t t = 0; t < cfg.tags.size(); ++t) {
        // Each metric gives name, alias, datatype and current state, so later DDATA may use the
        // alias alone.
        birthMetric(*p.add_metrics(), cfg.tags[t], aliases_->alias(plc, t), states.at(t));
    }
    publishLocked(topic("DBIRTH", cfg.name), p);
    deviceBorn_[plc] = true;
    // Anything gathered before the birth is covered by the values it carries.
    pending_[plc].clear();
    ++stats_.births;
}

void EdgeNode::deviceDeathLocked(size_t plc) {
    // A DDEATH is sent only for a device born in the current node session.
    if (!born_ || !deviceBorn_[plc]) {
        return;
    }
    pb::Payload p;
    p.set_timestamp(nowMs());
    p.set_seq(nextSeqLocked());
    publishLocked(topic("DDEATH", devices_.at(plc)), p);
    deviceBorn_[plc] = false;
    pending_[plc].clear();
}

void EdgeNode::onCacheEvent(const CacheEvent& e) {
    std::lock_guard lock(mutex_);
    if (gateway_ == nullptr) {
        return;
    }
    if (const auto* s = std::get_if<StatusChange>(&e)) {
        // Records the scan count at the first online status and forgets it when the PLC goes
        // offline.
        auto& first = scansAtOnline_.at(s->plc);
        if (!s->status.online) {
            first.reset();
        } else if (!first) {
            first = s->status.scans;
        }
    }
    if (const auto* c = std::get_if<TagChange>(&e);
        c && transport_.keep && (!born_ || transport_.behind())) {
        // Not published now: kept, and sent as history once the node is born
        // and what was kept before it has gone out.
        transport_.keep(store::entryOf(
            devices_.at(c->plc) + "/" + gateway_->config().plcs.at(c->plc).tags.at(c->tag).name,
            c->state));
        return;
    }
    if (!born_) {
        return;
    }
    // An online status births an unborn device when it is ready; an offline status sends DDEATH.
    if (const auto* s = std::get_if<StatusChange>(&e)) {
        if (s->status.online && !deviceBorn_.at(s->plc)) {
            if (deviceReadyLocked(s->plc)) {
                deviceBirthLocked(s->plc);
            }
        } else if (!s->status.online) {
            deviceDeathLocked(s->plc);
        }
        return;
    }
    const auto& c = std::get<TagChange>(e);
    if (!deviceBorn_.at(c.plc)) {
        // Its DBIRTH carries the value, once the first scan is complete.
        if (deviceReadyLocked(c.plc)) {
            deviceBirthLocked(c.plc);
        }
        return;
    }
    // Keyed by tag, so a second change of the same tag within the window replaces the first and
    // only the latest value goes out.
    pending_[c.plc][c.tag] = c.state;
    // A batch of 0 publishes at once, on the thread that delivered the event.
    if (settings_->batch.count() == 0) {
        flushLocked();
        return;
    }
    // Only the first change of a window wakes the flusher; later ones join that window.
    if (!anyPending_) {
        anyPending_ = true;
        wake_.notify_all();
    }
}

void EdgeNode::flusher() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Sleeps until something is pending, then waits out the whole window (only stopping cuts
        // it short) so that further changes join the same DDATA.
        wake_.wait(lock, [this] { return stopping_ || anyPending_; });
        if (stopping_) {
            return;
        }
        const auto window = settings_ ? settings_->batch : std::chrono::milliseconds(0);
        wake_.wait_for(lock, window, [this] { return stopping_; });
        flushLocked();
    }
}

void EdgeNode::flushLocked() {
    // Cleared before sending, so a change arriving after this flush starts a new window.
    anyPending_ = false;
    if (gateway_ == nullptr || !born_) {
        return;
    }
    for (size_t plc = 0; plc < pending_.size(); ++plc) {
        if (pending_[plc].empty()) {
            continue;
        }
        const PlcConfig& cfg = gateway_->config().plcs[plc];
        // The payload's time is that of the latest change; a metric carries
        // its own only when it differs. Each metric has its datatype, so that
        // a decoder reads its value without the birth at hand.
        pb::Payload p;
        uint64_t latest = 0;
        for (const auto& entry : pending_[plc]) {
            latest = std::max(latest, epochMs(entry.second.ts));
        }
        // Example: changes stamped 1000 ms and 1015 ms give a payload time of 1015; only the first
        // metric carries its own time, 1000.
        p.set_timestamp(latest);
        p.set_seq(nextSeqLocked());
        for (const auto& [t, state] : pending_[plc]) {
            pb::Payload_Metric* m = p.add_metrics();
            m->set_alias(aliases_->alias(plc, t));
            const uint64_t ts = epochMs(state.ts);
            if (ts != latest) {
                m->set_timestamp(ts);
            }
            const pb::DataType type = dataTypeOf(cfg.tags[t]);
            m->set_datatype(static_cast<uint32_t>(type));
            // A bad-quality tag is sent with a null value.
            setValue(*m, type, state.quality == Quality::kBad ? nlohmann::json() : state.value);
        }
        const std::string t = topic("DDATA", cfg.name);
        const std::string bytes = p.SerializeAsString();
        if (!transport_.publish(t, bytes, 0, false)) {
            // The connection went before the node heard of it.
            keepPendingLocked(plc);
            continue;
        }
        ++stats_.dataMessages;
        stats_.dataBytes += t.size() + bytes.size();
        stats_.values += pending_[plc].size();
        pending_[plc].clear();
    }
}

void EdgeNode::message(const std::string& topic, std::string_view payload, bool retained) {
    std::unique_lock lock(mutex_);
    if (!settings_) {
        return;
    }
    // Checked before the retained test: the host's STATE arrives retained and must still be read.
    if (!settings_->primaryHostId.empty() && topic == "spBv1.0/STATE/" + settings_->primaryHostId) {
        // Released because hostState() takes mutex_ itself.
        lock.unlock();
        hostState(payload);
        return;
    }
    if (retained) {
        // A retained command would be applied again at every subscription.
        logWarning("sparkplug: ignored a retained command on " + topic);
        return;
    }
    if (topic == this->topic("NCMD")) {
        lock.unlock();
        nodeCommand(payload);
        return;
    }
    const std::string prefix = this->topic("DCMD") + "/";
    // rfind at position 0 is a prefix test; what follows the prefix is the device name.
    if (topic.rfind(prefix, 0) != 0 || gateway_ == nullptr) {
        return;
    }
    const auto plc = gateway_->findPlc(topic.substr(prefix.size()));
    if (!plc) {
        ++stats_.commandsRefused;
        logWarning("sparkplug: DCMD for an unknown device: " + topic);
        return;
    }
    lock.unlock();
    command(*plc, payload);
}

void EdgeNode::hostState(std::string_view payload) {
    // Parsed without exceptions: invalid text becomes a discarded value, which fails is_object().
    const auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
        logWarning(
            "sparkplug: the primary host's STATE is not {\"online\": ..., \"timestamp\": "
            "...}: " +
            std::string(payload.substr(0, 200)));
        return;
    }
    const bool online = j["online"].get<bool>();
    const uint64_t ts = j.contains("timestamp") && j["timestamp"].is_number_unsigned()
                            ? j["timestamp"].get<uint64_t>()
                            : 0;
    std::unique_lock lock(mutex_);
    // A STATE without an unsigned timestamp counts as 0, so once a stamped STATE has been seen, an
    // unstamped one is ignored.
    if (ts < hostStateTs_) {
        return;  // older than the last one seen
    }
    hostStateTs_ = ts;
    const bool wasOnline = hostOnline_;
    hostOnline_ = online;
    if (online && !wasOnline) {
        logNotice("sparkplug: primary host '" + settings_->primaryHostId + "' online");
        if (mayBirthLocked()) {
            birthAllLocked();
        }
    } else if (!online && wasOnline) {
        logNotice("sparkplug: primary host '" + settings_->primaryHostId +
                  "' offline: ending the session, births again once it is back");
        if (born_) {
            // NDEATH is published at QoS 1 before the restart, because the restarted session does
            // not leave this will behind.
            transport_.publish(this->topic("NDEATH"), nodeDeathLocked(), 1, false);
        }
        born_ = false;
        // Released before restart(), which ends this connection and starts a new one.
        lock.unlock();
        if (transport_.restart) {
            transport_.restart();
        }
    }
}

void EdgeNode::nodeCommand(std::string_view payload) {
    std::string why;
    const auto metrics = decodeCommand(payload, why);
    if (!metrics) {
        logWarning("sparkplug: NCMD refused: " + why);
        return;
    }
    for (const CommandMetric& m : *metrics) {
        // A metric is the rebirth request when named so, or when it has no name and carries the
        // rebirth alias.
        const bool rebirth = m.name == kRebirth || (m.name.empty() && m.alias == kRebirthAlias);
        if (!rebirth) {
            logWarning("sparkplug: NCMD: unknown metric " +
                       (m.name.empty() ? "alias " + std::to_string(m.alias.value_or(0))
                                       : "'" + m.name + "'"));
            continue;
        }
        // Only a boolean true asks for rebirth; any other value is skipped.
        if (m.value != true) {
            continue;
        }
        std::lock_guard lock(mutex_);
        if (mayBirthLocked()) {
            logNotice("sparkplug: rebirth asked by NCMD");
            birthAllLocked();
        }
    }
}

void EdgeNode::command(size_t plc, std::string_view payload) {
    // Held until every write is handed over: detach() waits for it.
    std::lock_guard writing(writeMutex_);
    std::unique_lock lock(mutex_);
    if (gateway_ == nullptr) {
        return;
    }
    Gateway& gw = *gateway_;
    const std::string device = gw.config().plcs.at(plc).name;
    std::string why;
    // The whole payload is checked against the aliases first; on any refusal nothing is written.
    auto writes = checkDeviceCommand(gw.config(), *aliases_, plc, payload, why);
    if (!writes) {
        ++stats_.commandsRefused;
        logWarning("sparkplug: DCMD to '" + device + "' refused, nothing written: " + why);
        return;
    }
    const WriteContext context{
        "sparkplug",
        settings_->primaryHostId.empty() ? std::string("host") : settings_->primaryHostId,
        SteadyTime::clock::now() + kWriteDeadline};
    // Released before the writes, because each completion callback takes mutex_.
    lock.unlock();
    // The writes go out in the host's order; each is sent once, and the
    // value the PLC then holds comes back as DDATA.
    for (const DeviceWrite& w : *writes) {
        gw.write(
            TagId{plc, w.tag}, w.value,
            [this](const WriteOutcome& o) {
                std::lock_guard l(mutex_);
                // Each write's outcome counts once, as applied or as refused.
                ++(o.ok() ? stats_.commandsApplied : stats_.commandsRefused);
            },
            context);
    }
}

void EdgeNode::sayGoodbye() {
    std::lock_guard lock(mutex_);
    if (!born_) {
        return;
    }
    // Flushed first, so that the last gathered changes go out before the DDEATHs.
    flushLocked();
    for (size_t p = 0; p < deviceBorn_.size(); ++p) {
        deviceDeathLocked(p);
    }
    // Published here because a clean disconnect sends no will.
    transport_.publish(topic("NDEATH"), nodeDeathLocked(), 1, false);
    born_ = false;
}

bool EdgeNode::mayReplay() const {
    std::lock_guard lock(mutex_);
    return born_ && gateway_ != nullptr;
}

std::optional<int> EdgeNode::replay(const store::Entry& e) {
    std::lock_guard lock(mutex_);
    if (!born_ || gateway_ == nullptr || !transport_.publishAcked) {
        // nullopt means the entry cannot be sent now, while 0 marks an entry left out.
        return std::nullopt;
    }
    // Split at the first slash into device and tag name. For example, "plc1/a/b" looks up tag
    // "a/b" of "plc1".
    const auto slash = e.key.find('/');
    const auto id = slash == std::string::npos
                        ? std::nullopt
                        : gateway_->findTag(e.key.substr(0, slash), e.key.substr(slash + 1));
    if (!id || !deviceBorn_.at(id->plc)) {
        return 0;  // a tag no longer served, or a device not born now: left out
    }
    const TagConfig& tag = gateway_->config().plcs[id->plc].tags[id->tag];
    const TagState state = store::stateOf(e);
    pb::Payload p;
    p.set_timestamp(static_cast<uint64_t>(e.tsMs));
    p.set_seq(nextSeqLocked());
    pb::Payload_Metric* m = p.add_metrics();
    m->set_alias(aliases_->alias(id->plc, id->tag));
    m->set_timestamp(static_cast<uint64_t>(e.tsMs));
    // Marked historical, with the kept time stamp on both payload and metric rather than the
    // current time.
    m->set_is_historical(true);
    const pb::DataType type = dataTypeOf(tag);
    m->set_datatype(static_cast<uint32_t>(type));
    setValue(*m, type, state.quality == Quality::kBad ? nlohmann::json() : state.value);
    const std::string t = topic("DDATA", devices_.at(id->plc));
    const std::string bytes = p.SerializeAsString();
    const auto mid = transport_.publishAcked(t, bytes);
    if (mid) {
        ++stats_.dataMessages;
        stats_.dataBytes += t.size() + bytes.size();
        ++stats_.values;
    }
    return mid;
}

EdgeNode::Stats EdgeNode::stats() const {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    // online reports whether an NBIRTH has gone out in the current session.
    s.online = born_;
    return s;
}

}  // namespace fxgate::sparkplug

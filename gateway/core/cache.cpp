/*
 * Holds the latest state of every tag of every PLC, plus a status per PLC, guarded by mutex_, and
 * fans changes out to subscribed listeners guarded by listenerMutex_. Scan code feeds readings
 * through setValues or setValue and failures through setQuality. Each change is worked out under
 * mutex_, collected as events, and announced after that lock is released. A value change is
 * announced only when it moves beyond the tag's deadband from the value last announced, or when
 * quality returns to good. Subscription is a move-only handle that unsubscribes when reset.
 */
#include "core/cache.h"

#include "core/plant.h"

namespace fxgate {

std::string_view qualityName(Quality q) {
    switch (q) {
        case Quality::kGood:
            return "good";
        case Quality::kBad:
            return "bad";
        case Quality::kStale:
            return "stale";
    }
    // Reached only for a Quality value outside the enumerators.
    return "bad";
}

// Drops this handle's own subscription first, then takes over the other's. The moved-from handle's
// cache_ is nulled so its reset does nothing.
TagCache::Subscription& TagCache::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        reset();
        cache_ = o.cache_;
        id_ = o.id_;
        o.cache_ = nullptr;
    }
    return *this;
}

void TagCache::Subscription::reset() {
    if (cache_) {
        cache_->unsubscribe(id_);
        cache_ = nullptr;
    }
}

TagCache::TagCache(const Config& config) {
    size_t base = 0;
    for (const auto& p : config.plcs) {
        tags_.emplace_back(p.tags.size());
        status_.emplace_back();
        // tagBase_ gives each PLC's offset into the flat announced_ list. For example, PLCs with 3
        // and 5 tags get bases 0 and 3, and announced_ gets 8 entries.
        tagBase_.push_back(base);
        base += p.tags.size();
    }
    announced_.resize(base);
}

TagState TagCache::tag(size_t plc, size_t tag) const {
    std::lock_guard lock(mutex_);
    return tags_.at(plc).at(tag);
}

PlcStatus TagCache::status(size_t plc) const {
    std::lock_guard lock(mutex_);
    return status_.at(plc);
}

std::vector<TagState> TagCache::tags(size_t plc) const {
    std::lock_guard lock(mutex_);
    return tags_.at(plc);
}

TagCache::Subscription TagCache::subscribe(Listener listener) {
    std::lock_guard lock(listenerMutex_);
    const uint64_t id = nextId_++;
    listeners_.emplace_back(id, std::move(listener));
    return Subscription(this, id);
}

void TagCache::unsubscribe(uint64_t id) {
    std::lock_guard lock(listenerMutex_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void TagCache::announce(std::span<const CacheEvent> events) {
    std::lock_guard lock(listenerMutex_);
    for (const CacheEvent& e : events) {
        for (const auto& [id, l] : listeners_) {
            // Each event reaches every listener, in subscription order, before the next event is
            // delivered.
            l(e);
        }
    }
}

// Expects mutex_ to be held by the caller, as setValues does.
std::optional<CacheEvent> TagCache::takeValue(size_t plc, size_t tag, const TagConfig& config,
                                              const fxclient::Value& value) {
    TagState& t = tags_.at(plc).at(tag);
    const auto now = std::chrono::steady_clock::now();
    // The same reading as last time, good before and after: nothing to
    // work out (most scans of a plant change few tags).
    if (t.known && t.quality == Quality::kGood && t.plcValue && t.plcValue->type == value.type &&
        t.plcValue->items == value.items) {
        t.readAt = now;
        return std::nullopt;
    }
    // Deadband is measured against the last announced value, not the last read. A slow drift
    // therefore builds up until it crosses the deadband.
    nlohmann::json& last = announced_.at(tagBase_[plc] + tag);
    nlohmann::json v = engineeringValue(config, value);
    // A tag that is unknown or was bad or stale always announces on its first good reading.
    const bool qualityChanged = t.quality != Quality::kGood || !t.known;
    const bool valueChanged = last.is_null() || beyondDeadband(config, last, v);
    t.value = std::move(v);
    t.plcValue = value;
    t.readAt = now;
    t.known = true;
    t.error.clear();
    t.quality = Quality::kGood;
    if (!qualityChanged && !valueChanged) {
        return std::nullopt;
    }
    t.ts = std::chrono::system_clock::now();
    last = t.value;
    return TagChange{plc, tag, t};
}

void TagCache::setValue(size_t plc, size_t tag, const TagConfig& config,
                        const fxclient::Value& value) {
    const Read one{tag, &config, &value};
    setValues(plc, std::span<const Read>(&one, 1));
}

void TagCache::setValues(size_t plc, std::span<const Read> reads) {
    std::vector<CacheEvent> events;
    {
        std::lock_guard lock(mutex_);
        for (const Read& r : reads) {
            if (auto e = takeValue(plc, r.tag, *r.config, *r.value)) {
                events.push_back(std::move(*e));
            }
        }
    }
    // Announcing outside mutex_ lets listeners call tag() or tags() without waiting on the lock
    // held here.
    if (!events.empty()) {
        announce(events);
    }
}

void TagCache::setQuality(size_t plc, size_t tag, Quality quality, std::string error) {
    std::optional<CacheEvent> event;
    {
        std::lock_guard lock(mutex_);
        TagState& t = tags_.at(plc).at(tag);
        if (t.known && t.quality == quality && t.error == error) {
            return;
        }
        // A change in the error text alone is stored but not announced.
        const bool announceIt = !t.known || t.quality != quality;
        t.known = true;
        t.quality = quality;
        t.error = std::move(error);
        if (announceIt) {
            t.ts = std::chrono::system_clock::now();
            event = TagChange{plc, tag, t};
        }
    }
    if (event) {
        announce(std::span<const CacheEvent>(&*event, 1));
    }
}

void TagCache::setStatus(size_t plc, const PlcStatus& status, bool announceIt) {
    {
        std::lock_guard lock(mutex_);
        status_.at(plc) = status;
    }
    if (announceIt) {
        const CacheEvent e = StatusChange{plc, status};
        announce(std::span<const CacheEvent>(&e, 1));
    }
}

// Each known tag becomes stale. Each PLC is marked offline, with since updated only if it was
// online, and its status is always announced.
void TagCache::markAllStopped() {
    for (size_t p = 0; p < tags_.size(); ++p) {
        for (size_t t = 0; t < tags_[p].size(); ++t) {
            if (tag(p, t).known) {
                setQuality(p, t, Quality::kStale, "the gateway stopped");
            }
        }
        PlcStatus s = status(p);
        if (s.online) {
            s.online = false;
            s.since = std::chrono::system_clock::now();
        }
        s.lastError = "the gateway stopped";
        setStatus(p, s, true);
    }
}

}  // namespace fxgate

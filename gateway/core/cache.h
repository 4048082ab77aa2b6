// The tag cache: the current value, quality and time of every tag, and the
// status and counters of every PLC. Line workers write it; every front end
// (MQTT, HTTP/SSE, Modbus) reads it and subscribes to its changes, so all of
// them see the same values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/config.h"
#include "zelfx/fxclient.hpp"

namespace fxgate {

enum class Quality { kGood, kBad, kStale };
// "good", "bad", "stale".
std::string_view qualityName(Quality q);

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct TagState {
    nlohmann::json value;                     // engineering value; null before the first read
    std::optional<fxclient::Value> plcValue;  // the value as the PLC holds it
    Quality quality = Quality::kBad;
    SystemTime ts{};      // when the value or the quality last changed
    SteadyTime readAt{};  // last good read (steady clock)
    std::string error;    // why the quality is not good
    bool known = false;   // read, or failed, at least once
};

// Durations counted into fixed buckets, for the metrics' histograms.
struct DurationHistogram {
    static constexpr std::array<double, 12> kBoundsS{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   5};
    std::array<uint64_t, kBoundsS.size()> counts{};  // above the bound before, at or below this one
    uint64_t overflow = 0;                           // above the last bound
    double sumS = 0;

    void add(double seconds) {
        sumS += seconds;
        for (size_t i = 0; i < kBoundsS.size(); ++i) {
            if (seconds <= kBoundsS[i]) {
                ++counts[i];
                return;
            }
        }
        ++overflow;
    }
};

struct PlcStatus {
    bool online = false;
    std::string family;             // "FX3U"; empty until known
    std::optional<uint16_t> model;  // D8001
    double scanMs = 0;              // one pass over every tag, last measured
    uint64_t scans = 0;             // poll groups read
    fxclient::Counters counters;    // of the PLC's client
    uint64_t errors = 0;            // failed exchanges (time-outs, NAKs, bad replies, drops)
    uint64_t writesOk = 0;
    uint64_t writesFailed = 0;
    std::string lastError;
    SystemTime since{};              // when `online` last changed
    uint64_t reconnectAttempts = 0;  // failed tries since the PLC went offline
    SystemTime nextTry{};            // offline: when the worker tries it again
    std::string hint;                // offline: the usual causes of lastError, if any
    DurationHistogram scanTimes;     // each poll group's read
    double busyS = 0;                // time the line spent reading this PLC's tags
    double lineBusyShare = 0;  // share of time the PLC's line spent in exchanges (all PLCs on it)
};

// One change, as subscribers get it.
struct TagChange {
    size_t plc;
    size_t tag;
    TagState state;
};
struct StatusChange {
    size_t plc;
    PlcStatus status;
};
using CacheEvent = std::variant<TagChange, StatusChange>;

class TagCache {
  public:
    using Listener = std::function<void(const CacheEvent&)>;

    // Keeps the listener subscribed while it lives.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(TagCache* cache, uint64_t id) : cache_(cache), id_(id) {}
        Subscription(Subscription&& o) noexcept : cache_(o.cache_), id_(o.id_) {
            o.cache_ = nullptr;
        }
        Subscription& operator=(Subscription&& o) noexcept;
        ~Subscription() { reset(); }
        void reset();

      private:
        TagCache* cache_ = nullptr;
        uint64_t id_ = 0;
    };

    explicit TagCache(const Config& config);
    TagCache(const TagCache&) = delete;
    TagCache& operator=(const TagCache&) = delete;

    TagState tag(size_t plc, size_t tag) const;
    PlcStatus status(size_t plc) const;
    std::vector<TagState> tags(size_t plc) const;

    // Listeners run on the thread that made the change (a line worker),
    // one at a time, outside the cache's lock; they must return quickly and
    // must not subscribe or unsubscribe. A change to a tag is announced when
    // its value moved beyond the deadband or its quality changed.
    [[nodiscard]] Subscription subscribe(Listener listener);

    // Workers' side. `config` gives the deadband.
    void setValue(size_t plc, size_t tag, const TagConfig& config, const fxclient::Value& value);
    // The good values of one scan of a PLC: one lock, and the changes
    // announced together, in the order given.
    struct Read {
        size_t tag;
        const TagConfig* config;
        const fxclient::Value* value;
    };
    void setValues(size_t plc, std::span<const Read> reads);
    void setQuality(size_t plc, size_t tag, Quality quality, std::string error);
    void setStatus(size_t plc, const PlcStatus& status, bool announce);
    // Every tag of every PLC stale and every PLC offline (a clean stop).
    void markAllStopped();

  private:
    // Runs every listener on each event, in order, under the listeners' lock.
    void announce(std::span<const CacheEvent> events);
    // Takes a good value under the lock; the event to announce, if any.
    std::optional<CacheEvent> takeValue(size_t plc, size_t tag, const TagConfig& config,
                                        const fxclient::Value& value);
    void unsubscribe(uint64_t id);

    mutable std::mutex mutex_;
    std::vector<std::vector<TagState>> tags_;
    std::vector<PlcStatus> status_;
    std::vector<nlohmann::json> announced_;  // flat per PLC: last announced value (deadband base)
    std::vector<size_t> tagBase_;

    std::mutex listenerMutex_;
    std::vector<std::pair<uint64_t, Listener>> listeners_;
    uint64_t nextId_ = 1;
};

}  // namespace fxgate

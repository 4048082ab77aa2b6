// What the page and the API show of the past: a bounded history of every
// tag's value (fed from the tag cache) and the journal of the last writes
// (fed by the gateway's one write path).
//
// Memory: a tag keeps at most `maxPoints` points of 16 bytes, and only the
// points of the last `window`; a point is stored when the cache announces a
// change (a value beyond the deadband, or a quality change), so a tag whose
// value stands still costs nothing. A tag's points sit in a ring that grows
// to maxPoints and no further. Worst case: tags x maxPoints x 16 B (1,000
// tags at the default 1,800 points: 28.8 MB), and never more than
// `maxBytes`: a plant whose tags would need more keeps fewer points per tag
// (maxPoints() says how many).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/cache.h"

namespace fxgate {

class TagHistory {
  public:
    struct Point {
        int64_t ms;    // Unix time in milliseconds
        double value;  // NaN while the quality is not good (a gap in a chart)
    };
    static constexpr auto kDefaultWindow = std::chrono::minutes(15);
    static constexpr size_t kDefaultMaxPoints = 1800;
    static constexpr uint64_t kDefaultMaxBytes = 32ull << 20;
    // What a point costs.
    static constexpr uint64_t kPointBytes = sizeof(Point);

    // One series per tag of `config`, each seeded with the tag's current state.
    TagHistory(const Config& config, const TagCache& cache,
               std::chrono::milliseconds window = kDefaultWindow,
               size_t maxPoints = kDefaultMaxPoints, uint64_t maxBytes = kDefaultMaxBytes);

    // A cache event (a listener of the cache calls this).
    void add(const CacheEvent& e);

    // The points of the last `span` (at most the window), oldest first; the
    // value that held at the start of the span opens it, and the current
    // value closes it at `now`.
    std::vector<Point> points(size_t plc, size_t tag, std::chrono::milliseconds span,
                              SystemTime now = std::chrono::system_clock::now()) const;
    std::chrono::milliseconds window() const { return window_; }
    size_t maxPoints() const { return maxPoints_; }
    // Points held now, over every tag.
    size_t size() const;

    // The number a chart plots: numbers as they are, bools 0/1; nothing for
    // strings and arrays.
    static std::optional<double> plottable(const nlohmann::json& value);

  private:
    void push(size_t plc, size_t tag, SystemTime at, const TagState& s);

    // A tag's points, oldest first: grows to `max`, then each new point
    // takes the oldest one's place.
    class Ring {
      public:
        size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        const Point& operator[](size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
        const Point& back() const { return (*this)[size_ - 1]; }
        void push(Point p, size_t max);
        void popFront();

      private:
        std::vector<Point> buf_;
        size_t head_ = 0;
        size_t size_ = 0;
    };

    std::chrono::milliseconds window_;
    size_t maxPoints_;
    mutable std::mutex mutex_;
    std::vector<std::vector<Ring>> series_;  // per PLC, per tag
};

// One write as the journal keeps it.
struct WriteRecord {
    SystemTime at;
    std::string source;  // "http", "mqtt", "modbus"
    std::string client;
    std::string tag;  // "plc/tag"
    nlohmann::json before;
    nlohmann::json requested;
    nlohmann::json stored;  // what the PLC held after the write; null when not read back
    std::string outcome;    // "ok", "bad value", ...
    std::string reason;
    std::string user{};  // the writer's name, when known
    nlohmann::json toJson() const;
};

// The last writes of the process (across reloads), newest last, and counts
// by source and outcome.
class WriteJournal {
  public:
    static constexpr size_t kKeep = 100;
    void add(WriteRecord r);
    std::vector<WriteRecord> last() const;
    // Writes of a source: [accepted, refused].
    std::array<uint64_t, 2> counts(const std::string& source) const;

  private:
    mutable std::mutex mutex_;
    std::deque<WriteRecord> records_;
    std::vector<std::pair<std::string, std::array<uint64_t, 2>>> counts_;
};

WriteJournal& writeJournal();

}  // namespace fxgate

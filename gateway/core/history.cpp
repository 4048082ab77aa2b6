/*
 * Keeps a ring of time-stamped points per tag, fed by cache TagChange events. Each ring is trimmed
 * to a time window and to a per-tag point cap that a memory budget can lower, and points() cuts a
 * span from it, padded at both ends for charting. The mutex guards the series in add, points and
 * size; the constructor seeds the rings before the object is shared. WriteJournal keeps the last
 * kKeep write records plus per-source accepted/refused counts under its own mutex, and
 * writeJournal() returns the single process-wide instance that the gateway fills on every write.
 */
#include "core/history.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"

namespace fxgate {

namespace {

int64_t unixMs(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

TagHistory::TagHistory(const Config& config, const TagCache& cache,
                       std::chrono::milliseconds window, size_t maxPoints, uint64_t maxBytes)
    : window_(window), maxPoints_(std::max<size_t>(maxPoints, 2)) {
    size_t tags = 0;
    for (const auto& p : config.plcs) {
        tags += p.tags.size();
    }
    if (tags > 0) {
        // Example with the default 32 MiB budget, 16-byte points and 2,000 tags: 33,554,432 / 16 /
        // 2,000 = 1,048 points per tag, below 1,800, so the cap drops to 1,048. The floor of 2
        // keeps room for a point older than the window plus a newer one.
        const uint64_t fit = std::max<uint64_t>(maxBytes / kPointBytes / tags, 2);
        if (fit < maxPoints_) {
            logNotice("http: the trend keeps " + std::to_string(fit) + " points a tag (of " +
                      std::to_string(maxPoints_) + ") to stay within " +
                      std::to_string(maxBytes >> 20) + " MiB for " + std::to_string(tags) +
                      " tags (history_memory_mb in [http]); the chart's ranges come from the "
                      "lasting history");
            maxPoints_ = static_cast<size_t>(fit);
        }
    }
    series_.resize(config.plcs.size());
    for (size_t p = 0; p < config.plcs.size(); ++p) {
        series_[p].resize(config.plcs[p].tags.size());
        const auto states = cache.tags(p);
        for (size_t t = 0; t < states.size() && t < series_[p].size(); ++t) {
            // Only tags the cache already knows are seeded, each at its own timestamp.
            if (states[t].known) {
                push(p, t, states[t].ts, states[t]);
            }
        }
    }
}

std::optional<double> TagHistory::plottable(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    return std::nullopt;
}

void TagHistory::add(const CacheEvent& e) {
    // Every event other than TagChange is ignored. A change with a zero timestamp is stored at the
    // current time.
    if (const auto* t = std::get_if<TagChange>(&e)) {
        std::lock_guard lock(mutex_);
        push(t->plc, t->tag,
             t->state.ts == SystemTime{} ? std::chrono::system_clock::now() : t->state.ts,
             t->state);
    }
}

void TagHistory::Ring::push(Point p, size_t max) {
    // Growth doubles the buffer, starting at 4 and capped at max: with max 1,800 the sizes run 4,
    // 8, ..., 1,024, then 1,800. The copy puts the oldest point first, which is why head_ restarts
    // at 0.
    if (size_ == buf_.size() && size_ < max) {
        // Room for more: a new buffer, oldest first, up to twice as long.
        std::vector<Point> grown;
        grown.reserve(std::min(max, std::max<size_t>(4, 2 * size_)));
        for (size_t i = 0; i < size_; ++i) {
            grown.push_back((*this)[i]);
        }
        grown.resize(grown.capacity());
        buf_ = std::move(grown);
        head_ = 0;
    }
    if (size_ < buf_.size()) {
        buf_[(head_ + size_) % buf_.size()] = p;
        ++size_;
    } else {
        buf_[head_] = p;  // full: the oldest goes
        head_ = (head_ + 1) % buf_.size();
    }
}

void TagHistory::Ring::popFront() {
    // Does nothing on an empty ring. A non-empty ring always has a non-empty buffer, so the modulo
    // is defined.
    if (size_ > 0) {
        head_ = (head_ + 1) % buf_.size();
        --size_;
    }
}

void TagHistory::push(size_t plc, size_t tag, SystemTime at, const TagState& s) {
    // Ignores indices outside the series built from the config.
    if (plc >= series_.size() || tag >= series_[plc].size()) {
        return;
    }
    const auto v = s.quality == Quality::kGood ? plottable(s.value) : std::optional<double>{};
    // Any state that is not good becomes a NaN gap point, while a good value that cannot be
    // plotted is not stored at all.
    if (s.quality == Quality::kGood && !v) {
        return;  // strings and arrays have no chart
    }
    auto& d = series_[plc][tag];
    const int64_t ms = unixMs(at);
    // When the quality drops, the last value is first repeated at this moment, so a chart runs
    // flat up to the gap instead of sloping into it.
    if (!v && !d.empty() && !std::isnan(d.back().value) && d.back().ms < ms) {
        d.push({ms, d.back().value}, maxPoints_);  // the value held until the quality went
    }
    d.push({ms, v.value_or(std::numeric_limits<double>::quiet_NaN())}, maxPoints_);
    // Keep one point older than the window: it says what held at its start.
    const int64_t oldest = ms - window_.count();
    while (d.size() > 1 && d[1].ms <= oldest) {
        d.popFront();
    }
}

std::vector<TagHistory::Point> TagHistory::points(size_t plc, size_t tag,
                                                  std::chrono::milliseconds span,
                                                  SystemTime now) const {
    std::vector<Point> out;
    const int64_t end = unixMs(now);
    // The span is clamped to the window. With a 60 s span, start = end - 60,000.
    const int64_t start = end - std::min(span, window_).count();
    std::lock_guard lock(mutex_);
    if (plc >= series_.size() || tag >= series_[plc].size()) {
        return out;
    }
    const auto& d = series_[plc][tag];
    for (size_t i = 0; i < d.size(); ++i) {
        if (d[i].ms < start) {
            // The value that held when the span began.
            if (i + 1 == d.size() || d[i + 1].ms > start) {
                out.push_back({start, d[i].value});
            }
            continue;
        }
        out.push_back(d[i]);
    }
    // The last value is repeated at `now` so the chart reaches the present. An empty series gives
    // no points.
    if (!out.empty() && out.back().ms < end) {
        out.push_back({end, out.back().value});
    }
    return out;
}

size_t TagHistory::size() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& plc : series_) {
        for (const auto& d : plc) {
            n += d.size();
        }
    }
    return n;
}

nlohmann::json WriteRecord::toJson() const {
    // Time is formatted with isoTime. reason and user are added only when they are non-empty.
    nlohmann::json j = {{"time", isoTime(at)}, {"source", source},  {"client", client},
                        {"tag", tag},          {"old", before},     {"new", requested},
                        {"value", stored},     {"outcome", outcome}};
    if (!reason.empty()) {
        j["reason"] = reason;
    }
    if (!user.empty()) {
        j["user"] = user;
    }
    return j;
}

void WriteJournal::add(WriteRecord r) {
    std::lock_guard lock(mutex_);
    // Linear search over the sources seen so far. Counts keep growing after old records are
    // dropped past kKeep.
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [&](const auto& c) { return c.first == r.source; });
    if (it == counts_.end()) {
        counts_.push_back({r.source, {0, 0}});
        it = counts_.end() - 1;
    }
    // Slot 0 counts writes whose outcome is "ok", and slot 1 counts every other outcome, including
    // refusals made before anything was sent.
    ++it->second[r.outcome == "ok" ? 0 : 1];
    records_.push_back(std::move(r));
    while (records_.size() > kKeep) {
        records_.pop_front();
    }
}

std::vector<WriteRecord> WriteJournal::last() const {
    std::lock_guard lock(mutex_);
    // A copy, oldest first.
    return {records_.begin(), records_.end()};
}

std::array<uint64_t, 2> WriteJournal::counts(const std::string& source) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : counts_) {
        if (c.first == source) {
            return c.second;
        }
    }
    // A source with no writes gets {0, 0}.
    return {0, 0};
}

WriteJournal& writeJournal() {
    // A function-local static is created once, on first use, and lives for the whole process,
    // across gateway reloads.
    static WriteJournal journal;
    return journal;
}

}  // namespace fxgate

// Fuzz target: the query of a history request (from, to, points, format)
// and the downsampled read it leads to, on arbitrary bytes.
//
// Input: eight bytes of "now" (Unix ms, little-endian, folded into the
// years 1970-2100), then the request target ("/h?from=...&to=...").
//
// Checked: nothing throws; a refusal names the parameter at fault; an
// accepted query has 0 <= from <= to <= 2^50 and 2 <= points <= 10000,
// asks for the same again when written back as a target, and when read
// from a store holding a known series (on disk, as fxgate keeps it)
// answers at most `points` buckets, rising, each inside [from, to] with
// min <= mean <= max and no more points than the series has.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "history_query.h"
#include "store/store.h"

namespace zelfuzz {
namespace {

using fxgate::http::HistoryQuery;

// 2,000 points a second apart from here, with a gap now and then.
constexpr int64_t kStartMs = 1'700'000'000'000;
constexpr int kPoints = 2000;

struct Series {
    std::string path;
    std::unique_ptr<fxgate::store::Store> store;
    int64_t kept = 0;

    Series() {
        path = (std::filesystem::temp_directory_path() /
                ("zelfx-history-fuzz-" + std::to_string(getpid()) + ".db"))
                   .string();
        std::filesystem::remove(path);
        fxgate::store::Settings s;
        s.path = path;
        s.retention = std::chrono::hours(24 * 365 * 200);  // nothing pruned
        store = std::make_unique<fxgate::store::Store>(s);
        for (int i = 0; i < kPoints; ++i) {
            const bool gap = i % 97 == 0;
            store->record("plc/tag", kStartMs + int64_t{i} * 1000,
                          gap ? NAN : std::sin(i / 50.0) * 100);
            kept += gap ? 0 : 1;
        }
        store->flush();
    }
    ~Series() {
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::remove(path + suffix, ec);
        }
    }
};

Series& series() {
    static Series s;
    return s;
}

std::string targetOf(const HistoryQuery& q) {
    return "/h?from=" + std::to_string(q.fromMs) + "&to=" + std::to_string(q.toMs) +
           "&points=" + std::to_string(q.points) + "&format=" + (q.csv ? "csv" : "json");
}

}  // namespace

int HistoryQueryOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    Input in(data, size);
    const uint64_t raw = uint64_t{in.u32()} | uint64_t{in.u32()} << 32;
    const auto now = static_cast<int64_t>(raw % 4'102'444'800'000);  // to 2100
    const std::string target(in.rest());

    std::string why;
    const auto q = fxgate::http::parseHistoryQuery(target, now, why);
    if (!q) {
        FUZZ_CHECK(why.starts_with("'from'") || why.starts_with("'to'") ||
                   why.starts_with("'points'") || why.starts_with("'format'"));
        FUZZ_CHECK(fxgate::http::wantsRange(target));
        return 0;
    }
    FUZZ_CHECK(0 <= q->fromMs && q->fromMs <= q->toMs && q->toMs <= HistoryQuery::kMaxMs);
    FUZZ_CHECK(q->points >= HistoryQuery::kMinPoints && q->points <= HistoryQuery::kMaxPoints);
    std::string again;
    const auto back = fxgate::http::parseHistoryQuery(targetOf(*q), 0, again);
    FUZZ_CHECK(back && back->fromMs == q->fromMs && back->toMs == q->toMs &&
               back->points == q->points && back->csv == q->csv);

    // Most targets miss the series: aim the rest at it, keeping the span
    // and the number of points.
    HistoryQuery at = *q;
    if (at.toMs < kStartMs || at.fromMs > kStartMs + kPoints * 1000) {
        const int64_t span = std::min<int64_t>(at.toMs - at.fromMs, HistoryQuery::kMaxMs / 2);
        at.fromMs = kStartMs + (at.fromMs % (kPoints * 1000)) - span / 2;
        at.toMs = at.fromMs + span;
    }
    const auto buckets = series().store->range("plc/tag", at.fromMs, at.toMs, at.points).value();
    FUZZ_CHECK(buckets.size() <= at.points);
    uint64_t total = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
        const auto& b = buckets[i];
        FUZZ_CHECK(b.fromMs >= at.fromMs && b.fromMs <= at.toMs);
        FUZZ_CHECK(i == 0 || b.fromMs > buckets[i - 1].fromMs);
        FUZZ_CHECK(b.count > 0);
        FUZZ_CHECK(b.min <= b.max);
        FUZZ_CHECK(b.mean >= b.min - 1e-9 && b.mean <= b.max + 1e-9);
        total += b.count;
    }
    FUZZ_CHECK(total <= static_cast<uint64_t>(series().kept));
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::HistoryQueryOneInput(data, size);
}
#endif

// The query of a history request: which stretch of a tag's lasting history,
// in how many buckets, as JSON or CSV.
//
//   GET /api/plcs/{plc}/tags/{tag}/history?from=MS&to=MS&points=N&format=csv
//
// None of this touches the store or the network, so it is tested and
// fuzzed on its own.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fxgate::http {

// The value of `name` in the target's query ("/x?a=1&b=2"); nullopt when
// absent.
std::optional<std::string_view> queryParam(std::string_view target, std::string_view name);

// A whole number from `lo` to `hi`, as the whole text.
template <typename T>
std::optional<T> numberIn(std::string_view v, T lo, T hi) {
    T n{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < lo || n > hi) {
        return std::nullopt;
    }
    return n;
}

struct HistoryQuery {
    int64_t fromMs = 0;  // Unix ms, 0 <= fromMs <= toMs
    int64_t toMs = 0;    // Unix ms, at most kMaxMs
    size_t points = 1000;
    bool csv = false;

    static constexpr int64_t kMaxMs = int64_t{1} << 50;
    static constexpr size_t kMinPoints = 2;
    static constexpr size_t kMaxPoints = 10000;
};

// Whether the target asks for the lasting history (any of from, to,
// points, format) rather than the last minutes in memory.
bool wantsRange(std::string_view target);

// The range the target asks for: `to` defaults to `nowMs`, `from` to an
// hour before `to` (not before 0), `points` to 1000, the format to JSON.
// nullopt with `why` (for a 400 answer) when a parameter is not valid.
std::optional<HistoryQuery> parseHistoryQuery(std::string_view target, int64_t nowMs,
                                              std::string& why);

}  // namespace fxgate::http

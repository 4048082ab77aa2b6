/*
 * Parses the query of a history request without decoding percent escapes. queryParam finds a raw
 * value by exact name, and numberIn accepts it only as a whole number within bounds.
 * parseHistoryQuery resolves `to` first, because `from` is bounded by it, then points and format,
 * and it stops at the first bad parameter with its message.
 */
#include "history_query.h"

#include <algorithm>

namespace fxgate::http {

std::optional<std::string_view> queryParam(std::string_view target, std::string_view name) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Requires '=' right after the name, so "fromx=1" does not match "from" and a bare "from"
        // is skipped. "from=" yields an empty value, which numberIn rejects.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            // The first occurrence wins; later repeats are ignored.
            return pair.substr(name.size() + 1);
        }
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    return std::nullopt;
}

bool wantsRange(std::string_view target) {
    return queryParam(target, "from") || queryParam(target, "to") || queryParam(target, "points") ||
           queryParam(target, "format");
}

std::optional<HistoryQuery> parseHistoryQuery(std::string_view target, int64_t nowMs,
                                              std::string& why) {
    using Q = HistoryQuery;
    HistoryQuery q;
    const auto toText = queryParam(target, "to");
    const auto to = toText ? numberIn<int64_t>(*toText, 0, Q::kMaxMs)
                           : std::optional<int64_t>(std::clamp<int64_t>(nowMs, 0, Q::kMaxMs));
    if (!to) {
        why = "'to' must be a time in Unix milliseconds";
        return std::nullopt;
    }
    q.toMs = *to;
    const auto fromText = queryParam(target, "from");
    const auto from = fromText ? numberIn<int64_t>(*fromText, 0, q.toMs)
                               : std::optional<int64_t>(std::max<int64_t>(0, q.toMs - 3600 * 1000));
    if (!from) {
        why = "'from' must be a time in Unix milliseconds, not after 'to'";
        return std::nullopt;
    }
    q.fromMs = *from;
    const auto pointsText = queryParam(target, "points");
    // Without `points` the default of 1000 stays; a given value must be from 2 to 10000.
    const auto points = pointsText ? numberIn<size_t>(*pointsText, Q::kMinPoints, Q::kMaxPoints)
                                   : std::optional<size_t>(q.points);
    if (!points) {
        why = "'points' must be a whole number from 2 to 10000";
        return std::nullopt;
    }
    q.points = *points;
    // A missing format means JSON; matching is exact, so "JSON" is refused.
    const auto format = queryParam(target, "format").value_or("json");
    if (format != "json" && format != "csv") {
        why = "'format' must be json or csv";
        return std::nullopt;
    }
    q.csv = format == "csv";
    return q;
}

}  // namespace fxgate::http

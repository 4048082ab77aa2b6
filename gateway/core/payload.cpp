/*
 * Turns cache state and configuration into JSON. plantSnapshot walks every configured PLC by
 * index, pairs the cache's tag states with the configured tags by position, and nests
 * statusPayload and tagPayload for each.
 */
#include "core/payload.h"

#include "core/gateway.h"

namespace fxgate {

nlohmann::json tagPayload(const TagConfig& tag, const TagState& state) {
    nlohmann::json j;
    j["value"] = state.value;
    j["ts"] = isoTime(state.ts);
    j["quality"] = qualityName(state.quality);
    if (!tag.unit.empty()) {
        j["unit"] = tag.unit;
    }
    // A good tag carries no leftover error text, and an empty message is never shown.
    if (state.quality != Quality::kGood && !state.error.empty()) {
        j["error"] = state.error;
    }
    return j;
}

nlohmann::json statusPayload(const PlcConfig& plc, const PlcStatus& s) {
    nlohmann::json j;
    j["online"] = s.online;
    // An empty family (none detected yet) shows as null rather than "".
    j["family"] = s.family.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.family);
    j["model"] = s.model ? nlohmann::json(*s.model) : nlohmann::json(nullptr);
    j["port"] = plc.port;
    if (plc.protocol == fxclient::Protocol::kComputerLink) {
        j["station"] = plc.link.station;
    }
    // Truncates toward zero to three decimals: a share of 0.12345 shows as 0.123, 12.3456 ms as
    // 12.345.
    j["line_busy_share"] = static_cast<double>(static_cast<int64_t>(s.lineBusyShare * 1000)) / 1000;
    j["scan_ms"] = static_cast<double>(static_cast<int64_t>(s.scanMs * 1000)) / 1000;
    j["scans"] = s.scans;
    j["transactions"] = s.counters.transactions;
    j["errors"] = s.errors;
    j["retries"] = s.counters.retries;
    j["timeouts"] = s.counters.timeouts;
    j["naks"] = s.counters.naks;
    j["checksum_errors"] = s.counters.checksumErrors;
    j["reconnects"] = s.counters.reconnects;
    j["late_bytes"] = s.counters.lateBytes;
    j["writes_ok"] = s.writesOk;
    j["writes_failed"] = s.writesFailed;
    // A default time means never set, so "since" is left out.
    if (s.since != SystemTime{}) {
        j["since"] = isoTime(s.since);
    }
    if (!s.lastError.empty()) {
        j["error"] = s.lastError;
    }
    // Shown only while offline with a try scheduled; connect() clears nextTry, so an online PLC
    // never shows these.
    if (!s.online && s.nextTry != SystemTime{}) {
        j["reconnect_attempts"] = s.reconnectAttempts;
        j["next_try"] = isoTime(s.nextTry);
        if (!s.hint.empty()) {
            j["hint"] = s.hint;
        }
    }
    return j;
}

nlohmann::json plantSnapshot(const Gateway& gateway) {
    nlohmann::json plcs = nlohmann::json::array();
    const Config& c = gateway.config();
    for (size_t p = 0; p < c.plcs.size(); ++p) {
        nlohmann::json tags = nlohmann::json::object();
        const auto states = gateway.cache().tags(p);
        for (size_t t = 0; t < states.size(); ++t) {
            // A tag never read (known false) is left out of "tags".
            if (states[t].known) {
                tags[c.plcs[p].tags[t].name] = tagPayload(c.plcs[p].tags[t], states[t]);
            }
        }
        plcs.push_back({{"name", c.plcs[p].name},
                        {"status", statusPayload(c.plcs[p], gateway.cache().status(p))},
                        {"tags", std::move(tags)}});
    }
    return {{"plcs", std::move(plcs)}};
}

}  // namespace fxgate

/*
 * Checks the Modbus parts of a parsed TOML configuration and turns a checked one into server
 * settings, per-PLC units and warnings. The static helpers read a key, check its type and range,
 * and report each problem to ConfigDiagnostics against the TOML node it came from, leaving that
 * value out. installConfigHooks registers these readers so problems surface at load time.
 * settingsOf, unitsOf and warningsOf then read the same tables again from a loaded Config. unitsOf
 * gives each PLC a unit id, merges its [plc.modbus] keys with its tags into mapping options, and
 * builds one Mapping per PLC.
 */
#include "modbus/config.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace fxgate::modbus {
namespace {

using fxclient::Device;
using fxclient::DeviceKind;

// Reports keys of `t` outside `known`.
void unknownKeys(const toml::table& t, std::initializer_list<std::string_view> known,
                 std::string_view where, ConfigDiagnostics& d) {
    // Each key not listed in `known` is reported on its own node. The table is still read, so one
    // misspelt key does not hide other errors.
    for (const auto& [key, node] : t) {
        if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
            d.error(node, "unknown key '" + std::string(key.str()) + "' in " + std::string(where));
        }
    }
}

// Returns nullopt both when the key is absent (no diagnostic) and when the value is not an exact
// integer or lies outside lo..hi inclusive (one diagnostic). In either case the caller keeps its
// default.
std::optional<int64_t> integer(const toml::table& t, std::string_view key, int64_t lo, int64_t hi,
                               std::string_view where, ConfigDiagnostics& d) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        return std::nullopt;
    }
    // value_exact accepts only a TOML integer, so a float such as 60.0 or a string "60" is
    // reported rather than converted.
    const auto v = n->value_exact<int64_t>();
    if (!v || *v < lo || *v > hi) {
        d.error(*n, std::string(key) + " in " + std::string(where) + " must be an integer from " +
                        std::to_string(lo) + " to " + std::to_string(hi));
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> text(const toml::table& t, std::string_view key, std::string_view where,
                                ConfigDiagnostics& d) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        return std::nullopt;
    }
    // A non-string value is reported and the empty optional is still returned, so the caller
    // treats the key as unset.
    const auto v = n->value_exact<std::string>();
    if (!v) {
        d.error(*n, std::string(key) + " in " + std::string(where) + " must be a string");
    }
    return v;
}

// Fills only the fields whose keys are present and valid; every other field keeps the
// ModbusSettings default.
void readSection(const toml::node& node, ConfigDiagnostics& d, ModbusSettings& s) {
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        d.error(node, "'modbus' must be a table ([modbus])");
        return;
    }
    unknownKeys(*t, {"listen", "max_connections", "idle_timeout_s"}, "[modbus]", d);
    if (const auto listen = text(*t, "listen", "[modbus]", d)) {
        // The last colon splits host from port, so "[::1]:1502" gives host "[::1]" and port 1502.
        const size_t colon = listen->rfind(':');
        uint32_t port = 0;
        const char* end = listen->data() + listen->size();
        // The port digits must run to the end of the string and fit in 0..65535. An empty host
        // (":1502"), a missing colon or trailing text such as "1502x" all fail. Port 0 is
        // accepted.
        const bool ok = colon != std::string::npos && colon > 0 &&
                        std::from_chars(listen->data() + colon + 1, end, port).ptr == end &&
                        colon + 1 < listen->size() && port <= 65535;
        if (!ok) {
            d.error(*t->get("listen"),
                    "listen in [modbus] must be HOST:PORT, e.g. \"127.0.0.1:1502\" (got \"" +
                        *listen + "\")");
        } else {
            s.host = listen->substr(0, colon);
            // Brackets around an IPv6 host are stripped, so "[::1]" becomes "::1".
            if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') {
                s.host = s.host.substr(1, s.host.size() - 2);
            }
            s.port = static_cast<uint16_t>(port);
        }
    }
    // A value outside the range is reported, and the default of 16 connections stays.
    if (const auto n = integer(*t, "max_connections", 1, 1024, "[modbus]", d)) {
        s.maxConnections = static_cast<uint32_t>(*n);
    }
    if (const auto n = integer(*t, "idle_timeout_s", 1, 86400, "[modbus]", d)) {
        // s.idle is held in milliseconds and the seconds convert, so 60 becomes 60000 ms.
        s.idle = std::chrono::seconds(*n);
    }
}

// "D100-D199" or "D100".
std::optional<WritableRange> parseRange(std::string_view s, std::string& why) {
    // With no dash, substr(0, npos) is the whole string and b parses the same text, so "D100"
    // becomes the one-device range D100-D100.
    const size_t dash = s.find('-');
    const auto a = fxclient::parseDevice(s.substr(0, dash));
    const auto b = fxclient::parseDevice(dash == std::string_view::npos ? s : s.substr(dash + 1));
    if (!a || !b) {
        // The end that failed supplies the message: if a parsed, the failure is b.
        why = (a ? b : a).error().message;
        return std::nullopt;
    }
    if (a->bit >= 0 || b->bit >= 0) {
        why = "bits of registers are written through their register";
        return std::nullopt;
    }
    if (a->kind != b->kind || a->number > b->number) {
        why = "a range is FIRST-LAST of one kind, first <= last";
        return std::nullopt;
    }
    if (a->kind == DeviceKind::kX) {
        why = "inputs (X) cannot be written";
        return std::nullopt;
    }
    return WritableRange{a->kind, a->number, b->number};
}

// What readPlcModbus gathers from one [plc.modbus] table, before unitsOf adds the family and the
// tag pairs.
struct PlcModbus {
    MappingOptions mapping;
    std::vector<WritableRange> writable;
};

// Reports problems and leaves bad entries out of `out`. A `map` that is not a list of tables stops
// reading there, after word_order, defaults and writable have been read.
void readPlcModbus(const toml::node& node, ConfigDiagnostics& d, PlcModbus& out) {
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        d.error(node, "'modbus' in a [[plc]] must be a table ([plc.modbus])");
        return;
    }
    constexpr std::string_view kWhere = "[plc.modbus]";
    unknownKeys(*t, {"word_order", "defaults", "writable", "map"}, kWhere, d);
    if (const auto w = text(*t, "word_order", kWhere, d)) {
        if (*w != "low_first" && *w != "high_first") {
            d.error(*t->get("word_order"), "word_order must be \"low_first\" or \"high_first\"");
        }
        // Any value other than "high_first" leaves the low word first.
        out.mapping.highWordFirst = *w == "high_first";
    }
    if (const toml::node* n = t->get("defaults")) {
        if (const auto b = n->value_exact<bool>()) {
            out.mapping.defaults = *b;
        } else {
            d.error(*n, "defaults in [plc.modbus] must be true or false");
        }
    }
    if (const toml::node* n = t->get("writable")) {
        const toml::array* arr = n->as_array();
        if (arr == nullptr) {
            d.error(*n, "writable must be a list of device ranges, e.g. [\"D100-D199\"]");
        } else {
            for (const toml::node& item : *arr) {
                const auto s = item.value_exact<std::string>();
                // `why` keeps this text when the item is not a string; parseRange overwrites it
                // when a string fails to parse.
                std::string why = "a device range is a string, e.g. \"D100-D199\"";
                const auto r = s ? parseRange(*s, why) : std::nullopt;
                if (!r) {
                    d.error(item, "writable: " + (s ? "\"" + *s + "\": " : std::string()) + why);
                } else {
                    out.writable.push_back(*r);
                }
            }
        }
    }
    if (const toml::node* n = t->get("map")) {
        const toml::array* arr = n->as_array();
        if (arr == nullptr || !arr->is_array_of_tables()) {
            d.error(*n, "'map' must be a list of tables ([[plc.modbus.map]])");
            return;
        }
        constexpr std::string_view kMap = "[[plc.modbus.map]]";
        for (const toml::node& item : *arr) {
            const toml::table& m = *item.as_table();
            unknownKeys(m, {"table", "address", "device", "count"}, kMap, d);
            Segment s;
            // The entry's line is kept so that unitsOf can report this segment's mapping error
            // against it.
            s.sourceLine = m.source().begin.line;
            bool ok = true;
            const auto table = text(m, "table", kMap, d);
            const auto parsed = table ? parseTable(*table) : std::nullopt;
            if (!parsed) {
                d.error(item,
                        "table in [[plc.modbus.map]] must be coils, discrete_inputs, "
                        "holding_registers or input_registers");
                ok = false;
            } else {
                s.table = *parsed;
            }
            const auto address = integer(m, "address", 0, 65535, kMap, d);
            const auto count = integer(m, "count", 1, 65536, kMap, d);
            const auto device = text(m, "device", kMap, d);
            // A missing device becomes a kBadName error result, so the same message path below
            // reports it.
            const auto dev = device ? fxclient::parseDevice(*device)
                                    : fxclient::Result<Device>(fxclient::Error{
                                          fxclient::ErrorCode::kBadName, "device is missing"});
            if (!dev || dev->bit >= 0) {
                d.error(item,
                        "[[plc.modbus.map]]: " + (dev ? "a whole device, not the bit of a register"
                                                      : dev.error().message));
                ok = false;
            }
            // integer() has already reported values that are out of range or of the wrong type;
            // only an absent key needs this extra message.
            if (!address || !count) {
                if (m.get("address") == nullptr || m.get("count") == nullptr) {
                    d.error(item, "[[plc.modbus.map]] needs table, address, device and count");
                }
                ok = false;
            }
            // A segment is kept only when every key is valid; ok being true means address, count
            // and dev all hold values.
            if (ok) {
                s.address = static_cast<uint32_t>(*address);
                s.count = static_cast<uint32_t>(*count);
                s.kind = dev->kind;
                s.first = dev->number;
                out.mapping.segments.push_back(s);
            }
        }
    }
}

// The unit id of PLC `index`: its own, or its place in the file.
uint8_t unitIdOf(const PlcConfig& p, size_t index) {
    // An explicit unit_id wins; it is not range-checked here.
    if (p.table != nullptr) {
        if (const auto v = (*p.table)["unit_id"].value_exact<int64_t>()) {
            return static_cast<uint8_t>(*v);
        }
    }
    // Otherwise the PLC's place in the file counts from 1, so the third [[plc]] gets unit 3.
    return static_cast<uint8_t>(index + 1);
}

}  // namespace

// The two section hooks parse into local structs that are then dropped; they run only for their
// diagnostics. The whole-config check calls unitsOf for its diagnostics as well, and only when
// [modbus] is present.
void installConfigHooks(ConfigHooks& hooks) {
    hooks.set({ConfigHook::Scope::kTop, "modbus", [](const toml::node& n, ConfigDiagnostics& d) {
                   ModbusSettings s;
                   readSection(n, d, s);
               }});
    hooks.set({ConfigHook::Scope::kPlc, "modbus", [](const toml::node& n, ConfigDiagnostics& d) {
                   PlcModbus m;
                   readPlcModbus(n, d, m);
               }});
    hooks.addCheck([](const Config& c, ConfigDiagnostics& d) {
        if (c.section("modbus") != nullptr) {
            unitsOf(c, d);
        }
    });
}

std::optional<ModbusSettings> settingsOf(const Config& config) {
    const toml::table* t = config.section("modbus");
    if (t == nullptr) {
        return std::nullopt;
    }
    ModbusSettings s;
    // Diagnostics are discarded here, because the configuration is expected to have passed the
    // hooks already; readSection only fills in the values.
    ConfigDiagnostics ignored(config.file);
    readSection(*t, ignored, s);
    return s;
}

// A PLC whose unit id repeats or whose mapping fails is reported and left out. The result can
// therefore be shorter than config.plcs, and Unit::plc keeps the original index.
std::vector<Unit> unitsOf(const Config& config, ConfigDiagnostics& d) {
    std::vector<Unit> units;
    std::set<uint8_t> ids;
    for (size_t i = 0; i < config.plcs.size(); ++i) {
        const PlcConfig& p = config.plcs[i];
        Unit u;
        u.id = unitIdOf(p, i);
        u.plc = i;
        u.plcName = p.name;
        // The first PLC to claim an id keeps it, and a later PLC with the same id is skipped.
        // Example: the first PLC has no unit_id and the second sets unit_id = 1; both get 1, so
        // the second is dropped.
        if (!ids.insert(u.id).second) {
            d.error(p.sourceLine, "PLC '" + p.name + "': unit_id " + std::to_string(u.id) +
                                      " is another PLC's already (unit_id defaults to the "
                                      "PLC's place in the file)");
            continue;
        }
        PlcModbus m;
        if (p.table != nullptr) {
            if (const toml::node* n = p.table->get("modbus")) {
                readPlcModbus(*n, d, m);
            }
        }
        m.mapping.family = p.family;
        // Every tag is listed on the unit. A tag on a whole 16-bit device also adds one Device per
        // pair of its span, each two numbers further on; a span of two pairs at D10 adds D10 and
        // D12.
        for (size_t t = 0; t < p.tags.size(); ++t) {
            const TagConfig& tag = p.tags[t];
            u.tags.push_back({t, tag.name, tag.device, tag.type, tag.writable});
            if (tag.device.bit < 0 && !tag.device.is32Bit()) {
                for (uint32_t k = 0; k < tagSpan(tag.type).pairs; ++k) {
                    m.mapping.pairs.push_back(
                        Device{tag.device.kind, tag.device.number + 2 * k, -1});
                }
            }
        }
        // Each configured segment alone first, so that a problem names its line.
        bool segmentsOk = true;
        // With defaults off and only one segment, any failure must come from that segment, so the
        // error carries the segment's own line.
        for (const Segment& s : m.mapping.segments) {
            MappingOptions one;
            one.family = p.family;
            one.defaults = false;
            one.segments = {s};
            if (auto e = Mapping::make(one); !e) {
                d.error(s.sourceLine, "PLC '" + p.name + "': " + e.error().message);
                segmentsOk = false;
            }
        }
        // The full options (defaults, tag pairs and all segments together) are checked again, and
        // this can fail even when each segment passed alone.
        auto mapping = Mapping::make(m.mapping);
        if (!segmentsOk || !mapping) {
            // When a segment has already failed, the whole-mapping error is not reported a second
            // time.
            if (segmentsOk) {
                d.error(p.sourceLine, "PLC '" + p.name + "': " + mapping.error().message);
            }
            continue;
        }
        u.mapping = std::move(*mapping);
        u.writable = std::move(m.writable);
        units.push_back(std::move(u));
    }
    return units;
}

// Only tags not marked writable are checked, and each such tag yields at most one line.
std::vector<std::string> warningsOf(const Config& config, const std::vector<Unit>& units) {
    std::vector<std::string> out;
    for (const Unit& u : units) {
        const PlcConfig& p = config.plcs[u.plc];
        for (const TagInfo& t : u.tags) {
            if (t.writable) {
                continue;
            }
            // last is the final device number the tag occupies; with tagDevices 2 at D100 it is
            // 101.
            const uint32_t last = t.device.number + tagDevices(t.device, t.type) - 1;
            for (const WritableRange& w : u.writable) {
                // Skips ranges of another kind or ranges that do not overlap number..last.
                // Touching a single device is enough, so D101-D120 covers a tag on D100-D101.
                if (w.kind != t.device.kind || w.last < t.device.number || w.first > last) {
                    continue;
                }
                out.push_back(
                    config.file + ":" + std::to_string(p.tags[t.index].sourceLine) + ": PLC '" +
                    p.name + "': the Modbus writable range " + Device{w.kind, w.first, -1}.name() +
                    "-" + Device{w.kind, w.last, -1}.name() + " covers read-only tag '" + t.name +
                    "' (" + t.device.name() + "); Modbus writes to it are refused");
                // Stops after the first covering range, so a tag gets one warning even when
                // several ranges cover it.
                break;
            }
        }
    }
    return out;
}

}  // namespace fxgate::modbus

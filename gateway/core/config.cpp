/*
 * Reads the gateway's TOML configuration into a Config and checks it. loadConfig reads a file and
 * parseConfig parses text; check then walks the top table, [mqtt], each [[plc]] with its tags, and
 * the files that include, tags_csv and device_comments name. Every table is read through a
 * Section, which records each key it looks up so that finish can report unread keys as unknown or
 * hand them to the ConfigHooks of the front ends. Problems collect in ConfigDiagnostics without
 * stopping the walk, so one load reports as many as it finds. Errors are then sorted by file and
 * line, and a Config is returned only when there are none.
 */
#include "core/config.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "core/config_reference.h"
#include "core/device_comments.h"
#include "core/secrets.h"
#include "core/tags_csv.h"

namespace fxgate {

// Builds "file:line:column: what". A column of 0 is dropped, and a line of 0 drops both numbers:
// {"a.toml", 12, "x", column 0} gives "a.toml:12: x", and {"a.toml", 0, "x"} gives "a.toml: x".
std::string ConfigError::text() const {
    std::string s = file;
    if (line > 0) {
        s += ":" + std::to_string(line);
        if (column > 0) {
            s += ":" + std::to_string(column);
        }
    }
    return s + ": " + what;
}

// Same location rules as text(), plus the compiler-style word "error:" or "warning:" taken from
// the warning flag. For example {"a.toml", 3, "bad", column 5, error} gives "a.toml:3:5: error:
// bad".
std::string ConfigError::gccText() const {
    std::string s = file;
    if (line > 0) {
        s += ":" + std::to_string(line);
        if (column > 0) {
            s += ":" + std::to_string(column);
        }
    }
    return s + (warning ? ": warning: " : ": error: ") + what;
}

// A warning gets column 0 and its warning flag set, so gccText labels it "warning:" and text()
// shows only file:line.
void ConfigDiagnostics::warning(uint32_t line, std::string what) {
    warnings_.push_back({file_, line, std::move(what), 0, true});
}

// Reports at the first line of the node's source span; no column is kept, so the message points at
// the whole line.
void ConfigDiagnostics::error(const toml::node& at, std::string what) {
    error(at.source().begin.line, std::move(what));
}

// Column and warning flag keep their defaults, so the entry counts as an error located at
// file:line.
void ConfigDiagnostics::error(uint32_t line, std::string what) {
    errors_.push_back({file_, line, std::move(what)});
}

// ---------------------------------------------------------------------------
// Hooks

ConfigHooks ConfigHooks::defaults() {
    // The default hooks claim [http] and [modbus] at the top and modbus and unit_id inside a
    // [[plc]], so that Section::finish does not report them as unknown keys. Of the four, only
    // unit_id gets a check; the others are owned with an empty check, which accepts any value.
    ConfigHooks h;
    h.set({ConfigHook::Scope::kTop, "http", {}});
    h.set({ConfigHook::Scope::kTop, "modbus", {}});
    h.set({ConfigHook::Scope::kPlc, "modbus", {}});
    // The bounds come from the plc row of configKeys, so the message and the documented range
    // agree. value_exact accepts only a TOML integer, so a float such as 3.0 fails the check like
    // an out-of-range number.
    h.set({ConfigHook::Scope::kPlc, "unit_id", [](const toml::node& n, ConfigDiagnostics& d) {
               const ConfigKey& k = *findConfigKey("plc", "unit_id");
               const auto v = n.value_exact<int64_t>();
               if (!v || *v < k.min || *v > k.max) {
                   d.error(n, "unit_id must be an integer from " + std::to_string(k.min) + " to " +
                                  std::to_string(k.max));
               }
           }});
    return h;
}

// Replaces the hook with the same scope and key, or else appends one. A front end can therefore
// override a default by calling set again, and find never meets two hooks for one key.
void ConfigHooks::set(ConfigHook hook) {
    for (auto& h : hooks_) {
        if (h.scope == hook.scope && h.key == hook.key) {
            h = std::move(hook);
            return;
        }
    }
    hooks_.push_back(std::move(hook));
}

// Linear search over a few entries. The returned pointer points into hooks_, so it is valid only
// until a later set appends a hook.
const ConfigHook* ConfigHooks::find(ConfigHook::Scope scope, std::string_view key) const {
    for (const auto& h : hooks_) {
        if (h.scope == scope && h.key == key) {
            return &h;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reading one table, remembering which keys were read

namespace {

// The article-prefixed kind that wrongType puts into messages such as "must be a string, not an
// integer". Dates, times and date-times all fall to the default branch.
std::string_view nodeKind(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number";
        case toml::node_type::boolean:
            return "a boolean";
        default:
            return "a date or time";
    }
}

// One table of the file. `reference` names its rows in configKeys() ("",
// "mqtt", "plc", "plc.tag"): only a key there can be read, so that the
// page the rows make, fxgate.toml(5), names every key the parser takes.
class Section {
  public:
    // Holds the table and the diagnostics by reference, so both must outlive the Section.
    // reference_ is a string_view; every call site passes a literal.
    Section(const toml::table& t, std::string where, std::string_view reference,
            ConfigDiagnostics& d)
        : t_(t), where_(std::move(where)), reference_(reference), d_(d) {}

    // Every lookup marks the key as used, including lookups made only to point an error at a key.
    // row() runs first, so a key without a row in configKeys throws before any value is read.
    // Returns null when the key is absent.
    const toml::node* node(std::string_view key) {
        row(key);
        used_.insert(std::string(key));
        return t_.get(key);
    }

    // The key's row; a key without one is the parser's own mistake.
    const ConfigKey& row(std::string_view key) const {
        // A logic_error rather than a diagnostic, so it is not caught by parseConfig's handler for
        // toml::parse_error and goes up to whoever loads the configuration.
        const ConfigKey* k = findConfigKey(reference_, key);
        if (k == nullptr) {
            throw std::logic_error("the key '" + std::string(key) + "' of " + where_ +
                                   " has no row in configKeys()");
        }
        return *k;
    }

    // Reported at the table's own line, since the absent key has no node to point at.
    void missing(std::string_view key) {
        d_.error(t_, "missing key '" + std::string(key) + "' in " + where_);
    }

    void wrongType(const toml::node& n, std::string_view key, std::string_view want) {
        d_.error(n, "'" + std::string(key) + "' in " + where_ + " must be " + std::string(want) +
                        ", not " + std::string(nodeKind(n)));
    }

    // When required is set, a missing key is reported. A wrong type is always reported. Both cases
    // return nullopt, so the caller skips its assignment and the field keeps its default.
    std::optional<std::string> str(std::string_view key, bool required = false) {
        const toml::node* n = node(key);
        if (!n) {
            if (required) {
                missing(key);
            }
            return std::nullopt;
        }
        if (!n->is_string()) {
            wrongType(*n, key, "a string");
            return std::nullopt;
        }
        return *n->value<std::string>();
    }

    // An integer within its row's range.
    std::optional<int64_t> integer(std::string_view key) {
        // The range comes from the key's row and is checked after the type. For a row of 1..65535,
        // the value 0 gives "must be from 1 to 65535, not 0". A missing key is never reported
        // here, so callers keep their defaults.
        const int64_t lo = row(key).min;
        const int64_t hi = row(key).max;
        const toml::node* n = node(key);
        if (!n) {
            return std::nullopt;
        }
        if (!n->is_integer()) {
            wrongType(*n, key, "an integer");
            return std::nullopt;
        }
        const int64_t v = *n->value<int64_t>();
        if (v < lo || v > hi) {
            d_.error(*n, "'" + std::string(key) + "' in " + where_ + " must be from " +
                             std::to_string(lo) + " to " + std::to_string(hi) + ", not " +
                             std::to_string(v));
            return std::nullopt;
        }
        return v;
    }

    // is_number accepts TOML integers as well as floats, so "scale = 2" reads as 2.0. The isfinite
    // test refuses the inf and nan that TOML allows.
    std::optional<double> number(std::string_view key) {
        const toml::node* n = node(key);
        if (!n) {
            return std::nullopt;
        }
        if (!n->is_number()) {
            wrongType(*n, key, "a number");
            return std::nullopt;
        }
        const double v = *n->value<double>();
        if (!std::isfinite(v)) {
            d_.error(*n, "'" + std::string(key) + "' in " + where_ + " must be a finite number");
            return std::nullopt;
        }
        return v;
    }

    // Only TOML true or false pass; a string "true" or the integer 1 are reported as the wrong
    // type.
    std::optional<bool> boolean(std::string_view key) {
        const toml::node* n = node(key);
        if (!n) {
            return std::nullopt;
        }
        if (!n->is_boolean()) {
            wrongType(*n, key, "true or false");
            return std::nullopt;
        }
        return *n->value<bool>();
    }

    // Reports every key that was not read and that no hook of `scope` owns;
    // runs the hooks of the keys they own.
    void finish(const ConfigHooks* hooks, ConfigHook::Scope scope) {
        // Walks the table's own keys. A key read through node() is skipped even when its value was
        // bad, because the reader has reported it already. With hooks null, as readMqtt and
        // readTag pass, every unread key is reported as unknown.
        for (const auto& [k, v] : t_) {
            const std::string key(k.str());
            if (used_.count(key)) {
                continue;
            }
            const ConfigHook* h = hooks ? hooks->find(scope, key) : nullptr;
            if (h) {
                // A hook with an empty check owns its key without looking at the value.
                if (h->check) {
                    h->check(v, d_);
                }
                continue;
            }
            d_.error(v, "unknown key '" + key + "' in " + where_);
        }
    }

    const toml::table& table() const { return t_; }
    ConfigDiagnostics& diagnostics() { return d_; }
    const std::string& where() const { return where_; }

  private:
    const toml::table& t_;
    std::string where_;
    std::string_view reference_;
    ConfigDiagnostics& d_;
    std::set<std::string> used_;
};

// Names that become topic levels and URL parts.
bool goodName(std::string_view s) {
    // One to 64 ASCII letters, digits, '_', '-' or '.'. For example "line-1.press" passes, while
    // "a/b", "a b" and "" fail, so the name can never add a topic level, a wildcard or a URL
    // separator.
    if (s.empty() || s.size() > 64) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

constexpr std::string_view kNameRule = "letters, digits, '_', '-' and '.' (at most 64)";

// The key is required, so a missing name is reported by str. A bad name is reported at its key and
// gives nullopt, which readPlc stores as an empty name.
std::optional<std::string> name(Section& s, std::string_view key, std::string_view what) {
    auto v = s.str(key, true);
    if (v && !goodName(*v)) {
        s.diagnostics().error(*s.node(key), std::string(what) + " name '" + *v + "' must use " +
                                                std::string(kNameRule));
        return std::nullopt;
    }
    return v;
}

// Passes one byte less than the buffer holds, so the zeroed last byte still ends the string even
// if the host name is truncated. A failing call or an empty name gives "localhost".
std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        return "localhost";
    }
    return buf;
}

// Refuses MQTT wildcards, empty levels and a leading or trailing '/'. For example "plant/line1"
// passes, while "/plant", "plant/" and "a//b" fail.
bool topicSafe(std::string_view s) {
    return !s.empty() && s.find_first_of("+#") == std::string_view::npos && s.front() != '/' &&
           s.back() != '/' && s.find("//") == std::string_view::npos;
}

// When [mqtt] is absent, check calls this with an empty table, so defaults such as the client id
// are still filled in. Values are stored even after an error is reported, since any error keeps
// the Config from being returned.
void readMqtt(Section& s, MqttConfig& m) {
    if (auto v = s.str("host")) {
        if (v->empty()) {
            s.diagnostics().error(*s.node("host"), "'host' in [mqtt] must not be empty");
        }
        m.host = *v;
    }
    if (auto v = s.integer("port")) {
        m.port = static_cast<uint16_t>(*v);
    }
    if (auto v = s.str("client_id")) {
        if (v->empty() || v->find_first_of("/+#") != std::string::npos) {
            s.diagnostics().error(
                *s.node("client_id"),
                "'client_id' in [mqtt] must be non-empty and hold no '/', '+' or '#'");
        }
        m.clientId = *v;
    } else {
        // The default client id is built from the host name, with '/', '+' and '#' turned into
        // '_'. For example the host "a+b" gives "fxgate-a_b".
        m.clientId = "fxgate-" + hostName();
        std::replace_if(
            m.clientId.begin(), m.clientId.end(),
            [](char c) { return c == '/' || c == '+' || c == '#'; }, '_');
    }
    if (auto v = s.str("prefix")) {
        if (!topicSafe(*v)) {
            s.diagnostics().error(*s.node("prefix"),
                                  "'prefix' in [mqtt] must be a topic without '+', '#', empty "
                                  "levels or a leading or trailing '/'");
        }
        m.prefix = *v;
    }
    // The username is read before password and password_file, because both of those checks need to
    // know whether it is set.
    m.username = s.str("username").value_or("");
    if (auto v = s.str("password")) {
        m.password = *v;
        if (m.username.empty()) {
            s.diagnostics().error(*s.node("password"), "'password' in [mqtt] needs a 'username'");
        }
        warnSecretInline(*s.node("password"), "[mqtt] password", s.diagnostics());
    }
    if (auto v = s.str("password_file")) {
        const toml::node& at = *s.node("password_file");
        // When both password keys are set, only the conflict is reported and the file is not read.
        if (s.node("password")) {
            s.diagnostics().error(at, "[mqtt] has password and password_file: keep one");
        } else if (m.username.empty()) {
            s.diagnostics().error(at, "'password_file' in [mqtt] needs a 'username'");
        } else if (auto f = readSecretFile(at, "[mqtt] password_file", *v, s.diagnostics())) {
            m.password = f->secret;
        }
    }
    // Each TLS path is stored, then tested for readability at load time with access(R_OK). A
    // relative path is tested against the process's working directory; besideConfig is not applied
    // to these keys.
    for (auto [key, field] : {std::pair{"tls_ca", &m.tlsCa}, std::pair{"tls_cert", &m.tlsCert},
                              std::pair{"tls_key", &m.tlsKey}}) {
        if (auto v = s.str(key)) {
            *field = *v;
            if (access(v->c_str(), R_OK) != 0) {
                s.diagnostics().error(
                    *s.node(key), "'" + std::string(key) + "' in [mqtt]: cannot read '" + *v + "'");
            }
        }
    }
    // A client certificate and its key come together: exactly one of them set is an error, and
    // neither set means no client certificate.
    if (m.tlsCert.empty() != m.tlsKey.empty()) {
        s.diagnostics().error(s.table(), "[mqtt] needs both 'tls_cert' and 'tls_key', or neither");
    }
    if (!m.tlsCert.empty() && m.tlsCa.empty()) {
        s.diagnostics().error(s.table(), "[mqtt] 'tls_cert' needs 'tls_ca'");
    }
    // qos and keepalive_s are range-checked against their rows by integer(), so the casts cannot
    // overflow.
    if (auto v = s.integer("qos")) {
        m.qos = static_cast<int>(*v);
    }
    if (auto v = s.integer("keepalive_s")) {
        m.keepaliveS = static_cast<int>(*v);
    }
    if (auto v = s.str("response_prefix")) {
        // Unlike prefix, response_prefix may be empty, and a trailing '/' is accepted; only
        // wildcards and a leading '/' are refused.
        if (!v->empty() && (v->find_first_of("+#") != std::string::npos || v->front() == '/')) {
            s.diagnostics().error(*s.node("response_prefix"),
                                  "'response_prefix' in [mqtt] must be a topic prefix without "
                                  "'+', '#' or a leading '/'");
        }
        m.responsePrefix = *v;
    }
    // [mqtt] has no hooks, so every key not read above is reported as unknown.
    s.finish(nullptr, ConfigHook::Scope::kTop);
}

bool wordDevice(const fxclient::Device& d) {
    return !d.isBit();
}

// "{i}" in a range tag's name and description: the element's index.
constexpr std::string_view kIndex = "{i}";

// Replaces every "{i}", resuming the search after the inserted digits so that they are never
// searched again. For example "valve_{i}_{i}" with i = 3 gives "valve_3_3".
std::string withIndex(std::string text, uint32_t i) {
    for (size_t at = text.find(kIndex); at != std::string::npos; at = text.find(kIndex, at)) {
        text.replace(at, kIndex.size(), std::to_string(i));
    }
    return text;
}

// Reads one tag; returns its count (a range tag's elements), 0 when the
// tag names none.
// A tag's device against its PLC, before the PLC is asked: with the family
// named, or over SLMP (an FX5: the widest family's default points). With
// the family left to detection on the older protocols, a device only FX5
// has is refused.
std::optional<fxclient::Error> checkPlcDevice(const PlcConfig& plc, const fxclient::Device& d) {
    // When the family is named, the device is checked against it. Over SLMP with the family left
    // to auto, it is checked against the protocol's widest family.
    const bool slmp = plc.protocol == fxclient::Protocol::kSlmp;
    if (plc.family != fxclient::Family::kAuto || slmp) {
        return fxclient::checkDevice(plc.family != fxclient::Family::kAuto
                                         ? plc.family
                                         : fxclient::widestFamily(plc.protocol),
                                     d, plc.protocol);
    }
    // For the other protocols with family auto, only the device kind is checked here, against the
    // widest family's ranges; the device number is left for the PLC, once it is detected, to
    // answer.
    const auto ranges = fxclient::familyRanges(fxclient::widestFamily(plc.protocol));
    if (std::none_of(ranges.begin(), ranges.end(),
                     [&](const fxclient::DeviceRange& r) { return r.kind == d.kind; })) {
        return fxclient::Error{fxclient::ErrorCode::kOutOfRange,
                               d.name() +
                                   ": a device of the FX5 generation, reached over "
                                   "protocol = \"slmp\" only"};
    }
    return std::nullopt;
}

// Fills t from one [[plc.tag]] table or CSV row. count is read first, so that the name check knows
// whether "{i}" is allowed. Problems are reported and the fields concerned keep their defaults.
uint32_t readTag(Section& s, const PlcConfig& plc, TagConfig& t) {
    auto& d = s.diagnostics();
    t.sourceLine = s.table().source().begin.line;
    const auto count = s.integer("count");
    if (auto v = s.str("name", true)) {
        // The name is checked with "{i}" replaced by 0, so that "tank{i}" is validated as "tank0".
        if (!goodName(withIndex(*v, 0))) {
            d.error(*s.node("name"), "tag name '" + *v + "' must use " + std::string(kNameRule) +
                                         (count ? "; '{i}' stands for the element's index" : ""));
        } else if (!count && v->find(kIndex) != std::string::npos) {
            d.error(*s.node("name"), "tag name '" + *v + "': '{i}' is for range tags (count = N)");
        }
        t.name = *v;
    }
    if (t.name == "status") {
        d.error(*s.node("name"), "tag name 'status' is taken by the PLC's status topic");
    }
    if (auto v = s.str("description")) {
        if (v->size() > 256 || std::any_of(v->begin(), v->end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20;
            })) {
            d.error(*s.node("description"), "'description' must be one line of at most 256 bytes");
        }
        t.description = *v;
    }
    // The tag's poll interval starts at the PLC's interval; poll_ms below can override it.
    t.poll = plc.poll;
    bool deviceOk = false;
    if (auto v = s.str("device", true)) {
        t.deviceText = *v;
        // A device that does not parse leaves deviceOk false, which skips every check that needs
        // the device.
        auto dev = fxclient::parseDevice(*v);
        if (!dev) {
            d.error(*s.node("device"), "device '" + *v + "': " + dev.error().message);
        } else {
            t.device = *dev;
            deviceOk = true;
            if (auto e = checkPlcDevice(plc, t.device)) {
                d.error(*s.node("device"), e->message);
            }
        }
    }
    std::string typeText;
    if (auto v = s.str("type")) {
        typeText = *v;
    } else if (deviceOk) {
        // With no type key, the device chooses the type: a bit device gives bool, a 32-bit device
        // int32, and any other word device int16. For example "C200" gives int32 if the client
        // counts it as 32-bit.
        typeText = t.device.isBit() ? "bool" : (t.device.is32Bit() ? "int32" : "int16");
    }
    bool typeOk = false;
    if (!typeText.empty()) {
        auto ty = fxclient::parseType(typeText);
        const toml::node* at = s.node("type");
        // A type derived from the device has no node, so its problems are reported at the tag
        // table's line.
        const uint32_t line = at ? at->source().begin.line : t.sourceLine;
        if (!ty) {
            d.error(line, "type '" + typeText + "': " + ty.error().message);
        } else if (ty->array || ty->type == fxclient::ValueType::kRaw) {
            d.error(line, "type '" + typeText +
                              "': a tag holds one value of bool, int16, uint16, int32, uint32, "
                              "float32 or string:N");
        } else {
            t.type = *ty;
            t.typeText = fxclient::typeName(t.type);
            typeOk = true;
        }
        // Type and device must match: bool only on bit devices, bit devices only as bool, and
        // 32-bit counters only as int32 or uint32.
        if (typeOk && deviceOk) {
            const bool isBool = t.type.type == fxclient::ValueType::kBool;
            if (isBool && wordDevice(t.device)) {
                d.error(
                    line,
                    "type bool needs a bit device (M, X, Y, S, TS, CS or a bit like D20.3), not " +
                        t.device.name());
            } else if (!isBool && t.device.isBit()) {
                d.error(line, "device " + t.device.name() + " is a bit: its type is bool");
            } else if (t.device.is32Bit() && t.type.type != fxclient::ValueType::kInt32 &&
                       t.type.type != fxclient::ValueType::kUInt32) {
                d.error(line, "device " + t.device.name() +
                                  " is a 32-bit counter: its type is int32 or uint32");
            }
        }
    }
    t.writable = s.boolean("writable").value_or(false);
    // X devices are inputs, so they cannot be marked writable.
    if (t.writable && deviceOk && t.device.kind == fxclient::DeviceKind::kX) {
        d.error(*s.node("writable"),
                "device " + t.device.name() + " is an input and cannot be written");
    }
    // A string travels in one frame: it must fit the PLC's frame limits.
    if (typeOk && t.type.type == fxclient::ValueType::kString) {
        // The limit is frame_bytes when set, otherwise the family's default. A writable tag also
        // has to respect the classic write limit. The string takes 2 × the type's count bytes; for
        // example a count of 100 gives 200 bytes against a limit of, say, 128, which is refused. A
        // limit of 0 skips the check.
        const auto family = fxclient::familyFrameLimits(plc.family);
        uint32_t limit = plc.frameBytes ? plc.frameBytes : family.frameBytes;
        if (t.writable) {
            limit = std::min(
                limit, plc.classicWriteBytes ? plc.classicWriteBytes : family.classicWriteBytes);
        }
        const uint32_t bytes = 2 * t.type.count;
        if (limit && bytes > limit) {
            const toml::node* at = s.node("type");
            d.error(at ? at->source().begin.line : t.sourceLine,
                    "type '" + t.typeText + "' takes " + std::to_string(bytes) +
                        " bytes, more than one frame of this PLC holds (" + std::to_string(limit) +
                        (t.writable ? " for a write)" : ")"));
        }
    }
    // Options of numbers.
    const bool numeric = !typeOk || t.numeric();
    // This loop only reports numeric options set on a bool or string tag. It also marks each of
    // these keys as used; their values are read just below.
    for (std::string_view key : {"min", "max", "deadband", "scale", "offset"}) {
        const toml::node* n = s.node(key);
        if (n && typeOk && !numeric) {
            d.error(*n, "'" + std::string(key) + "' applies to numbers, not to a " + t.typeText +
                            " tag");
        }
    }
    t.min = s.number("min");
    t.max = s.number("max");
    if (t.min && t.max && *t.min > *t.max) {
        d.error(*s.node("min"), "'min' is above 'max'");
    }
    // Defaults when the keys are absent: deadband 0, scale 1, offset 0. A scale of 1 and an offset
    // of 0 leave the raw value unchanged.
    t.deadband = s.number("deadband").value_or(0);
    if (t.deadband < 0) {
        d.error(*s.node("deadband"), "'deadband' must not be negative");
    }
    t.scale = s.number("scale").value_or(1);
    if (t.scale == 0) {
        d.error(*s.node("scale"), "'scale' must not be 0");
    }
    t.offset = s.number("offset").value_or(0);
    t.unit = s.str("unit").value_or("");
    // How the page and the REST text fields show the value.
    if (const toml::node* n = s.node("decimals"); n && typeOk && !numeric) {
        d.error(*n, "'decimals' applies to numbers, not to a " + t.typeText + " tag");
    }
    if (auto v = s.integer("decimals")) {
        t.decimals = static_cast<int>(*v);
    }
    if (auto v = s.str("format")) {
        // hex and binary are allowed only for integer types with no scale. For example an int16
        // tag with scale 0.1 and format "hex" is refused. A refused format is not stored, so the
        // field keeps its default.
        const bool word = typeOk && t.numeric() && t.type.type != fxclient::ValueType::kFloat32;
        if (*v != "decimal" && *v != "hex" && *v != "binary") {
            d.error(*s.node("format"), "'format' is decimal, hex or binary, not '" + *v + "'");
        } else if (*v != "decimal" && typeOk && (!word || t.scaled())) {
            d.error(*s.node("format"),
                    "'format = \"" + *v + "\"' applies to unscaled integer words, not to a " +
                        t.typeText + (t.scaled() ? " tag with a scale" : " tag"));
        } else {
            t.format = *v;
        }
    }
    if (auto v = s.integer("poll_ms")) {
        t.poll = std::chrono::milliseconds(*v);
    }
    // A range cannot start from a bit of a word such as D20.3, because expandRange steps device
    // numbers and not bit positions.
    if (count && deviceOk && t.device.bit >= 0) {
        d.error(*s.node("count"), "'count' does not apply to a bit of a word (" + t.device.name() +
                                      "); name its bits one by one");
    }
    // Tag tables have no hooks, so every key not read above is reported as unknown.
    s.finish(nullptr, ConfigHook::Scope::kPlc);
    // count has been range-checked against its row, so the cast keeps its value. A missing count
    // becomes 0, which addTag treats as a single tag.
    return count ? static_cast<uint32_t>(*count) : 0;
}

// A range tag as the tags it stands for: element i at the i-th device of
// its type (D100, D102, ... for int32; M10, M11, ... for bits), named from
// the name with "{i}" replaced, or with "_i" appended.
void expandRange(const TagConfig& t, uint32_t count, const PlcConfig& plc, ConfigDiagnostics& d,
                 std::vector<TagConfig>& out) {
    // Bit devices and 32-bit devices step by one device number; word devices step by the type's
    // words per element. For example float32 on D10 with count 3 gives D10, D12 and D14, and
    // "flow" with no "{i}" names them flow_0, flow_1 and flow_2.
    const uint32_t step = t.device.isBit() || t.device.is32Bit() ? 1 : t.type.wordsPerElement();
    const bool pattern = t.name.find(kIndex) != std::string::npos;
    for (uint32_t i = 0; i < count; ++i) {
        TagConfig e = t;
        e.name = pattern ? withIndex(t.name, i) : t.name + "_" + std::to_string(i);
        e.description = withIndex(t.description, i);
        e.device.number = t.device.number + i * step;
        e.deviceText = e.device.name();
        if (!goodName(e.name)) {
            d.error(t.sourceLine, "range tag '" + t.name + "': element name '" + e.name +
                                      "' must use " + std::string(kNameRule));
            // Stops at the first bad element; the elements pushed before it stay in out, and the
            // reported error keeps the Config from being returned.
            return;
        }
        if (auto err = checkPlcDevice(plc, e.device)) {
            d.error(t.sourceLine,
                    "range tag '" + t.name + "' runs past the PLC's devices: " + err->message);
            return;
        }
        out.push_back(std::move(e));
    }
}

// Maps a spelling to a value; the int holds a character such as 'N', which readPlc stores into the
// line's parity.
struct LineChoice {
    std::string_view text;
    int value;
};

// Why two [[plc]] cannot share one port, or nothing when they can: only
// computer-link stations share a line, at different station numbers and
// with the same line settings.
std::optional<std::string> sharedLineConflict(const PlcConfig& a, const PlcConfig& b) {
    using fxclient::Protocol;
    // Any programming-port PLC on a shared port conflicts at once, and so do two computer-link
    // stations with the same station number or with different line settings.
    if (a.protocol != Protocol::kComputerLink || b.protocol != Protocol::kComputerLink) {
        return "a programming port serves one PLC; stations of a computer link share a line";
    }
    if (a.link.station == b.link.station) {
        return "both are station " + std::to_string(a.link.station);
    }
    if (a.link.format != b.link.format || a.link.sum != b.link.sum || a.line.baud != b.line.baud ||
        a.line.dataBits != b.line.dataBits || a.line.parity != b.line.parity ||
        a.line.stopBits != b.line.stopBits) {
        return "the stations of one line share its format, sum and line settings";
    }
    return std::nullopt;
}

// Declared here because readLinkKeys uses it before its definition further down.
std::string besideConfig(const std::string& configFile, const std::string& path);

// protocol, for the computer link station, format, sum, for MC protocol 1E
// and SLMP the code (binary or ascii) and a tcp:// or udp:// port, and for
// SLMP the frame (3e or 4e) and the remote password's file.
void readLinkKeys(Section& s, PlcConfig& p) {
    // Reads the protocol first, since every later check depends on it. A bad protocol is reported
    // and the default stays. p.port must already be set by readPlc, because the port checks below
    // read it.
    auto& d = s.diagnostics();
    if (auto v = s.str("protocol")) {
        const auto proto = fxclient::parseProtocol(*v);
        if (!proto) {
            d.error(*s.node("protocol"),
                    "protocol '" + *v + "' must be programming, computer-link, mc1e or slmp");
        } else {
            p.protocol = *proto;
        }
    }
    const bool mc = p.protocol == fxclient::Protocol::kMc1e;
    const bool slmp = p.protocol == fxclient::Protocol::kSlmp;
    const std::string ethernet = "protocol = \"mc1e\" or \"slmp\"";
    // The protocol-and-family error is reported at the family key when one is given, and otherwise
    // at the protocol key.
    if (auto e = fxclient::checkProtocolFamily(p.protocol, p.family)) {
        d.error(s.node("family") ? *s.node("family") : *s.node("protocol"), e->message);
    }
    if (auto v = s.str("code")) {
        if (!mc && !slmp) {
            d.error(*s.node("code"), "code is a key of " + ethernet);
        } else if (*v != "binary" && *v != "ascii") {
            d.error(*s.node("code"), "code '" + *v + "' must be binary or ascii");
        }
        // code sets the ascii flag of both the 1E and the SLMP settings, so one key serves either
        // protocol; only the flag of the chosen protocol matters to the client.
        p.mc.ascii = *v == "ascii";
        p.slmp.ascii = *v == "ascii";
    }
    if (auto v = s.str("frame")) {
        if (!slmp) {
            d.error(*s.node("frame"), "frame is a key of protocol = \"slmp\"");
        } else if (*v != "3e" && *v != "4e" && *v != "3E" && *v != "4E") {
            d.error(*s.node("frame"), "frame '" + *v + "' must be 3e or 4e");
        }
        // frame accepts 3e or 4e in either case; anything other than 4e or 4E leaves the 3E frame
        // selected.
        p.slmp.frame4e = *v == "4e" || *v == "4E";
    }
    if (auto v = s.str("password_file")) {
        // The remote password: in a file of its own (readable by fxgate
        // only), never in the configuration or a log line.
        if (!slmp) {
            d.error(*s.node("password_file"), "password_file is a key of protocol = \"slmp\"");
        } else if (std::ifstream in(besideConfig(d.file(), *v)); !in) {
            d.error(*s.node("password_file"), "password_file '" + *v +
                                                  "' cannot be read (it holds the PLC's remote "
                                                  "password on its first line)");
        }
        p.slmp.passwordFile = besideConfig(d.file(), *v);
    }
    const bool network = p.port.rfind("tcp://", 0) == 0 || p.port.rfind("udp://", 0) == 0;
    if (s.node("port") && (mc || slmp) && !network) {
        d.error(*s.node("port"), "protocol = \"" + std::string(fxclient::protocolName(p.protocol)) +
                                     "\" takes port = \"tcp://HOST:PORT\" or "
                                     "\"udp://HOST:PORT\", not '" +
                                     p.port + "'");
    }
    if (s.node("port") && !mc && !slmp && p.port.rfind("udp://", 0) == 0) {
        d.error(*s.node("port"), "udp:// ports are for " + ethernet);
    }
    const bool link = p.protocol == fxclient::Protocol::kComputerLink;
    // Computer-link keys are reported for the other protocols but are still read below, so that
    // each value also gets its own range check.
    for (const char* key : {"station", "format", "sum", "wait_ms"}) {
        if (!link && s.node(key)) {
            d.error(*s.node(key), std::string(key) + " is a key of protocol = \"computer-link\"");
        }
    }
    if (auto v = s.integer("station")) {
        p.link.station = static_cast<uint32_t>(*v);
    }
    if (auto v = s.integer("format")) {
        // Only the computer link's formats 1 and 4 are accepted; any other value is reported but
        // still stored.
        if (*v != 1 && *v != 4) {
            d.error(*s.node("format"), "format " + std::to_string(*v) + " must be 1 or 4");
        }
        p.link.format = static_cast<uint32_t>(*v);
    }
    if (auto v = s.boolean("sum")) {
        p.link.sum = *v;
    }
    // A 485PC-IF multidrop line needs the stations to wait before they
    // answer (70 ms or more).
    if (auto v = s.integer("wait_ms")) {
        p.link.waitMs = static_cast<uint32_t>(*v);
    }
    if (auto v = s.integer("local_port")) {
        if ((!mc && !slmp) || p.port.rfind("udp://", 0) != 0) {
            d.error(*s.node("local_port"),
                    "local_port is a key of " + ethernet + " with port = \"udp://HOST:PORT\"");
        }
        p.localPort = static_cast<uint16_t>(*v);
    }
}

// count 0 moves t in as one tag. Otherwise t is copied into count elements by expandRange and left
// unchanged.
void addTag(PlcConfig& p, TagConfig& t, uint32_t count, ConfigDiagnostics& d) {
    if (count == 0) {
        p.tags.push_back(std::move(t));
    } else {
        expandRange(t, count, p, d, p.tags);
    }
}

// A path in the configuration, relative to the configuration's directory.
std::string besideConfig(const std::string& configFile, const std::string& path) {
    // An empty or absolute path is returned unchanged; a relative one is joined to the
    // configuration's directory. For example "/etc/fxgate/fxgate.toml" with "tags.csv" gives
    // "/etc/fxgate/tags.csv". A configuration name with no '/' leaves the path relative to the
    // working directory.
    if (path.empty() || path.front() == '/') {
        return path;
    }
    const auto slash = configFile.rfind('/');
    return slash == std::string::npos ? path : configFile.substr(0, slash + 1) + path;
}

// Reads the whole file as bytes. why must not be null: on failure it receives the errno text.
std::optional<std::string> readFile(const std::string& path, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file a key names, or nullopt with the problem reported at the key.
std::optional<std::string> readNamedFile(const toml::node& at, std::string_view key,
                                         const std::string& given, const std::string& path,
                                         ConfigDiagnostics& d) {
    // Reports at the key that named the file, with both the text as given and the resolved path,
    // so that a wrong base directory is visible in the message.
    std::string why;
    auto bytes = readFile(path, &why);
    if (!bytes) {
        d.error(at, std::string(key) + " '" + given + "': cannot read " + path + ": " + why);
    }
    return bytes;
}

// tags_csv = "FILE": every row a tag, checked as a [[plc.tag]] is; the
// problems named by the file, the row's line and the cell's column.
void readTagsCsv(const toml::node& at, const std::string& given, PlcConfig& p,
                 ConfigDiagnostics& d) {
    // csvTagTables turns the rows into TOML text plus an origin table: origin[n - 1] gives the CSV
    // line and column that produced TOML line n. That is how every problem found in the TOML is
    // mapped back to a cell of the CSV.
    const std::string path = besideConfig(d.file(), given);
    const auto bytes = readNamedFile(at, "tags_csv", given, path, d);
    if (!bytes) {
        return;
    }
    std::string why;
    const auto text = toUtf8(*bytes, "", &why);
    if (!text) {
        d.add({path, 0, why});
        return;
    }
    const CsvTagTables tables = csvTagTables(*text);
    for (const CsvProblem& problem : tables.problems) {
        d.add({path, problem.line, problem.what, problem.column});
    }
    if (tables.toml.empty()) {
        return;  // the header is bad, or there are no rows
    }
    toml::table doc;
    try {
        doc = toml::parse(tables.toml, path);
    } catch (const toml::parse_error& e) {
        // A parse error is mapped back to its cell through origin; a TOML line outside the table
        // gives an empty CsvField, which has no location.
        const size_t line = e.source().begin.line;
        const CsvField where =
            line >= 1 && line <= tables.origin.size() ? tables.origin[line - 1] : CsvField{};
        d.add({path, where.line, "cannot read this cell: " + std::string(e.description()),
               where.column});
        return;
    }
    const toml::array* rows = doc["tag"].as_array();
    if (!rows) {
        return;  // a header alone
    }
    for (const auto& n : *rows) {
        // Each row gets diagnostics of its own, named after the CSV path, so that its TOML line
        // numbers can be mapped to CSV cells before they are copied into d. Only the row's errors
        // are copied.
        ConfigDiagnostics rowDiagnostics(path);
        TagConfig t;
        Section ts(*n.as_table(), "the row", "plc.tag", rowDiagnostics);
        const uint32_t count = readTag(ts, p, t);
        const auto origin = [&](uint32_t line) {
            return line >= 1 && line <= tables.origin.size() ? tables.origin[line - 1] : CsvField{};
        };
        // Remembers where this row's tags begin, so that every element of an expanded range has
        // its line rewritten from the TOML line to the CSV line.
        const size_t first = p.tags.size();
        t.sourceFile = path;
        addTag(p, t, count, rowDiagnostics);
        for (size_t i = first; i < p.tags.size(); ++i) {
            p.tags[i].sourceLine = origin(p.tags[i].sourceLine).line;
        }
        for (const ConfigError& e : rowDiagnostics.errors()) {
            const CsvField where = origin(e.line);
            d.add({path, where.line, e.what, where.column});
        }
    }
}

// device_comments = "FILE": the programming software's comment export. A
// commented device becomes a tag (read only, its default type) unless a tag
// reads it already; that tag then takes the comment as its description
// when it has none.
void readDeviceComments(const toml::node& at, const std::string& given, const std::string& encoding,
                        PlcConfig& p, ConfigDiagnostics& d) {
    // Any problem reported by the import stops the whole file: no tag is taken from it, and no
    // description either.
    const std::string path = besideConfig(d.file(), given);
    const auto bytes = readNamedFile(at, "device_comments", given, path, d);
    if (!bytes) {
        return;
    }
    CommentImport in = importDeviceComments(*bytes, encoding);
    for (const CsvProblem& problem : in.problems) {
        d.add({path, problem.line, problem.what, problem.column});
    }
    if (!in.problems.empty()) {
        return;
    }
    // Names that the import changed are passed on as warnings without a line.
    for (const std::string& note : in.renamed) {
        d.warn({path, 0, note});
    }
    // taken starts with the names of the tags so far, from [[plc.tag]] and tags_csv, so that a
    // commented device cannot reuse one of them.
    std::set<std::string> taken;
    for (const TagConfig& t : p.tags) {
        taken.insert(t.name);
    }
    for (CommentTag& c : in.tags) {
        TagConfig t;
        t.device = *fxclient::parseDevice(c.device);
        // Tags are matched by device. A tag already reading the device keeps its own description
        // if it has one, and otherwise takes the comment.
        const auto known = std::find_if(p.tags.begin(), p.tags.end(),
                                        [&](const TagConfig& x) { return x.device == t.device; });
        if (known != p.tags.end()) {
            if (known->description.empty()) {
                known->description = c.description;
            }
            continue;
        }
        if (auto e = checkPlcDevice(p, t.device)) {
            d.add({path, c.line, e->message});
            continue;
        }
        // A clashing name gets "_" and the device text appended, cut to 64 bytes. For example
        // "pump" on D10 becomes "pump_D10".
        if (taken.count(c.name)) {
            const std::string unique = (c.name + "_" + c.device).substr(0, 64);
            d.warn(
                {path, c.line, "'" + c.name + "' is a tag already; this one is '" + unique + "'"});
            c.name = unique;
        }
        taken.insert(c.name);
        t.name = c.name;
        t.deviceText = c.device;
        // Each new tag gets the device's default type and the PLC's poll interval, and points back
        // to the comment file's line.
        t.type = fxclient::defaultType(t.device);
        t.typeText = fxclient::typeName(t.type);
        t.description = c.description;
        t.poll = p.poll;
        t.sourceLine = c.line;
        t.sourceFile = path;
        p.tags.push_back(std::move(t));
    }
}

// Order matters: every key that readTag consults (family, frame limits, poll_ms, protocol through
// readLinkKeys) is read before any tag. The tag sources follow: [[plc.tag]] first, then tags_csv,
// then device_comments, which matches against both. Duplicate names across all three are then
// reported, and finish runs the PLC-scope hooks.
void readPlc(Section& s, const ConfigHooks& hooks, PlcConfig& p) {
    auto& d = s.diagnostics();
    p.sourceLine = s.table().source().begin.line;
    // A pointer into the parsed document; check keeps that document alive in Config.document, and
    // readIncludes keeps included ones in Config.included.
    p.table = &s.table();
    p.name = name(s, "name", "PLC").value_or("");
    if (p.name == "gateway") {
        d.error(*s.node("name"), "PLC name 'gateway' is taken by the gateway's own topics");
    }
    if (auto v = s.str("port", true)) {
        p.port = *v;
        if (v->rfind("tcp://", 0) == 0 || v->rfind("udp://", 0) == 0) {
            const std::string rest = v->substr(6);
            const auto colon = rest.rfind(':');
            bool good = colon != std::string::npos && colon > 0 && colon + 1 < rest.size() &&
                        rest.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                        rest.size() - colon - 1 <= 5;
            if (good) {
                // At most five digits, so stol cannot overflow; the range test then refuses 0 and
                // values from 65536 to 99999.
                const long port = std::stol(rest.substr(colon + 1));
                good = port >= 1 && port <= 65535;
            }
            if (!good) {
                d.error(*s.node("port"), "port '" + *v + "' must be " + v->substr(0, 6) +
                                             "HOST:PORT with PORT 1-65535");
            }
        } else if (v->empty() || v->find_first_of(" \t") != std::string::npos) {
            d.error(*s.node("port"),
                    "port '" + *v + "' names no serial port (e.g. ttyUSB0, /dev/ttyS0, COM3)");
        }
    }
    if (auto v = s.str("family")) {
        if (auto f = fxclient::parseFamily(*v)) {
            p.family = *f;
        } else {
            d.error(*s.node("family"),
                    "family '" + *v +
                        "' must be one of fx1s, fx1n, fx2n, fx3g, fx3u, fx5u, fx5uc, fx5uj, fx5s, "
                        "auto");
        }
    }
    if (auto v = s.integer("baud")) {
        // Any rate outside the list is reported, but the value is still stored.
        static constexpr int kBauds[] = {300,  600,   1200,  2400,  4800,
                                         9600, 19200, 38400, 57600, 115200};
        if (std::find(std::begin(kBauds), std::end(kBauds), *v) == std::end(kBauds)) {
            d.error(*s.node("baud"),
                    "baud " + std::to_string(*v) +
                        " is not a standard rate (300 ... 9600, 19200, 38400, 57600, 115200)");
        }
        p.line.baud = static_cast<uint32_t>(*v);
    }
    if (auto v = s.integer("data_bits")) {
        p.line.dataBits = static_cast<uint8_t>(*v);
    }
    if (auto v = s.integer("stop_bits")) {
        p.line.stopBits = static_cast<uint8_t>(*v);
    }
    if (auto v = s.str("parity")) {
        // Case-insensitive, either as a word or as one letter; for example "Even" and "E" both
        // store 'E'.
        static constexpr LineChoice kParity[] = {{"none", 'N'}, {"even", 'E'}, {"odd", 'O'},
                                                 {"n", 'N'},    {"e", 'E'},    {"o", 'O'}};
        std::string lower = *v;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        const auto it = std::find_if(std::begin(kParity), std::end(kParity),
                                     [&](const LineChoice& c) { return c.text == lower; });
        if (it == std::end(kParity)) {
            d.error(*s.node("parity"), "parity '" + *v + "' must be none, even or odd");
        } else {
            p.line.parity = static_cast<char>(it->value);
        }
    }
    if (auto v = s.integer("timeout_ms")) {
        p.timeout = std::chrono::milliseconds(*v);
    }
    if (auto v = s.integer("attempts")) {
        p.attempts = static_cast<int>(*v);
    }
    // Frame limits in data bytes; left out, the family's safe default.
    if (auto v = s.integer("frame_bytes")) {
        p.frameBytes = static_cast<uint32_t>(*v);
    }
    if (auto v = s.integer("classic_write_bytes")) {
        p.classicWriteBytes = static_cast<uint32_t>(*v);
    }
    if (auto v = s.integer("poll_ms")) {
        p.poll = std::chrono::milliseconds(*v);
    }
    // The link keys come after port and family, because readLinkKeys checks the port's scheme and
    // the protocol against the family.
    readLinkKeys(s, p);
    // Checked once the protocol is known. It is reported at timeout_ms when set, and otherwise at
    // the [[plc]] line, because then the default timeout is the one in question.
    if (auto why = fxclient::timeoutProblem(p.protocol, p.timeout)) {
        if (const toml::node* n = s.node("timeout_ms")) {
            d.error(*n, *why);
        } else {
            d.error(p.sourceLine, *why);
        }
    }
    if (const toml::node* tags = s.node("tag")) {
        const toml::array* arr = tags->as_array();
        if (!arr || !arr->is_array_of_tables()) {
            d.error(*tags, "'tag' in [[plc]] must be a list of tables ([[plc.tag]])");
        } else {
            for (const auto& n : *arr) {
                TagConfig t;
                Section ts(*n.as_table(), "[[plc.tag]]", "plc.tag", d);
                addTag(p, t, readTag(ts, p, t), d);
            }
        }
    }
    if (auto v = s.str("tags_csv")) {
        readTagsCsv(*s.node("tags_csv"), *v, p, d);
    }
    // comments_encoding is read even without device_comments, so that it counts as used and can be
    // reported as needing device_comments.
    const auto encoding = s.str("comments_encoding");
    if (auto v = s.str("device_comments")) {
        readDeviceComments(*s.node("device_comments"), *v, encoding.value_or("auto"), p, d);
    } else if (encoding) {
        d.error(*s.node("comments_encoding"), "'comments_encoding' needs 'device_comments'");
    }
    // Checks names across all three tag sources. The first occurrence of a name passes; each later
    // one is reported in its own file, at its own line.
    std::set<std::string> names;
    for (const TagConfig& t : p.tags) {
        if (!t.name.empty() && !names.insert(t.name).second) {
            ConfigError e{t.sourceFile.empty() ? d.file() : t.sourceFile, t.sourceLine,
                          "tag '" + t.name + "' appears twice in " + p.label()};
            d.add(std::move(e));
        }
    }
    s.finish(&hooks, ConfigHook::Scope::kPlc);
}

// include = ["lines/*.toml", ...]: files of [[plc]] only, found by their
// patterns beside the configuration (in name order); a pattern that finds
// nothing is a problem, as is anything but [[plc]] in such a file.
template <class ReadPlcs>
void readIncludes(const toml::node& inc, ConfigDiagnostics& d, Config& c, ReadPlcs&& readPlcs) {
    // A template so that it can take check's readPlcs lambda directly; the lambda shares the sets
    // of names and ports with the main file's PLCs.
    const toml::array* arr = inc.as_array();
    if (!arr) {
        d.error(inc, "'include' must be a list of file patterns, e.g. [\"lines/*.toml\"]");
        return;
    }
    // seen keeps a file matched by two patterns from being read twice.
    std::set<std::string> seen;
    for (const toml::node& n : *arr) {
        const auto pattern = n.value<std::string>();
        if (!pattern || pattern->empty()) {
            d.error(n, "'include' holds file patterns (strings)");
            continue;
        }
        const std::string full = besideConfig(d.file(), *pattern);
        glob_t g{};
        // glob returns its matches sorted by name. Any non-zero result, no match included, leaves
        // files empty, which is reported as an unmatched pattern.
        const int r = ::glob(full.c_str(), GLOB_ERR, nullptr, &g);
        std::vector<std::string> files;
        for (size_t i = 0; r == 0 && i < g.gl_pathc; ++i) {
            files.emplace_back(g.gl_pathv[i]);
        }
        globfree(&g);
        if (files.empty()) {
            d.error(n, "include '" + *pattern + "': no file matches " + full);
            continue;
        }
        for (const std::string& path : files) {
            std::error_code ec;
            // The overload with an error_code does not throw; a path that cannot be compared
            // counts as a different file and is read.
            if (!seen.insert(path).second || std::filesystem::equivalent(path, d.file(), ec)) {
                continue;  // the configuration itself, matched by its own pattern
            }
            // Each included file has diagnostics of its own, so that its problems carry its own
            // path; they are merged into d below.
            ConfigDiagnostics dd(path);
            std::string why;
            const auto text = readFile(path, &why);
            if (!text) {
                d.error(n, "include '" + *pattern + "': cannot read " + path + ": " + why);
                continue;
            }
            std::shared_ptr<toml::table> doc;
            try {
                doc = std::make_shared<toml::table>(toml::parse(*text, path));
            } catch (const toml::parse_error& e) {
                d.add({path, e.source().begin.line, std::string(e.description())});
                continue;
            }
            // Only plc is allowed at the top of an included file; every other key is reported, and
            // its plc tables are still read.
            for (const auto& [k, v] : *doc) {
                if (k.str() != "plc") {
                    dd.error(v, "unknown key '" + std::string(k.str()) +
                                    "' in an included file (it holds [[plc]] only)");
                }
            }
            if (const toml::node* plcs = doc->get("plc")) {
                readPlcs(*plcs, dd);
            }
            for (const ConfigError& e : dd.errors()) {
                d.add(e);
            }
            for (const ConfigError& e : dd.warnings()) {
                d.warn(e);
            }
            // The parsed document is kept in c.included, because PlcConfig::table of the PLCs read
            // from it points into it.
            c.included.push_back(std::move(doc));
        }
    }
}

// Returns errors alone, or a Config with its warnings. The parsed document stays owned by the
// result, because tables handed to hooks and stored in PlcConfig point into it.
LoadResult check(std::shared_ptr<toml::table> doc, const std::string& file,
                 const ConfigHooks& hooks) {
    ConfigDiagnostics d(file);
    Config c;
    c.file = file;
    Section top(*doc, "the file", "", d);
    if (const toml::node* m = top.node("mqtt")) {
        if (const toml::table* t = m->as_table()) {
            Section ms(*t, "[mqtt]", "mqtt", d);
            readMqtt(ms, c.mqtt);
            c.mqtt.enabled = true;
        } else {
            top.wrongType(*m, "mqtt", "a table ([mqtt])");
        }
    } else {
        // With no [mqtt], an empty table is read, so that the defaults such as the client id are
        // still filled in; enabled is set only when the table exists.
        toml::table empty;
        Section es(empty, "[mqtt]", "mqtt", d);
        readMqtt(es, c.mqtt);
    }
    std::set<std::string> names;
    // Ports are compared in canonical form, so that "COM3" and "/dev/ttyS2" count as the same
    // line.
    std::vector<std::pair<std::string, size_t>> ports;  // canonical port, PLC index
    auto readPlcs = [&](const toml::node& plcs, ConfigDiagnostics& dd) {
        const toml::array* arr = plcs.as_array();
        if (!arr || !arr->is_array_of_tables()) {
            dd.error(plcs, "'plc' must be a list of tables ([[plc]])");
            return;
        }
        for (const auto& n : *arr) {
            PlcConfig p;
            Section ps(*n.as_table(), "[[plc]]", "plc", dd);
            readPlc(ps, hooks, p);
            // names is shared with the included files, so a name reused across files is reported
            // too.
            if (!p.name.empty() && !names.insert(p.name).second) {
                dd.error(p.sourceLine, p.label() + " appears twice");
            }
            if (!p.port.empty()) {
                const std::string cp = canonicalPort(p.port);
                // Each new PLC is compared with every earlier PLC on the same port. For example
                // computer-link stations 1, 2 and 1 on one line: the third conflicts with the
                // first.
                for (const auto& [port, at] : ports) {
                    const PlcConfig& owner = c.plcs[at];
                    if (port != cp) {
                        continue;
                    }
                    if (auto why = sharedLineConflict(owner, p)) {
                        dd.error(p.sourceLine, p.label() + ": port '" + p.port + "' is already " +
                                                   owner.label() + "'s (" + *why + ")");
                    }
                }
                // c.plcs.size() is taken before the push below, so the stored index is this PLC's.
                ports.emplace_back(cp, c.plcs.size());
            }
            if (p.tags.empty()) {
                dd.warning(p.sourceLine,
                           p.label() + " has no [[plc.tag]]: only its status is published");
            }
            c.plcs.push_back(std::move(p));
        }
    };
    // The file's own [[plc]] are read before the includes, so the included PLCs get the later
    // indexes.
    if (const toml::node* plcs = top.node("plc")) {
        readPlcs(*plcs, d);
    }
    if (const toml::node* inc = top.node("include")) {
        readIncludes(*inc, d, c, readPlcs);
    }
    // Only when there is no other error, since a malformed plc key also leaves the list empty and
    // has been reported already.
    if (c.plcs.empty() && d.errors().empty()) {
        d.error(0, "no [[plc]]: the gateway would serve nothing");
    }
    // Runs last, after node() has marked mqtt, plc and include as used, so that only leftover keys
    // reach the top-level hooks.
    top.finish(&hooks, ConfigHook::Scope::kTop);
    if (d.errors().empty()) {
        c.document = doc;
        // The whole-configuration checks run only on an error-free Config, with document set so
        // that they can reach their tables through Config::section.
        for (const auto& checkAll : hooks.checks()) {
            checkAll(c, d);
        }
    }
    LoadResult r;
    r.warnings = d.warnings();
    if (!d.errors().empty()) {
        r.errors = d.errors();
        // The configuration's own problems first, then each other file's in
        // the order it was read; by line within a file.
        std::vector<std::string> order{file};
        // For example errors at main.toml:9, lines/a.toml:2 and main.toml:3 give the order
        // main.toml:3, main.toml:9, lines/a.toml:2.
        for (const ConfigError& e : r.errors) {
            if (std::find(order.begin(), order.end(), e.file) == order.end()) {
                order.push_back(e.file);
            }
        }
        const auto rank = [&](const ConfigError& e) {
            return std::tuple(std::find(order.begin(), order.end(), e.file) - order.begin(), e.line,
                              e.column);
        };
        // stable_sort keeps errors at the same file, line and column in the order they were found.
        std::stable_sort(
            r.errors.begin(), r.errors.end(),
            [&](const ConfigError& a, const ConfigError& b) { return rank(a) < rank(b); });
        return r;
    }
    c.document = std::move(doc);
    r.config = std::move(c);
    r.warnings = d.warnings();
    return r;
}

}  // namespace

// Only the main document's parse errors are caught here; the document is shared so that the Config
// can keep it alive.
LoadResult parseConfig(std::string_view text, const std::string& file, const ConfigHooks& hooks) {
    try {
        auto doc = std::make_shared<toml::table>(toml::parse(text, file));
        return check(std::move(doc), file, hooks);
    } catch (const toml::parse_error& e) {
        LoadResult r;
        r.errors.push_back({file, e.source().begin.line, std::string(e.description())});
        return r;
    }
}

LoadResult loadConfig(const std::string& path, const ConfigHooks& hooks) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LoadResult r;
        r.errors.push_back({path, 0, "cannot read the file: " + std::string(std::strerror(errno))});
        return r;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseConfig(text.str(), path, hooks);
}

// ---------------------------------------------------------------------------

bool TagConfig::numeric() const {
    // Every type except bool and string counts as numeric, float32 included.
    return type.type != fxclient::ValueType::kBool && type.type != fxclient::ValueType::kString;
}

std::string PlcConfig::label() const {
    return name.empty() ? "the [[plc]] at line " + std::to_string(sourceLine)
                        : "PLC '" + name + "'";
}

// Linear search by exact name. readPlc reports duplicate names, so in a loaded Config a name
// matches at most one tag.
std::optional<size_t> PlcConfig::findTag(std::string_view tagName) const {
    for (size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].name == tagName) {
            return i;
        }
    }
    return std::nullopt;
}

// Copies the settings one for one. A frame limit left out stays 0 here, as it does in the
// PlcConfig.
fxclient::Options PlcConfig::clientOptions() const {
    fxclient::Options o;
    o.protocol = protocol;
    o.link = link;
    o.mc = mc;
    o.slmp = slmp;
    o.port = port;
    o.transport.line = line;
    o.transport.localPort = localPort;
    o.family = family;
    o.timeout = timeout;
    o.attempts = attempts;
    o.maxFrameBytes = frameBytes;
    o.maxClassicWriteBytes = classicWriteBytes;
    return o;
}

// nullptr when there is no document, or when the key is absent or is not a table.
const toml::table* Config::section(std::string_view name) const {
    if (!document) {
        return nullptr;
    }
    const toml::node* n = document->get(name);
    return n ? n->as_table() : nullptr;
}

// Linear search by exact name; check reports duplicate PLC names, so a loaded Config has at most
// one match.
std::optional<size_t> Config::findPlc(std::string_view plcName) const {
    for (size_t i = 0; i < plcs.size(); ++i) {
        if (plcs[i].name == plcName) {
            return i;
        }
    }
    return std::nullopt;
}

std::string canonicalPort(std::string_view port) {
    std::string p(port);
    if (p.rfind("tcp://", 0) == 0) {
        return p;
    }
    if (p.size() > 3 && (p.rfind("COM", 0) == 0 || p.rfind("com", 0) == 0) &&
        p.find_first_not_of("0123456789", 3) == std::string::npos) {
        return "/dev/ttyS" + std::to_string(std::stoi(p.substr(3)) - 1);
    }
    if (!p.empty() && p.front() != '/') {
        return "/dev/" + p;
    }
    return p;
}

}  // namespace fxgate

/*
 * Reads and checks the [http] table. read walks its keys once, sending each to the listen parser,
 * the table of numeric limits, the token rules or readUser, and fills an HttpConfig that starts
 * from the defaults, so a rejected key keeps its default. The load hook runs read with diagnostics
 * to report every problem. httpConfigOf runs it again without them to get the values, and in that
 * pass a scratch sink swallows what the token and user readers report. HttpUser::allows checks a
 * PLC and tag against one user's lists.
 */
#include "http_config.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/secrets.h"

namespace fxgate::http {

namespace {

struct Listen {
    std::string host;
    uint16_t port = 0;
};

// "127.0.0.1:8080", "localhost:80", "[::1]:8080", "0.0.0.0:0".
std::optional<Listen> parseListen(std::string_view s, std::string& why) {
    // rfind takes the last colon, so "[::1]:8080" splits into "[::1]" and "8080". A leading colon
    // (":8080") leaves no host and is refused.
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        why = "expected HOST:PORT, e.g. \"127.0.0.1:8080\"";
        return std::nullopt;
    }
    std::string_view host = s.substr(0, colon);
    const std::string_view port = s.substr(colon + 1);
    if (host.front() == '[') {
        // "[]" fails the size check: the brackets must hold at least one character.
        if (host.size() < 3 || host.back() != ']') {
            why = "an IPv6 address goes in brackets, e.g. \"[::1]:8080\"";
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        why = "an IPv6 address goes in brackets, e.g. \"[::1]:8080\"";
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // An empty port, a sign, trailing text or a value above 65535 fails; port 0 passes.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        why = "the port must be a number from 0 to 65535";
        return std::nullopt;
    }
    return Listen{std::string(host), static_cast<uint16_t>(value)};
}

// The numeric limits, with their ranges.
struct Limit {
    std::string_view key;
    int64_t min;
    int64_t max;
    void (*set)(HttpConfig&, int64_t);
};
// Each key has the range read checks and a setter. The ranges keep every value within the field
// type it is cast to.
constexpr Limit kLimits[] = {
    {"max_connections", 1, 100000,
     [](HttpConfig& c, int64_t v) { c.maxConnections = static_cast<size_t>(v); }},
    {"max_streams", 0, 10000,
     [](HttpConfig& c, int64_t v) { c.maxStreams = static_cast<size_t>(v); }},
    {"header_bytes", 1024, 1 << 20,
     [](HttpConfig& c, int64_t v) { c.headerBytes = static_cast<size_t>(v); }},
    {"body_bytes", 64, 1 << 20,
     [](HttpConfig& c, int64_t v) { c.bodyBytes = static_cast<size_t>(v); }},
    {"request_timeout_ms", 100, 600000,
     [](HttpConfig& c, int64_t v) { c.requestTimeoutMs = static_cast<uint32_t>(v); }},
    {"history_minutes", 0, 24 * 60,
     [](HttpConfig& c, int64_t v) { c.historyMinutes = static_cast<uint32_t>(v); }},
    {"history_points", 2, 100000,
     [](HttpConfig& c, int64_t v) { c.historyPoints = static_cast<size_t>(v); }},
    {"history_memory_mb", 1, 64 * 1024,
     [](HttpConfig& c, int64_t v) { c.historyMemoryMb = static_cast<uint32_t>(v); }},
};
const Limit* findLimit(std::string_view key) {
    for (const auto& l : kLimits) {
        if (l.key == key) {
            return &l;
        }
    }
    return nullptr;
}

bool goodToken(const std::string& s) {
    // Refuses spaces, tabs and line breaks so the token stays one word.
    return !s.empty() && s.find_first_of(" \t\r\n") == std::string::npos;
}

// Null when the node is not an array or any item is not a non-empty string. An empty array gives
// an empty list, which means no restriction.
std::optional<std::vector<std::string>> stringList(const toml::node& n) {
    const toml::array* a = n.as_array();
    if (!a) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : *a) {
        const auto s = item.value_exact<std::string>();
        if (!s || s->empty()) {
            return std::nullopt;
        }
        out.push_back(*s);
    }
    return out;
}

// One [[http.user]].
std::optional<HttpUser> readUser(const toml::table& t, ConfigDiagnostics& d) {
    HttpUser u;
    bool ok = true;
    // Every problem is reported, and any one of them drops the whole user.
    auto fail = [&](const toml::node& at, const std::string& what) {
        d.error(at, "[[http.user]] " + what);
        ok = false;
    };
    for (const auto& [key, node] : t) {
        const std::string_view k = key.str();
        if (k == "name") {
            const auto s = node.value_exact<std::string>();
            const bool good = s && !s->empty() && s->size() <= 64 &&
                              std::all_of(s->begin(), s->end(), [](char c) {
                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                         c == '-' || c == '.' || c == '@';
                              });
            if (!good) {
                fail(node, "name must be letters, digits, '_', '-', '.' or '@' (at most 64)");
            } else {
                u.name = *s;
            }
        } else if (k == "token") {
            const auto s = node.value_exact<std::string>();
            if (!s || !goodToken(*s)) {
                fail(node, "token must be a non-empty string without spaces or line breaks");
            } else {
                u.token = *s;
                warnSecretInline(node, "token", d);
            }
        } else if (k == "token_file") {
            const auto s = node.value_exact<std::string>();
            if (!s) {
                fail(node, "token_file must be a string");
            } else if (auto f = readSecretFile(node, "token_file", *s, d)) {
                if (!goodToken(f->secret)) {
                    fail(node, "token_file: the token must hold no spaces");
                } else {
                    u.token = f->secret;
                }
            } else {
                // A failed file read drops the user without a message of its own here.
                ok = false;
            }
        } else if (k == "role") {
            const auto s = node.value_exact<std::string>();
            if (!s || (*s != "write" && *s != "read")) {
                fail(node, "role must be \"write\" or \"read\"");
            } else {
                u.mayWrite = *s == "write";
            }
        } else if (k == "plcs" || k == "tags") {
            const auto list = stringList(node);
            if (!list) {
                fail(node, std::string(k) + " must be a list of non-empty strings");
            } else {
                (k == "plcs" ? u.plcs : u.tags) = *list;
            }
        } else {
            fail(node, "has no key '" + std::string(k) +
                           "' (known: name, token, token_file, role, plcs, tags)");
        }
    }
    // Checked only when nothing failed before, so a bad name is not reported a second time.
    if (u.name.empty() && ok) {
        fail(t, "needs a name");
    }
    // True when both keys or neither are present. Presence counts, so a token key with a bad value
    // still satisfies the rule.
    if (t.contains("token") == t.contains("token_file") && ok) {
        fail(t, "'" + u.name + "' needs token or token_file (one of them)");
    }
    return ok ? std::optional<HttpUser>(u) : std::nullopt;
}

// Reads the section; problems go to `d` when given.
HttpConfig read(const toml::table& t, ConfigDiagnostics* given, const std::string& file) {
    HttpConfig c;
    // The second pass has no diagnostics, but the secret and user readers need a sink; this one's
    // messages are dropped with it.
    ConfigDiagnostics scratch(file);
    ConfigDiagnostics* d = given;
    // Token files and users always report, to the scratch sink if need be; the other keys report
    // only when `d` is set.
    ConfigDiagnostics& secrets = given ? *given : scratch;
    for (const auto& [key, node] : t) {
        const std::string_view k = key.str();
        if (k == "token_file") {
            const auto s = node.value_exact<std::string>();
            if (!s) {
                secrets.error(node, "[http] token_file must be a string");
            } else if (auto f = readSecretFile(node, "[http] token_file", *s, secrets)) {
                if (!goodToken(f->secret)) {
                    secrets.error(node, "[http] token_file: the token must hold no spaces");
                } else if (t.contains("token")) {
                    secrets.error(node, "[http] has token and token_file: keep one");
                } else {
                    c.token = f->secret;
                }
            }
            continue;
        }
        if (k == "user") {
            const toml::array* users = node.as_array();
            if (!users || !users->is_array_of_tables()) {
                secrets.error(node, "'user' in [http] must be a list of tables ([[http.user]])");
                continue;
            }
            std::set<std::string> names;
            for (const auto& u : *users) {
                // is_array_of_tables was checked above, so as_table is not null here.
                auto user = readUser(*u.as_table(), secrets);
                if (!user) {
                    continue;
                }
                // Of two users with one name, the first is kept.
                if (!names.insert(user->name).second) {
                    secrets.error(u, "[[http.user]] '" + user->name + "' appears twice");
                    continue;
                }
                // A token names one person: two with one token would make
                // the audit guess.
                const bool shared =
                    user->token == c.token ||
                    std::any_of(c.users.begin(), c.users.end(),
                                [&](const HttpUser& o) { return o.token == user->token; });
                // The comparison covers the top-level token read so far and every user accepted
                // before this one.
                if (shared) {
                    secrets.error(u, "[[http.user]] '" + user->name +
                                         "' has the token of another user (each needs their own)");
                    continue;
                }
                c.users.push_back(std::move(*user));
            }
            continue;
        }
        if (k == "listen") {
            const auto s = node.value_exact<std::string>();
            std::string why;
            // parseListen is skipped for a non-string, so the reason is filled in after the call.
            const auto l = s ? parseListen(*s, why) : std::nullopt;
            if (!s) {
                why = "must be a string \"HOST:PORT\"";
            }
            if (l) {
                c.host = l->host;
                c.port = l->port;
            } else if (d) {
                d->error(node, "[http] listen: " + why);
            }
        } else if (k == "token") {
            const auto s = node.value_exact<std::string>();
            if (!s || s->empty()) {
                if (d) {
                    d->error(node,
                             "[http] token must be a non-empty string (leave it out to refuse all "
                             "writes)");
                }
            } else if (s->find_first_of(" \t\r\n") != std::string::npos) {
                if (d) {
                    d->error(node, "[http] token must not contain spaces or line breaks");
                }
            } else {
                c.token = *s;
                if (d) {
                    warnSecretInline(node, "[http] token", *d);
                }
            }
        } else if (k == "export_values") {
            const auto b = node.value_exact<bool>();
            // value_exact accepts only a real boolean, so the string "true" or the number 1 is an
            // error.
            if (b) {
                c.exportValues = *b;
            } else if (d) {
                d->error(node, "[http] export_values must be true or false");
            }
        } else if (const Limit* l = findLimit(k)) {
            const auto v = node.value_exact<int64_t>();
            // Only integers pass value_exact<int64_t>; 1.5 or "64" falls through to the error.
            if (v && *v >= l->min && *v <= l->max) {
                l->set(c, *v);
            } else if (d) {
                d->error(node, "[http] " + std::string(k) + " must be a whole number from " +
                                   std::to_string(l->min) + " to " + std::to_string(l->max));
            }
        } else if (d) {
            d->error(node, "unknown key '" + std::string(k) +
                               "' in [http] (known: listen, token, token_file, user, "
                               "max_connections, max_streams, "
                               "header_bytes, body_bytes, request_timeout_ms, export_values, "
                               "history_minutes, history_points, history_memory_mb)");
        }
    }
    return c;
}

}  // namespace

ConfigHook httpConfigHook() {
    // Registered at top level under "http". The HttpConfig that read returns is discarded, because
    // the hook runs only for its diagnostics.
    return {ConfigHook::Scope::kTop, "http", [](const toml::node& n, ConfigDiagnostics& d) {
                if (const toml::table* t = n.as_table()) {
                    read(*t, &d, d.file());
                } else {
                    d.error(n, "'http' must be a table ([http])");
                }
            }};
}

std::optional<HttpConfig> httpConfigOf(const Config& config) {
    const toml::table* t = config.section("http");
    if (t == nullptr) {
        return std::nullopt;
    }
    // No diagnostics in this pass: problems were reported when the hook ran, and rejected keys
    // keep their defaults.
    return read(*t, nullptr, config.file);
}

bool HttpUser::allows(std::string_view plc, std::string_view tag) const {
    // A non-empty plcs list must hold the PLC name exactly; a matching PLC with no tag patterns
    // allows every tag.
    if (!plcs.empty() && std::find(plcs.begin(), plcs.end(), plc) == plcs.end()) {
        return false;
    }
    if (tags.empty()) {
        return true;
    }
    const std::string full = std::string(plc) + "/" + std::string(tag);
    return std::any_of(tags.begin(), tags.end(), [&](const std::string& pattern) {
        // fnmatch with flags 0 lets '*' match '/' as well, so "press1*" covers every tag of press1
        // and also of press10.
        return fnmatch(pattern.c_str(), full.c_str(), 0) == 0;
    });
}

}  // namespace fxgate::http

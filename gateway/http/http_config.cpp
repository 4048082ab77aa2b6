#include "http_config.h"

#include <charconv>

namespace fxgate::http {

namespace {

struct Listen {
    std::string host;
    uint16_t port = 0;
};

// "127.0.0.1:8080", "localhost:80", "[::1]:8080", "0.0.0.0:0".
std::optional<Listen> parseListen(std::string_view s, std::string& why) {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        why = "expected HOST:PORT, e.g. \"127.0.0.1:8080\"";
        return std::nullopt;
    }
    std::string_view host = s.substr(0, colon);
    const std::string_view port = s.substr(colon + 1);
    if (host.front() == '[') {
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
};
const Limit* findLimit(std::string_view key) {
    for (const auto& l : kLimits) {
        if (l.key == key) {
            return &l;
        }
    }
    return nullptr;
}

// Reads the section; problems go to `d` when given.
HttpConfig read(const toml::table& t, ConfigDiagnostics* d) {
    HttpConfig c;
    for (const auto& [key, node] : t) {
        const std::string_view k = key.str();
        if (k == "listen") {
            const auto s = node.value_exact<std::string>();
            std::string why;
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
            }
        } else if (k == "export_values") {
            const auto b = node.value_exact<bool>();
            if (b) {
                c.exportValues = *b;
            } else if (d) {
                d->error(node, "[http] export_values must be true or false");
            }
        } else if (const Limit* l = findLimit(k)) {
            const auto v = node.value_exact<int64_t>();
            if (v && *v >= l->min && *v <= l->max) {
                l->set(c, *v);
            } else if (d) {
                d->error(node, "[http] " + std::string(k) + " must be a whole number from " +
                                   std::to_string(l->min) + " to " + std::to_string(l->max));
            }
        } else if (d) {
            d->error(node, "unknown key '" + std::string(k) +
                               "' in [http] (known: listen, token, max_connections, max_streams, "
                               "header_bytes, body_bytes, request_timeout_ms, export_values, "
                               "history_minutes, history_points)");
        }
    }
    return c;
}

}  // namespace

ConfigHook httpConfigHook() {
    return {ConfigHook::Scope::kTop, "http", [](const toml::node& n, ConfigDiagnostics& d) {
                if (const toml::table* t = n.as_table()) {
                    read(*t, &d);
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
    return read(*t, nullptr);
}

}  // namespace fxgate::http

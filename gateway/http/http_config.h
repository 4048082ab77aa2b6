// The [http] section of fxgate's configuration:
//
//   [http]
//   listen = "127.0.0.1:8080"   # host:port; [::1]:8080 for IPv6; port 0 picks a free one
//   token = "..."               # Bearer token for writes; without it the API is read-only
//   max_connections = 128       # connections kept at once (event streams apart)
//   max_streams = 32            # open /api/events streams
//   header_bytes = 16384        # request line and header fields
//   body_bytes = 4096           # a request body, chunked or not
//   request_timeout_ms = 10000  # a whole request, first byte to last
//   export_values = false       # every tag's value as a gauge in /metrics
//   history_minutes = 15        # history kept per tag (0: none)
//   history_points = 1800       # at most this many points per tag (16 bytes each)
//
// The limits and the listen address take effect when fxgate starts.
//
// The web server runs when the section is there (an empty [http] serves on
// 127.0.0.1:8080).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"

namespace fxgate::http {

struct HttpConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    std::string token;  // empty: writes are refused
    size_t maxConnections = 128;
    size_t maxStreams = 32;
    size_t headerBytes = 16 * 1024;
    size_t bodyBytes = 4096;
    uint32_t requestTimeoutMs = 10000;
    bool exportValues = false;
    uint32_t historyMinutes = 15;
    size_t historyPoints = 1800;

    friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

// The hook that checks [http] while the configuration loads; install it
// with ConfigHooks::set before loading.
ConfigHook httpConfigHook();

// The section of a checked configuration; nullopt when it has none.
std::optional<HttpConfig> httpConfigOf(const Config& config);

}  // namespace fxgate::http

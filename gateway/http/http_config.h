// The [http] section of fxgate's configuration:
//
//   [http]
//   listen = "127.0.0.1:8080"   # host:port; [::1]:8080 for IPv6; port 0 picks a free one
//   token = "..."               # Bearer token for writes; without it the API is read-only
//   token_file = "FILE"         # ... or the token from a file (${CREDENTIALS_DIRECTORY}/NAME)
//   max_connections = 128       # connections kept at once (event streams apart)
//   max_streams = 32            # open /api/events streams
//   header_bytes = 16384        # request line and header fields
//   body_bytes = 4096           # a request body, chunked or not
//   request_timeout_ms = 10000  # a whole request, first byte to last
//   export_values = false       # every tag's value as a gauge in /metrics
//   history_minutes = 15        # history kept per tag (0: none)
//   history_points = 1800       # at most this many points per tag (16 bytes each)
//   history_memory_mb = 32      # ... and at most this much over every tag
//
//   [[http.user]]               # a person's or a program's own token: writes name them
//   name = "alice"
//   token_file = "alice.token"  # or token = "..."
//   role = "write"              # or "read": the token is known, writes are refused
//   plcs = ["press1"]           # optional: only these PLCs
//   tags = ["press1/speed*"]    # optional: only these tags (PLC/TAG, * and ? match)
//
// The limits and the listen address take effect when fxgate starts.
//
// The web server runs when the section is there (an empty [http] serves on
// 127.0.0.1:8080).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace fxgate::http {

struct HttpUser {
    std::string name;
    std::string token;
    bool mayWrite = true;           // role = "write"
    std::vector<std::string> plcs;  // empty: every PLC
    std::vector<std::string> tags;  // "PLC/TAG" patterns; empty: every tag
    // Whether the user may write this tag.
    bool allows(std::string_view plc, std::string_view tag) const;
    friend bool operator==(const HttpUser&, const HttpUser&) = default;
};

struct HttpConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    std::string token;  // empty: writes are refused (unless users are named)
    std::vector<HttpUser> users;
    size_t maxConnections = 128;
    size_t maxStreams = 32;
    size_t headerBytes = 16 * 1024;
    size_t bodyBytes = 4096;
    uint32_t requestTimeoutMs = 10000;
    bool exportValues = false;
    uint32_t historyMinutes = 15;
    size_t historyPoints = 1800;
    uint32_t historyMemoryMb = 32;

    friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

// The hook that checks [http] while the configuration loads; install it
// with ConfigHooks::set before loading.
ConfigHook httpConfigHook();

// The section of a checked configuration; nullopt when it has none.
std::optional<HttpConfig> httpConfigOf(const Config& config);

}  // namespace fxgate::http

// Requests and answers of fxgate's web server, and the checks every request
// passes before a handler sees it: the header fields (one Content-Length,
// none with chunked, no control characters), the Host (exact loopback
// names on a loopback listener) and the path (percent-decoded, valid
// UTF-8). None of this touches the network, so it is tested and fuzzed on
// its own.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fxgate::http {

class EventHub;

struct Request {
    std::string method;  // as sent: "GET", "PUT", ...
    std::string target;  // as sent: "/api/plcs/press1?x=1"
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string remote;  // the client's address

    // Set by checkHead(): the decoded path and its segments
    // ("/api/plcs/a%20b" -> "api", "plcs", "a b").
    std::string path;
    std::vector<std::string> segments;

    // The first field of that name (letter case aside); empty when none.
    std::string_view field(std::string_view name) const;
    size_t fieldCount(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    bool close = false;  // close the connection after the answer
    // An event stream: the server sends the stream's events from now on.
    std::shared_ptr<void> events;
};

// {"error": "not found", "reason": "no PLC 'press9'"}
Response errorResponse(int status, std::string_view error, std::string_view reason);
Response jsonResponse(const nlohmann::json& j);

// The error word of a status the server answers by itself.
std::string_view statusError(int status);

// "localhost", "127.0.0.1", "::1" (a listen address that only this machine
// can reach: any of 127/8, or a name ending in .localhost).
bool isLoopbackListen(std::string_view host);

// A Host field naming this machine exactly: localhost, 127.0.0.1 or [::1],
// each with an optional port.
bool isLoopbackHostField(std::string_view host);

// Percent-decodes a path; nullopt with the reason for bad escapes, invalid
// UTF-8, NUL or control characters.
std::optional<std::string> decodePath(std::string_view raw, std::string& why);

struct HeadRules {
    bool loopbackOnly = false;  // the Host must be a loopback name
    size_t maxTarget = 8192;
};

// Checks a request whose header is in (the body is not read yet). Fills
// path and segments; answers the error when the request must be refused.
std::optional<Response> checkHead(Request& req, const HeadRules& rules);

}  // namespace fxgate::http

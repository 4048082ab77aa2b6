/*
 * Checks a request header before any handler sees it. checkHead tries the version, the body
 * framing, the field bytes, the Host count, the loopback Host, the target length and the leading
 * '/' in that order. It returns the first refusal as a JSON error answer, or else fills path and
 * segments and returns nothing. decodePath percent-decodes, then refuses control bytes and any
 * byte that utf8Length cannot read as a whole UTF-8 sequence. Field names are compared with
 * sameText, so "content-length" and "Content-Length" count as one field.
 */
#include "request.h"

#include <algorithm>

namespace fxgate::http {

namespace {

// Sets bit 0x20 on both sides, which maps ASCII capitals onto lower case. The sizes must match
// first, so "Host" never equals "Hostx".
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Gives 0 to 15 for a hex digit in either case, and -1 for anything else, which decodePath treats
// as a bad escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Length of the UTF-8 sequence at s[i]; 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8Length(std::string_view s, size_t i) {
    // Byte k of the sequence that starts at i. Bytes past the first are read only after the length
    // check below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte's high bits give the length, and its low bits the first bits of the code
    // point. A stray continuation byte (10xxxxxx) or a lead of 0xF8 or above falls to the else.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The smallest code point each length may carry. C0 80 decodes to 0, below 0x80, so that
    // overlong NUL is refused. C3 A9 gives 0xE9 and is accepted with length 2.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

// A linear scan in which the first match wins. An absent field and an empty one both give an empty
// view.
std::string_view Request::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (sameText(n, name)) {
            return v;
        }
    }
    return {};
}

size_t Request::fieldCount(std::string_view name) const {
    return static_cast<size_t>(std::count_if(
        fields.begin(), fields.end(), [&](const auto& f) { return sameText(f.first, name); }));
}

Response errorResponse(int status, std::string_view error, std::string_view reason) {
    Response r;
    r.status = status;
    r.contentType = "application/json";
    // Reasons may quote what a client sent: bytes that are not UTF-8 are
    // replaced, never a failure.
    r.body = nlohmann::json{{"error", error}, {"reason", reason}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

Response jsonResponse(const nlohmann::json& j) {
    Response r;
    r.contentType = "application/json";
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

std::string_view statusError(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 403:
            return "forbidden";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 408:
            return "timeout";
        case 413:
        case 414:
        case 431:
            return "too large";
        case 503:
            return "busy";
        default:
            return "error";
    }
}

bool isLoopbackListen(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.") ||
           host.ends_with(".localhost");
}

bool isLoopbackHostField(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    // A bracketed IPv6 name keeps its brackets, and a field without ']' is refused. Otherwise the
    // first ':' splits the name from the port.
    if (host.starts_with('[')) {
        const size_t end = host.find(']');
        if (end == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, end + 1);
        port = host.substr(end + 1);
    } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty()) {
        // ":" and 1 to 5 digits.
        if (port[0] != ':' || port.size() < 2 || port.size() > 6 ||
            !std::all_of(port.begin() + 1, port.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    // Only localhost ignores letter case. An absent Host, as HTTP/1.0 allows, matches nothing and
    // is refused.
    return sameText(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

std::optional<std::string> decodePath(std::string_view raw, std::string& why) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // hi is read only when two characters follow the '%', and lo only when hi was valid. So
        // "%4" at the end and "%G1" both fail without reading past raw.
        const int hi = i + 2 < raw.size() ? hexDigit(raw[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(raw[i + 2]) : -1;
        if (lo < 0) {
            why = "bad percent-encoding at position " + std::to_string(i + 1) +
                  " of the URL: '%' must be followed by two hex digits";
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // i advances by whole UTF-8 sequences, so a continuation byte is never judged on its own.
    // Bytes that came from escapes, such as %00, meet the same checks.
    for (size_t i = 0; i < out.size();) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F) {
            why = "the URL holds a control character (byte " + std::to_string(c) + ")";
            return std::nullopt;
        }
        const size_t n = utf8Length(out, i);
        if (n == 0) {
            why = "the URL is not valid UTF-8 (byte " + std::to_string(i + 1) +
                  " of the decoded path)";
            return std::nullopt;
        }
        i += n;
    }
    return out;
}

std::optional<Response> checkHead(Request& req, const HeadRules& rules) {
    if (req.version != 10 && req.version != 11) {
        return errorResponse(400, "bad request", "only HTTP/1.0 and HTTP/1.1 are served");
    }
    // One Content-Length, and none beside a Transfer-Encoding: two framings
    // of one body are how requests are smuggled past a proxy.
    if (req.fieldCount("Content-Length") > 1) {
        return errorResponse(400, "bad request", "more than one Content-Length field");
    }
    if (req.fieldCount("Content-Length") == 1 && req.fieldCount("Transfer-Encoding") > 0) {
        return errorResponse(400, "bad request",
                             "a request has either Content-Length or Transfer-Encoding, not both");
    }
    // Tabs are allowed in field values, but any other control byte or DEL refuses the whole
    // request.
    for (const auto& [name, value] : req.fields) {
        if (std::any_of(value.begin(), value.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return (c < 0x20 && c != '\t') || c == 0x7F;
            })) {
            return errorResponse(400, "bad request",
                                 "the field '" + name + "' holds a control character");
        }
    }
    if (req.version == 11 && req.fieldCount("Host") != 1) {
        return errorResponse(400, "bad request", "an HTTP/1.1 request has one Host field");
    }
    if (rules.loopbackOnly && !isLoopbackHostField(req.field("Host"))) {
        // On a loopback address only loopback names are served: a web page
        // elsewhere cannot then reach the API through a DNS name that it
        // points at 127.0.0.1 (DNS rebinding) and read the plant from a
        // local browser.
        return errorResponse(403, "forbidden",
                             "this gateway listens on a loopback address and serves only requests "
                             "for localhost, 127.0.0.1 or [::1]");
    }
    // The length is checked before decoding, on the target with its query.
    if (req.target.size() > rules.maxTarget) {
        return errorResponse(
            414, "too large",
            "the URL is longer than " + std::to_string(rules.maxTarget) + " bytes");
    }
    if (!req.target.starts_with('/')) {
        return errorResponse(400, "bad request", "the request target must be a path (\"/...\")");
    }
    // The query is cut off unparsed, so path and segments never hold it.
    const std::string_view raw = std::string_view(req.target).substr(0, req.target.find('?'));
    std::string why;
    auto path = decodePath(raw, why);
    if (!path) {
        return errorResponse(400, "bad request", why);
    }
    req.path = std::move(*path);
    req.segments.clear();
    // Segments split on the raw path, so an encoded '/' stays in its segment.
    size_t start = 1;
    while (start <= raw.size()) {
        const size_t end = std::min(raw.find('/', start), raw.size());
        auto seg = decodePath(raw.substr(start, end - start), why);
        // A segment that fails to decode is kept as an empty string, so the segment count still
        // follows the raw path.
        req.segments.push_back(seg ? std::move(*seg) : std::string());
        start = end + 1;
    }
    if (!req.segments.empty() && req.segments.back().empty()) {
        req.segments.pop_back();  // "/api/plcs/" is "/api/plcs"
    }
    return std::nullopt;
}

}  // namespace fxgate::http

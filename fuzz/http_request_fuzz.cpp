// Fuzz target: the checks fxgate's web server makes on a request before any
// handler sees it (header fields, Host, path decoding), on arbitrary bytes.
//
// Input: one byte of flags (bit 0: the listener is a loopback address),
// then "METHOD TARGET" and header fields "name: value", one a line, up to an
// empty line; the version is HTTP/1.1 unless flag bit 1 says 1.0.
//
// Checked: nothing throws; a refusal is a 4xx with a JSON body that has an
// error and a reason; an accepted request has one Content-Length at most and
// not with Transfer-Encoding, no control character in any field value, a
// Host of exactly localhost, 127.0.0.1 or [::1] (with an optional port) on a
// loopback listener, and a path and segments that are valid UTF-8 without
// control characters, whose percent-encoding decodes back to them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "request.h"

namespace zelfuzz {
namespace {

using fxgate::http::Request;

std::string percentEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool loopbackName(std::string_view host) {
    std::string_view name = host;
    if (host.starts_with('[')) {
        name = host.substr(0, host.find(']') + 1);
    } else {
        name = host.substr(0, host.find(':'));
    }
    std::string lower(name);
    for (auto& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

// Valid UTF-8 without control characters: its percent-encoding decodes
// back to it.
bool cleanText(std::string_view s) {
    std::string why;
    const auto d = fxgate::http::decodePath(percentEncode(s), why);
    return d && *d == s;
}

}  // namespace

int HttpRequestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.byte();
    const std::string text(in.rest());
    Request req;
    req.version = (flags & 2) != 0 ? 10 : 11;
    size_t pos = 0;
    auto line = [&] {
        const size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view l = std::string_view(text).substr(pos, end - pos);
        pos = end + 1;
        return l;
    };
    const std::string_view first = line();
    const size_t space = first.find(' ');
    req.method = std::string(first.substr(0, space));
    req.target = space == std::string_view::npos ? "" : std::string(first.substr(space + 1));
    while (pos <= text.size()) {
        const std::string_view l = line();
        if (l.empty()) {
            break;
        }
        const size_t colon = l.find(':');
        req.fields.emplace_back(
            std::string(l.substr(0, colon)),
            colon == std::string_view::npos ? "" : std::string(l.substr(colon + 1)));
    }
    const bool loopbackOnly = (flags & 1) != 0;
    const auto refusal = fxgate::http::checkHead(req, {loopbackOnly, 8192});
    if (refusal) {
        FUZZ_CHECK(refusal->status >= 400 && refusal->status < 500);
        const auto j = nlohmann::json::parse(refusal->body, nullptr, false);
        FUZZ_CHECK(j.is_object() && j.contains("error") && j.contains("reason"));
        FUZZ_CHECK(!j["reason"].get<std::string>().empty());
        return 0;
    }
    FUZZ_CHECK(req.fieldCount("Content-Length") <= 1);
    FUZZ_CHECK(req.fieldCount("Content-Length") == 0 || req.fieldCount("Transfer-Encoding") == 0);
    for (const auto& f : req.fields) {
        for (const char c : f.second) {
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
        }
    }
    if (loopbackOnly) {
        FUZZ_CHECK(loopbackName(req.field("Host")));
    }
    FUZZ_CHECK(cleanText(req.path));
    for (const auto& s : req.segments) {
        FUZZ_CHECK(cleanText(s));
    }
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::HttpRequestOneInput(data, size);
}
#endif

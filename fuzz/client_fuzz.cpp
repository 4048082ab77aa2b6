// Fuzz target: fxclient's exchanges with a PLC whose replies come from the
// fuzz input, over the in-memory transport.
//
// Input: a header byte (family, attempts, ENQ link check), then for every
// request the client sends, one byte that picks the answer: a drop of the
// line, silence, ACK, NAK, a well-formed data reply for the bytes asked
// (data from the input), the same with one character changed, or raw bytes.
// Each input runs a read, a write, a setBit and a small read plan, picked
// from tables by the input.
//
// Checked: a successful read holds exactly the elements of the requested
// type, each of the type's kind and range, and for registers the values the
// last reply carried; a write or a setBit reports success only when the
// PLC's last answer was ACK, and a failed write whose last frame got neither
// ACK nor NAK says that its outcome is unknown; a plan gives one result per tag, fails the tags
// it refused, and every error carries a message.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zelfx/fxclient.hpp"

namespace zelfuzz {
namespace {

using fxclient::Value;
using fxclient::ValueType;

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr char kHex[] = "0123456789ABCDEF";

void putHex2(std::string& s, uint32_t b) {
    s += kHex[(b >> 4) & 0xF];
    s += kHex[b & 0xF];
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Bytes a read request asks for ('0' or E00 frames); nullopt for others.
std::optional<uint32_t> requestedBytes(std::string_view req) {
    size_t at = 0;
    if (req.size() >= 11 && req[0] == kStx && req[1] == '0') {
        at = 6;
    } else if (req.size() >= 13 && req[0] == kStx && req.substr(1, 3) == "E00") {
        at = 8;
    } else {
        return std::nullopt;
    }
    const int hi = hexValue(req[at]);
    const int lo = hexValue(req[at + 1]);
    if (hi < 0 || lo < 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(hi * 16 + lo);
}

std::string dataReply(Input& in, uint32_t bytes) {
    std::string r(1, kStx);
    for (uint32_t i = 0; i < bytes; ++i) {
        putHex2(r, in.byte());
    }
    r += kEtx;
    uint32_t sum = 0;
    for (size_t i = 1; i < r.size(); ++i) {
        sum += static_cast<uint8_t>(r[i]);
    }
    putHex2(r, sum & 0xFF);
    return r;
}

// The PLC's side: every answer taken from the input.
struct Plc {
    Input& in;
    std::string lastRequest;
    std::string lastAnswer;  // empty after silence or a drop
    int requests = 0;

    std::optional<std::string> answer(std::string_view request) {
        ++requests;
        lastRequest.assign(request);
        lastAnswer.clear();
        const uint8_t pick = in.byte();
        std::string a;
        switch (pick % 8) {
            case 0:
                return std::nullopt;  // drop; also what an used-up input gives
            case 1:
                break;  // silence
            case 2:
                a = std::string(1, kAck);
                break;
            case 3:
                a = std::string(1, kNak);
                break;
            case 4:
            case 5:
            case 6: {
                const std::optional<uint32_t> n = requestedBytes(request);
                a = dataReply(in, n.value_or(in.byte() % 8));
                if (pick % 8 == 6) {
                    const size_t at = in.byte() % a.size();
                    a[at] = static_cast<char>(in.byte());
                }
                break;
            }
            default:
                a = std::string(in.bytes(in.byte() % 40));
                break;
        }
        lastAnswer = a;
        return a;
    }
};

// The register values of a well-formed data reply, low byte first.
std::optional<std::vector<uint16_t>> replyWords(const std::string& r) {
    if (r.size() < 4 || r[0] != kStx || r[r.size() - 3] != kEtx || (r.size() - 4) % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i + 3 < r.size(); i += 2) {
        const int hi = hexValue(r[i]);
        const int lo = hexValue(r[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    std::vector<uint16_t> words;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        words.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    return words;
}

void checkError(const fxclient::Error& e) {
    FUZZ_CHECK(!e.message.empty());
}

bool inRange(const fxclient::Scalar& s, int64_t lo, int64_t hi) {
    const auto* v = std::get_if<int64_t>(&s);
    return v != nullptr && *v >= lo && *v <= hi;
}

// The value holds the elements of `t`, each of the type's kind and range.
void checkValue(const fxclient::TypeSpec& t, const Value& v) {
    FUZZ_CHECK(v.type == t);
    FUZZ_CHECK(v.items.size() == (t.array ? t.count : 1u));
    for (const fxclient::Scalar& s : v.items) {
        switch (t.type) {
            case ValueType::kBool:
                FUZZ_CHECK(std::holds_alternative<bool>(s));
                break;
            case ValueType::kInt16:
                FUZZ_CHECK(inRange(s, -32768, 32767));
                break;
            case ValueType::kUInt16:
            case ValueType::kRaw:
                FUZZ_CHECK(inRange(s, 0, 65535));
                break;
            case ValueType::kInt32:
                FUZZ_CHECK(inRange(s, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max()));
                break;
            case ValueType::kUInt32:
                FUZZ_CHECK(inRange(s, 0, std::numeric_limits<uint32_t>::max()));
                break;
            case ValueType::kFloat32:
                FUZZ_CHECK(std::holds_alternative<double>(s));
                break;
            case ValueType::kString:
                FUZZ_CHECK(std::holds_alternative<std::string>(s));
                FUZZ_CHECK(std::get<std::string>(s).size() <= 2u * t.count);
                break;
        }
    }
}

struct Case {
    const char* device;
    const char* type;
    const char* text;  // the value a write sends
};

// Registers, 32-bit counters, strings, arrays, bits of words, relays, a
// read-only input and devices at the ends of their ranges.
constexpr std::array kCases{
    Case{"D100", "int16", "-5"},
    Case{"D101", "float32", "3.5"},
    Case{"D200", "string:4", "AB"},
    Case{"CN200", "int32", "100000"},
    Case{"TN5", "uint16", "65535"},
    Case{"D0", "raw[4]", "1,2,3,4"},
    Case{"D20.3", "bool", "on"},
    Case{"M8000", "bool", "1"},
    Case{"X17", "bool", "1"},
    Case{"D8001", "uint16", "7"},
    Case{"Y7", "bool[10]", "1,0,1,0,1,0,1,0,1,1"},
    Case{"D7999", "int32", "-1"},
    Case{"S10", "bool", "off"},
    Case{"CN10", "int16", "3"},
    Case{"D30", "uint32[2]", "4000000000,1"},
    Case{"M100", "bool", "0"},
};

const Case& pickCase(Input& in) {
    return kCases[in.byte() % kCases.size()];
}

fxclient::Family pickFamily(uint8_t b) {
    constexpr std::array kFamilies{fxclient::Family::kAuto, fxclient::Family::kFX1S,
                                   fxclient::Family::kFX1N, fxclient::Family::kFX2N,
                                   fxclient::Family::kFX3G, fxclient::Family::kFX3U};
    return kFamilies[b % kFamilies.size()];
}

void checkRead(fxclient::Client& client, Plc& plc, const Case& c) {
    const fxclient::Result<Value> r = client.read(c.device, c.type);
    if (!r) {
        checkError(r.error());
        return;
    }
    checkValue(r->type, *r);
    FUZZ_CHECK(fxclient::typeName(r->type) == fxclient::typeName(*fxclient::parseType(c.type)));
    // A register read shows the values of the (last) reply it got.
    const fxclient::Device d = *fxclient::parseDevice(c.device);
    if (!d.isBit() && r->type.type != ValueType::kBool) {
        const std::optional<std::vector<uint16_t>> words = replyWords(plc.lastAnswer);
        FUZZ_CHECK(words.has_value());
        // Short of the value's registers: it took more than one frame
        // (D511 and D512 lie in different rows of a classic family's map).
        const fxclient::Result<Value> expected = fxclient::decodeWords(r->type, *words);
        if (expected.ok()) {
            FUZZ_CHECK(fxclient::formatValue(*expected) == fxclient::formatValue(*r));
        }
    }
}

// The PLC's last answer began with ACK (what follows it is line noise that
// the next exchange discards).
bool acked(const Plc& plc) {
    return !plc.lastAnswer.empty() && plc.lastAnswer[0] == kAck;
}

// A word write ('1', E10) or a force ('7', '8', E7, E8).
bool writeRequest(const std::string& r) {
    const auto isWrite = [](char c) { return c == '1' || c == '7' || c == '8'; };
    return r.size() > 2 && r[0] == kStx && (isWrite(r[1]) || (r[1] == 'E' && isWrite(r[2])));
}

void checkWrite(fxclient::Client& client, Plc& plc, const Case& c) {
    const int before = plc.requests;
    const fxclient::Status s = client.write(c.device, c.type, c.text);
    if (!s) {
        checkError(s.error());
        const bool unknown = s.error().code == fxclient::ErrorCode::kOutcomeUnknown;
        FUZZ_CHECK(!unknown || plc.requests > before);
        // The last write frame went out and got neither ACK nor NAK: it may
        // have been carried out, and the answer must say so.
        const char first = plc.lastAnswer.empty() ? '\0' : plc.lastAnswer[0];
        if (plc.requests > before && writeRequest(plc.lastRequest) && first != kAck &&
            first != kNak) {
            FUZZ_CHECK(unknown);
        }
        return;
    }
    FUZZ_CHECK(plc.requests > before);
    FUZZ_CHECK(acked(plc));
}

void checkSetBit(fxclient::Client& client, Plc& plc, const Case& c, bool on) {
    const fxclient::Device d = *fxclient::parseDevice(c.device);
    const fxclient::Status s = client.setBit(d, on);
    if (!s) {
        checkError(s.error());
        return;
    }
    FUZZ_CHECK(d.isBit());
    FUZZ_CHECK(acked(plc));
}

void checkPlan(fxclient::Client& client, Input& in) {
    std::vector<fxclient::TagRef> tags;
    const size_t n = 1 + in.byte() % 6;
    for (size_t i = 0; i < n; ++i) {
        const Case& c = pickCase(in);
        tags.push_back({*fxclient::parseDevice(c.device), *fxclient::parseType(c.type)});
    }
    const fxclient::Result<fxclient::ReadPlan> plan = client.plan(tags);
    if (!plan) {
        checkError(plan.error());
        return;
    }
    FUZZ_CHECK(plan->slots.size() == tags.size() && plan->tags.size() == tags.size());
    const std::vector<fxclient::Result<Value>> results = client.execute(*plan);
    FUZZ_CHECK(results.size() == tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        const fxclient::ReadPlan::Slot& slot = plan->slots[i];
        if (slot.error) {
            FUZZ_CHECK(!results[i].ok());
            FUZZ_CHECK(results[i].error().code == slot.error->code);
        }
        if (results[i].ok()) {
            checkValue(tags[i].type, *results[i]);
        } else {
            checkError(results[i].error());
        }
    }
}

}  // namespace

int ClientOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    Input in(data, size);
    const uint8_t head = in.byte();
    Plc plc{in, {}, {}, 0};
    fxclient::Options o;
    o.family = pickFamily(head);
    o.attempts = 1 + (head >> 3) % 3;
    o.enqCheck = (head & 0x80) != 0;
    o.timeout = std::chrono::milliseconds(1);
    auto client = fxclient::Client::create(
        o, fxclient::makeMemoryTransport([&plc](std::string_view r) { return plc.answer(r); }));
    FUZZ_CHECK(client.ok());
    fxclient::Client& c = **client;

    checkRead(c, plc, pickCase(in));
    checkWrite(c, plc, pickCase(in));
    const uint8_t bit = in.byte();
    checkSetBit(c, plc, kCases[bit % kCases.size()], (bit & 0x80) != 0);
    checkPlan(c, in);
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::ClientOneInput(data, size);
}
#endif

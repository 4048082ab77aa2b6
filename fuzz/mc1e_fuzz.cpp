// Fuzz target: fxclient over MC protocol 1E taking replies from the fuzz
// input, over the in-memory transport, in binary and ASCII codes.
//
// Input: a header byte (code, family, attempts), then for every request the
// client sends one byte that picks the answer: silence, a well-formed reply
// to it (data of the length asked with values from the input), an abnormal
// completion with codes from the input, a well-formed reply cut short or
// with one byte changed, or raw bytes from the input. Each input runs a
// read, a write, a model read and a small read plan.
//
// Checked: a successful read holds exactly the elements asked for; a write
// reports success only when the last answer reads as the normal completion
// of a write; an abnormal completion becomes kNak naming its code; every error
// has a message; a plan gives one result per tag.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocols/mc1e/mc1e.h"
#include "zelfx/fxclient.hpp"

namespace zelfuzz {
namespace {

namespace mc = fxclient::mc1e;

struct Adapter {
    Input& in;
    mc::Code code;
    bool lastWasWriteOk = false;

    std::string answer(std::string_view req) {
        const mc::RequestParse p = mc::parseRequest(code, req);
        FUZZ_CHECK(p.used == req.size());
        std::string out = reply(p);
        // Whatever produced it, an answer that reads as the normal completion
        // of a write is one.
        const mc::Command c = p.request.command;
        const mc::ReplyParse r = mc::parseReply(code, p.request, out);
        lastWasWriteOk = (c == mc::Command::kBitWrite || c == mc::Command::kWordWrite ||
                          c == mc::Command::kBitTest || c == mc::Command::kWordTest) &&
                         r.state == mc::ReplyParse::State::kDone && r.reply.end == 0;
        return out;
    }

    std::string reply(const mc::RequestParse& p) {
        FUZZ_CHECK(p.state == mc::RequestParse::State::kDone);  // the client's frames are whole
        const mc::Request& q = p.request;
        const uint8_t pick = in.byte();
        mc::Reply r;
        r.subheader = static_cast<uint8_t>(p.subheader | mc::kReplyBit);
        switch (q.command) {
            case mc::Command::kBitRead:
                for (uint32_t i = 0; i < q.points; ++i) {
                    r.bits.push_back(in.byte() & 1);
                }
                break;
            case mc::Command::kWordRead:
                for (uint32_t i = 0; i < q.points; ++i) {
                    r.words.push_back(static_cast<uint16_t>(in.byte() | in.byte() << 8));
                }
                break;
            case mc::Command::kModel:
                r.data = {in.byte(), 0};
                break;
            case mc::Command::kLoopback:
                r.data = q.data;
                break;
            default:
                break;
        }
        std::string out;
        switch (pick % 7) {
            case 0:
                return "";
            case 1:
            case 2:
                return mc::encodeReply(code, q, r);
            case 3: {
                const uint8_t end = in.byte() | 1;  // never 00
                return mc::encodeError(code, p.subheader, end, in.byte());
            }
            case 4:
                out = mc::encodeReply(code, q, r);
                out.resize(in.byte() % (out.size() + 1));
                return out;
            case 5:
                out = mc::encodeReply(code, q, r);
                out[in.byte() % out.size()] ^= static_cast<char>(1 + in.byte() % 0xFF);
                return out;
            default:
                for (uint8_t k = in.byte() % 24; k > 0; --k) {
                    out += static_cast<char>(in.byte());
                }
                return out;
        }
    }
};

void checkError(const fxclient::Error& e) {
    FUZZ_CHECK(!e.message.empty());
    if (e.code == fxclient::ErrorCode::kNak) {
        FUZZ_CHECK(e.message.find("abnormal completion") != std::string::npos);
    }
}

}  // namespace

int Mc1eOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t head = in.byte();
    Adapter adapter{in, (head & 1) != 0 ? mc::Code::kAscii : mc::Code::kBinary};
    fxclient::Options o;
    o.protocol = fxclient::Protocol::kMc1e;
    o.mc.ascii = adapter.code == mc::Code::kAscii;
    o.family = (head & 2) != 0 ? fxclient::Family::kFX3G : fxclient::Family::kFX3U;
    o.attempts = 1 + ((head >> 2) & 1);
    o.timeout = std::chrono::milliseconds(1);
    auto client = fxclient::Client::create(
        o,
        fxclient::makeMemoryTransport([&adapter](std::string_view r) -> std::optional<std::string> {
            return adapter.answer(r);
        }));
    FUZZ_CHECK(client.ok());
    fxclient::Client& c = **client;

    static const char* const kReads[][2] = {
        {"D100", "raw[3]"},  {"X40", "uint16[2]"}, {"M5", "bool[11]"}, {"CN200", "int32[2]"},
        {"TN3", "int16"},    {"D20.3", "bool"},    {"Y7", "bool"},     {"R2000", "string:4"},
        {"S0", "bool[300]"}, {"D0", "float32[40]"}};
    const auto& r = kReads[in.byte() % std::size(kReads)];
    auto v = c.read(r[0], r[1]);
    if (v) {
        const auto t = fxclient::parseType(r[1]);
        FUZZ_CHECK(v->items.size() == (t->array ? t->count : 1u));
    } else {
        checkError(v.error());
    }

    static const char* const kWrites[][3] = {{"D7", "int16", "-5"},
                                             {"M10", "bool[3]", "[true,false,true]"},
                                             {"CN210", "int32", "70000"},
                                             {"Y3", "bool", "true"}};
    const auto& w0 = kWrites[in.byte() % std::size(kWrites)];
    auto w = c.write(w0[0], w0[1], w0[2]);
    if (w) {
        FUZZ_CHECK(adapter.lastWasWriteOk);
    } else {
        checkError(w.error());
    }

    if ((head & 8) != 0) {
        auto fam = c.family();
        if (!fam) {
            checkError(fam.error());
        }
    }

    std::vector<fxclient::TagRef> tags = {
        *fxclient::parseTag("D0"), *fxclient::parseTag("M0:bool[20]"),
        *fxclient::parseTag("CN250:int32"), *fxclient::parseTag("R100:uint16[70]")};
    auto plan = c.plan(tags);
    FUZZ_CHECK(plan.ok());
    const auto results = c.execute(*plan);
    FUZZ_CHECK(results.size() == tags.size());
    for (const auto& each : results) {
        if (!each) {
            checkError(each.error());
        }
    }
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::Mc1eOneInput(data, size);
}
#endif

// Fuzz target: SLMP replies (3E and 4E, binary and ASCII) through the frame
// reader fxclient uses, and the same bytes as requests through the reader
// fxsim uses.
//
// Input: a header byte (bit 0: ASCII; bit 1: also try the bytes as a
// request; bit 2: instead, a client's exchanges; bit 3: 4E frames), then
// the bytes of one or more frames back to back. In a client's exchanges
// each request the client sends is answered by the next piece of the
// input (a length byte, then that many bytes; 0: silence), while the
// client reads a plan of word, bit and 32-bit tags (joined into multi-block
// and random reads) and writes a word.
//
// Checked: a whole frame uses exactly the bytes its length field names and
// no more than it was given; a frame that is not whole never reads as done;
// the data of a normal reply decodes as words, dwords, bits and a type name
// without reading past its end; an abnormal end is never 0; a reply built
// from a parsed one reads back the same. The client gives one result per
// tag, each read holding exactly the elements asked for, and an error with
// a message otherwise.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "protocols/slmp/slmp.h"
#include "zelfx/fxclient.hpp"

namespace zelfuzz {
namespace {

namespace sl = fxclient::slmp;

void replies(sl::Code code, std::string_view bytes) {
    while (!bytes.empty()) {
        const sl::Parsed p = sl::parseReply(code, bytes);
        FUZZ_CHECK(p.used <= bytes.size());
        if (p.state == sl::Parsed::State::kIncomplete) {
            FUZZ_CHECK(sl::frameLength(code, bytes) == 0 ||
                       sl::frameLength(code, bytes) > bytes.size());
            return;
        }
        if (p.state == sl::Parsed::State::kBad) {
            FUZZ_CHECK(!p.why.empty());
            if (p.used == 0) {
                return;
            }
        } else {
            FUZZ_CHECK(p.used == sl::frameLength(code, bytes));
            if (p.end == 0) {
                const auto n = static_cast<uint32_t>(p.body.size());
                const auto words =
                    sl::readWords(code, p.body, n / (code == sl::Code::kAscii ? 4 : 2));
                // Binary data always decodes; ASCII data only when it is hex.
                FUZZ_CHECK(words.has_value() || code == sl::Code::kAscii);
                sl::Reader r(code, p.body);
                (void)r.bits(n);
                (void)sl::readTypeName(code, p.body);
                // The server's encoder gives back the same frame.
                const std::string again = sl::encodeReply(code, p.header, p.body);
                const sl::Parsed q = sl::parseReply(code, again);
                FUZZ_CHECK(q.state == sl::Parsed::State::kDone && q.body == p.body &&
                           q.header.serial == p.header.serial);
            } else {
                FUZZ_CHECK(!sl::endCodeText(p.end).empty());
            }
        }
        bytes.remove_prefix(p.used);
    }
}

void requests(sl::Code code, std::string_view bytes) {
    const sl::Parsed p = sl::parseRequest(code, bytes);
    FUZZ_CHECK(p.used <= bytes.size());
    if (p.state != sl::Parsed::State::kDone) {
        return;
    }
    sl::Reader r(code, p.body);
    while (r.ok() && r.left() > 0) {
        (void)r.device();
    }
    FUZZ_CHECK(r.ok() || !r.why().empty());
    (void)sl::describeRequest(code, p);
}

void client(Input& in, bool ascii, bool frame4e) {
    fxclient::Options o;
    o.port = "memory";
    o.protocol = fxclient::Protocol::kSlmp;
    o.slmp.ascii = ascii;
    o.slmp.frame4e = frame4e;
    o.family = fxclient::Family::kFX5U;
    o.timeout = std::chrono::milliseconds(1);
    o.attempts = 1 + (in.byte() & 1);
    auto c = fxclient::Client::create(
        o, fxclient::makeMemoryTransport([&](std::string_view) -> std::optional<std::string> {
            std::string out(in.byte(), '\0');
            for (char& ch : out) {
                ch = static_cast<char>(in.byte());
            }
            return out;
        }));
    FUZZ_CHECK(c.ok());
    std::vector<fxclient::TagRef> tags;
    for (const char* t : {"D0:int16[3]", "M3:bool[5]", "W1F:uint16", "LCN0", "LCN2", "X10"}) {
        tags.push_back(*fxclient::parseTag(t));
    }
    auto plan = (*c)->plan(tags);
    FUZZ_CHECK(plan.ok());
    const auto got = (*c)->execute(*plan);
    FUZZ_CHECK(got.size() == tags.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i]) {
            FUZZ_CHECK(got[i]->items.size() == (tags[i].type.array ? tags[i].type.count : 1));
        } else {
            FUZZ_CHECK(!got[i].error().message.empty());
        }
    }
    const auto w = (*c)->write("D100", "", "7");
    FUZZ_CHECK(w.ok() || !w.error().message.empty());
}

}  // namespace

int SlmpOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t head = in.byte();
    const sl::Code code = (head & 1) != 0 ? sl::Code::kAscii : sl::Code::kBinary;
    if ((head & 4) != 0) {
        client(in, code == sl::Code::kAscii, (head & 8) != 0);
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                                 size > 0 ? size - 1 : 0);
    replies(code, bytes);
    if ((head & 2) != 0) {
        requests(code, bytes);
    }
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::SlmpOneInput(data, size);
}
#endif

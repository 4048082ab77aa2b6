// Fuzz target: SLMP replies (3E and 4E, binary and ASCII) through the frame
// reader fxclient uses, and the same bytes as requests through the reader
// fxsim uses.
//
// Input: a header byte (bit 0: ASCII; bit 1: also try the bytes as a
// request), then the bytes of one or more frames back to back.
//
// Checked: a whole frame uses exactly the bytes its length field names and
// no more than it was given; a frame that is not whole never reads as done;
// the data of a normal reply decodes as words, dwords, bits and a type name
// without reading past its end; an abnormal end is never 0; a reply built
// from a parsed one reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "protocols/slmp/slmp.h"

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

}  // namespace

int SlmpOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t head = in.byte();
    const sl::Code code = (head & 1) != 0 ? sl::Code::kAscii : sl::Code::kBinary;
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

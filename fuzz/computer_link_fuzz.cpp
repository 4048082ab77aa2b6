// Fuzz target: fxclient's computer link taking replies from the fuzz input,
// over the in-memory transport.
//
// Input: a header byte (format, sum, station, attempts), then for every
// request the client sends one byte that picks the answer: silence, a
// well-formed reply to it (an ACK, a data block of the length asked with
// data from the input, or a refusal with a code from the input), the same
// with one character changed, or raw bytes from the input. Each input runs
// a read, a write and a small read plan.
//
// Checked: a successful read holds exactly the elements asked for; a
// write reports success only when the last answer the PLC sent began with
// its ACK block;
// a refusal becomes kNak naming the station; every error has a message; a
// plan gives one result per tag.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "protocols/computer_link/link.h"
#include "zelfx/fxclient.hpp"

namespace zelfuzz {
namespace {

namespace link = fxclient::link;

struct Line {
    Input& in;
    link::Framing framing;
    uint32_t station;
    std::string last;  // the last answer given

    std::string answer(std::string_view req) {
        if (req.empty() || req[0] != link::kEnq) {
            return last = "";  // the closing ACK
        }
        const uint8_t pick = in.byte();
        std::string out;
        switch (pick % 6) {
            case 0:
                break;
            case 1:
                out = link::ackBlock(framing, station);
                break;
            case 2:
            case 3: {
                // A data block as long as a WR/BR of the request's count asks.
                const std::string_view cmd = req.size() > 7 ? req.substr(5, 2) : "";
                const uint32_t n =
                    req.size() > 15 ? link::hexValue(req.substr(13, 2)).value_or(1) : 1;
                const size_t points = n == 0 ? 256 : n;
                size_t chars = 2;
                if (cmd == "WR") {
                    chars = 4 * points * (req.substr(8, 2) == "CN" ? 2 : 1);
                } else if (cmd == "BR") {
                    chars = points;
                }
                std::string area;
                for (size_t i = 0; i < chars; ++i) {
                    area += cmd == "BR" ? static_cast<char>('0' + (in.byte() & 1))
                                        : "0123456789ABCDEF"[in.byte() & 15];
                }
                out = link::dataReply(framing, station, area);
                if (pick % 6 == 3 && !out.empty()) {
                    out[in.byte() % out.size()] ^= static_cast<char>(1 + in.byte() % 0x7F);
                }
                break;
            }
            case 4:
                out = link::nakBlock(framing, station, in.byte());
                break;
            default:
                for (uint8_t k = in.byte() % 24; k > 0; --k) {
                    out += static_cast<char>(in.byte());
                }
        }
        return last = out;
    }
};

void checkError(const fxclient::Error& e, uint32_t station) {
    FUZZ_CHECK(!e.message.empty());
    if (e.code == fxclient::ErrorCode::kNak) {
        FUZZ_CHECK(e.message.find("station " + std::to_string(station)) != std::string::npos);
    }
}

}  // namespace

int ComputerLinkOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t head = in.byte();
    Line line{in, link::Framing{(head & 1) != 0 ? 4u : 1u, (head & 2) != 0}, (head >> 2) & 15u, {}};
    fxclient::Options o;
    o.protocol = fxclient::Protocol::kComputerLink;
    o.link = {line.station, line.framing.format, line.framing.sum, 0};
    o.family = (head & 0x40) != 0 ? fxclient::Family::kFX1S : fxclient::Family::kFX3U;
    o.attempts = 1 + (head >> 7);
    o.timeout = std::chrono::milliseconds(1);
    auto client = fxclient::Client::create(
        o, fxclient::makeMemoryTransport([&line](std::string_view r) -> std::optional<std::string> {
            return line.answer(r);
        }));
    FUZZ_CHECK(client.ok());
    fxclient::Client& c = **client;

    static const char* const kReads[][2] = {
        {"D100", "raw[3]"}, {"X40", "uint16[2]"}, {"M5", "bool[11]"}, {"CN200", "int32"},
        {"TN3", "int16"},   {"D20.3", "bool"},    {"Y0", "bool"},     {"D0", "string:4"}};
    const auto& r = kReads[in.byte() % std::size(kReads)];
    auto v = c.read(r[0], r[1]);
    if (v) {
        const auto t = fxclient::parseType(r[1]);
        FUZZ_CHECK(v->items.size() == (t->array ? t->count : 1u));
    } else {
        checkError(v.error(), line.station);
    }

    auto w = c.write("D7", "int16", std::to_string(static_cast<int16_t>(in.u32())));
    if (w) {
        // The PLC's last answer began with its ACK block (bytes after a
        // complete block are line noise the client does not wait for).
        FUZZ_CHECK(line.last.rfind(link::ackBlock(line.framing, line.station), 0) == 0);
    } else {
        checkError(w.error(), line.station);
    }

    std::vector<fxclient::TagRef> tags = {*fxclient::parseTag("D0"),
                                          *fxclient::parseTag("M0:bool[20]"),
                                          *fxclient::parseTag("CN250:int32")};
    auto plan = c.plan(tags);
    FUZZ_CHECK(plan.ok());
    const auto results = c.execute(*plan);
    FUZZ_CHECK(results.size() == tags.size());
    for (const auto& each : results) {
        if (!each) {
            checkError(each.error(), line.station);
        }
    }
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::ComputerLinkOneInput(data, size);
}
#endif

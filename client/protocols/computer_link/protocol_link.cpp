// The computer link's dedicated protocol behind the protocol seam: one
// station of a multidrop line, devices named by their heads (link.h).
#include <algorithm>

#include "internal.h"
#include "protocols/computer_link/link.h"
#include "protocol.h"

namespace fxclient::detail {
namespace {

using link::Command;

std::string hexText(uint32_t value, int digits) {
    std::string s;
    link::putHex(s, value, digits);
    return s;
}

// Serves one station. Each call builds a Request in which command, points and skip tell
// takeReply() how to decode the reply; skip is the number of characters in the reply's data area.
// The only state is the station, the framing and the wait digit, all set at construction.
class ComputerLinkProtocol final : public ProtocolImpl {
  public:
    // The wait is rounded up to whole 10 ms steps: 25 ms gives digit 3, which is 30 ms, and 150 ms
    // gives 15, or F.
    explicit ComputerLinkProtocol(const ComputerLinkOptions& o)
        : station_(o.station),
          framing_{o.format, o.sum},
          wait_((o.waitMs + link::kWaitStepMs - 1) / link::kWaitStepMs) {}

    Protocol id() const override { return Protocol::kComputerLink; }
    std::string describe() const override {
        return "computer link station " + std::to_string(station_) + " (format " +
               std::to_string(framing_.format) + ", sum " + (framing_.sum ? "on" : "off") + ")";
    }

    const map::FamilyMap& deviceMap(Family f) const override { return link::deviceMap(f); }

    // Bit rows carry BR/BW points divided by 8. Rows of width 4 (CN200-CN255) carry two words a
    // point, the same for reads and writes. Word rows carry 2 bytes a word. The cap here has no
    // floor of one value, unlike cappedLimit(). For FX2N, D reads give 128 bytes, or 100 under a
    // 100-byte frame limit.
    uint32_t limit(Family f, const map::Row& row, bool write,
                   const Options& options) const override {
        const link::Limits l = link::limitsOf(f);
        uint32_t bytes = 0;
        if (row.width == 0) {
            bytes = (write ? l.bwPoints : l.brPoints) / 8;
        } else if (row.width == 4) {
            bytes = l.counter32 * 4;
        } else {
            bytes = (write ? l.wwWords : l.wrWords) * 2;
        }
        const uint32_t cap = write ? options.maxClassicWriteBytes : options.maxFrameBytes;
        return cap != 0 ? std::min(bytes, cap) : bytes;
    }

    // Word rows use WR. A bit run uses WR with 16-point words when it starts and ends on a
    // multiple of 16 and fits wrBitWords; otherwise it uses BR, one character a point. skip counts
    // the reply characters: 4 per packed word, 1 per BR point, and 4 per word of a word row.
    // M16-M47 gives 2 words and skip 8; M3-M10 gives BR with skip 8.
    Result<Request> read(Family f, map::Space, uint32_t address, uint32_t bytes) const override {
        auto run = runAt(f, address, bytes);
        if (!run) {
            return run.error();
        }
        const link::Limits l = link::limitsOf(f);
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = bytes;
        r.device = run->text();
        Command c = Command::kWR;
        uint32_t n = run->points;
        if (run->row->width == 0) {
            if (run->first % 16 == 0 && run->points % 16 == 0 && run->points / 16 <= l.wrBitWords) {
                n = run->points / 16;  // bit devices in 16-point words
                r.skip = 4 * n;
            } else {
                c = Command::kBR;
                r.skip = n;
            }
        } else {
            r.skip = n * 2 * run->row->width;
        }
        // headFor() may turn WR into QR when the first device needs a 7-character head.
        auto head = headFor(f, *run, c);
        if (!head) {
            return head.error();
        }
        r.command = static_cast<uint32_t>(head->second);
        r.points = n;
        // Only the low byte of the count is sent, so a count of 256 goes out as "00".
        const std::string area = head->first + hexText(n & 0xFF, 2);
        r.frame = link::request(framing_, station_, head->second, wait_, area);
        r.text = prefix() + std::string(link::commandText(head->second)) + " " + head->first + " " +
                 hexText(n & 0xFF, 2);
        return r;
    }

    // Writes use BW or WW only; bits are never packed into words here. Each BW point is one '0' or
    // '1', taken from the data bytes low bit first, so {0x05} over 3 points gives "101". Each word
    // is 4 hex digits built from two little-endian data bytes. The reply is an ACK, the Request
    // default.
    Result<Request> write(Family f, map::Space, uint32_t address,
                          std::span<const uint8_t> data) const override {
        const auto bytes = static_cast<uint32_t>(data.size());
        auto run = runAt(f, address, bytes);
        if (!run) {
            return run.error();
        }
        Request r;
        r.device = run->text();
        std::string values;
        uint32_t n = run->points;
        const Command c = run->row->width == 0 ? Command::kBW : Command::kWW;
        if (run->row->width == 0) {
            for (uint32_t i = 0; i < n; ++i) {
                values += ((data[i / 8] >> (i % 8)) & 1) != 0 ? '1' : '0';
            }
        } else {
            // For two-word points (CN200-CN255), the low word goes first while
            // kCounterLowWordFirst is true.
            for (uint32_t p = 0; p < n; ++p) {
                const uint32_t words = run->row->width / 2;
                for (uint32_t k = 0; k < words; ++k) {
                    const uint32_t w = link::kCounterLowWordFirst ? k : words - 1 - k;
                    const size_t at = (p * words + w) * 2;
                    values += hexText(static_cast<uint32_t>(data[at] | data[at + 1] << 8), 4);
                }
            }
        }
        auto head = headFor(f, *run, c);
        if (!head) {
            return head.error();
        }
        r.command = static_cast<uint32_t>(head->second);
        r.points = n;
        const std::string area = head->first + hexText(n & 0xFF, 2) + values;
        r.frame = link::request(framing_, station_, head->second, wait_, area);
        r.text = prefix() + std::string(link::commandText(head->second)) + " " + head->first + " " +
                 hexText(n & 0xFF, 2);
        return r;
    }

    // Uses BT with one entry, "01", then the 5-character head and '1' or '0'; M100 on gives
    // "01M01001". It refuses a device with no 5-character head or one that is not a bit.
    Result<Request> force(Family, const Device& d, bool on) const override {
        auto head = link::headText(d.kind, d.number, 5);
        if (!head || !d.isBit()) {
            return Error{ErrorCode::kUnsupported,
                         d.name() + ": the computer link cannot set or clear it"};
        }
        Request r;
        r.command = static_cast<uint32_t>(Command::kBT);
        r.device = d.name();
        const std::string area = "01" + *head + (on ? "1" : "0");
        r.frame = link::request(framing_, station_, Command::kBT, wait_, area);
        r.text = prefix() + "BT " + area;
        return r;
    }

    // "FX" is printable and short enough, so loopback() always succeeds here and the dereference
    // holds.
    Request linkCheck() const override { return *loopback("FX"); }

    // PC takes no area; its reply data is two hex digits, which give one byte.
    Result<Request> modelRead() const override {
        Request r;
        r.reply = ReplyKind::kData;
        r.command = static_cast<uint32_t>(Command::kPC);
        r.dataBytes = 1;
        r.skip = 2;
        r.frame = link::request(framing_, station_, Command::kPC, wait_, "");
        r.text = prefix() + "PC";
        return r;
    }

    // Only the first byte counts, 0 when the span is empty. A listed code of a family fxclient
    // does not serve still returns kAuto, with a note that names it. `note` must point to a
    // string.
    Family familyOfModel(std::span<const uint8_t> code, std::string* note) const override {
        const uint8_t c = code.empty() ? 0 : code[0];
        for (const link::ModelCode& m : link::kModelCodes) {
            if (m.code == c) {
                *note = "model code " + hexText(c, 2) + "H: " + std::string(m.name) +
                        " (model code: " + std::string(map::markName(m.mark)) + ")";
                if (m.family == Family::kAuto) {
                    *note += ", which fxclient does not serve";
                }
                return m.family;
            }
        }
        *note = "model code " + hexText(c, 2) +
                "H is in no table; name the family (fx1s, fx1n, fx2n, fx3g or fx3u)";
        return Family::kAuto;
    }

    // The limit is kAuto's TT limit, 254 characters, whatever the family. The request sends the
    // count as two hex digits and then the text, and the reply echoes both, so skip is 2 plus the
    // length.
    Result<Request> loopback(std::string_view text) const override {
        if (text.empty() || text.size() > link::limitsOf(Family::kAuto).ttChars) {
            return Error{ErrorCode::kBadValue, "loopback: 1 to 254 characters"};
        }
        for (const char ch : text) {
            if (ch < 0x20 || ch > 0x7E) {
                return Error{ErrorCode::kBadValue, "loopback: printable ASCII characters only"};
            }
        }
        Request r;
        r.reply = ReplyKind::kData;
        r.command = static_cast<uint32_t>(Command::kTT);
        r.dataBytes = static_cast<uint32_t>(text.size());
        r.points = static_cast<uint32_t>(text.size());
        r.skip = 2 + r.points;
        const std::string area = hexText(r.points, 2) + std::string(text);
        r.frame = link::request(framing_, station_, Command::kTT, wait_, area);
        r.text = prefix() + "TT " + area;
        return r;
    }

    // RR and RS take no area and expect only an ACK.
    Result<Request> runStop(bool run) const override {
        Request r;
        const Command c = run ? Command::kRR : Command::kRS;
        r.command = static_cast<uint32_t>(c);
        r.frame = link::request(framing_, station_, c, wait_, "");
        r.text = prefix() + std::string(link::commandText(c));
        return r;
    }

    // The first character fixes the length. Before any byte arrives, the full reply is expected. A
    // NAK is awaited in full for any request. STX counts only for data requests and ACK only for
    // ack requests. Any other start needs 0, so takeReply() rejects it at once. A data reply with
    // skip 8 in format 1 with its sum takes 16 characters.
    size_t replyNeeds(const Request& r, std::string_view got) const override {
        size_t want = 0;
        if (got.empty()) {
            want = r.reply == ReplyKind::kData ? link::dataReplyChars(framing_, r.skip)
                                               : link::ackChars(framing_);
        } else if (got[0] == link::kNak) {
            want = link::nakChars(framing_);
        } else if (got[0] == link::kStx && r.reply == ReplyKind::kData) {
            want = link::dataReplyChars(framing_, r.skip);
        } else if (got[0] == link::kAck && r.reply == ReplyKind::kAck) {
            want = link::ackChars(framing_);
        }
        return want > got.size() ? want - got.size() : 0;
    }

    // The station waits its message wait, then answers at the end of a scan.
    std::chrono::milliseconds turnaround() const override {
        // Wait digit 3 gives 30 + 200 = 230 ms.
        return std::chrono::milliseconds(wait_ * link::kWaitStepMs) + kScanAllowance;
    }

    // A NAK is recognised before the request's kind is considered. For data, the checks run in
    // order: length, ETX and CR LF, sum over station through ETX, then station. A damaged station
    // therefore reports a sum error first.
    Result<std::vector<uint8_t>> takeReply(const Request& r, std::string_view reply,
                                           const std::string& where) const override {
        auto invalid = [&](const std::string& why) {
            return Error{ErrorCode::kInvalidReply, where + ": " + why};
        };
        const std::string st = hexText(station_, 2) + std::string(link::kPcNumber);
        const std::string crlf = framing_.format == 4 ? "\r\n" : "";
        if (reply[0] == link::kNak) {
            if (reply.size() != link::nakChars(framing_) || !reply.ends_with(crlf)) {
                return invalid("a refusal (NAK) of the wrong length");
            }
            if (reply.substr(1, 4) != st) {
                return invalid("a refusal for station " + std::string(reply.substr(1, 2)) +
                               ", not station " + std::to_string(station_));
            }
            const auto code = link::hexValue(reply.substr(5, 2));
            if (!code) {
                return invalid("a refusal (NAK) without a hex error code");
            }
            return Error{ErrorCode::kNak,
                         where + ": station " + std::to_string(station_) + " answered NAK " +
                             hexText(*code, 2) + "H, " +
                             std::string(link::nakMeaning(static_cast<uint8_t>(*code)))};
        }
        if (r.reply == ReplyKind::kAck) {
            if (reply != link::ackBlock(framing_, station_)) {
                return invalid(reply[0] == link::kAck ? "an ACK for another station or of another "
                                                        "form"
                                                      : "expected ACK, got another block");
            }
            return std::vector<uint8_t>{};
        }
        const size_t want = link::dataReplyChars(framing_, r.skip);
        if (reply[0] != link::kStx || reply.size() != want) {
            return invalid(reply.size() < want
                               ? "the reply stopped after " + std::to_string(reply.size()) +
                                     " of " + std::to_string(want) + " characters"
                               : std::string("the reply is not a data block"));
        }
        // The body spans station, PC number, data area and ETX; this is exactly the span
        // dataReply() sums.
        const std::string_view body = reply.substr(1, 4 + r.skip + 1);
        if (body.back() != link::kEtx || !reply.ends_with(crlf)) {
            return invalid("the data block does not end in ETX" +
                           std::string(crlf.empty() ? "" : " and CR LF"));
        }
        if (framing_.sum && reply.substr(1 + body.size(), 2) != link::sumText(body)) {
            return Error{ErrorCode::kChecksum, where + ": the reply's sum check is wrong"};
        }
        if (body.substr(0, 4) != st) {
            return invalid("data from station " + std::string(body.substr(0, 2)) +
                           ", not station " + std::to_string(station_));
        }
        return decode(r, body.substr(4, r.skip), invalid);
    }

    // Every accepted data reply is closed with this station's ACK; ack-only requests get nothing.
    std::string afterReply(const Request& r) const override {
        return r.reply == ReplyKind::kData ? link::ackBlock(framing_, station_) : std::string();
    }

    // The estimate counts the request, the data reply and the closing ACK; it is 0 when the read
    // cannot be built. Station 5 reading D100 (one word, format 1, sum on) gives 17 + 12 + 5 = 34
    // characters.
    uint32_t readLineChars(Family f, map::Space space, uint32_t address,
                           uint32_t bytes) const override {
        auto r = read(f, space, address, bytes);
        if (!r) {
            return 0;
        }
        return static_cast<uint32_t>(r->frame.size()) + link::dataReplyChars(framing_, r->skip) +
               link::ackChars(framing_);
    }

  private:
    std::string prefix() const { return "station " + std::to_string(station_) + ": "; }

    using Run = DeviceRun;

    static Result<Run> runAt(Family f, uint32_t address, uint32_t bytes) {
        return deviceRunAt(link::deviceMap(f).rows, f, address, bytes, "the computer link");
    }

    // The head for a command: 5 characters, or 7 with the Q command where
    // the family has it.
    static Result<std::pair<std::string, Command>> headFor(Family f, const Run& run, Command c) {
        // A 5-character head keeps the command given. Only WR and WW have a Q form, and only on
        // families with qCommands.
        if (auto head = link::headText(run.row->kind, run.first, 5)) {
            return std::pair{*head, c};
        }
        if (link::limitsOf(f).qCommands && c != Command::kBR && c != Command::kBW) {
            if (auto head = link::headText(run.row->kind, run.first, 7)) {
                return std::pair{*head, c == Command::kWR ? Command::kQR : Command::kQW};
            }
        }
        return Error{ErrorCode::kUnsupported,
                     run.text() + ": no head of the computer link names it on this family"};
    }

    // out has at least one byte so that BR can set bits before resize() trims it to dataBytes. TT
    // returns the echoed text after checking its count, and PC returns one byte. Words land low
    // byte first, two bytes each.
    template <class Invalid>
    static Result<std::vector<uint8_t>> decode(const Request& r, std::string_view area,
                                               Invalid invalid) {
        std::vector<uint8_t> out(std::max<uint32_t>(r.dataBytes, 1));
        const auto c = static_cast<Command>(r.command);
        if (c == Command::kBR) {
            for (uint32_t i = 0; i < area.size(); ++i) {
                if (area[i] != '0' && area[i] != '1') {
                    return invalid("a bit that is neither 0 nor 1");
                }
                if (area[i] == '1') {
                    out[i / 8] = static_cast<uint8_t>(out[i / 8] | 1u << (i % 8));
                }
            }
            out.resize(r.dataBytes);
            return out;
        }
        if (c == Command::kTT) {
            const auto n = link::hexValue(area.substr(0, 2));
            if (!n || *n != r.points) {
                return invalid("the loopback came back with another length");
            }
            return std::vector<uint8_t>(area.begin() + 2, area.end());
        }
        if (c == Command::kPC) {
            const auto code = link::hexValue(area);
            if (!code) {
                return invalid("a model code that is not hex");
            }
            return std::vector<uint8_t>{static_cast<uint8_t>(*code)};
        }
        // Words, four hex digits each, most significant first.
        const size_t words = area.size() / 4;
        std::vector<uint16_t> w(words);
        for (size_t i = 0; i < words; ++i) {
            const auto v = link::hexValue(area.substr(4 * i, 4));
            if (!v) {
                return invalid("data that is not hex");
            }
            w[i] = static_cast<uint16_t>(*v);
        }
        // Points with two words swap the halves only when kCounterLowWordFirst is false; while it
        // is true, the words stay in reply order.
        const size_t perPoint = r.points == 0 ? 1 : std::max<size_t>(words / r.points, 1);
        if (perPoint == 2 && !link::kCounterLowWordFirst) {
            for (size_t i = 0; i + 1 < words; i += 2) {
                std::swap(w[i], w[i + 1]);
            }
        }
        out.assign(r.dataBytes, 0);
        // Words beyond dataBytes are dropped, and an odd final byte stays 0.
        for (size_t i = 0; i < words && 2 * i + 1 < out.size(); ++i) {
            out[2 * i] = static_cast<uint8_t>(w[i]);
            out[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
        }
        return out;
    }

    // 0-15, as checked by makeComputerLinkProtocol().
    uint32_t station_;
    link::Framing framing_;
    // The message-wait digit, 0-15, in 10 ms steps.
    uint32_t wait_;
};

}  // namespace

// Checks the station (0-15), the format (1 or 4) and the wait (at most 150 ms, so the rounded
// digit fits one hex digit). Each check fails with kBadValue.
Result<std::unique_ptr<ProtocolImpl>> makeComputerLinkProtocol(const ComputerLinkOptions& o) {
    auto bad = [](const std::string& why) {
        return Error{ErrorCode::kBadValue, "options: computer link: " + why};
    };
    if (o.station > link::kLastStation) {
        return bad("station " + std::to_string(o.station) + " is not 0-15");
    }
    if (o.format != 1 && o.format != 4) {
        return bad("format " + std::to_string(o.format) + " is not 1 or 4");
    }
    if (o.waitMs > link::kLongestWaitMs) {
        return bad("message wait " + std::to_string(o.waitMs) + " ms is longer than 150 ms");
    }
    return std::unique_ptr<ProtocolImpl>(std::make_unique<ComputerLinkProtocol>(o));
}

}  // namespace fxclient::detail

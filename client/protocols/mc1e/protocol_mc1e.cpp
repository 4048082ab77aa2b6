// MC protocol 1E behind the protocol seam: an FX3 PLC through its Ethernet
// adapter, devices named by code and number (mc1e.h), over TCP or UDP.
#include <algorithm>
#include <array>

#include "internal.h"
#include "protocols/mc1e/mc1e.h"
#include "protocol.h"

namespace fxclient::detail {
namespace {

namespace mc = mc1e;
using mc::Command;

// The map of this protocol: a row per kind and range, at addresses of its
// own. Bit rows start on multiples of 16 devices, so that a word read of
// 16-point units can start on any row's even byte.
constexpr map::Row row(DeviceKind k, uint32_t first, uint32_t last, uint32_t base, uint8_t width) {
    // Builds one row of the classic space, always marked sure. Width 0 makes a bit row and width 2
    // a word row. Width 4 makes a 32-bit counter row; bytesPerRequest() gives it its own limit.
    return {k, first, last, map::Space::kClassic, base, width, map::Mark::kSure};
}
// Every family's map in this protocol shares these rows, since Maps puts kRows into each one. Each
// row gives the device kind, the first and last device numbers, the base address of the row's
// first device, and the width.
constexpr map::Row kRows[] = {
    row(DeviceKind::kX, 0, 0377, 0x0000, 0),   row(DeviceKind::kY, 0, 0377, 0x0040, 0),
    row(DeviceKind::kM, 0, 7679, 0x0100, 0),   row(DeviceKind::kM, 8000, 8511, 0x0500, 0),
    row(DeviceKind::kS, 0, 4095, 0x0600, 0),   row(DeviceKind::kTS, 0, 511, 0x0800, 0),
    row(DeviceKind::kCS, 0, 255, 0x0880, 0),   row(DeviceKind::kTN, 0, 511, 0x1000, 2),
    row(DeviceKind::kCN, 0, 199, 0x1400, 2),   row(DeviceKind::kCN, 200, 255, 0x1600, 4),
    row(DeviceKind::kD, 0, 7999, 0x2000, 2),   row(DeviceKind::kD, 8000, 8511, 0x6000, 2),
    row(DeviceKind::kR, 0, 32767, 0x10000, 2),
};

// Data bytes of one request: bit devices read as words of 16 points (one
// byte less than the 32 words, so that a run that starts on an odd byte
// still fits) and written in bit units; word devices 64 points; 32-bit
// counters 64 words either way.
uint32_t bytesPerRequest(const map::Row& r, bool write) {
    // Bit rows are written one point per bit, so the byte limit is the point limit over 8. Reads
    // go by 16-point words, two bytes each, less 2. For example, with 32 words a read carries 62
    // bytes, and a run that needs one leading byte skipped asks for (1 + 62 + 1) / 2 = 32 words.
    if (r.width == 0) {
        return write ? mc::limitOf(Command::kBitWrite).bitPoints / 8
                     : mc::limitOf(Command::kWordRead).bitWords * 2 - 2;
    }
    // Word rows take the command's wordPoints limit at two bytes per word. The 32-bit counters
    // (width 4) take counter32Words instead.
    const Command c = write ? Command::kWordWrite : Command::kWordRead;
    return r.width == 4 ? mc::limitOf(c).counter32Words * 2 : mc::limitOf(c).wordPoints * 2;
}

// Holds one FamilyMap per entry of map::kFamilies. Each keeps that entry's family, name and
// ranges, but its rows are replaced by kRows.
struct Maps {
    std::array<map::FamilyMap, std::size(map::kFamilies)> maps;
    Maps() {
        for (size_t i = 0; i < maps.size(); ++i) {
            const map::FamilyMap& p = map::kFamilies[i];
            maps[i] =
                map::FamilyMap{p.family, p.name, p.ranges, kRows, 0, 128, 20, map::Mark::kSure};
        }
    }
};

// The maps are built once, on the first call, as a function-local static. Lookup is a linear
// search, and any family not found gets the last map.
const map::FamilyMap& mapOf(Family f) {
    static const Maps maps;
    for (const map::FamilyMap& m : maps.maps) {
        if (m.family == f) {
            return m;
        }
    }
    return maps.maps.back();  // FX3U before the family is known
}

// Writes v as exactly `digits` uppercase hex digits, filling from the right and dropping the
// higher digits. For example, hexText(0x1A3, 2) gives "A3".
std::string hexText(uint32_t v, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits; i-- > 0; v >>= 4) {
        s[static_cast<size_t>(i)] = kDigits[v & 0xF];
    }
    return s;
}

// Every request is built by base() and finish(). Replies are decoded against an mc::Request that
// requestOf() rebuilds from the Request's command and points. The object's only state is the frame
// code and the monitoring timer, both fixed at construction.
class Mc1eProtocol final : public ProtocolImpl {
  public:
    // The ascii option picks ASCII or binary frames. mc::monitoringTimer turns the timeout into
    // the timer value that base() copies into every request.
    Mc1eProtocol(const McOptions& o, std::chrono::milliseconds timeout)
        : code_(o.ascii ? mc::Code::kAscii : mc::Code::kBinary),
          timer_(mc::monitoringTimer(timeout)) {}

    Protocol id() const override { return Protocol::kMc1e; }
    std::string describe() const override {
        return std::string("MC protocol 1E (") + (code_ == mc::Code::kAscii ? "ASCII" : "binary") +
               ")";
    }

    const map::FamilyMap& deviceMap(Family f) const override { return mapOf(f); }

    // The family is ignored because all families share kRows. The protocol's own byte count goes
    // through cappedLimit together with the row and the options.
    uint32_t limit(Family, const map::Row& row, bool write, const Options& options) const override {
        return cappedLimit(bytesPerRequest(row, write), row, options);
    }

    // The address and byte count are turned into a device run by runAt(), and a failure is
    // returned as is. The space argument is ignored because every row is classic.
    Result<Request> read(Family f, map::Space, uint32_t address, uint32_t bytes) const override {
        auto run = runAt(f, address, bytes);
        if (!run) {
            return run.error();
        }
        mc::Request q = base(Command::kWordRead);
        q.kind = run->row->kind;
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = bytes;
        r.device = run->text();
        if (run->row->width == 0) {
            // Words of 16 points from the 16-aligned device at or before
            // the first: the leading byte, if any, is skipped.
            q.head = run->first / 16 * 16;
            r.skip = (run->first - q.head) / 8;
            q.points = (r.skip + bytes + 1) / 2;
        } else {
            q.head = run->first;
            // Word and 32-bit rows alike count one point per two bytes here.
            q.points = bytes / 2;
        }
        return finish(r, q);
    }

    // Bit rows are sent as a bit write with one entry per point. Word rows are sent as a word
    // write of little-endian byte pairs.
    Result<Request> write(Family f, map::Space, uint32_t address,
                          std::span<const uint8_t> data) const override {
        const auto bytes = static_cast<uint32_t>(data.size());
        auto run = runAt(f, address, bytes);
        if (!run) {
            return run.error();
        }
        Request r;
        r.device = run->text();
        mc::Request q = base(run->row->width == 0 ? Command::kBitWrite : Command::kWordWrite);
        q.kind = run->row->kind;
        q.head = run->first;
        if (run->row->width == 0) {
            q.points = run->points;
            for (uint32_t i = 0; i < q.points; ++i) {
                // Point i is bit i % 8 of byte i / 8, least significant first. For example,
                // data[0] = 0x05 turns points 0 and 2 on and point 1 off.
                q.bits.push_back(static_cast<uint8_t>((data[i / 8] >> (i % 8)) & 1));
            }
        } else {
            // Bytes 0x34 then 0x12 give the word 0x1234. A last unpaired byte forms no word, and
            // points counts the words actually built.
            for (uint32_t i = 0; i + 1 < bytes; i += 2) {
                q.words.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
            }
            q.points = static_cast<uint32_t>(q.words.size());
        }
        return finish(r, q);
    }

    // Only devices with a device code that is a bit device, and with no bit index (bit below 0),
    // are accepted. The set or clear goes out as a bit-test command with a single entry whose
    // value is 1 for on and 0 for off.
    Result<Request> force(Family, const Device& d, bool on) const override {
        const mc::DeviceCode* dc = mc::deviceCode(d.kind);
        if (dc == nullptr || !dc->bitDevice || d.bit >= 0) {
            return Error{ErrorCode::kUnsupported,
                         d.name() + ": MC protocol sets and clears bit devices only"};
        }
        mc::Request q = base(Command::kBitTest);
        q.entries.push_back({Device{d.kind, d.number, -1}, static_cast<uint16_t>(on ? 1 : 0)});
        Request r;
        r.device = d.name();
        return finish(r, q);
    }

    // Sends a loop-back of the text "FX". The Result is dereferenced without a check.
    Request linkCheck() const override { return *loopback("FX"); }

    // The model code comes back as two data bytes. familyOfModel() looks only at the first of
    // them.
    Result<Request> modelRead() const override {
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = 2;
        return finish(r, base(Command::kModel));
    }

    // Only the first byte is looked up, and an empty code looks up 0. `note` is written on every
    // path, so it must point to a string.
    Family familyOfModel(std::span<const uint8_t> code, std::string* note) const override {
        const uint8_t c = code.empty() ? 0 : code[0];
        if (const auto f = mc::familyOfModel(c)) {
            *note = "model code " + hexText(c, 2) + "H: " + std::string(familyName(*f));
            return *f;
        }
        *note = "model code " + hexText(c, 2) + "H is in no table; name the family (fx3g or fx3u)";
        return Family::kAuto;
    }

    // The text must be 1 to kMaxLoopbackBytes long, or kBadValue is returned. dataBytes is set to
    // the text's length, so the reply's data is the echo.
    Result<Request> loopback(std::string_view text) const override {
        if (text.empty() || text.size() > mc::kMaxLoopbackBytes) {
            return Error{ErrorCode::kBadValue,
                         "loopback: 1 to " + std::to_string(mc::kMaxLoopbackBytes) + " bytes"};
        }
        mc::Request q = base(Command::kLoopback);
        q.data.assign(text.begin(), text.end());
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = static_cast<uint32_t>(text.size());
        return finish(r, q);
    }

    // A bare command with no data expected back.
    Result<Request> runStop(bool run) const override {
        Request r;
        return finish(r, base(run ? Command::kRun : Command::kStop));
    }

    // Returns how many more bytes the reply needs, and 0 once `got` is at least as long as
    // mc::replyLength says it should be.
    size_t replyNeeds(const Request& r, std::string_view got) const override {
        const size_t want = mc::replyLength(code_, requestOf(r), got);
        return want > got.size() ? want - got.size() : 0;
    }

    // The adapter answers on the connection (or to the socket) the request
    // came from, by its monitoring timer at the latest.
    bool repliesEndWithLink() const override { return true; }

    // A reply that is bad or cut short gives kInvalidReply. A nonzero end code gives kNak, naming
    // the device when there is one. Word reads are split into little-endian bytes, and the leading
    // skip is dropped. Other commands return the parsed data as it stands.
    Result<std::vector<uint8_t>> takeReply(const Request& r, std::string_view reply,
                                           const std::string& where) const override {
        const mc::Request q = requestOf(r);
        const mc::ReplyParse p = mc::parseReply(code_, q, reply);
        if (p.state != mc::ReplyParse::State::kDone) {
            return Error{
                ErrorCode::kInvalidReply,
                where + ": " +
                    (p.state == mc::ReplyParse::State::kBad
                         ? p.why
                         : "the reply stopped after " + std::to_string(reply.size()) + " bytes")};
        }
        if (p.reply.end != 0) {
            return Error{ErrorCode::kNak, where + ": " + r.device + (r.device.empty() ? "" : ": ") +
                                              "abnormal completion " +
                                              mc::endCodeText(p.reply.end, p.reply.abnormal)};
        }
        std::vector<uint8_t> out;
        if (q.command == Command::kWordRead) {
            for (const uint16_t w : p.reply.words) {
                out.push_back(static_cast<uint8_t>(w));
                out.push_back(static_cast<uint8_t>(w >> 8));
            }
            // For example, skip 1 with two words: 4 bytes, the first dropped, 3 left. The skip is
            // capped at the size, so a short reply cannot erase past the end.
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min<size_t>(r.skip, out.size())));
            // resize cuts the bytes to dataBytes. If the reply held fewer, it pads with zero
            // bytes.
            out.resize(r.dataBytes);
            return out;
        }
        return p.reply.data;
    }

    // Builds the same read request to learn the frame length and word count, then adds the reply:
    // 2 units plus 2 per word, with each unit 2 characters in ASCII. For example, a binary read of
    // 4 words adds 10 to the frame. Returns 0 when the read cannot be built.
    uint32_t readLineChars(Family f, map::Space space, uint32_t address,
                           uint32_t bytes) const override {
        auto r = read(f, space, address, bytes);
        if (!r) {
            return 0;
        }
        const mc::Request q = requestOf(*r);
        const size_t unit = code_ == mc::Code::kAscii ? 2 : 1;
        return static_cast<uint32_t>(r->frame.size() + (2 + 2 * size_t{q.points}) * unit);
    }

  private:
    using Run = DeviceRun;

    static Result<Run> runAt(Family f, uint32_t address, uint32_t bytes) {
        return deviceRunAt(kRows, f, address, bytes, "MC protocol 1E");
    }

    // Every request carries the monitoring timer set at construction.
    mc::Request base(Command c) const {
        mc::Request q;
        q.command = c;
        q.timer = timer_;
        return q;
    }

    // The frame and the facts takeReply() needs back: the command and its
    // points (for a loop-back, the bytes sent).
    Result<Request> finish(Request& r, const mc::Request& q) const {
        r.frame = mc::encodeRequest(code_, q);
        r.command = static_cast<uint32_t>(q.command);
        r.points =
            q.command == Command::kLoopback ? static_cast<uint32_t>(q.data.size()) : q.points;
        r.text = mc::describeRequest(q);
        return std::move(r);
    }

    // Only the command, the points and, for a loop-back, a zero-filled buffer of that length are
    // rebuilt. The device kind and head are not kept in Request, so reply parsing sees neither.
    static mc::Request requestOf(const Request& r) {
        mc::Request q;
        q.command = static_cast<Command>(r.command);
        q.points = r.points;
        if (q.command == Command::kLoopback) {
            q.data.resize(r.points);
        }
        return q;
    }

    mc::Code code_;
    uint16_t timer_;
};

}  // namespace

const map::FamilyMap& mc1eDeviceMap(Family f) {
    return mapOf(f);
}

std::unique_ptr<ProtocolImpl> makeMc1eProtocol(const McOptions& o,
                                               std::chrono::milliseconds timeout) {
    return std::make_unique<Mc1eProtocol>(o, timeout);
}

}  // namespace fxclient::detail

// SLMP behind the protocol seam: an FX5 through its built-in Ethernet port,
// 3E or 4E frames, binary or ASCII, over TCP or UDP. Devices are named by
// code and number (slmp.h); each device type gets a row of its own in this
// protocol's map, so that the planner and the write path work on it as on
// the other protocols.
#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal.h"
#include "protocol.h"
#include "protocols/slmp/slmp.h"

namespace fxclient::detail {
namespace {

namespace sl = slmp;

// Each device type's row starts at its own 64 KiB of this map's address
// space: the largest FX5 range (W, SW: 32768 words) fits.
constexpr uint32_t kRowSpan = 0x10000;

// Bit devices get width 0, words 2 and dwords 4. Any other unit value falls back to 2.
uint8_t widthOf(const sl::DeviceType& t) {
    switch (t.unit) {
        case sl::Unit::kBit:
            return 0;
        case sl::Unit::kWord:
            return 2;
        case sl::Unit::kDword:
            return 4;
    }
    return 2;
}

// The maps of the FX5 families: ranges from the family's profile, one row
// per device type the family has.
struct Fx5Maps {
    struct One {
        std::vector<DeviceRange> ranges;
        std::vector<map::Row> rows;
        map::FamilyMap map;
    };
    std::array<One, std::size(sl::kFamilies)> maps;

    Fx5Maps() {
        for (size_t i = 0; i < maps.size(); ++i) {
            const sl::FamilyProfile& p = sl::kFamilies[i];
            One& one = maps[i];
            for (const sl::Range& r : p.ranges) {
                if (const sl::DeviceType* t = sl::deviceByName(r.device)) {
                    one.ranges.push_back({t->kind, 0, r.last});
                }
            }
            for (size_t k = 0; k < std::size(sl::kDevices); ++k) {
                const sl::DeviceType& t = sl::kDevices[k];
                if (const auto last = sl::lastOf(p, t)) {
                    one.rows.push_back({t.kind, 0, *last, map::Space::kClassic,
                                        static_cast<uint32_t>(k) * kRowSpan, widthOf(t), t.mark});
                }
            }
            // The map's name is the model up to its first '-', so a model "A-B" gives "A". When
            // there is no '-', the whole model is used.
            one.map = map::FamilyMap{p.family,   p.model.substr(0, p.model.find('-')),
                                     one.ranges, one.rows,
                                     0,          0xFF,
                                     0xFF,       p.rangesMark};
        }
    }
};

// Built once, on the first call, as a function-local static.
const Fx5Maps& fx5Maps() {
    static const Fx5Maps maps;
    return maps;
}

// The family whose ranges stand for a PLC not yet known (the first profile,
// FX5U, as for the limits and the map).
Family fx5(Family f) {
    return sl::familyProfile(f) != nullptr ? f : sl::kFamilies[0].family;
}

// Keeps only the text before the first CR or LF. An unreadable file or an empty first line sets
// *why. makeSlmpProtocol() decides by *why, not by the returned string.
std::string readPassword(const std::string& path, std::string* why) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        *why = "password file " + path + ": cannot be read";
        return {};
    }
    std::string password = text.str();
    password = password.substr(0, password.find_first_of("\r\n"));
    if (password.empty()) {
        *why = "password file " + path + ": its first line is empty";
    }
    return password;
}

// Holds the frame code, the 3E/4E choice, the family, the password and the 4E serial counter.
// Every request goes through finish(). Replies are split into frames by replyNeeds() and
// takeReply(), and frames answering other requests are passed over.
class SlmpProtocol final : public ProtocolImpl {
  public:
    SlmpProtocol(const SlmpOptions& o, Family family, std::string password)
        : code_(o.ascii ? sl::Code::kAscii : sl::Code::kBinary),
          frame_(o.frame4e ? sl::Frame::k4E : sl::Frame::k3E),
          family_(family),
          password_(std::move(password)) {}

    Protocol id() const override { return Protocol::kSlmp; }
    std::string describe() const override {
        return std::string("SLMP ") + (frame_ == sl::Frame::k4E ? "4E" : "3E") + " (" +
               (code_ == sl::Code::kAscii ? "ASCII" : "binary") + ")";
    }

    // A family with no FX5 map gets the first profile's map.
    const map::FamilyMap& deviceMap(Family f) const override {
        const map::FamilyMap* m = slmpDeviceMap(f);
        return m != nullptr ? *m : fx5Maps().maps[0].map;
    }

    // Dword rows read 4 bytes per random-read point. Writes take the largest dword count, starting
    // from 1, for which sl::randomWriteFits holds. For example, if it holds for 2 and 3 but not 4,
    // n is 3 and the limit is 12 bytes.
    uint32_t limit(Family f, const map::Row& row, bool write,
                   const Options& options) const override {
        const sl::Limits& l = limits(f);
        uint32_t bytes = 0;
        if (row.width == 0) {
            // Bits are read as words of 16 points (one byte less, so that a
            // run that starts on an odd byte still fits) and written point
            // by point.
            bytes = write ? l.batchBits / 8 : l.batchWords * 2 - 2;
        } else if (row.width == 2) {
            bytes = l.batchWords * 2;
        } else if (!write) {
            bytes = l.randomRead * 4;
        } else {
            uint32_t n = 1;
            while (sl::randomWriteFits(l, 0, n + 1)) {
                ++n;
            }
            bytes = n * 4;
        }
        return cappedLimit(bytes, row, options);
    }

    // Bit rows and word rows use batch read in words. 32-bit rows use random read, one address per
    // point.
    Result<Request> read(Family f, map::Space, uint32_t address, uint32_t bytes) const override {
        auto run = runAt(f, address, bytes);
        if (!run) {
            return run.error();
        }
        const sl::DeviceType* t = sl::deviceByKind(run->row->kind);
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = bytes;
        r.device = run->text();
        if (run->row->width == 0) {
            // Words of 16 points from the 16-aligned device at or before the
            // first: the leading byte, if any, is skipped.
            const uint32_t head = run->first / 16 * 16;
            r.skip = (run->first - head) / 8;
            // For example, first 29 gives head 16 and skip 1. Asking for 3 bytes then reads (1 + 3
            // + 1) / 2 = 2 words.
            r.points = (r.skip + bytes + 1) / 2;
            return finish(r, sl::Command::kBatchRead, sl::kSubWords,
                          sl::batchReadBody(code_, {t, head}, r.points));
        }
        if (run->row->width == 2) {
            r.points = bytes / 2;
            return finish(r, sl::Command::kBatchRead, sl::kSubWords,
                          sl::batchReadBody(code_, {t, run->first}, r.points));
        }
        // 32-bit devices (LCN, LZ) only through random read, as dwords.
        std::vector<sl::Address> list;
        for (uint32_t i = 0; i < run->points; ++i) {
            list.push_back({t, run->first + i});
        }
        r.points = run->points;
        return finish(r, sl::Command::kRandomRead, 0, sl::randomReadBody(code_, {}, list));
    }

    // Bit rows become a batch bit write and word rows a batch word write. 32-bit rows become a
    // random write with one dword per point.
    Result<Request> write(Family f, map::Space, uint32_t address,
                          std::span<const uint8_t> data) const override {
        const auto bytes = static_cast<uint32_t>(data.size());
        auto run = runAt(f, address, bytes);
        if (!run) {
            return run.error();
        }
        const sl::DeviceType* t = sl::deviceByKind(run->row->kind);
        Request r;
        r.device = run->text();
        if (run->row->width == 0) {
            std::vector<uint8_t> bits;
            for (uint32_t i = 0; i < run->points; ++i) {
                bits.push_back(static_cast<uint8_t>((data[i / 8] >> (i % 8)) & 1));
            }
            r.points = run->points;
            return finish(r, sl::Command::kBatchWrite, sl::kSubBits,
                          sl::batchWriteBitsBody(code_, {t, run->first}, bits));
        }
        if (run->row->width == 2) {
            std::vector<uint16_t> words;
            for (uint32_t i = 0; i + 1 < bytes; i += 2) {
                words.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
            }
            r.points = static_cast<uint32_t>(words.size());
            return finish(r, sl::Command::kBatchWrite, sl::kSubWords,
                          sl::batchWriteWordsBody(code_, {t, run->first}, words));
        }
        std::vector<sl::WordEntry> list;
        for (uint32_t i = 0; i + 3 < bytes; i += 4) {
            // Four bytes 01 02 03 04 make the value 0x04030201 for device first + i / 4. A last
            // group of fewer than 4 bytes makes no entry.
            const uint32_t v =
                static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
            list.push_back({{t, run->first + i / 4}, v});
        }
        r.points = static_cast<uint32_t>(list.size());
        return finish(r, sl::Command::kRandomWrite, 0, sl::randomWriteBody(code_, {}, list));
    }

    // The device must be a bit type with no bit index and must lie in the family's map. It is then
    // set or cleared by a one-point batch bit write.
    Result<Request> force(Family f, const Device& d, bool on) const override {
        const sl::DeviceType* t = sl::deviceByKind(d.kind);
        if (t == nullptr || t->unit != sl::Unit::kBit || d.bit >= 0) {
            return Error{ErrorCode::kUnsupported,
                         d.name() + ": SLMP sets and clears bit devices only"};
        }
        const map::FamilyMap& m = deviceMap(f);
        const auto place = map::locate(m, Device{d.kind, d.number, -1});
        if (!place) {
            return Error{ErrorCode::kOutOfRange,
                         d.name() + ": not a device of " + std::string(m.name)};
        }
        return forceRequest(*t, d, on);
    }

    // A link check: the loop-back where the family answers it, else the
    // type-name read (which every FX5 answers).
    Request linkCheck() const override {
        // If the loop-back cannot be built, it falls through to the type-name read.
        const sl::FamilyProfile* p = sl::familyProfile(family_);
        if (p != nullptr && p->loopback) {
            if (auto r = loopback("FX")) {
                return *r;
            }
        }
        return *modelRead();
    }

    // dataBytes is left unset. takeReply() returns the model name at whatever length the reply
    // gives.
    Result<Request> modelRead() const override {
        Request r;
        r.reply = ReplyKind::kData;
        return finish(r, sl::Command::kTypeName, 0, "");
    }

    Family familyOfModel(std::span<const uint8_t> code, std::string* note) const override {
        const std::string model(code.begin(), code.end());
        if (const sl::FamilyProfile* p = sl::familyOfTypeName(model)) {
            *note = "type name " + model + ": " + std::string(familyName(p->family));
            return p->family;
        }
        *note =
            "type name '" + model + "' is not an FX5; name the family (fx5u, fx5uc, fx5uj or fx5s)";
        return Family::kAuto;
    }

    // The length limit comes from kFx5Binary whatever code is in use. points also holds the
    // length, so dataOf() can check the echo.
    Result<Request> loopback(std::string_view text) const override {
        if (text.empty() || text.size() > sl::kFx5Binary.loopbackBytes) {
            return Error{
                ErrorCode::kBadValue,
                "loopback: 1 to " + std::to_string(sl::kFx5Binary.loopbackBytes) + " bytes"};
        }
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = static_cast<uint32_t>(text.size());
        r.points = r.dataBytes;
        return finish(r, sl::Command::kLoopback, 0, sl::loopbackBody(code_, text));
    }

    Result<Request> runStop(bool run) const override {
        Request r;
        return run ? finish(r, sl::Command::kRun, 0, sl::runBody(code_, false))
                   : finish(r, sl::Command::kStop, 0, sl::stopBody(code_));
    }

    // Batch reads (0401) join into a multi-block read (0406), random reads
    // of 32-bit devices into one random read, within the family's limits.
    std::optional<Request> joinReads(Family f, std::span<const Request> parts) const override {
        // Every part must share one command and name at least one device, or nothing is joined.
        // Random reads must stay within randomRead points in total. Batch reads must stay within
        // blockPoints words and blocks parts. The parts are kept in r.parts so that blockData()
        // can split the reply back into them.
        if (parts.size() < 2) {
            return std::nullopt;
        }
        const sl::Limits& l = limits(f);
        const uint32_t command = parts.front().command;
        uint32_t points = 0;
        uint32_t bytes = 0;
        std::vector<sl::Block> wordBlocks;
        std::vector<sl::Block> bitBlocks;
        std::vector<sl::Address> dwords;
        for (const Request& part : parts) {
            const auto heads = devicesOf(part);
            if (part.command != command || heads.empty()) {
                return std::nullopt;
            }
            points += part.points;
            bytes += part.dataBytes;
            if (command == static_cast<uint32_t>(sl::Command::kRandomRead)) {
                dwords.insert(dwords.end(), heads.begin(), heads.end());
            } else {
                (heads.front().type->unit == sl::Unit::kBit ? bitBlocks : wordBlocks)
                    .push_back({heads.front(), part.points});
            }
        }
        Request r;
        r.reply = ReplyKind::kData;
        r.dataBytes = bytes;
        r.points = points;
        r.device = parts.front().device + " and " + std::to_string(parts.size() - 1) + " more";
        r.parts.assign(parts.begin(), parts.end());
        if (command == static_cast<uint32_t>(sl::Command::kRandomRead)) {
            if (points > l.randomRead) {
                return std::nullopt;
            }
            return *finish(r, sl::Command::kRandomRead, 0, sl::randomReadBody(code_, {}, dwords));
        }
        if (command != static_cast<uint32_t>(sl::Command::kBatchRead) || points > l.blockPoints ||
            parts.size() > l.blocks) {
            return std::nullopt;
        }
        return *finish(r, sl::Command::kBlockRead, 0,
                       sl::blockReadBody(code_, wordBlocks, bitBlocks));
    }

    // With a password, the first request unlocks the PLC. The text is replaced so that the
    // request's description carries no password.
    std::optional<Request> onOpen() const override {
        if (password_.empty()) {
            return std::nullopt;
        }
        Request r;
        r.device = "remote password";
        auto q = finish(r, sl::Command::kUnlock, 0, sl::passwordBody(code_, password_));
        q->text = "1630 unlock (the password is not shown)";
        return *q;
    }

    // Locked again on leaving: over UDP nothing else would lock it.
    std::optional<Request> onClose() const override {
        if (password_.empty()) {
            return std::nullopt;
        }
        Request r;
        r.device = "remote password";
        return *finish(r, sl::Command::kLock, 0, "");
    }

    // Walks the frames in `got`, passing over strays. When the frame length cannot yet be told, it
    // asks for up to 9 units of header, or 1 more byte once 9 are there. For example, in binary
    // with 4 bytes got it returns 5. It returns 0 at the first whole frame that answers r.
    size_t replyNeeds(const Request& r, std::string_view got) const override {
        const size_t unit = code_ == sl::Code::kAscii ? 2 : 1;
        for (size_t at = 0;;) {
            const std::string_view rest = got.substr(at);
            const size_t whole = sl::frameLength(code_, rest);
            if (whole == 0) {
                return rest.size() < 9 * unit ? 9 * unit - rest.size() : 1;
            }
            if (rest.size() < whole) {
                return whole - rest.size();
            }
            if (!isStray(r, rest.substr(0, whole))) {
                return 0;
            }
            at += whole;
        }
    }

    // The PLC's own port answers on the connection (or to the socket) the
    // request came from.
    bool repliesEndWithLink() const override { return true; }

    // Parses the first whole frame that is not a stray. If none is found, the whole buffer is
    // parsed only to explain the failure.
    Result<std::vector<uint8_t>> takeReply(const Request& r, std::string_view reply,
                                           const std::string& where) const override {
        // Strays (a 4E reply to an earlier request) are passed over.
        for (size_t at = 0; at < reply.size();) {
            const std::string_view rest = reply.substr(at);
            const size_t whole = sl::frameLength(code_, rest);
            if (whole == 0 || rest.size() < whole) {
                break;
            }
            if (isStray(r, rest.substr(0, whole))) {
                at += whole;
                continue;
            }
            return dataOf(r, sl::parseReply(code_, rest.substr(0, whole)), where);
        }
        const sl::Parsed p = sl::parseReply(code_, reply);
        return Error{
            ErrorCode::kInvalidReply,
            where + ": " +
                (p.state == sl::Parsed::State::kBad
                     ? p.why
                     : "the reply stopped after " + std::to_string(reply.size()) + " bytes")};
    }

    uint32_t readLineChars(Family f, map::Space space, uint32_t address,
                           uint32_t bytes) const override {
        auto r = read(f, space, address, bytes);
        if (!r) {
            return 0;
        }
        // Reply size is the header, length and end code (11 units in 3E, 15 in 4E) plus the data,
        // with units doubled in ASCII. For example, a binary 3E read of 4 words adds 11 + 8 = 19
        // to the frame.
        const uint32_t unit = code_ == sl::Code::kAscii ? 2 : 1;
        const uint32_t head = frame_ == sl::Frame::k4E ? 15 : 11;  // header, length, end code
        const uint32_t data = r->command == static_cast<uint32_t>(sl::Command::kRandomRead)
                                  ? r->points * 4
                                  : r->points * 2;
        return static_cast<uint32_t>(r->frame.size()) + (head + data) * unit;
    }

  private:
    const sl::Limits& limits(Family f) const {
        const sl::FamilyProfile* p = sl::familyProfile(f);
        return sl::limitsOf(p != nullptr ? *p : sl::kFamilies[0], code_);
    }

    // The devices at an address of the map, refused where the frame's code
    // has no name for their type.
    Result<DeviceRun> runAt(Family f, uint32_t address, uint32_t bytes) const {
        // The map's rows are looked up with fx5(f), so a family not yet known is placed by the
        // first profile's ranges.
        auto run = deviceRunAt(deviceMap(f).rows, fx5(f), address, bytes, "SLMP");
        if (!run) {
            return run;
        }
        const sl::DeviceType* t = sl::deviceByKind(run->row->kind);
        if (code_ == sl::Code::kAscii && t->ascii.empty()) {
            return Error{ErrorCode::kUnsupported,
                         run->text() + ": the ASCII device code of " + std::string(t->name) +
                             " is not known; reach it with binary code (code = binary)"};
        }
        return run;
    }

    // The devices a read request names: the head of a batch read, the
    // devices of a random read.
    std::vector<sl::Address> devicesOf(const Request& r) const {
        // Parses this object's own frame again. A frame that does not parse gives no devices,
        // which makes joinReads() refuse the join.
        const sl::Parsed p = sl::parseRequest(code_, r.frame);
        if (p.state != sl::Parsed::State::kDone) {
            return {};
        }
        sl::Reader in(code_, p.body);
        std::vector<sl::Address> out;
        if (p.command == static_cast<uint16_t>(sl::Command::kBatchRead)) {
            if (auto a = in.device()) {
                out.push_back(*a);
            }
            return out;
        }
        // A random read's body holds a word count and a dword count, then that many devices in
        // total. Devices are listed only while both counts are present.
        const auto words = in.number(1);
        const auto dws = in.number(1);
        for (uint32_t i = 0; words && dws && i < *words + *dws; ++i) {
            if (auto a = in.device()) {
                out.push_back(*a);
            }
        }
        return out;
    }

    // Words of a batch read's reply as the run's bytes: the leading skip
    // dropped, cut to the bytes asked for.
    static std::vector<uint8_t> runBytes(const Request& r, std::span<const uint32_t> words) {
        // For example, two words with skip 1 give 4 bytes, then 3 after the skip, cut or
        // zero-padded to dataBytes.
        std::vector<uint8_t> out;
        for (const uint32_t w : words) {
            out.push_back(static_cast<uint8_t>(w));
            out.push_back(static_cast<uint8_t>(w >> 8));
        }
        out.erase(out.begin(),
                  out.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(r.skip, out.size())));
        out.resize(r.dataBytes);
        return out;
    }

    Result<std::vector<uint8_t>> blockData(const Request& r,
                                           const std::vector<uint32_t>& words) const {
        // The reply holds the word blocks, then the bit blocks, each in the
        // order of the request; the parts go back in their own order.
        std::vector<std::vector<uint8_t>> each(r.parts.size());
        size_t at = 0;
        // Words are used in reply order: first the word parts, then the bit parts. For example,
        // with parts [bit A, 2 words] and [word B, 3 words], words 0–2 go to B and 3–4 to A, and
        // the output is A's bytes then B's.
        for (const bool bits : {false, true}) {
            for (size_t k = 0; k < r.parts.size(); ++k) {
                const Request& part = r.parts[k];
                const auto heads = devicesOf(part);
                if (heads.empty() || (heads.front().type->unit == sl::Unit::kBit) != bits) {
                    continue;
                }
                each[k] = runBytes(part, std::span(words).subspan(at, part.points));
                at += part.points;
            }
        }
        std::vector<uint8_t> out;
        for (const auto& e : each) {
            out.insert(out.end(), e.begin(), e.end());
        }
        return out;
    }

    // One point, set to 1 or 0, written with the batch bit write.
    Result<Request> forceRequest(const sl::DeviceType& t, const Device& d, bool on) const {
        Request r;
        r.device = d.name();
        r.points = 1;
        const uint8_t bit = on ? 1 : 0;
        return finish(r, sl::Command::kBatchWrite, sl::kSubBits,
                      sl::batchWriteBitsBody(code_, {&t, d.number}, std::span(&bit, 1)));
    }

    // The frame, with a new serial number in 4E, and what takeReply() needs.
    Result<Request> finish(Request& r, sl::Command c, uint16_t sub, const std::string& body) const {
        sl::Header h;
        h.frame = frame_;
        // Serial numbers start at 1 and wrap through 0 after 65535. In 3E the header's serial is
        // left as is, and r.serial records it either way.
        if (frame_ == sl::Frame::k4E) {
            h.serial = static_cast<uint16_t>(serial_.fetch_add(1, std::memory_order_relaxed) + 1);
        }
        r.serial = h.serial;
        r.command = static_cast<uint32_t>(c);
        r.frame = sl::encodeRequest(code_, h, static_cast<uint16_t>(c), sub, body);
        const sl::Parsed p = sl::parseRequest(code_, r.frame);
        r.text = sl::describeRequest(code_, p);
        return std::move(r);
    }

    // A whole reply frame that answers another request: another frame type,
    // or in 4E another serial number.
    bool isStray(const Request& r, std::string_view frame) const {
        // A frame that does not parse is not treated as a stray, so the caller stops at it rather
        // than passing it over.
        const sl::Parsed p = sl::parseReply(code_, frame);
        if (p.state != sl::Parsed::State::kDone) {
            return false;  // a reply of the wrong form: takeReply() says why
        }
        return p.header.frame != frame_ ||
               (frame_ == sl::Frame::k4E && p.header.serial != static_cast<uint16_t>(r.serial));
    }

    // A frame that does not parse gives kInvalidReply with the parser's reason. A nonzero end code
    // gives kNak, with a hint about the password file when the PLC is locked. Word reads become
    // bytes by the request's kind.
    Result<std::vector<uint8_t>> dataOf(const Request& r, const sl::Parsed& p,
                                        const std::string& where) const {
        const auto command = static_cast<uint16_t>(r.command);
        if (p.state != sl::Parsed::State::kDone) {
            return Error{ErrorCode::kInvalidReply, where + ": " + p.why};
        }
        if (p.end != 0) {
            std::string text = where + ": " + r.device + (r.device.empty() ? "" : ": ") +
                               sl::commandName(command) + " refused, end code " +
                               sl::endCodeText(p.end);
            if (p.end == sl::kEndLocked) {
                text += " (give the PLC's remote password in a password file)";
            }
            return Error{ErrorCode::kNak, text};
        }
        std::vector<uint8_t> out;
        const auto bad = [&](const std::string& why) {
            return Error{ErrorCode::kInvalidReply,
                         where + ": the reply to " + sl::commandName(command) + " " + why};
        };
        switch (static_cast<sl::Command>(command)) {
            case sl::Command::kBatchRead:
            case sl::Command::kBlockRead:
            case sl::Command::kRandomRead: {
                const bool dwords = command == static_cast<uint16_t>(sl::Command::kRandomRead);
                const auto v = sl::readWords(code_, p.body, r.points, dwords ? 4 : 2);
                if (!v) {
                    return bad("holds too little data");
                }
                if (command == static_cast<uint16_t>(sl::Command::kBlockRead)) {
                    return blockData(r, *v);
                }
                if (!dwords) {
                    return runBytes(r, *v);
                }
                // Each dword gives 4 little-endian bytes, cut or padded to dataBytes.
                for (const uint32_t w : *v) {
                    for (unsigned k = 0; k < 4; ++k) {
                        out.push_back(static_cast<uint8_t>(w >> (8 * k)));
                    }
                }
                out.resize(r.dataBytes);
                return out;
            }
            case sl::Command::kTypeName: {
                const auto t = sl::readTypeName(code_, p.body);
                if (!t) {
                    return bad("holds too little data");
                }
                return std::vector<uint8_t>(t->model.begin(), t->model.end());
            }
            case sl::Command::kLoopback: {
                sl::Reader rd(code_, p.body);
                // The echo must be as long as the text sent, which loopback() stored in points.
                const auto n = rd.number(2);
                const auto text = n ? rd.text(*n) : std::nullopt;
                if (!text || *n != r.points) {
                    return bad("does not hold the data sent");
                }
                return std::vector<uint8_t>(text->begin(), text->end());
            }
            default:
                // Commands without data, such as writes, run, stop, unlock and lock, give no
                // bytes.
                return out;
        }
    }

    sl::Code code_;
    sl::Frame frame_;
    Family family_;
    std::string password_;
    // 4E serial numbers: a reply is matched to its request by the number.
    mutable std::atomic<uint16_t> serial_{0};
};

}  // namespace

// Gives nullptr for any family without an FX5 profile.
const map::FamilyMap* slmpDeviceMap(Family f) {
    for (const auto& one : fx5Maps().maps) {
        if (one.map.family == f) {
            return &one.map;
        }
    }
    return nullptr;
}

// The password file is read only when one is named. Any read problem is returned as kBadValue,
// prefixed with "options: ".
Result<std::unique_ptr<ProtocolImpl>> makeSlmpProtocol(const SlmpOptions& o, Family family) {
    std::string password;
    if (!o.passwordFile.empty()) {
        std::string why;
        password = readPassword(o.passwordFile, &why);
        if (!why.empty()) {
            return Error{ErrorCode::kBadValue, "options: " + why};
        }
    }
    return std::unique_ptr<ProtocolImpl>(std::make_unique<SlmpProtocol>(o, family, password));
}

}  // namespace fxclient::detail

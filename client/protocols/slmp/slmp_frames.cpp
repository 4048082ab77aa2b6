// SLMP frames: building and reading 3E/4E requests and replies.

#include <algorithm>
#include <cstdio>

#include "protocols/slmp/slmp.h"

namespace fxclient::slmp {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Accepts both letter cases and returns -1 for anything else; callers treat a negative result as a
// failure.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Zero-pads to exactly `digits` uppercase characters and keeps only the low 4*digits bits:
// hex(0x1401, 4) gives "1401" and hex(0x12345, 4) gives "2345".
std::string hex(uint32_t value, unsigned digits) {
    std::string s(digits, '0');
    for (unsigned i = 0; i < digits; ++i) {
        s[digits - 1 - i] = kHex[(value >> (4 * i)) & 0xF];
    }
    return s;
}

// Every Base other than octal and hex counts as decimal here.
unsigned radix(Base b) {
    switch (b) {
        case Base::kOctal:
            return 8;
        case Base::kHex:
            return 16;
        default:
            return 10;
    }
}

// Prints in the device's own base with no padding or prefix, e.g. 17 in octal gives "21" and 255
// in hex gives "FF"; 16 bytes hold any 32-bit value in these formats.
std::string numberIn(uint32_t n, Base b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, b == Base::kOctal ? "%o" : b == Base::kHex ? "%X" : "%u", n);
    return buf;
}

// Going through unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string_view s) {
    std::string u(s);
    std::transform(u.begin(), u.end(), u.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return u;
}

// Route bytes after the subheader (and 4E serial): network, station,
// module I/O, multidrop.
void putRoute(Writer& w, const Header& h) {
    // Widths 1, 1, 2 and 1 give the 5 route bytes of a binary header, or 10 characters in ASCII.
    w.number(h.network, 1);
    w.number(h.station, 1);
    w.number(h.io, 2);
    w.number(h.drop, 1);
}

// Subheader, serial and route: 3E binary 7 bytes, 4E binary 11; ASCII twice.
size_t headerSize(Code code, Frame f) {
    // headerSize() places the 2-byte data length right after this many bytes, so frameLength()
    // depends on it: binary 3E gives 7, ASCII 4E gives 22.
    const size_t bin = f == Frame::k4E ? 11 : 7;
    return code == Code::kAscii ? 2 * bin : bin;
}

void putSubheader(Writer& w, Code code, const Header& h, bool reply) {
    // A reply differs from a request only in this subheader constant, and `reply` picks which one
    // is used.
    const uint16_t sub =
        h.frame == Frame::k4E ? (reply ? kReplySub4E : kSub4E) : (reply ? kReplySub3E : kSub3E);
    if (code == Code::kBinary) {
        // Binary writes only the low byte of the subheader value, followed by a zero byte.
        w.number(sub, 1);
        w.number(0, 1);
    } else {
        // ASCII moves the value up a byte before writing four hex digits, so the low byte comes
        // first in the text, as in "5000".
        w.number(static_cast<uint32_t>(sub) << 8, 2);  // "5000", "D400"
    }
    if (h.frame == Frame::k4E) {
        // In 4E the serial is followed by two zero bytes; takeHeader reads them but does not check
        // their value.
        w.number(h.serial, 2);
        w.number(0, 2);
    }
    putRoute(w, h);
}

// Puts the header and a 2-byte length in front of `rest`, which must already be encoded in `code`;
// the length is rest.size(), so in ASCII it counts characters.
std::string frame(Code code, const Header& h, bool reply, std::string_view rest) {
    Writer w(code);
    putSubheader(w, code, h, reply);
    w.number(static_cast<uint32_t>(rest.size()), 2);
    return w.out() + std::string(rest);
}

// Reads subheader, serial and route; the frame kind comes from the
// subheader. false when it is none of `want` (request or reply ones).
bool takeHeader(Reader& r, Code code, bool reply, Header& h, std::string& why) {
    std::optional<uint32_t> sub;
    if (code == Code::kBinary) {
        const auto lo = r.number(1);
        const auto hi = r.number(1);
        if (lo && hi) {
            // The binary subheader arrives low byte first, so bytes 50 00 give 0050H.
            sub = *lo | *hi << 8;
        }
    } else if (const auto v = r.number(2)) {
        sub = *v >> 8 | (*v & 0xFF) << 8;  // "5000" -> 0050H
    }
    // When a read fails, `why` comes from the Reader, whose message ends with the byte offset.
    if (!sub) {
        why = r.why();
        return false;
    }
    // The expected constants depend on `reply`, so a reply subheader seen during a request parse
    // ends in the last branch; that message contains the word "subheader", which frameStart
    // searches for.
    if (*sub == (reply ? kReplySub3E : kSub3E)) {
        h.frame = Frame::k3E;
    } else if (*sub == (reply ? kReplySub4E : kSub4E)) {
        h.frame = Frame::k4E;
        const auto serial = r.number(2);
        const auto zero = r.number(2);
        if (!serial || !zero) {
            why = r.why();
            return false;
        }
        h.serial = static_cast<uint16_t>(*serial);
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "subheader %04XH is not a %s subheader", *sub,
                      reply ? "reply" : "request");
        why = buf;
        return false;
    }
    // The route fields are read in the same order putRoute writes them.
    const auto net = r.number(1);
    const auto st = r.number(1);
    const auto io = r.number(2);
    const auto drop = r.number(1);
    if (!net || !st || !io || !drop) {
        why = r.why();
        return false;
    }
    h.network = static_cast<uint8_t>(*net);
    h.station = static_cast<uint8_t>(*st);
    h.io = static_cast<uint16_t>(*io);
    h.drop = static_cast<uint8_t>(*drop);
    return true;
}

}  // namespace

// Searches a small table: a known command gives its name plus its 4-digit hex code, e.g. 0x0401
// gives "batch read (0401)"; an unknown one gives "command " and the hex code.
std::string commandName(uint16_t command) {
    static constexpr std::pair<uint16_t, std::string_view> kNames[] = {
        {0x0401, "batch read"},
        {0x1401, "batch write"},
        {0x0403, "random read"},
        {0x1402, "random write"},
        {0x0406, "multi-block read"},
        {0x1406, "multi-block write"},
        {0x0101, "type name read"},
        {0x1001, "remote RUN"},
        {0x1002, "remote STOP"},
        {0x0619, "loopback"},
        {0x1630, "remote password unlock"},
        {0x1631, "remote password lock"},
    };
    for (const auto& [c, name] : kNames) {
        if (c == command) {
            return std::string(name) + " (" + hex(command, 4) + ")";
        }
    }
    return "command " + hex(command, 4);
}

// ---- Devices ----------------------------------------------------------------

const DeviceType* deviceByName(std::string_view name) {
    // Exact, case-sensitive match on the table name; returns the first match in table order, or
    // nullptr.
    for (const DeviceType& t : kDevices) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

// Returns the first entry with this binary device code, or nullptr; Reader::device uses it to turn
// a code byte back into a device type.
const DeviceType* deviceByCode(uint8_t code) {
    for (const DeviceType& t : kDevices) {
        if (t.code == code) {
            return &t;
        }
    }
    return nullptr;
}

// Compares the upper-cased input with each two-character ASCII code; entries with an empty ascii
// code never match.
const DeviceType* deviceByAscii(std::string_view two) {
    const std::string u = upper(two);
    for (const DeviceType& t : kDevices) {
        if (!t.ascii.empty() && t.ascii == u) {
            return &t;
        }
    }
    return nullptr;
}

// Splits the text into a device name and a number and checks the number against the device's base;
// on failure it returns nullopt and, when `why` is non-null, stores a message.
std::optional<Address> parseDevice(std::string_view text, std::string* why) {
    const std::string u = upper(text);
    // `say` stores the message only if the caller asked for one, and its nullopt return lets each
    // error path return directly.
    const auto say = [&](std::string s) {
        if (why) {
            *why = std::move(s);
        }
        return std::nullopt;
    };
    // `letters` counts the leading alphabetic run, e.g. 4 for "SWFF" and 1 for "D100".
    size_t letters = 0;
    while (letters < u.size() && std::isalpha(static_cast<unsigned char>(u[letters]))) {
        ++letters;
    }
    // Hex device numbers start with letters too ("B1F", "BA", "SWFF"): take
    // the longest known name that leaves a valid number.
    for (const DeviceType& t : kDevices) {
        // Skips any name that is not a prefix of the text, and a bare name with nothing after it.
        if (u.compare(0, t.name.size(), t.name) != 0 || u.size() == t.name.size()) {
            continue;
        }
        const std::string digits = u.substr(t.name.size());
        // A non-hex device name must cover the whole letter run, so a shorter name cannot swallow
        // letters meant for a longer one; for hex devices, letters may belong to the number, as in
        // "BA".
        if (t.base != Base::kHex && t.name.size() != letters) {
            continue;
        }
        uint64_t n = 0;
        // Rejecting more than 8 digits up front keeps n from overflowing; the value must also fit
        // in 24 bits, the width Writer::device uses for binary numbers.
        bool good = digits.size() <= 8;
        for (const char c : digits) {
            const int d = hexDigit(c);
            // hexDigit accepts A-F in every base, so this radix test is what rejects "8" in octal
            // or "A" in decimal.
            if (d < 0 || static_cast<unsigned>(d) >= radix(t.base)) {
                good = false;
                break;
            }
            n = n * radix(t.base) + static_cast<unsigned>(d);
        }
        if (good && n <= 0xFFFFFF) {
            return Address{&t, static_cast<uint32_t>(n)};
        }
        // Reports an error for this entry only when the digits were valid but too large, or when
        // the name covered all the letters; otherwise a later entry may still match.
        if (good || t.name.size() == letters) {
            const char* base = t.base == Base::kOctal ? "octal"
                               : t.base == Base::kHex ? "hexadecimal"
                                                      : "decimal";
            return say("'" + std::string(text) + "': " + std::string(t.name) + " numbers are " +
                       base + " on FX5, up to 6 digits");
        }
    }
    // The names FX5 programmers write for current values: T5, C5, ST5, LC5.
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"T", "TN"}, {"C", "CN"}, {"ST", "STN"}, {"LC", "LCN"}};
    // An alias applies only when it is the whole letter run and a number follows, so "T5" is
    // parsed again as "TN5" by a recursive call.
    for (const auto& [alias, name] : kAliases) {
        if (letters == alias.size() && u.compare(0, letters, alias) == 0 && letters < u.size()) {
            return parseDevice(std::string(name) + u.substr(letters), why);
        }
    }
    // Refused names are checked last and must match the whole letter run; they give their own
    // reason instead of the general device list.
    for (const RefusedDevice& r : kRefused) {
        if (u.compare(0, r.name.size(), r.name) == 0 && r.name.size() == letters) {
            return say("'" + std::string(text) + "' is refused: " + std::string(r.why));
        }
    }
    return say("'" + std::string(text) +
               "' is not an FX5 device (X, Y, M, L, F, B, SB, S, SM, "
               "TS/TC/TN, STS/STC/STN, CS/CC/CN, LCS/LCC/LCN, D, W, SW, SD, R, Z, LZ)");
}

// Returns the first entry with this kind, so table order decides when several entries share a
// kind.
const DeviceType* deviceByKind(DeviceKind kind) {
    for (const DeviceType& t : kDevices) {
        if (t.kind == kind) {
            return &t;
        }
    }
    return nullptr;
}

// Writes the name followed by the number in the device's base with no padding, in a form
// parseDevice accepts.
std::string deviceText(const Address& a) {
    return std::string(a.type->name) + numberIn(a.number, a.type->base);
}

// ---- Families ---------------------------------------------------------------

const FamilyProfile* familyByName(std::string_view name) {
    // Case-insensitive: both the query and each table name are upper-cased before they are
    // compared.
    const std::string u = upper(name);
    for (const FamilyProfile& f : kFamilies) {
        if (upper(f.name) == u) {
            return &f;
        }
    }
    return nullptr;
}

const FamilyProfile* familyProfile(Family family) {
    for (const FamilyProfile& f : kFamilies) {
        if (f.family == family) {
            return &f;
        }
    }
    return nullptr;
}

// Picks the family whose model is the longest prefix of typeName, so a more specific model wins
// over a shorter one it starts with; returns nullptr when no model is a prefix.
const FamilyProfile* familyOfTypeName(std::string_view typeName) {
    const FamilyProfile* best = nullptr;
    for (const FamilyProfile& f : kFamilies) {
        if (typeName.substr(0, f.model.size()) == f.model &&
            (!best || f.model.size() > best->model.size())) {
            best = &f;
        }
    }
    return best;
}

// Each family keeps separate limits for ASCII and binary framing.
const Limits& limitsOf(const FamilyProfile& f, Code code) {
    return code == Code::kAscii ? f.ascii : f.binary;
}

// Finds the family's range by device name and gives the highest allowed device number, or nullopt
// when the family lists no range for that device.
std::optional<uint32_t> lastOf(const FamilyProfile& f, const DeviceType& t) {
    for (const Range& r : f.ranges) {
        if (r.device == t.name) {
            return r.last;
        }
    }
    return std::nullopt;
}

// Both tests must pass: the entry count, and a weighted sum. For example, with wordWeight 1 and
// dwordWeight 2, 10 words and 5 dwords count as 15 entries and weigh 20.
bool randomWriteFits(const Limits& l, uint32_t words, uint32_t dwords) {
    return words + dwords <= l.randomWriteWords &&
           l.wordWeight * words + l.dwordWeight * dwords <= l.randomWriteWeight;
}

// Looks in the table first; a code in 4000H-4FFFH that is not listed gets a general CPU text, and
// any other code gets an unknown-code text; the 4-digit hex code always comes first.
std::string endCodeText(uint16_t code) {
    const std::string head = hex(code, 4) + ": ";
    for (const EndCode& e : kEndCodes) {
        if (e.code == code) {
            return head + std::string(e.text);
        }
    }
    if (code >= 0x4000 && code <= 0x4FFF) {
        return head + "an error detected by the CPU module (see the CPU's manual)";
    }
    return head + "an end code not known to this build";
}

// ---- Fields -----------------------------------------------------------------

void Writer::number(uint32_t value, unsigned bytes) {
    // ASCII writes 2*bytes hex digits, most significant first; binary writes the low `bytes`
    // bytes, least significant first. For example, 0x1401 in 2 bytes is "1401" in ASCII and 01 14
    // in binary; higher bits are dropped.
    if (code_ == Code::kAscii) {
        out_ += hex(value, 2 * bytes);
        return;
    }
    for (unsigned i = 0; i < bytes; ++i) {
        out_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Binary writes the 3-byte number, then the 1-byte code. ASCII writes the 2-character code, then
// the number in the device's base, zero-padded on the left to at least 6 characters.
void Writer::device(const Address& a) {
    if (code_ == Code::kBinary) {
        number(a.number, 3);
        number(a.type->code, 1);
        return;
    }
    out_ += a.type->ascii;
    std::string n = numberIn(a.number, a.type->base);
    out_ += std::string(n.size() < 6 ? 6 - n.size() : 0, '0') + n;
}

// ASCII gives one '0' or '1' per point. Binary packs two points into each byte, the first in the
// high nibble, and an odd count leaves the last low nibble 0: {1,0,1} gives 10H 10H.
void Writer::bits(std::span<const uint8_t> points) {
    if (code_ == Code::kAscii) {
        for (const uint8_t p : points) {
            out_ += p ? '1' : '0';
        }
        return;
    }
    for (size_t i = 0; i < points.size(); i += 2) {
        const uint8_t hi = points[i] ? 1 : 0;
        const uint8_t lo = i + 1 < points.size() && points[i + 1] ? 1 : 0;
        out_ += static_cast<char>(hi << 4 | lo);
    }
}

// Appends the text unchanged in both codes, so callers must pass it already encoded.
void Writer::text(std::string_view s) {
    out_ += s;
}

// Only the first failure is kept: later calls change neither the message nor the end code, so the
// reported offset is where reading first went wrong.
bool Reader::fail(std::string why, uint16_t end) {
    if (why_.empty()) {
        why_ = std::move(why) + " at byte " + std::to_string(at_);
        end_ = end;
    }
    return false;
}

// Once a failure is recorded, every later read returns nullopt without moving the cursor, so
// callers can chain several reads and check them once.
std::optional<uint32_t> Reader::number(unsigned bytes) {
    if (!ok()) {
        return std::nullopt;
    }
    // In ASCII each byte of a field takes two characters.
    const size_t need = code_ == Code::kAscii ? 2 * bytes : bytes;
    if (left() < need) {
        fail("the frame ends inside a field", 0xC061);
        return std::nullopt;
    }
    uint32_t v = 0;
    if (code_ == Code::kAscii) {
        for (size_t i = 0; i < need; ++i) {
            const int d = hexDigit(in_[at_ + i]);
            if (d < 0) {
                fail("'" + std::string(1, in_[at_ + i]) + "' is not a hex digit", 0xC050);
                return std::nullopt;
            }
            // ASCII digits come most significant first, the opposite of the binary order.
            v = v << 4 | static_cast<uint32_t>(d);
        }
    } else {
        for (size_t i = 0; i < need; ++i) {
            // Binary is little-endian; the uint8_t cast stops a signed char from sign-extending
            // into the higher bits.
            v |= uint32_t{static_cast<uint8_t>(in_[at_ + i])} << (8 * i);
        }
    }
    // The cursor moves only after the whole field has decoded.
    at_ += need;
    return v;
}

// Reads the same two layouts that Writer::device writes.
std::optional<Address> Reader::device() {
    if (!ok()) {
        return std::nullopt;
    }
    if (code_ == Code::kBinary) {
        const auto n = number(3);
        const auto c = number(1);
        if (!n || !c) {
            return std::nullopt;
        }
        const DeviceType* t = deviceByCode(static_cast<uint8_t>(*c));
        if (!t) {
            fail("device code " + hex(*c, 2) + "H is not an FX5 device", 0xC05C);
            return std::nullopt;
        }
        return Address{t, *n};
    }
    // An ASCII device always takes 8 characters: 2 for the code and 6 for the number.
    if (left() < 8) {
        fail("the frame ends inside a device", 0xC061);
        return std::nullopt;
    }
    const DeviceType* t = deviceByAscii(in_.substr(at_, 2));
    if (!t) {
        fail("device code '" + std::string(in_.substr(at_, 2)) + "' is not an FX5 device", 0xC05C);
        return std::nullopt;
    }
    uint64_t n = 0;
    for (size_t i = 2; i < 8; ++i) {
        const char c = in_[at_ + i];
        const int d = c == ' ' ? 0 : hexDigit(c);  // leading zeros may be spaces
        // The number is read in the device's base, so "000010" is 8 for an octal device and 16 for
        // a hex one.
        if (d < 0 || static_cast<unsigned>(d) >= radix(t->base)) {
            fail("'" + std::string(in_.substr(at_ + 2, 6)) + "' is not a " + std::string(t->name) +
                     " number",
                 0xC050);
            return std::nullopt;
        }
        n = n * radix(t->base) + static_cast<unsigned>(d);
    }
    at_ += 8;
    return Address{t, static_cast<uint32_t>(n)};
}

// `points` counts bits, not bytes: binary needs (points+1)/2 bytes, so 3 points take 2 bytes,
// while ASCII needs one character per point.
std::optional<std::vector<uint8_t>> Reader::bits(uint32_t points) {
    if (!ok()) {
        return std::nullopt;
    }
    const size_t need = code_ == Code::kAscii ? points : (points + 1) / 2;
    if (left() < need) {
        fail("the frame ends inside the bit data", 0xC061);
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(points);
    for (uint32_t i = 0; i < points; ++i) {
        uint8_t v;
        if (code_ == Code::kAscii) {
            v = static_cast<uint8_t>(in_[at_ + i]);
            if (v != '0' && v != '1') {
                fail("bit data '" + std::string(1, static_cast<char>(v)) + "' is not 0 or 1",
                     0xC060);
                return std::nullopt;
            }
            // Turns the checked character into the value 0 or 1.
            v = v == '1';
        } else {
            const auto byte = static_cast<uint8_t>(in_[at_ + i / 2]);
            // Even-numbered points come from the high nibble, matching Writer::bits; a nibble
            // above 1 is rejected.
            v = i % 2 == 0 ? byte >> 4 : byte & 0xF;
            if (v > 1) {
                fail("bit data " + hex(byte, 2) + "H holds a nibble other than 0 or 1", 0xC060);
                return std::nullopt;
            }
        }
        out.push_back(v);
    }
    at_ += need;
    return out;
}

// Takes `chars` characters as they are, with no decoding, in both codes.
std::optional<std::string> Reader::text(size_t chars) {
    if (!ok()) {
        return std::nullopt;
    }
    if (left() < chars) {
        fail("the frame ends inside its text", 0xC061);
        return std::nullopt;
    }
    std::string s(in_.substr(at_, chars));
    at_ += chars;
    return s;
}

// ---- Frames -----------------------------------------------------------------

std::string encodeRequest(Code code, const Header& h, uint16_t command, uint16_t sub,
                          std::string_view body, uint16_t timer) {
    // The order is timer, command, subcommand, then the already-encoded body; frame() adds the
    // header and length, so the length also covers the timer.
    Writer w(code);
    w.number(timer, 2);
    w.number(command, 2);
    w.number(sub, 2);
    w.text(body);
    return frame(code, h, false, w.out());
}

std::string encodeReply(Code code, const Header& h, std::string_view data) {
    Writer w(code);
    // A zero end code means success, and the data follows it.
    w.number(0, 2);
    w.text(data);
    return frame(code, h, true, w.out());
}

// An error reply carries the nonzero end code, the route again, and the failed command and
// subcommand; this is the block parseReply reads after a nonzero end code.
std::string encodeError(Code code, const Header& h, uint16_t end, uint16_t command, uint16_t sub) {
    Writer w(code);
    w.number(end, 2);
    putRoute(w, h);
    w.number(command, 2);
    w.number(sub, 2);
    return frame(code, h, true, w.out());
}

// Returns the total size the frame needs, or 0 while too few bytes have arrived to tell; a caller
// keeps waiting while the result is 0 or larger than what it holds.
size_t frameLength(Code code, std::string_view got) {
    // The whole subheader field must be present: 2 bytes in binary, 4 characters in ASCII.
    if (got.size() < 2 * (code == Code::kAscii ? 2u : 1u)) {
        return 0;
    }
    // The subheader tells 3E from 4E (requests 50/54, replies D0/D4).
    int kind;
    if (code == Code::kBinary) {
        kind = static_cast<uint8_t>(got[0]);
    } else {
        const int a = hexDigit(got[0]);
        const int b = hexDigit(got[1]);
        // A non-hex character gives -1, which the mask test below treats as 3E; takeHeader then
        // reports the bad subheader.
        kind = a < 0 || b < 0 ? -1 : a << 4 | b;
    }
    // Masking off the top bit folds replies onto requests: D4H & 7FH is 54H, so one test covers
    // both 4E subheaders.
    const Frame f = (kind & 0x7F) == 0x54 ? Frame::k4E : Frame::k3E;
    const size_t head = headerSize(code, f);
    const size_t lenSize = code == Code::kAscii ? 4 : 2;
    if (got.size() < head + lenSize) {
        return 0;
    }
    // The length field is read by a Reader over just its own bytes; for example, ASCII "000C"
    // gives 12, so the total is head + 4 + 12.
    Reader r(code, got.substr(head, lenSize));
    const auto len = r.number(2);
    if (!len) {
        return head + lenSize;  // not a length: the parser says why
    }
    return head + lenSize + *len;
}

namespace {

// The common part of parseRequest() and parseReply(): the header and the
// length; `rest` is what the length covers.
bool frameStart(Code code, std::string_view bytes, bool reply, Parsed& p, std::string_view& rest) {
    const size_t total = frameLength(code, bytes);
    // There are not yet enough bytes. The result is incomplete and p's state is left unchanged,
    // unless the subheader alone already fails.
    if (total == 0 || bytes.size() < total) {
        // A subheader that is wrong already need not wait for the rest.
        Reader r(code, bytes);
        Header h;
        std::string why;
        const size_t sub = code == Code::kAscii ? 4 : 2;
        if (bytes.size() >= sub && !takeHeader(r, code, reply, h, why) &&
            why.find("subheader") != std::string::npos) {
            p.state = Parsed::State::kBad;
            p.why = why;
            p.badEnd = 0;
            return false;
        }
        return false;  // kIncomplete
    }
    // The Reader is limited to `total`, so reads cannot run on into a following frame in the same
    // buffer.
    Reader r(code, bytes.substr(0, total));
    if (!takeHeader(r, code, reply, p.header, p.why)) {
        p.state = Parsed::State::kBad;
        // Setting `used` to the full length lets the caller discard the whole bad frame.
        p.used = total;
        return false;
    }
    // The length is read again only to step past it and to catch bad hex; its value was already
    // used by frameLength.
    r.number(2);  // the length, known
    if (!r.ok()) {
        p.state = Parsed::State::kBad;
        p.why = "length: " + r.why();
        p.badEnd = 0xC050;
        p.used = total;
        return false;
    }
    // `rest` is everything after the length field, which is exactly the number of bytes the length
    // gives.
    rest = bytes.substr(total - r.left(), r.left());
    p.used = total;
    return true;
}

}  // namespace

// If frameStart fails, p is returned with whatever state it set.
Parsed parseRequest(Code code, std::string_view bytes) {
    Parsed p;
    std::string_view rest;
    if (!frameStart(code, bytes, false, p, rest)) {
        return p;
    }
    Reader r(code, rest);
    const auto timer = r.number(2);
    const auto command = r.number(2);
    const auto sub = r.number(2);
    if (!timer || !command || !sub) {
        p.state = Parsed::State::kBad;
        p.why = r.why();
        // A bad-hex failure keeps its own end code; any other failure here, such as a short field,
        // is reported as 0xC058.
        p.badEnd = r.end() == 0xC050 ? 0xC050 : 0xC058;
        return p;
    }
    p.timer = static_cast<uint16_t>(*timer);
    p.command = static_cast<uint16_t>(*command);
    p.sub = static_cast<uint16_t>(*sub);
    // The body is everything after the subcommand, still encoded in `code`.
    p.body = std::string(rest.substr(rest.size() - r.left()));
    p.state = Parsed::State::kDone;
    return p;
}

Parsed parseReply(Code code, std::string_view bytes) {
    Parsed p;
    std::string_view rest;
    if (!frameStart(code, bytes, true, p, rest)) {
        return p;
    }
    Reader r(code, rest);
    // No body is set when the end code cannot be read.
    const auto end = r.number(2);
    if (!end) {
        p.state = Parsed::State::kBad;
        p.why = "end code: " + r.why();
        return p;
    }
    p.end = static_cast<uint16_t>(*end);
    // For a nonzero end code the body is left empty, and command and sub come from the error block
    // when it is present.
    if (p.end != 0) {
        // The error block; a server that leaves it out still says what failed.
        if (r.left() > 0) {
            // Skips the repeated route (network, station, I/O, multidrop) that encodeError writes.
            r.number(1);
            r.number(1);
            r.number(2);
            r.number(1);
            const auto command = r.number(2);
            const auto sub = r.number(2);
            // A short error block still gives kDone with `end` set; command and sub then keep
            // their defaults.
            if (command && sub) {
                p.command = static_cast<uint16_t>(*command);
                p.sub = static_cast<uint16_t>(*sub);
            }
        }
        p.state = Parsed::State::kDone;
        return p;
    }
    p.body = std::string(rest.substr(rest.size() - r.left()));
    p.state = Parsed::State::kDone;
    return p;
}

// ---- Bodies -----------------------------------------------------------------

std::string batchReadBody(Code code, const Address& head, uint32_t points) {
    // Writes the head device followed by a 2-byte point count.
    Writer w(code);
    w.device(head);
    w.number(points, 2);
    return w.out();
}

std::string batchWriteWordsBody(Code code, const Address& head, std::span<const uint16_t> words) {
    Writer w(code);
    w.device(head);
    w.number(static_cast<uint32_t>(words.size()), 2);
    for (const uint16_t v : words) {
        w.number(v, 2);
    }
    return w.out();
}

// The count written is the number of points, while in binary the bit data takes (n+1)/2 bytes.
std::string batchWriteBitsBody(Code code, const Address& head, std::span<const uint8_t> bits) {
    Writer w(code);
    w.device(head);
    w.number(static_cast<uint32_t>(bits.size()), 2);
    w.bits(bits);
    return w.out();
}

// Both 1-byte counts come first, then every word device, then every dword device, with no values.
std::string randomReadBody(Code code, std::span<const Address> words,
                           std::span<const Address> dwords) {
    Writer w(code);
    w.number(static_cast<uint32_t>(words.size()), 1);
    w.number(static_cast<uint32_t>(dwords.size()), 1);
    for (const Address& a : words) {
        w.device(a);
    }
    for (const Address& a : dwords) {
        w.device(a);
    }
    return w.out();
}

std::string blockReadBody(Code code, std::span<const Block> wordBlocks,
                          std::span<const Block> bitBlocks) {
    Writer w(code);
    w.number(static_cast<uint32_t>(wordBlocks.size()), 1);
    w.number(static_cast<uint32_t>(bitBlocks.size()), 1);
    // Word blocks come before bit blocks, in the same order as the two counts; each block is a
    // head device plus a 2-byte size.
    for (const auto blocks : {wordBlocks, bitBlocks}) {
        for (const Block& b : blocks) {
            w.device(b.head);
            w.number(b.words, 2);
        }
    }
    return w.out();
}

// Each word device carries a 2-byte value and each dword device a 4-byte value, written right
// after the device.
std::string randomWriteBody(Code code, std::span<const WordEntry> words,
                            std::span<const WordEntry> dwords) {
    Writer w(code);
    w.number(static_cast<uint32_t>(words.size()), 1);
    w.number(static_cast<uint32_t>(dwords.size()), 1);
    for (const WordEntry& e : words) {
        w.device(e.device);
        w.number(e.value, 2);
    }
    for (const WordEntry& e : dwords) {
        w.device(e.device);
        w.number(e.value, 4);
    }
    return w.out();
}

// Any nonzero value is sent as 1 in a 1-byte field after its device.
std::string randomWriteBitsBody(Code code, std::span<const WordEntry> bits) {
    Writer w(code);
    w.number(static_cast<uint32_t>(bits.size()), 1);
    for (const WordEntry& e : bits) {
        w.device(e.device);
        w.number(e.value ? 1 : 0, 1);
    }
    return w.out();
}

// Writes mode 3 when forced, otherwise 1, followed by two zero bytes.
std::string runBody(Code code, bool force) {
    Writer w(code);
    w.number(force ? 3 : 1, 2);
    w.number(0, 1);  // clear mode: none
    w.number(0, 1);
    return w.out();
}

std::string stopBody(Code code) {
    Writer w(code);
    w.number(1, 2);
    return w.out();
}

// Writes a 2-byte length, then the raw characters; the text is not hex-encoded, so the length is
// the character count in both codes.
std::string passwordBody(Code code, std::string_view password) {
    Writer w(code);
    w.number(static_cast<uint32_t>(password.size()), 2);
    w.text(password);
    return w.out();
}

// Loopback uses the same length-then-text layout as the password body.
std::string loopbackBody(Code code, std::string_view data) {
    return passwordBody(code, data);
}

// Reads `count` fields of `bytes` each from the start of `data`; one short or bad field makes the
// whole result nullopt, and any trailing data is ignored.
std::optional<std::vector<uint32_t>> readWords(Code code, std::string_view data, uint32_t count,
                                               unsigned bytes) {
    Reader r(code, data);
    std::vector<uint32_t> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto v = r.number(bytes);
        if (!v) {
            return std::nullopt;
        }
        out.push_back(*v);
    }
    return out;
}

// Reads 16 characters of model, then a 2-byte code; trailing spaces and NUL characters are trimmed
// from the model.
std::optional<TypeName> readTypeName(Code code, std::string_view data) {
    Reader r(code, data);
    const auto model = r.text(16);
    const auto c = r.number(2);
    if (!model || !c) {
        return std::nullopt;
    }
    TypeName t{*model, static_cast<uint16_t>(*c)};
    while (!t.model.empty() && (t.model.back() == ' ' || t.model.back() == '\0')) {
        t.model.pop_back();
    }
    return t;
}

// The model is cut or space-padded to exactly 16 characters, the width readTypeName reads.
std::string typeNameData(Code code, std::string_view model, uint16_t modelCode) {
    Writer w(code);
    std::string m(model.substr(0, 16));
    m.resize(16, ' ');
    w.text(m);
    w.number(modelCode, 2);
    return w.out();
}

// Always starts with command/sub in hex. For 0401 and 1401 it adds the head device and count when
// the body parses, and for 4E frames it adds " #" and the serial.
std::string describeRequest(Code code, const Parsed& p) {
    std::string s = hex(p.command, 4) + "/" + hex(p.sub, 4);
    if (p.command == 0x0401 || p.command == 0x1401) {
        Reader r(code, p.body);
        const auto head = r.device();
        const auto points = r.number(2);
        if (head && points) {
            s += " " + deviceText(*head) + " x" + std::to_string(*points);
        }
    }
    if (p.header.frame == Frame::k4E) {
        s += " #" + std::to_string(p.header.serial);
    }
    return s;
}

}  // namespace fxclient::slmp

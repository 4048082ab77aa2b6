/*
 * Simulates a PLC's device memory and the responder of its programming port. Memory maps devices
 * onto bytes of a classic and an extended space, using rows of the profile's family map. When the
 * profile has no family map, it keeps raw classic bytes laid out by the driver's memory areas.
 * Plc::respond parses a frame in evaluate, draws a fault from FaultPlan and applies it to the
 * reply, commits a write or force only for fault kinds storesWrite accepts, then counts the
 * result. Link cuts a byte stream into requests with a hunt/body/sum state machine and a character
 * time-out. Helpers sum Stats, format them and time serial characters.
 */
#include "plc.h"

#include <algorithm>

#include "address/memmap.h"

namespace fxsim {

namespace {

using fxclient::DeviceRange;
using fxclient::map::Mark;
using fxclient::map::Row;
using zel::kMemAreas;

// Bytes a row occupies from its base.
uint32_t rowBytes(const Row& r) {
    // Bit rows pack eight devices per byte, rounded up; for example, first 0 and last 9 give 10
    // devices in 2 bytes. Value rows take width bytes per device.
    const uint32_t count = r.last - r.first + 1;
    return r.width == 0 ? (count + 7) / 8 : count * r.width;
}

bool rowHolds(const Row& r, Space s, uint32_t addr) {
    // addr is compared with base first, so the subtraction cannot wrap.
    return r.space == s && addr >= r.base && addr - r.base < rowBytes(r);
}

// The device kind of a row of the driver's memory map.
DeviceKind kindOf(const zel::MemArea& a) {
    // 'P' marks a bit area, so T and C areas split into status bits (kTS, kCS) and values (kTN,
    // kCN). Any letter not listed becomes kD.
    const bool bit = a.kind == 'P';
    switch (a.letter) {
        case 'S':
            return DeviceKind::kS;
        case 'X':
            return DeviceKind::kX;
        case 'Y':
            return DeviceKind::kY;
        case 'M':
            return DeviceKind::kM;
        case 'T':
            return bit ? DeviceKind::kTS : DeviceKind::kTN;
        case 'C':
            return bit ? DeviceKind::kCS : DeviceKind::kCN;
        default:
            return DeviceKind::kD;
    }
}

// The driver's memory map as rows of the classic space.
std::vector<Row> classicRows() {
    std::vector<Row> rows;
    for (const auto& a : kMemAreas) {
        // A width of 0 marks a bit row, matching rowBytes and home.
        const uint32_t width = a.kind == 'P' ? 0 : zel::unitBytes(a.kind);
        rows.push_back(Row{kindOf(a), a.first, a.first + a.count - 1u, Space::kClassic, a.base,
                           static_cast<uint8_t>(width), Mark::kSure});
    }
    return rows;
}

struct ByteSpan {
    uint32_t begin;
    uint32_t end;  // one past the last byte
};

constexpr uint32_t areaBytes(const zel::MemArea& a) {
    return a.kind == 'P' ? (a.count + 7u) / 8u : a.count * zel::unitBytes(a.kind);
}

// The byte spaces of the driver's memory map: the bit images as one space
// from the lowest to the highest bit row (the force commands reach it), and
// every value row on its own.
constexpr ByteSpan kBitImages = [] {
    // begin starts above end so that the first bit area sets both. With no bit area, begin stays
    // above end and inSpan is never true.
    ByteSpan bits{0xFFFF, 0};
    for (const auto& a : kMemAreas) {
        if (a.kind == 'P') {
            bits.begin = std::min<uint32_t>(bits.begin, a.base);
            bits.end = std::max(bits.end, a.base + areaBytes(a));
        }
    }
    return bits;
}();

bool inSpan(const ByteSpan& s, uint32_t addr) {
    return addr >= s.begin && addr < s.end;
}

// In raw mode a byte is served anywhere in the bit-image span, including gaps between bit areas,
// or inside any value area.
bool servedClassicByte(uint32_t addr) {
    return inSpan(kBitImages, addr) ||
           std::any_of(kMemAreas.begin(), kMemAreas.end(), [addr](const zel::MemArea& a) {
               return a.kind != 'P' && inSpan({a.base, a.base + areaBytes(a)}, addr);
           });
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Parses `text` as hexadecimal digits, or returns nullopt.
std::optional<uint32_t> hexField(std::string_view text) {
    // Each digit shifts the value four bits left; for example, "1A" gives 1*16+10 = 26.
    uint32_t v = 0;
    for (char c : text) {
        const int d = fxclient::mc1e::hexDigit(c);
        if (d < 0) {
            return std::nullopt;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// Only the low eight bits are written, as two uppercase digits with the high nibble first.
void appendHex2(std::string& out, uint32_t byte) {
    out += kHexDigits[(byte >> 4) & 0xF];
    out += kHexDigits[byte & 0xF];
}

// Four uppercase digits, high byte first; for example, 0x01F4 gives "01F4".
std::string hex4(uint32_t word) {
    std::string out;
    appendHex2(out, word >> 8);
    appendHex2(out, word & 0xFF);
    return out;
}

// The commands a request may carry. The extended ones are served by the
// family profiles only.
enum class Op : uint8_t { Read, Write, ForceOn, ForceOff };
struct Command {
    std::string_view code;
    Op op;
    Space space;
};
// find_if takes the first entry whose code prefixes the body. Extended entries are skipped unless
// the memory has an extended space, so their requests are refused as unknown commands.
constexpr std::array<Command, 8> kCommands{{
    {"0", Op::Read, Space::kClassic},
    {"1", Op::Write, Space::kClassic},
    {"7", Op::ForceOn, Space::kClassic},
    {"8", Op::ForceOff, Space::kClassic},
    {"E00", Op::Read, Space::kExtended},
    {"E10", Op::Write, Space::kExtended},
    {"E7", Op::ForceOn, Space::kExtended},
    {"E8", Op::ForceOff, Space::kExtended},
}};

// These names are indexed by Refusal value. Index 0 is empty, and formatStats starts at 1.
constexpr std::array<std::string_view, kRefusals> kRefusalNames{"", "checksum", "malformed",
                                                                "command", "range"};

std::string_view refusalText(Refusal why) {
    constexpr std::array<std::string_view, kRefusals> kTexts{"", "bad checksum", "malformed frame",
                                                             "unknown command", "no such device"};
    // at throws for a value outside the table.
    return kTexts.at(static_cast<size_t>(why));
}

struct FaultName {
    FaultKind kind;
    std::string_view name;
};
// The position in this table must equal the FaultKind value, because faultName indexes it by kind.
constexpr std::array<FaultName, kFaultKinds> kFaultNames{{
    {FaultKind::Ok, "ok"},
    {FaultKind::Nak, "nak"},
    {FaultKind::Silent, "silent"},
    {FaultKind::BadSum, "badsum"},
    {FaultKind::Short, "short"},
    {FaultKind::Extra, "extra"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::Delay, "delay"},
    {FaultKind::Dup, "dup"},
}};

}  // namespace

// A write or force reaches memory only under faults whose reply is still an ACK: unchanged (Ok,
// Delay, Dup) or followed by junk (Extra). Nak, Silent, BadSum, Short and Garbage leave memory
// unchanged.
bool storesWrite(FaultKind k) {
    return k == FaultKind::Ok || k == FaultKind::Extra || k == FaultKind::Delay ||
           k == FaultKind::Dup;
}

// ---------------------------------------------------------------------------
// Memory

Memory::Memory(const Profile& profile)
    : profile_(&profile), classic_(kSpaceSize), extended_(kSpaceSize) {
    // Family rows come first, then the also-answered rows, since home() takes the first match. R
    // devices have no row and live in registers_, sized to the highest R number plus one.
    if (const auto* fam = fxclient::map::familyMap(profile.family)) {
        const auto also = fxclient::map::alsoAnswered(profile.family);
        rows_.assign(fam->rows.begin(), fam->rows.end());
        rows_.insert(rows_.end(), also.begin(), also.end());
        ranges_.assign(fam->ranges.begin(), fam->ranges.end());
        forceOrigin_ = fam->forceOrigin;
        for (const DeviceRange& r : ranges_) {
            if (r.kind == DeviceKind::kR) {
                registers_.resize(std::max<size_t>(registers_.size(), r.last + 1));
            }
        }
    } else {
        // Raw mode: every driver area becomes a row and a range, and load, store and force use
        // classic_ bytes directly.
        raw_ = true;
        rows_ = classicRows();
        for (const Row& r : rows_) {
            ranges_.push_back({r.kind, r.first, r.last});
        }
    }
    // This runs after the rows and ranges are set, because has() depends on them.
    setModelCodes();
}

void Memory::setModelCodes() {
    // A zero code, or a D register missing from this profile's map, leaves that register
    // untouched.
    for (const auto& [reg, code] : {std::pair{8001u, profile_->d8001}, {8101u, profile_->d8101}}) {
        if (code != 0 && has({DeviceKind::kD, reg})) {
            set({DeviceKind::kD, reg}, code);
        }
    }
}

bool Memory::inRange(const Device& d) const {
    return std::any_of(ranges_.begin(), ranges_.end(), [&d](const DeviceRange& r) {
        return r.kind == d.kind && d.number >= r.first && d.number <= r.last;
    });
}

// The first matching row wins. For example, a bit row starting at M0 with base 0x100 puts M19 at
// byte 0x102, bit 3. A value device sits at base + i*width.
std::optional<Memory::Place> Memory::home(const Device& d) const {
    for (const Row& r : rows_) {
        if (r.kind == d.kind && d.number >= r.first && d.number <= r.last) {
            const uint32_t i = d.number - r.first;
            return r.width == 0 ? Place{r.space, r.base + i / 8, i % 8, 0}
                                : Place{r.space, r.base + i * r.width, 0, r.width};
        }
    }
    return std::nullopt;
}

// R devices need only be in range; every other device also needs a row.
bool Memory::has(const Device& d) const {
    return inRange(d) && (d.kind == DeviceKind::kR || home(d).has_value());
}

uint32_t Memory::bits(const Device& d) const {
    if (d.kind == DeviceKind::kR) {
        return 16;
    }
    // value() throws when the device has no row, so callers must check has() first.
    const uint32_t width = home(d).value().width;
    return width == 0 ? 1 : 8 * width;
}

std::optional<std::pair<Space, uint32_t>> Memory::homeByte(const Device& d) const {
    if (!has(d) || d.kind == DeviceKind::kR) {
        return std::nullopt;
    }
    const Place p = *home(d);
    return std::pair{p.space, p.byte};
}

uint32_t Memory::get(const Device& d) const {
    if (d.kind == DeviceKind::kR) {
        return registers_.at(d.number);
    }
    const Place p = home(d).value();
    const auto& bytes = space(p.space);
    if (p.width == 0) {
        return (uint32_t{bytes.at(p.byte)} >> p.bit) & 1u;
    }
    uint32_t v = 0;
    // Bytes are read from the highest address down, so the lowest byte is least significant; bytes
    // 34 12 give 0x1234.
    for (uint32_t i = p.width; i-- > 0;) {
        v = (v << 8) | bytes.at(p.byte + i);
    }
    return v;
}

void Memory::set(const Device& d, uint32_t value) {
    if (d.kind == DeviceKind::kR) {
        // R registers keep only the low 16 bits.
        registers_.at(d.number) = static_cast<uint16_t>(value);
        return;
    }
    const Place p = home(d).value();
    auto& bytes = space(p.space);
    if (p.width == 0) {
        const auto mask = static_cast<uint8_t>(1u << p.bit);
        uint8_t& b = bytes.at(p.byte);
        b = static_cast<uint8_t>(value ? b | mask : b & ~mask);
        return;
    }
    // The value is stored low byte first, and any bits beyond the device's width are dropped.
    for (uint32_t i = 0; i < p.width; ++i) {
        bytes.at(p.byte + i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::vector<Device> Memory::devices() const {
    std::vector<Device> out;
    for (const DeviceRange& r : ranges_) {
        for (uint32_t n = r.first; n <= r.last; ++n) {
            if (has({r.kind, n})) {
                out.push_back({r.kind, n});
            }
        }
    }
    return out;
}

// A bit byte yields up to eight slots, each with its bit position as shift. A value byte yields
// one slot, shifted by 8 times its offset in the value; for example, offset 3 in a width-2 row
// gives device first+1 with shift 8. Bits past r.last, or devices out of range, get no slot, and a
// row yielding none passes the address on to later rows.
std::optional<Memory::ByteDevices> Memory::devicesAt(Space s, uint32_t addr) const {
    for (const Row& r : rows_) {
        if (!rowHolds(r, s, addr)) {
            continue;
        }
        const uint32_t off = addr - r.base;
        ByteDevices out;
        out.value = r.width != 0;
        for (uint32_t b = 0; b < (out.value ? 1u : 8u); ++b) {
            const Device d{r.kind, r.first + (out.value ? off / r.width : off * 8 + b)};
            if (d.number <= r.last && inRange(d)) {
                out.slots.at(out.count++) = {d, out.value ? 8 * (off % r.width) : b};
            }
        }
        if (out.count > 0) {
            return out;
        }
    }
    return std::nullopt;
}

std::optional<Device> Memory::deviceAt(Space s, uint32_t addr, uint32_t bit) const {
    const auto at = devicesAt(s, addr);
    if (!at) {
        return std::nullopt;
    }
    for (uint32_t i = 0; i < at->count; ++i) {
        // A value byte returns its only device whatever bit is asked; a bit byte returns only the
        // slot at that bit.
        if (at->value || at->slots.at(i).shift == bit) {
            return at->slots.at(i).device;
        }
    }
    return std::nullopt;
}

// A byte: the bits of its bit devices, or a byte of a value.
std::optional<uint8_t> Memory::load(Space s, uint32_t addr) const {
    // The raw mode serves only the classic space.
    if (raw_) {
        return s == Space::kClassic && servedClassicByte(addr)
                   ? std::optional<uint8_t>(classic_.at(addr))
                   : std::nullopt;
    }
    const auto at = devicesAt(s, addr);
    if (!at) {
        return std::nullopt;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < at->count; ++i) {
        const Slot& slot = at->slots.at(i);
        // Bit devices are shifted into their position, while a value is shifted down and cut to
        // its byte by the final cast. Bits with no device read 0.
        v |= at->value ? get(slot.device) >> slot.shift : get(slot.device) << slot.shift;
    }
    return static_cast<uint8_t>(v);
}

void Memory::store(Space s, uint32_t addr, uint8_t value) {
    // In raw mode the byte goes into classic_ whatever the space.
    if (raw_) {
        classic_.at(addr) = value;
        return;
    }
    const auto at = devicesAt(s, addr);
    // An address with no devices stores nothing. A value device has one byte replaced through
    // read-modify-write, and a bit device takes its bit from the byte.
    for (uint32_t i = 0; at && i < at->count; ++i) {
        const Slot& slot = at->slots.at(i);
        set(slot.device, at->value ? (get(slot.device) & ~(0xFFu << slot.shift)) |
                                         (uint32_t{value} << slot.shift)
                                   : (uint32_t{value} >> slot.shift) & 1u);
    }
}

bool Memory::served(Space s, uint32_t addr, uint32_t n) const {
    // A count of 0 still checks the first byte, so a zero-length request at an unmapped address is
    // refused.
    for (uint32_t i = 0; i < std::max(n, 1u); ++i) {
        if (!load(s, addr + i)) {
            return false;
        }
    }
    return true;
}

void Memory::read(Space s, uint32_t addr, uint32_t n, uint8_t* out) const {
    for (uint32_t i = 0; i < n; ++i) {
        // Unmapped bytes read as 0.
        out[i] = load(s, addr + i).value_or(0);
    }
}

void Memory::write(Space s, uint32_t addr, const uint8_t* in, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        store(s, addr + i, in[i]);
    }
}

bool Memory::forceable(Space s, uint32_t addr, uint32_t bit) const {
    if (raw_) {
        // In raw mode any bit of any byte in the bit-image span can be forced. In family mode only
        // a bit byte whose asked bit has a device can be forced.
        return s == Space::kClassic && inSpan(kBitImages, addr);
    }
    const auto at = devicesAt(s, addr);
    return at && !at->value && deviceAt(s, addr, bit).has_value();
}

void Memory::force(Space s, uint32_t addr, uint32_t bit, bool on) {
    if (raw_) {
        const auto mask = static_cast<uint8_t>(1u << bit);
        uint8_t& b = classic_.at(addr);
        b = static_cast<uint8_t>(on ? b | mask : b & ~mask);
        return;
    }
    set(deviceAt(s, addr, bit).value(), on ? 1u : 0u);
}

// ---------------------------------------------------------------------------
// Faults

std::string_view faultName(FaultKind k) {
    return kFaultNames.at(static_cast<size_t>(k)).name;
}

// Every plain name parses, including "ok". Delay needs "delay=" followed by 1 to 7 decimal digits,
// which caps it at 9999999 ms, so ms cannot overflow.
std::optional<Fault> parseFault(std::string_view text) {
    for (const auto& f : kFaultNames) {
        if (text == f.name && f.kind != FaultKind::Delay) {
            return Fault{f.kind, 0};
        }
    }
    constexpr std::string_view kDelay = "delay=";
    if (text.substr(0, kDelay.size()) != kDelay || text.size() == kDelay.size() ||
        text.size() > kDelay.size() + 7) {
        return std::nullopt;
    }
    uint32_t ms = 0;
    for (char c : text.substr(kDelay.size())) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        ms = ms * 10 + static_cast<uint32_t>(c - '0');
    }
    return Fault{FaultKind::Delay, ms};
}

// An empty text gives an empty list; an empty item such as in "nak,,ok" fails the whole list.
std::optional<std::vector<Fault>> parseFaultList(std::string_view text) {
    std::vector<Fault> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const auto f = parseFault(text.substr(0, comma));
        if (!f) {
            return std::nullopt;
        }
        out.push_back(*f);
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
        if (text.empty()) {
            return std::nullopt;  // trailing comma
        }
    }
    return out;
}

FaultPlan::FaultPlan(std::vector<Fault> script, double rate, uint64_t seed, std::vector<Fault> pool)
    : script_(std::move(script)),
      rate_(rate),
      state_(seed),
      pool_(pool.empty() ? defaultPool() : std::move(pool)) {}

std::vector<Fault> FaultPlan::defaultPool() {
    return {{FaultKind::Nak, 0},    {FaultKind::Silent, 0}, {FaultKind::BadSum, 0},
            {FaultKind::Short, 0},  {FaultKind::Extra, 0},  {FaultKind::Garbage, 0},
            {FaultKind::Delay, 300}};
}

// splitmix64: small, fast and the same everywhere.
uint64_t FaultPlan::random() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Fault FaultPlan::next() {
    // Scripted faults are used in order, one per request, before any random draw.
    if (used_ < script_.size()) {
        return script_[used_++];
    }
    if (rate_ <= 0 || pool_.empty()) {
        return {};
    }
    // The top 53 bits give a uniform u in [0, 1), so a fault occurs with probability rate_. A hit
    // draws again to pick from the pool by modulo, so the fault sequence depends only on the seed
    // and the order of requests.
    const double u = static_cast<double>(random() >> 11) * 0x1.0p-53;
    if (u >= rate_) {
        return {};
    }
    return pool_[random() % pool_.size()];
}

// ---------------------------------------------------------------------------
// Responder

uint8_t frameSum(std::string_view body) {
    // The sum covers the body plus ETX, but not STX, modulo 256; for example, body "0" (0x30) plus
    // ETX 0x03 gives 0x33.
    uint32_t sum = static_cast<uint8_t>(kEtx);
    for (char c : body) {
        sum += static_cast<uint8_t>(c);
    }
    return static_cast<uint8_t>(sum);
}

// Memory is never changed here. Only Write and Force results fill write, which respond commits
// after the fault is known.
Action Plc::evaluate(std::string_view request, WriteData& write) {
    Action a;
    a.request = std::string(request);
    if (request.size() == 1 && request[0] == kEnq) {
        a.kind = RequestKind::Enq;
        a.reply = std::string(1, kAck);
        a.what = "link check";
        return a;
    }
    // Any description already set is appended after the reason, for example "refused, no such
    // device: read 2 bytes at …".
    auto refuse = [&a](Refusal why) {
        a.kind = RequestKind::Refused;
        a.refusal = why;
        a.reply = std::string(1, kNak);
        a.what =
            "refused, " + std::string(refusalText(why)) + (a.what.empty() ? "" : ": ") + a.what;
        return a;
    };
    const size_t len = request.size();
    // The shortest frame is STX, ETX and two checksum digits. The body is everything between STX
    // and ETX.
    if (len < 4 || request[0] != kStx || request[len - 3] != kEtx) {
        return refuse(Refusal::Malformed);
    }
    const std::string_view body = request.substr(1, len - 4);
    const auto sum = hexField(request.substr(len - 2));
    // The checksum is checked before the body is parsed, so an empty body with a correct sum is
    // refused as malformed, not as a checksum error.
    if (!sum || *sum != frameSum(body)) {
        return refuse(Refusal::Checksum);
    }
    if (body.empty()) {
        return refuse(Refusal::Malformed);
    }
    const auto cmd = std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) {
        return body.substr(0, c.code.size()) == c.code &&
               (c.space == Space::kClassic || memory_.hasExtended());
    });
    if (cmd == kCommands.end()) {
        return refuse(Refusal::Command);
    }
    const std::string_view fields = body.substr(cmd->code.size());
    const Space space = cmd->space;
    // The device a request starts at, or its address where there is none.
    auto at = [this, space](uint32_t addr, uint32_t bit) {
        const auto d = memory_.deviceAt(space, addr, bit);
        return d ? deviceName(*d, memory_.naming()) : hex4(addr);
    };

    if (cmd->op == Op::ForceOn || cmd->op == Op::ForceOff) {
        const auto lo = hexField(fields.substr(0, 2));
        const auto hi = hexField(fields.substr(2, 2));
        if (fields.size() != 4 || !lo || !hi) {
            return refuse(Refusal::Malformed);
        }
        // The bit address goes low byte first.
        const uint32_t bitAddress = *lo | *hi << 8;
        const uint32_t addr =
            bitAddress / 8 + (space == Space::kExtended ? memory_.forceOrigin() : 0);
        const uint32_t bit = bitAddress % 8;
        const bool on = cmd->op == Op::ForceOn;
        a.what = std::string(on ? "force on " : "force off ") + at(addr, bit) + " (" +
                 std::string(cmd->code) + " " + hex4(bitAddress) + ")";
        if (!memory_.forceable(space, addr, bit)) {
            return refuse(Refusal::Range);
        }
        a.kind = RequestKind::Force;
        a.reply = std::string(1, kAck);
        write.space = space;
        write.addr = addr;
        write.n = 1;
        write.bit = bit;
        write.on = on;
        return a;
    }

    const bool isWrite = cmd->op == Op::Write;
    // Fields are four address digits and two count digits, then two digits per byte for writes;
    // for example, write "1" "0100" "02" "ABCD" stores two bytes at 0x0100.
    if (fields.size() < 6) {
        return refuse(Refusal::Malformed);
    }
    const auto addr = hexField(fields.substr(0, 4));
    const auto n = hexField(fields.substr(4, 2));
    if (!addr || !n || fields.size() != 6 + (isWrite ? 2 * *n : 0)) {
        return refuse(Refusal::Malformed);
    }
    for (uint32_t i = 0; i < (isWrite ? *n : 0); ++i) {
        const auto b = hexField(fields.substr(6 + 2 * i, 2));
        if (!b) {
            return refuse(Refusal::Malformed);
        }
        write.bytes.at(i) = static_cast<uint8_t>(*b);
    }
    // The description is built before the range check, so a refusal names the request.
    a.what = std::string(isWrite ? "write " : "read ") + std::to_string(*n) +
             (*n == 1 ? " byte at " : " bytes at ") + at(*addr, 0) + " (" + std::string(cmd->code) +
             " " + std::string(fields.substr(0, 4)) + " " + std::string(fields.substr(4, 2)) + ")";
    if (!memory_.served(space, *addr, *n)) {
        return refuse(Refusal::Range);
    }
    if (isWrite) {
        a.kind = RequestKind::Write;
        a.reply = std::string(1, kAck);
        write.space = space;
        write.addr = *addr;
        write.n = *n;
        return a;
    }
    a.kind = RequestKind::Read;
    // The count field holds at most 0xFF, so 255 bytes always suffice.
    std::array<uint8_t, 255> bytes{};
    memory_.read(space, *addr, *n, bytes.data());
    a.reply = std::string(1, kStx);
    for (uint32_t i = 0; i < *n; ++i) {
        appendHex2(a.reply, bytes.at(i));
    }
    a.reply += kEtx;
    // The sum covers the data digits plus ETX; for example, reading one byte 0x12 gives STX "12"
    // ETX followed by 0x31+0x32+0x03 = "66".
    appendHex2(a.reply, frameSum(std::string_view(a.reply).substr(1, a.reply.size() - 2)));
    return a;
}

// Junk never holds a byte that a client could take for a control
// character, even with the eighth bit stripped.
std::string Plc::junk(size_t n) {
    std::string s;
    while (s.size() < n) {
        const auto b = static_cast<char>(plan_.random() & 0xFF);
        // A byte is rejected when its low seven bits equal any of the five framing characters.
        const char low = static_cast<char>(b & 0x7F);
        if (low != kStx && low != kEtx && low != kEnq && low != kAck && low != kNak) {
            s += b;
        }
    }
    return s;
}

// Faults apply to every reply, including ENQ answers and refusals.
void Plc::applyFault(Action& a) {
    switch (a.fault.kind) {
        case FaultKind::Ok:
            break;
        case FaultKind::Nak:
            a.reply = std::string(1, kNak);
            break;
        case FaultKind::Silent:
            a.reply.clear();
            break;
        case FaultKind::BadSum:
            if (a.reply.size() == 1) {
                // A one-character reply (ACK or NAK) has bit 6 flipped.
                a.reply[0] = static_cast<char>(a.reply[0] ^ 0x40);
            } else {
                const size_t at = a.reply.size() - 2;
                // A framed reply gets the true sum of its data plus one, so "66" becomes "67".
                const uint32_t wrong = frameSum(std::string_view(a.reply).substr(1, at - 2)) + 1u;
                a.reply.resize(at);
                appendHex2(a.reply, wrong & 0xFF);
            }
            break;
        case FaultKind::Short:
            if (!a.reply.empty()) {
                a.reply.pop_back();
            }
            break;
        case FaultKind::Extra:
            // Extra appends 1 to 8 junk bytes; Garbage replaces the reply with junk of the same
            // length.
            a.reply += junk(1 + plan_.random() % 8);
            break;
        case FaultKind::Garbage:
            a.reply = junk(a.reply.size());
            break;
        case FaultKind::Delay:
            a.delayMs = a.fault.delayMs;
            break;
        case FaultKind::Dup:
            a.copies = 2;
            break;
    }
}

Action Plc::respond(std::string_view request) {
    WriteData write;
    Action a = evaluate(request, write);
    a.fault = plan_.next();
    applyFault(a);
    // Stored writes happen after the fault is applied, so a Nak- or Silent-faulted write leaves
    // memory unchanged, and the client sees no ACK.
    if ((a.kind == RequestKind::Write || a.kind == RequestKind::Force) &&
        storesWrite(a.fault.kind)) {
        if (a.kind == RequestKind::Force) {
            memory_.force(write.space, write.addr, write.bit, write.on);
        } else {
            memory_.write(write.space, write.addr, write.bytes.data(), write.n);
        }
        a.stored = true;
    }
    count(a);
    return a;
}

// Every request is counted once by kind. A reply counts once even when Dup sends it twice, and a
// Silent one counts none. The Ok fault is not counted.
void Plc::count(const Action& a) {
    ++stats_.requests;
    switch (a.kind) {
        case RequestKind::Enq:
            ++stats_.enq;
            break;
        case RequestKind::Read:
            ++stats_.reads;
            break;
        case RequestKind::Write:
            ++stats_.writes;
            break;
        case RequestKind::Force:
            ++stats_.forces;
            break;
        case RequestKind::Refused:
            ++stats_.refused.at(static_cast<size_t>(a.refusal));
            break;
    }
    stats_.stored += a.stored ? 1u : 0u;
    stats_.replies += a.reply.empty() ? 0u : 1u;
    if (a.fault.kind != FaultKind::Ok) {
        ++stats_.faults.at(static_cast<size_t>(a.fault.kind));
    }
}

// ---------------------------------------------------------------------------
// Framing

void Link::drop() {
    // Only an abandoned partial frame counts as dropped; an idle link does not.
    if (state_ != State::Hunt) {
        ++plc_.stats().dropped;
    }
    reset();
}

void Link::reset() {
    state_ = State::Hunt;
    frame_.clear();
}

void Link::expire(uint64_t nowMs) {
    if (const auto d = deadline(); d && nowMs >= *d) {
        drop();
    }
}

std::optional<uint64_t> Link::deadline() const {
    if (state_ == State::Hunt) {
        return std::nullopt;
    }
    // The time-out runs from the last feed call, not from each byte.
    return lastMs_ + timeoutMs_;
}

std::vector<Action> Link::feed(std::string_view bytes, uint64_t nowMs) {
    std::vector<Action> out;
    if (bytes.empty()) {
        return out;
    }
    // A stale partial frame is dropped using the previous lastMs_ before the new bytes extend it.
    expire(nowMs);
    lastMs_ = nowMs;
    for (const char c : bytes) {
        // STX or ENQ restarts framing anywhere, even inside the checksum digits.
        if (c == kStx || c == kEnq) {
            drop();  // a new request abandons a partial one
            if (c == kEnq) {
                out.push_back(plc_.respond(std::string_view(&kEnq, 1)));
            } else {
                frame_ = c;
                state_ = State::Body;
            }
            continue;
        }
        switch (state_) {
            case State::Hunt:
                // Bytes outside a frame are counted and discarded.
                ++plc_.stats().skipped;
                break;
            case State::Body:
                frame_ += c;
                if (c == kEtx) {
                    state_ = State::Sum;
                } else if (frame_.size() > 1 + plc_.maxBody()) {
                    out.push_back(plc_.respond(frame_));  // overlong: NAK
                    reset();
                }
                break;
            case State::Sum:
                frame_ += c;
                // A frame is complete once ETX sits third from the end, which means both sum
                // digits have arrived. reset() then clears it without counting a drop.
                if (frame_[frame_.size() - 3] == kEtx) {
                    out.push_back(plc_.respond(frame_));
                    reset();
                }
                break;
        }
    }
    return out;
}

// Every counter is summed, so a counter added to Stats must also be added here to reach
// Plant::stats.
Stats& operator+=(Stats& a, const Stats& b) {
    a.requests += b.requests;
    a.enq += b.enq;
    a.reads += b.reads;
    a.writes += b.writes;
    a.forces += b.forces;
    a.stored += b.stored;
    for (size_t i = 0; i < kRefusals; ++i) {
        a.refused[i] += b.refused[i];
    }
    a.replies += b.replies;
    for (size_t i = 0; i < kFaultKinds; ++i) {
        a.faults[i] += b.faults[i];
    }
    a.skipped += b.skipped;
    a.dropped += b.dropped;
    a.cancelled += b.cancelled;
    return a;
}

std::string formatStats(const Stats& s) {
    auto kv = [](std::string_view key, uint64_t v) {
        // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
        // for a literal prepended to a temporary string.
        std::string pair(" ");
        pair += key;
        pair += '=';
        pair += std::to_string(v);
        return pair;
    };
    uint64_t refused = 0;
    std::string reasons;
    // Index 0 means no refusal, so it is skipped; the refused total is the sum of the listed
    // reasons.
    for (size_t r = 1; r < kRefusals; ++r) {
        refused += s.refused.at(r);
        reasons += kv(kRefusalNames.at(r), s.refused.at(r));
    }
    std::string out = "fxsim stats:" + kv("requests", s.requests) + kv("enq", s.enq) +
                      kv("read", s.reads) + kv("write", s.writes) + kv("stored", s.stored) +
                      kv("force", s.forces) + kv("refused", refused) + reasons + "\n";
    out += "fxsim stats:" + kv("replies", s.replies) + kv("cancelled", s.cancelled) +
           kv("skipped", s.skipped) + kv("dropped", s.dropped) + "\n";
    out += "fxsim stats: faults";
    // The ok kind at index 0 is skipped.
    for (size_t k = 1; k < kFaultKinds; ++k) {
        out += kv(faultName(static_cast<FaultKind>(k)), s.faults.at(k));
    }
    return out + "\n";
}

uint64_t lineTimeUs(size_t chars, uint32_t baud, uint32_t bitsPerChar) {
    // For example, 10 characters of 10 bits at 9600 baud give 100,000,000/9600 = 10416 µs after
    // truncation. A baud of 0 gives 0.
    return baud == 0 ? 0 : static_cast<uint64_t>(chars) * bitsPerChar * 1'000'000u / baud;
}

// Accepts formats such as "8N1": 5 to 8 data bits, N/E/O parity in either case, and 1 or 2 stop
// bits.
std::optional<uint32_t> bitsPerChar(std::string_view format) {
    if (format.size() != 3 || format[0] < '5' || format[0] > '8' || format[2] < '1' ||
        format[2] > '2' || std::string_view("NEOnoe").find(format[1]) == std::string_view::npos) {
        return std::nullopt;
    }
    const bool parity = format[1] != 'N' && format[1] != 'n';
    // One start bit is added; "8N1" gives 1+8+0+1 = 10 and "7E2" gives 1+7+1+2 = 11.
    return 1u + static_cast<uint32_t>(format[0] - '0') + (parity ? 1u : 0u) +
           static_cast<uint32_t>(format[2] - '0');
}

}  // namespace fxsim

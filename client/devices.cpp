// Device names, families and their ranges.
#include <algorithm>
#include <charconv>
#include <string>

#include "devmap.h"
#include "internal.h"
#include "protocols/computer_link/link.h"
#include "protocols/slmp/slmp.h"
#include "zelfx/fxclient.hpp"

namespace fxclient {
namespace {

// One way of writing a device: the prefix names the kind, and base is the radix its number is
// parsed and printed in. A kind may have two prefixes (ST and STN both give kSTN); the first one
// listed is the one printed.
struct KindName {
    DeviceKind kind;
    std::string_view prefix;  // canonical, upper case
    int base;                 // the base users write its numbers in: 8, 10 or 16
    // Set for contacts and coils, which take no ".bit" suffix; isBit reports them as bits even
    // without one.
    bool bitDevice;
};

// Longer prefixes first: "TS5" is a timer contact, "T5" a timer value.
constexpr KindName kKindNames[] = {
    {DeviceKind::kSTS, "STS", 10, true},  {DeviceKind::kSTC, "STC", 10, true},
    {DeviceKind::kSTN, "STN", 10, false}, {DeviceKind::kLCS, "LCS", 10, true},
    {DeviceKind::kLCC, "LCC", 10, true},  {DeviceKind::kLCN, "LCN", 10, false},
    {DeviceKind::kTS, "TS", 10, true},    {DeviceKind::kTC, "TC", 10, true},
    {DeviceKind::kTN, "TN", 10, false},   {DeviceKind::kCS, "CS", 10, true},
    {DeviceKind::kCC, "CC", 10, true},    {DeviceKind::kCN, "CN", 10, false},
    {DeviceKind::kSM, "SM", 10, true},    {DeviceKind::kSB, "SB", 16, true},
    {DeviceKind::kSD, "SD", 10, false},   {DeviceKind::kSW, "SW", 16, false},
    {DeviceKind::kLZ, "LZ", 10, false},   {DeviceKind::kSTN, "ST", 10, false},
    {DeviceKind::kLCN, "LC", 10, false},  {DeviceKind::kTN, "T", 10, false},
    {DeviceKind::kCN, "C", 10, false},    {DeviceKind::kX, "X", 8, true},
    {DeviceKind::kY, "Y", 8, true},       {DeviceKind::kM, "M", 10, true},
    {DeviceKind::kL, "L", 10, true},      {DeviceKind::kF, "F", 10, true},
    {DeviceKind::kB, "B", 16, true},      {DeviceKind::kS, "S", 10, true},
    {DeviceKind::kD, "D", 10, false},     {DeviceKind::kW, "W", 16, false},
    {DeviceKind::kR, "R", 10, false},     {DeviceKind::kZ, "Z", 10, false},
};

// Linear scan. Because TN is listed before T, a kTN device prints as "TN5", not "T5". A kind with
// no entry gets the table's last row.
const KindName& kindInfo(DeviceKind k) {
    for (const KindName& n : kKindNames) {
        if (n.kind == k) {
            return n;  // the first entry of a kind is its canonical name
        }
    }
    return kKindNames[std::size(kKindNames) - 1];
}

// familyName and parseFamily index this by the Family's numeric value, so its order must follow
// the enum's.
constexpr std::string_view kFamilyNames[] = {"auto", "FX1S", "FX1N",  "FX2N",  "FX3G",
                                             "FX3U", "FX5U", "FX5UC", "FX5UJ", "FX5S"};

// Indexed by ErrorCode's numeric value, so the order must follow that enum; an index past the end
// prints as "error".
constexpr std::string_view kErrorNames[] = {
    "bad name", "out of range", "bad type",      "bad value",      "read-only",   "time-out",
    "NAK",      "checksum",     "invalid reply", "transport down", "unsupported", "outcome unknown",
};

// Largest device number a name may carry; any family's ranges lie far below.
constexpr uint32_t kMaxNumber = 99999;

}  // namespace

std::string_view errorCodeName(ErrorCode code) {
    const auto i = static_cast<size_t>(code);
    return i < std::size(kErrorNames) ? kErrorNames[i] : "error";
}

std::string_view familyName(Family f) {
    const auto i = static_cast<size_t>(f);
    return i < std::size(kFamilyNames) ? kFamilyNames[i] : "?";
}

// Both sides are trimmed and upper-cased, so " fx3u" matches "FX3U"; "auto" gives the Family whose
// value is 0.
std::optional<Family> parseFamily(std::string_view text) {
    const std::string upper = detail::upperCase(detail::trim(text));
    for (size_t i = 0; i < std::size(kFamilyNames); ++i) {
        if (detail::upperCase(kFamilyNames[i]) == upper) {
            return static_cast<Family>(i);
        }
    }
    return std::nullopt;
}

// A bit picked out of a word, such as D20.3, counts as a bit device as well.
bool Device::isBit() const {
    return bit >= 0 || kindInfo(kind).bitDevice;
}

// CN200 and up take 4 bytes in the counter rows of devmap.h; LCN and LZ are 32-bit throughout. A
// bit-of-word device is never 32-bit.
bool Device::is32Bit() const {
    return bit < 0 && ((kind == DeviceKind::kCN && number >= 200) || kind == DeviceKind::kLCN ||
                       kind == DeviceKind::kLZ);
}

// Prints the number in the kind's base and upper-cases hex digits: X with number 15 gives "17"
// (octal), and B with 31 gives "1F". A 32-bit number needs at most 11 octal digits, so 16 bytes
// suffice.
std::string detail::numberText(DeviceKind kind, uint32_t number) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, number, kindInfo(kind).base);
    return upperCase(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::string detail::deviceText(DeviceKind kind, uint32_t number) {
    return std::string(kindInfo(kind).prefix) + numberText(kind, number);
}

// Bit 10 prints as hex: D20 bit 10 gives "D20.A", even when it was parsed from "D20.10".
std::string Device::name() const {
    std::string out = detail::deviceText(kind, number);
    if (bit >= 0) {
        out += '.';
        out += "0123456789ABCDEF"[bit & 0xF];
    }
    return out;
}

Result<Device> parseDevice(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    const std::string upper = detail::upperCase(trimmed);
    auto bad = [&](const std::string& why) {
        return Error{ErrorCode::kBadName, "'" + std::string(trimmed) + "': " + why};
    };
    if (upper.empty()) {
        return bad("no device name");
    }
    // The first prefix that starts the name and is followed by a digit of its kind's base wins.
    // That is why longer prefixes come first: "TS5" stops at TS before T is tried. "SB1F" takes
    // SB, because '1' is a hex digit.
    const KindName* kind = nullptr;
    for (const KindName& k : kKindNames) {
        if (upper.starts_with(k.prefix) && upper.size() > k.prefix.size() &&
            (k.base == 16 ? std::isxdigit(static_cast<unsigned char>(upper[k.prefix.size()]))
                          : std::isdigit(static_cast<unsigned char>(upper[k.prefix.size()])))) {
            kind = &k;
            break;
        }
    }
    // Refused names are tried only after no known prefix matched, so a valid name that shares
    // their start still parses.
    for (const slmp::RefusedDevice& r : slmp::kRefused) {
        if (kind == nullptr && upper.starts_with(r.name) && upper.size() > r.name.size() &&
            std::isxdigit(static_cast<unsigned char>(upper[r.name.size()]))) {
            return bad(std::string(r.name) + " is refused: " + std::string(r.why));
        }
    }
    if (kind == nullptr) {
        return bad(
            "not a device name (use D, M, S, X, Y, T, TS, TN, C, CS or CN and a number, "
            "e.g. D100, M8000, X17, TN5, D20.3; on FX5 also R, W, B, L, F, SM, SD, SB, SW, Z, "
            "LZ, TC, CC, STS, STC, STN, LCS, LCC, LCN)");
    }
    // Splits at the first '.': "D20.3" gives digits "20" and bitText "3". Digits is never empty,
    // because the prefix match needed a digit right after the prefix.
    std::string_view rest = std::string_view(upper).substr(kind->prefix.size());
    std::string_view digits = rest.substr(0, rest.find('.'));
    std::string_view bitText;
    const bool hasBit = digits.size() < rest.size();
    if (hasBit) {
        bitText = rest.substr(digits.size() + 1);
    }
    Device d;
    d.kind = kind->kind;
    const int base = kind->base;
    // All digits must be consumed, the value must fit in uint32_t, and it must not exceed
    // kMaxNumber.
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d.number, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || d.number > kMaxNumber) {
        // "X18" stops parsing at '8', so the name fails; the octal hint is given only when an 8 or
        // 9 appears.
        if (base == 8 && digits.find_first_of("89") != std::string_view::npos) {
            return bad(std::string(kind->prefix) +
                       " numbers are octal (digits 0-7): X17 follows X16, X20 follows X17");
        }
        return bad("'" + std::string(digits) + "' is not a device number");
    }
    if (hasBit) {
        // Bits are refused on bit devices and on kinds that can hold 32-bit values. All of CN is
        // refused, not only CN200 and up.
        if (kind->bitDevice || d.kind == DeviceKind::kCN || d.kind == DeviceKind::kLCN ||
            d.kind == DeviceKind::kLZ) {
            return bad("only D and TN registers have bits (D20.3)");
        }
        int bit = -1;
        // Accepts one hex digit (0-F) or decimal 10-15. The text is already upper case, so "d20.a"
        // gives bit 10. "D20.16" and "D20.01" are refused.
        if (bitText.size() == 1 && std::isxdigit(static_cast<unsigned char>(bitText[0]))) {
            bit = bitText[0] <= '9' ? bitText[0] - '0' : bitText[0] - 'A' + 10;
        } else if (bitText.size() == 2 && bitText[0] == '1' && bitText[1] >= '0' &&
                   bitText[1] <= '5') {
            bit = 10 + (bitText[1] - '0');
        }
        if (bit < 0) {
            return bad("the bit of a register is 0-15 (decimal) or 0-F (hex), e.g. D20.3, D20.A");
        }
        d.bit = bit;
    }
    return d;
}

// The programming-port map is tried first; the SLMP map serves families absent from kFamilies.
const map::FamilyMap* detail::anyFamilyMap(Family f) {
    const map::FamilyMap* fam = map::familyMap(f);
    return fam != nullptr ? fam : slmpDeviceMap(f);
}

std::span<const DeviceRange> familyRanges(Family f) {
    const map::FamilyMap* fam = detail::anyFamilyMap(f);
    // Empty when neither map knows the family.
    return fam != nullptr ? fam->ranges : std::span<const DeviceRange>{};
}

std::string detail::rangesText(Family f, DeviceKind kind) {
    std::string out;
    for (const DeviceRange& r : familyRanges(f)) {
        if (r.kind == kind) {
            out += out.empty() ? "" : ", ";
            // Joins every range of the kind, in the kind's base: FX3U D gives "D0-D7999,
            // D8000-D8511", and FX2N X gives "X0-X377".
            out += deviceText(kind, r.first) + "-" + deviceText(kind, r.last);
        }
    }
    return out;
}

std::optional<Error> checkDevice(Family f, const Device& d) {
    const map::FamilyMap* fam = detail::anyFamilyMap(f);
    if (fam == nullptr) {
        return Error{ErrorCode::kUnsupported,
                     d.name() + ": the PLC family is not known yet (detect it or name it)"};
    }
    return detail::checkDeviceOn(*fam, d);
}

std::optional<Error> checkDevice(Family f, const Device& d, Protocol protocol) {
    if (protocol == Protocol::kSlmp) {
        // SLMP with kAuto is checked against the FX5U map.
        const map::FamilyMap* fam = detail::slmpDeviceMap(f == Family::kAuto ? Family::kFX5U : f);
        if (fam == nullptr) {
            return Error{ErrorCode::kUnsupported, d.name() + ": slmp reaches FX5 PLCs only, not " +
                                                      std::string(familyName(f))};
        }
        return detail::checkDeviceOn(*fam, d);
    }
    // Programming-port checks, and families with no programming-port map, use the generic lookup;
    // otherwise the MC 1E or computer-link map of the family is used.
    if (protocol == Protocol::kProgramming || map::familyMap(f) == nullptr) {
        return checkDevice(f, d);
    }
    return detail::checkDeviceOn(
        protocol == Protocol::kMc1e ? detail::mc1eDeviceMap(f) : link::deviceMap(f), d);
}

// Checks in two stages: first the number must lie in a range of the kind, then the map must give
// it an address. Range text comes from rangesText, so it is the family's generic ranges.
std::optional<Error> detail::checkDeviceOn(const map::FamilyMap& map, const Device& d) {
    const map::FamilyMap* fam = &map;
    const Family f = fam->family;
    const auto ranges = fam->ranges;
    const bool inRange = std::any_of(ranges.begin(), ranges.end(), [&](const DeviceRange& r) {
        return r.kind == d.kind && d.number >= r.first && d.number <= r.last;
    });
    if (!inRange) {
        const std::string have = detail::rangesText(f, d.kind);
        return Error{ErrorCode::kOutOfRange,
                     d.name() + ": outside " + std::string(fam->name) + "'s " +
                         (have.empty() ? "devices (it has no " +
                                             std::string(kindInfo(d.kind).prefix) + " devices)"
                                       : have)};
    }
    // locate is given the word itself (bit -1), so D20.3 is checked as D20.
    if (!map::locate(*fam, Device{d.kind, d.number, -1})) {
        // R has ranges on FX3 families but no programming-port row, so it reaches this message.
        if (d.kind == DeviceKind::kR) {
            return Error{ErrorCode::kUnsupported,
                         d.name() + ": R registers are reached over MC protocol (mc1e) only"};
        }
        return Error{ErrorCode::kUnsupported, d.name() + ": no known address on " +
                                                  std::string(fam->name) + " for this device"};
    }
    return std::nullopt;
}

}  // namespace fxclient

// Device names, families and their ranges.
#include <algorithm>
#include <charconv>
#include <string>

#include "devmap.h"
#include "internal.h"
#include "protocols/computer_link/link.h"
#include "zelfx/fxclient.hpp"

namespace fxclient {
namespace {

struct KindName {
    DeviceKind kind;
    std::string_view prefix;  // canonical, upper case
    bool octal;
    bool bitDevice;
};

// Longer prefixes first: "TS5" is a timer contact, "T5" a timer value.
constexpr KindName kKindNames[] = {
    {DeviceKind::kTS, "TS", false, true}, {DeviceKind::kTN, "TN", false, false},
    {DeviceKind::kCS, "CS", false, true}, {DeviceKind::kCN, "CN", false, false},
    {DeviceKind::kTN, "T", false, false}, {DeviceKind::kCN, "C", false, false},
    {DeviceKind::kX, "X", true, true},    {DeviceKind::kY, "Y", true, true},
    {DeviceKind::kM, "M", false, true},   {DeviceKind::kS, "S", false, true},
    {DeviceKind::kD, "D", false, false},  {DeviceKind::kR, "R", false, false},
};

const KindName& kindInfo(DeviceKind k) {
    for (const KindName& n : kKindNames) {
        if (n.kind == k) {
            return n;  // the first entry of a kind is its canonical name
        }
    }
    return kKindNames[std::size(kKindNames) - 1];
}

constexpr std::string_view kFamilyNames[] = {"auto", "FX1S", "FX1N", "FX2N", "FX3G", "FX3U"};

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

std::optional<Family> parseFamily(std::string_view text) {
    const std::string upper = detail::upperCase(detail::trim(text));
    for (size_t i = 0; i < std::size(kFamilyNames); ++i) {
        if (detail::upperCase(kFamilyNames[i]) == upper) {
            return static_cast<Family>(i);
        }
    }
    return std::nullopt;
}

bool Device::isBit() const {
    return bit >= 0 || kindInfo(kind).bitDevice;
}

bool Device::is32Bit() const {
    return kind == DeviceKind::kCN && number >= 200 && bit < 0;
}

std::string detail::numberText(DeviceKind kind, uint32_t number) {
    char buf[16];
    const int base = kindInfo(kind).octal ? 8 : 10;
    const auto r = std::to_chars(buf, buf + sizeof buf, number, base);
    return std::string(buf, r.ptr);
}

std::string detail::deviceText(DeviceKind kind, uint32_t number) {
    return std::string(kindInfo(kind).prefix) + numberText(kind, number);
}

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
    const KindName* kind = nullptr;
    for (const KindName& k : kKindNames) {
        if (upper.starts_with(k.prefix) && upper.size() > k.prefix.size() &&
            std::isdigit(static_cast<unsigned char>(upper[k.prefix.size()]))) {
            kind = &k;
            break;
        }
    }
    if (kind == nullptr) {
        return bad(
            "not a device name (use D, M, S, X, Y, T, TS, TN, C, CS or CN and a number, "
            "e.g. D100, M8000, X17, TN5, D20.3)");
    }
    std::string_view rest = std::string_view(upper).substr(kind->prefix.size());
    std::string_view digits = rest.substr(0, rest.find('.'));
    std::string_view bitText;
    const bool hasBit = digits.size() < rest.size();
    if (hasBit) {
        bitText = rest.substr(digits.size() + 1);
    }
    Device d;
    d.kind = kind->kind;
    const int base = kind->octal ? 8 : 10;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d.number, base);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || d.number > kMaxNumber) {
        if (kind->octal && digits.find_first_of("89") != std::string_view::npos) {
            return bad(std::string(kind->prefix) +
                       " numbers are octal (digits 0-7): X17 follows X16, X20 follows X17");
        }
        return bad("'" + std::string(digits) + "' is not a device number");
    }
    if (hasBit) {
        if (kind->bitDevice || d.kind == DeviceKind::kCN) {
            return bad("only D and TN registers have bits (D20.3)");
        }
        int bit = -1;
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

std::span<const DeviceRange> familyRanges(Family f) {
    const map::FamilyMap* fam = map::familyMap(f);
    return fam != nullptr ? fam->ranges : std::span<const DeviceRange>{};
}

std::string detail::rangesText(Family f, DeviceKind kind) {
    std::string out;
    for (const DeviceRange& r : familyRanges(f)) {
        if (r.kind == kind) {
            out += out.empty() ? "" : ", ";
            out += deviceText(kind, r.first) + "-" + deviceText(kind, r.last);
        }
    }
    return out;
}

std::optional<Error> checkDevice(Family f, const Device& d) {
    const map::FamilyMap* fam = map::familyMap(f);
    if (fam == nullptr) {
        return Error{ErrorCode::kUnsupported,
                     d.name() + ": the PLC family is not known yet (detect it or name it)"};
    }
    return detail::checkDeviceOn(*fam, d);
}

std::optional<Error> checkDevice(Family f, const Device& d, Protocol protocol) {
    if (protocol == Protocol::kProgramming || map::familyMap(f) == nullptr) {
        return checkDevice(f, d);
    }
    return detail::checkDeviceOn(
        protocol == Protocol::kMc1e ? detail::mc1eDeviceMap(f) : link::deviceMap(f), d);
}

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
    if (!map::locate(*fam, Device{d.kind, d.number, -1})) {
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

/*
 * Looks up the simulator's profiles by name and converts device names to and from Device values.
 * Parsing and naming share one prefix table: parseDevice takes the first prefix in table order
 * that fits the text, and deviceName takes the first prefix of a kind in the same order. The
 * table's order therefore decides both what "T5" parses to and how a timer value is printed.
 */
#include "profile.h"

#include <array>

namespace fxsim {

namespace {

// A name prefix, the kind it denotes, and the radix of the digits after it (8 for X and Y).
struct Prefix {
    std::string_view text;
    DeviceKind kind;
    uint32_t radix;
};

// Longer prefixes first, so that "TS5" is not read as T and "S5".
constexpr std::array<Prefix, 12> kPrefixes{{
    {"TS", DeviceKind::kTS, 10},
    {"TN", DeviceKind::kTN, 10},
    {"CS", DeviceKind::kCS, 10},
    {"CN", DeviceKind::kCN, 10},
    {"T", DeviceKind::kTN, 10},
    {"C", DeviceKind::kCN, 10},
    {"S", DeviceKind::kS, 10},
    {"X", DeviceKind::kX, 8},
    {"Y", DeviceKind::kY, 8},
    {"M", DeviceKind::kM, 10},
    {"D", DeviceKind::kD, 10},
    {"R", DeviceKind::kR, 10},
}};

// ASCII letters only; any other byte is returned unchanged.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

const Profile& classicProfile() {
    return kProfiles[0];
}

// Returns a pointer into the static kProfiles array, so it stays valid for the whole run.
const Profile* findProfile(std::string_view name) {
    for (const Profile& p : kProfiles) {
        if (equalNoCase(p.name, name)) {
            return &p;
        }
    }
    return nullptr;
}

std::string profileNames() {
    std::string out;
    for (const Profile& p : kProfiles) {
        out += (out.empty() ? "" : ", ") + std::string(p.name);
    }
    return out;
}

// The text must be longer than the prefix, so a bare "D" matches nothing and gives nullopt. Once a
// prefix fits, no later prefix is tried. "TS" alone skips TS, then fails under T because 'S' is
// not a digit. "X17" gives 1 * 8 + 7 = 15, and "X18" fails because 8 is not an octal digit. At
// most five digits are read, so n stays well inside 32 bits.
std::optional<Device> parseDevice(std::string_view name) {
    for (const Prefix& p : kPrefixes) {
        if (name.size() <= p.text.size() || !equalNoCase(name.substr(0, p.text.size()), p.text)) {
            continue;
        }
        const std::string_view digits = name.substr(p.text.size());
        if (digits.size() > 5) {
            return std::nullopt;
        }
        uint32_t n = 0;
        for (const char c : digits) {
            // A byte below '0' wraps d to a large unsigned value; the c < '0' test rejects it
            // explicitly either way.
            const auto d = static_cast<uint32_t>(c - '0');
            if (c < '0' || d >= p.radix) {
                return std::nullopt;
            }
            n = n * p.radix + d;
        }
        return Device{p.kind, n};
    }
    return std::nullopt;
}

std::string deviceName(const Device& d, Naming naming) {
    // The first prefix of the kind: TN and CN before T and C. Classic names
    // skip to the one-letter T and C for values.
    const bool skipTwoLetters =
        naming == Naming::kClassic && (d.kind == DeviceKind::kTN || d.kind == DeviceKind::kCN);
    // Falls back to the table's first entry when no prefix of the kind is found.
    const Prefix* prefix = &kPrefixes[0];
    for (const Prefix& p : kPrefixes) {
        if (p.kind == d.kind && !(skipTwoLetters && p.text.size() == 2)) {
            prefix = &p;
            break;
        }
    }
    std::string digits;
    uint32_t n = d.number;
    // do-while so that number 0 still prints one digit, "0"; Y 15 prints as "Y17".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + n % prefix->radix));
        n /= prefix->radix;
    } while (n != 0);
    return std::string(prefix->text) + digits;
}

}  // namespace fxsim

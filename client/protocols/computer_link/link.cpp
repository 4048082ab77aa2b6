/*
 * Builds and measures the computer link's blocks, converts device heads to and from text, and
 * holds the tables for commands, heads, NAK codes, limits and model codes. Every block is a
 * control character followed by a body that starts with the station as two hex digits and "FF". A
 * request's body also carries the command, the wait digit and the area. Requests and data replies
 * add the sum of their body when the framing has it, and format 4 ends every block in CR LF. The
 * family maps are built once, on the first call to deviceMap(), from kRows and each family's BR/BW
 * limits.
 */
#include "protocols/computer_link/link.h"

#include <algorithm>
#include <array>

namespace fxclient::link {
namespace {

// Upper-case only: putHex writes these digits, and hexValue searches only these 16, so it rejects
// lower-case hex.
constexpr char kHex[] = "0123456789ABCDEF";

struct CommandName {
    Command command;
    std::string_view text;
};
constexpr CommandName kCommands[] = {
    {Command::kBR, "BR"}, {Command::kWR, "WR"}, {Command::kQR, "QR"}, {Command::kBW, "BW"},
    {Command::kWW, "WW"}, {Command::kQW, "QW"}, {Command::kBT, "BT"}, {Command::kWT, "WT"},
    {Command::kRR, "RR"}, {Command::kRS, "RS"}, {Command::kPC, "PC"}, {Command::kTT, "TT"},
};

struct HeadName {
    DeviceKind kind;
    std::string_view text;
};
// Two-letter names first, so that "TS" is not taken for a one-letter head.
constexpr HeadName kHeads[] = {
    {DeviceKind::kTS, "TS"}, {DeviceKind::kTN, "TN"}, {DeviceKind::kCS, "CS"},
    {DeviceKind::kCN, "CN"}, {DeviceKind::kX, "X"},   {DeviceKind::kY, "Y"},
    {DeviceKind::kM, "M"},   {DeviceKind::kS, "S"},   {DeviceKind::kD, "D"},
};

// One row per NAK code the table explains; nakMeaning() falls back to a fixed phrase for any other
// code.
struct NakName {
    uint8_t code;
    std::string_view meaning;
};
constexpr NakName kNakCodes[] = {
    {0x02, "sum check error (the PLC computed another sum)"},
    {0x03,
     "protocol error (the request does not follow the PLC's communication format, or the "
     "command does not exist)"},
    {0x06,
     "character area error (wrong area, a device the PLC does not have, a head not in 5 or "
     "7 characters, or a command this PLC lacks)"},
    {0x07, "character error (write data that is not hex)"},
    {0x0A, "PLC number error (the PLC number is not FF)"},
    {0x10, "PLC number error (no such PLC number at this station)"},
    {0x18, "remote error (remote RUN/STOP is not possible now)"},
};

// The sum covers the body only, never the control character. Because dataReply() puts ETX into the
// body, a data reply's sum runs from the station through ETX. Callers pass withSum false for ACK
// and NAK blocks, so those blocks carry no sum even when the framing has one. In format 4, CR LF
// follows the sum.
std::string frame(const Framing& f, char control, std::string_view body, bool withSum) {
    std::string out(1, control);
    out += body;
    if (withSum && f.sum) {
        out += sumText(body);
    }
    if (f.format == 4) {
        out += "\r\n";
    }
    return out;
}

// Only the two low hex digits of the station are written, so station 5 gives "05FF".
std::string stationText(uint32_t station) {
    std::string s;
    putHex(s, station, 2);
    s += kPcNumber;
    return s;
}

// Rows of the computer link's own map: a row per kind and range.
constexpr map::Row row(DeviceKind k, uint32_t first, uint32_t last, uint32_t base, uint8_t width) {
    return {k, first, last, map::Space::kClassic, base, width, map::Mark::kSure};
}
// Each row's bytes end before the next base. For example, D0-D7999 at 2 bytes each take 16000
// bytes, 0x2000 to 0x5E7F, below 0x6000; CN0-CN199 take 400 bytes, ending at 0x158F, below 0x1600.
constexpr map::Row kRows[] = {
    row(DeviceKind::kX, 0, 0377, 0x0000, 0), row(DeviceKind::kY, 0, 0377, 0x0040, 0),
    row(DeviceKind::kM, 0, 7679, 0x0100, 0), row(DeviceKind::kM, 8000, 8511, 0x0500, 0),
    row(DeviceKind::kS, 0, 4095, 0x0600, 0), row(DeviceKind::kTS, 0, 511, 0x0800, 0),
    row(DeviceKind::kCS, 0, 255, 0x0880, 0), row(DeviceKind::kTN, 0, 511, 0x1000, 2),
    row(DeviceKind::kCN, 0, 199, 0x1400, 2), row(DeviceKind::kCN, 200, 255, 0x1600, 4),
    row(DeviceKind::kD, 0, 7999, 0x2000, 2), row(DeviceKind::kD, 8000, 8511, 0x6000, 2),
};

// Keeps each family's name and ranges but swaps in kRows. The read and write byte limits are the
// BR and BW points divided by 8, rounded down: FX2N gets 32 and 20 bytes, while FX1S's 54 points
// give 6 bytes, which is 48 points.
struct LinkMaps {
    std::array<map::FamilyMap, std::size(map::kFamilies)> maps;
    LinkMaps() {
        for (size_t i = 0; i < maps.size(); ++i) {
            const map::FamilyMap& p = map::kFamilies[i];
            const Limits l = limitsOf(p.family);
            maps[i] = map::FamilyMap{p.family,
                                     p.name,
                                     p.ranges,
                                     kRows,
                                     0,
                                     static_cast<uint8_t>(l.brPoints / 8),
                                     static_cast<uint8_t>(l.bwPoints / 8),
                                     l.mark};
        }
    }
};

}  // namespace

std::string_view commandText(Command c) {
    for (const CommandName& n : kCommands) {
        if (n.command == c) {
            return n.text;
        }
    }
    return "??";
}

// Exact, case-sensitive match against the two-letter names; nullopt for anything else.
std::optional<Command> parseCommand(std::string_view text) {
    for (const CommandName& n : kCommands) {
        if (n.text == text) {
            return n.command;
        }
    }
    return std::nullopt;
}

// Most significant nibble first, with exactly `digits` digits; higher nibbles are dropped, so
// 0x1A3 with 2 digits gives "A3".
void putHex(std::string& out, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out += kHex[(value >> (4 * i)) & 0xF];
    }
}

// At most 8 digits, so the value always fits 32 bits. "0A" gives 10; "0a", an empty text or a sign
// all give nullopt.
std::optional<uint32_t> hexValue(std::string_view text) {
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    uint32_t v = 0;
    for (const char c : text) {
        const char* at = std::find(kHex, kHex + 16, c);
        if (at == kHex + 16) {
            return std::nullopt;
        }
        v = v << 4 | static_cast<uint32_t>(at - kHex);
    }
    return v;
}

// An unsigned byte sum, kept to its low byte. For example, "05FF" is 0x30+0x35+0x46+0x46 = 0xF1,
// which gives "F1".
std::string sumText(std::string_view chars) {
    uint32_t sum = 0;
    for (const char c : chars) {
        sum += static_cast<uint8_t>(c);
    }
    std::string out;
    putHex(out, sum & 0xFF, 2);
    return out;
}

// Only the low nibble of waitDigit is sent, as one hex digit; the area follows it unchanged.
std::string request(const Framing& f, uint32_t station, Command c, uint32_t waitDigit,
                    std::string_view area) {
    std::string body = stationText(station);
    body += commandText(c);
    putHex(body, waitDigit, 1);
    body += area;
    return frame(f, kEnq, body, true);
}

std::string dataReply(const Framing& f, uint32_t station, std::string_view area) {
    std::string body = stationText(station);
    body += area;
    body += kEtx;
    return frame(f, kStx, body, true);
}

// ACK and NAK blocks are built without a sum, whatever the framing says.
std::string ackBlock(const Framing& f, uint32_t station) {
    return frame(f, kAck, stationText(station), false);
}

std::string nakBlock(const Framing& f, uint32_t station, uint8_t code) {
    std::string body = stationText(station);
    putHex(body, code, 2);
    return frame(f, kNak, body, false);
}

// The terms are ENQ, station and PC number, command, wait digit, area, sum and CR LF. A format-1
// request with its sum and a 7-character area takes 1+4+2+1+7+2 = 17 characters.
uint32_t requestChars(const Framing& f, uint32_t area) {
    return 1 + 4 + 2 + 1 + area + (f.sum ? 2 : 0) + (f.format == 4 ? 2 : 0);
}

// The terms are STX, station and PC number, data, ETX, sum and CR LF; this must match what
// dataReply() builds, because replyNeeds() and takeReply() size replies by it.
uint32_t dataReplyChars(const Framing& f, uint32_t area) {
    return 1 + 4 + area + 1 + (f.sum ? 2 : 0) + (f.format == 4 ? 2 : 0);
}

// ACK, two station digits and "FF": 5 characters. A NAK adds its two-digit code, for 7.
uint32_t ackChars(const Framing& f) {
    return 5 + (f.format == 4 ? 2 : 0);
}

uint32_t nakChars(const Framing& f) {
    return 7 + (f.format == 4 ? 2 : 0);
}

// The first head of the kind is used. X and Y numbers become octal digits (the loop runs at least
// once, so 0 gives "0"), and zeros fill the room left after the head. X 32 at width 5 gives
// "X0040"; D 10000 at width 5 needs 5 digits in a room of 4, so it gives nullopt.
std::optional<std::string> headText(DeviceKind kind, uint32_t number, size_t width) {
    for (const HeadName& h : kHeads) {
        if (h.kind != kind) {
            continue;
        }
        const bool octal = kind == DeviceKind::kX || kind == DeviceKind::kY;
        std::string digits = octal ? "" : std::to_string(number);
        if (octal) {
            for (uint32_t n = number; n != 0 || digits.empty(); n /= 8) {
                digits.insert(digits.begin(), static_cast<char>('0' + n % 8));
            }
        }
        const size_t room = width - h.text.size();
        if (digits.size() > room) {
            return std::nullopt;
        }
        return std::string(h.text) + std::string(room - digits.size(), '0') + digits;
    }
    return std::nullopt;
}

// The first head the text starts with decides the kind. Every other character must be a digit: 0-7
// for X and Y, 0-9 for the rest. "X0040" gives X 32.
std::optional<Device> parseHead(std::string_view head) {
    if (head.size() != 5 && head.size() != 7) {
        return std::nullopt;
    }
    for (const HeadName& h : kHeads) {
        if (!head.starts_with(h.text)) {
            continue;
        }
        const std::string_view digits = head.substr(h.text.size());
        const bool octal = h.kind == DeviceKind::kX || h.kind == DeviceKind::kY;
        uint32_t n = 0;
        for (const char c : digits) {
            if (c < '0' || c > (octal ? '7' : '9')) {
                return std::nullopt;
            }
            n = n * (octal ? 8 : 10) + static_cast<uint32_t>(c - '0');
        }
        return Device{h.kind, n, -1};
    }
    return std::nullopt;
}

std::string_view nakMeaning(uint8_t code) {
    for (const NakName& n : kNakCodes) {
        if (n.code == code) {
            return n.meaning;
        }
    }
    return "a code the PLC's manual does not list";
}

// A family not in kLimits (kAuto among them) gets the smallest of each count over all rows, so any
// family can use it. For example, BR becomes 54 points and TT 254 characters. It has no Q commands
// and keeps the first row's mark.
Limits limitsOf(Family f) {
    for (const Limits& l : kLimits) {
        if (l.family == f) {
            return l;
        }
    }
    Limits least = kLimits[0];
    least.family = Family::kAuto;
    for (const Limits& l : kLimits) {
        least.brPoints = std::min(least.brPoints, l.brPoints);
        least.wrWords = std::min(least.wrWords, l.wrWords);
        least.wrBitWords = std::min(least.wrBitWords, l.wrBitWords);
        least.counter32 = std::min(least.counter32, l.counter32);
        least.bwPoints = std::min(least.bwPoints, l.bwPoints);
        least.wwWords = std::min(least.wwWords, l.wwWords);
        least.wwBitWords = std::min(least.wwBitWords, l.wwBitWords);
        least.btPoints = std::min(least.btPoints, l.btPoints);
        least.wtPoints = std::min(least.wtPoints, l.wtPoints);
        least.ttChars = std::min(least.ttChars, l.ttChars);
        least.qCommands = false;
    }
    return least;
}

// This returns the first code listed for the family, so kAuto gives the FX0N code. It returns 0
// only for a family with no row.
uint8_t modelCodeOf(Family f) {
    for (const ModelCode& m : kModelCodes) {
        if (m.family == f) {
            return m.code;
        }
    }
    return 0;
}

// The maps are built once, on first use; function-local static initialisation runs once even with
// concurrent callers. The reference stays valid for the rest of the program. A family without a
// map gets the last one.
const map::FamilyMap& deviceMap(Family f) {
    static const LinkMaps maps;
    for (const map::FamilyMap& m : maps.maps) {
        if (m.family == f) {
            return m;
        }
    }
    return maps.maps.back();
}

}  // namespace fxclient::link

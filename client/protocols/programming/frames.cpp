// The frames fxclient sends, built on the driver's frame facts (control
// characters, hex fields, the sum).
#include "fxlink/frames.h"

#include <algorithm>
#include <cctype>

#include "internal.h"

namespace fxclient::detail {
namespace {

namespace fx = zel::fx;

// describeFrame() treats a body starting with this character as an extended command.
constexpr char kExtPrefix = 'E';

// The command characters after STX.
std::string_view commandText(Command c) {
    // Any value outside these cases gives an empty command.
    switch (c) {
        case Command::kRead:
            return "0";
        case Command::kWrite:
            return "1";
        case Command::kForceOn:
            return "7";
        case Command::kForceOff:
            return "8";
        case Command::kExtRead:
            return "E00";
        case Command::kExtWrite:
            return "E10";
        case Command::kExtForceOn:
            return "E7";
        case Command::kExtForceOff:
            return "E8";
    }
    return "";
}

void putHex2(std::string& out, uint32_t byte) {
    uint8_t digits[2];
    fx::PutHex2(digits, byte);
    out.append(reinterpret_cast<const char*>(digits), 2);
}

// Writes the high byte's two digits, then the low byte's.
void putHex4(std::string& out, uint32_t word) {
    putHex2(out, word >> 8);
    putHex2(out, word);
}

// A frame starts with STX followed by the command characters.
std::string begin(Command c) {
    std::string f(1, static_cast<char>(fx::kStx));
    f += commandText(c);
    return f;
}

// ETX and the sum of everything after STX.
std::string finish(std::string f) {
    f += static_cast<char>(fx::kEtx);
    const auto* p = reinterpret_cast<const uint8_t*>(f.data());
    putHex2(f, fx::FrameSum(p + 1, p + f.size() - 1));
    return f;
}

}  // namespace

// A string of only whitespace gives an empty view. The result points into s, so s must outlive it.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Each char is cast to unsigned char before std::toupper, since a negative value other than EOF is
// undefined there. lowerCase() does the same.
std::string upperCase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return out;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return out;
}

std::string enqFrame() {
    return std::string(1, static_cast<char>(fx::kEnq));
}

// The address goes out as 4 hex digits and the byte count as 2. For example, readFrame(false,
// 0x1000, 2) gives STX "0" "1000" "02" ETX and then the sum.
std::string readFrame(bool extended, uint32_t address, uint32_t bytes) {
    std::string f = begin(extended ? Command::kExtRead : Command::kRead);
    putHex4(f, address);
    putHex2(f, bytes);
    return finish(std::move(f));
}

// The count comes from data.size(), followed by two digits per byte.
std::string writeFrame(bool extended, uint32_t address, std::span<const uint8_t> data) {
    std::string f = begin(extended ? Command::kExtWrite : Command::kWrite);
    putHex4(f, address);
    putHex2(f, static_cast<uint32_t>(data.size()));
    for (const uint8_t b : data) {
        putHex2(f, b);
    }
    return finish(std::move(f));
}

// The bit address is written low byte first, unlike the addresses of read and write frames. For
// example, 0x1234 is sent as "3412".
std::string forceFrame(bool extended, bool on, uint32_t bitAddress) {
    const Command c = extended ? (on ? Command::kExtForceOn : Command::kExtForceOff)
                               : (on ? Command::kForceOn : Command::kForceOff);
    std::string f = begin(c);
    putHex2(f, bitAddress);
    putHex2(f, bitAddress >> 8);
    return finish(std::move(f));
}

// The extended read command "E00" is two characters longer than "0".
uint32_t readRequestChars(bool extended) {
    return fx::ReadRequestLength() + (extended ? 2 : 0);
}

uint32_t dataReplyChars(uint32_t bytes) {
    return fx::DataReplyLength(bytes);
}

// The body leaves out STX and the last three characters, which are ETX and the two sum digits. An
// 'E' followed by '7' or '8' is a 2-character command, and any other 'E' command is 3. The rest is
// shown as a 4-character address, a 2-character count, and up to 16 data characters, with "..."
// after longer data. For example, readFrame(false, 0x1000, 2) is shown as "0 1000 02".
std::string describeFrame(std::string_view frame) {
    if (frame.size() == 1 && static_cast<uint8_t>(frame[0]) == fx::kEnq) {
        return "ENQ";
    }
    if (frame.size() < 4 || static_cast<uint8_t>(frame[0]) != fx::kStx) {
        return "?";
    }
    const std::string_view body = frame.substr(1, frame.size() - 4);
    const size_t cmd = body.starts_with(kExtPrefix)
                           ? (body.size() >= 3 && body[1] != '7' && body[1] != '8' ? 3 : 2)
                           : 1;
    std::string out(body.substr(0, cmd));
    std::string_view rest = body.substr(std::min(cmd, body.size()));
    out += ' ';
    out += rest.substr(0, 4);
    if (rest.size() > 4) {
        out += ' ';
        out += rest.substr(4, 2);
    }
    if (rest.size() > 6) {
        constexpr size_t kShown = 16;
        out += ' ';
        out += rest.substr(6, kShown);
        if (rest.size() > 6 + kShown) {
            out += "...";
        }
    }
    return out;
}

// Decoding starts after the first character and stops before the last three. For example, an
// 8-character reply holding "1234" between STX and ETX and its sum yields two bytes, and the loop
// stops at i = 5. The reply is not checked here.
std::vector<uint8_t> replyData(std::string_view reply) {
    std::vector<uint8_t> out;
    const auto* p = reinterpret_cast<const uint8_t*>(reply.data());
    for (size_t i = 1; i + 4 <= reply.size(); i += 2) {
        out.push_back(fx::HexByte(p + i));
    }
    return out;
}

// Counts the start bit, the data bits, a parity bit unless parity is 'N', and the stop bits. For
// example, 7 data bits, parity 'E' and 1 stop bit give 10.
uint32_t bitsPerChar(const Line& line) {
    return 1u + line.dataBits + (line.parity == 'N' ? 0u : 1u) + line.stopBits;
}

}  // namespace fxclient::detail

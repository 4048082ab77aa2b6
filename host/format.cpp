/*
 * Turns driver data into text for people and JSON for programs. Bytes from the PLC's banner pass
 * through the code page 437 table and a small UTF-8 encoder. Numbers go through one hexadecimal
 * helper, which serves byte dumps, value texts and the JSON info record. Result codes map to a
 * word and an exit status, and failureReport puts the driver's last message first. timeStamp
 * renders a poll time to the millisecond, in UTC or in local time with its offset.
 */
#include "format.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zelfx {

namespace {

// Code points of the upper half of code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char32_t, 128> kCp437High{
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç',      U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä',
    U'Å', U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û',      U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥',
    U'₧', U'ƒ', U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ',      U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼',
    U'¡', U'«', U'»', U'░', U'▒', U'▓', U'│', U'┤',      U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗',
    U'╝', U'╜', U'╛', U'┐', U'└', U'┴', U'┬', U'├',      U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩',
    U'╦', U'╠', U'═', U'╬', U'╧', U'╨', U'╤', U'╥',      U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘',
    U'┌', U'█', U'▄', U'▌', U'▐', U'▀', U'α', U'ß',      U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ',
    U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩', U'≡',      U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈',
    U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};

// Encodes one code point as one, two or three UTF-8 bytes, enough for code points below 0x10000;
// e.g. U+00E9 gives 0xC3 then 0xA9 (0xE9 >> 6 is 3, 0xE9 & 0x3F is 0x29).
void appendUtf8(std::string& out, char32_t cp) {
    auto put = [&out](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    auto c = static_cast<uint32_t>(cp);
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

// The low `digits` hexadecimal digits of `value`, upper case.
std::string hexDigits(uint64_t value, int digits) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out(static_cast<size_t>(digits), '0');
    // Fills from the right, shifting four bits per digit, so digits above the width are cut and
    // missing ones stay '0': hexDigits(0xABC, 2) gives "BC", hexDigits(5, 4) gives "0005".
    for (auto it = out.rbegin(); it != out.rend(); ++it, value >>= 4) {
        *it = kDigits[value & 0xF];
    }
    return out;
}

}  // namespace

std::string cp437ToUtf8(std::string_view text) {
    std::string out;
    // Each input byte becomes at most three output bytes, so one reservation covers the worst
    // case.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        // Bytes 0x80 and up index the table from 0. Printable ASCII and line feeds pass unchanged,
        // while tabs, carriage returns, DEL and the other control bytes are dropped.
        if (byte >= 0x80) {
            appendUtf8(out, kCp437High[byte - 0x80u]);
        } else if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            out.push_back(ch);
        }
    }
    return out;
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        out += hexDigits(static_cast<unsigned char>(ch), 2);
    }
    return out;
}

std::string lineText(const LineParams& line) {
    static constexpr std::string_view kParity = "NOEMS";
    static constexpr std::array<std::string_view, 3> kStop{"1", "1.5", "2"};
    std::string out = std::to_string(line.baudRate) + " " + std::to_string(line.dataBits);
    // The parity code indexes the letters N O E M S and the stop-bit code indexes 1, 1.5, 2; a
    // code out of range prints '?'. E.g. 9600 baud, 7 data bits, parity 2 and stop bits 0 give
    // "9600 7E1".
    out += line.parity < kParity.size() ? kParity[line.parity] : '?';
    out += line.stopBits < kStop.size() ? kStop[line.stopBits] : "?";
    return out;
}

std::string valueText(ValueKind kind, int64_t value) {
    if (kind == ValueKind::Bit) {
        return value != 0 ? "1" : "0";
    }
    unsigned bits = elementBits(kind);
    // Masks the value to the element width before printing its hex, so a negative value shows its
    // two's-complement bits: a 16-bit -1 gives "-1 (0xFFFF)", with 16 / 4 = 4 hex digits.
    uint64_t raw = static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1);
    return std::to_string(value) + " (0x" + hexDigits(raw, static_cast<int>(bits / 4)) + ")";
}

std::string_view resultWord(int32_t result) {
    switch (result) {
        case ZEL_DONE:
            return "done";
        case ZEL_REFUSED:
            return "refused";
        default:
            return "failed";
    }
}

int exitStatusFor(int32_t result) {
    // Only done and refused pass through as they are; any other code, known or not, becomes the
    // failed status.
    return result == ZEL_DONE || result == ZEL_REFUSED ? result : ZEL_FAILED;
}

std::string failureReport(std::string_view what, int32_t result,
                          std::span<const LogEntry> messages) {
    std::string out = "zelfx: " + std::string(what) + " " + std::string(resultWord(result));
    // With no log there is nothing to quote, so the raw result number goes into the headline
    // instead.
    if (messages.empty()) {
        return out + " (result " + std::to_string(result) + ", no message from the driver)\n";
    }
    // The last message is taken as the cause and heads the report; the earlier ones follow in
    // their original order, indented.
    out += ": " + messages.back().text + "\n";
    for (const auto& m : messages.first(messages.size() - 1)) {
        out += "  " + m.text + "\n";
    }
    return out;
}

nlohmann::ordered_json logJson(std::span<const LogEntry> log) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& m : log) {
        out.push_back({{"level", m.level}, {"text", m.text}});
    }
    return out;
}

nlohmann::ordered_json lineJson(const LineParams& line) {
    return {{"baudRate", line.baudRate},
            {"dataBits", line.dataBits},
            {"stopBits", line.stopBits},
            {"parity", line.parity}};
}

nlohmann::ordered_json addrJson(const AddrDesc& addr) {
    return {{"plc", addr.plc},
            {"area", addr.area},
            {"address", addr.address},
            {"bit", addr.bit},
            {"elementBits", addr.elementBits}};
}

nlohmann::ordered_json infoJson(const Info& info) {
    // The banner goes out as hex digits so that its raw bytes reach JSON unchanged, whatever their
    // encoding.
    return {{"result", info.result},
            {"driverCode", info.driverCode},
            {"name", info.name},
            {"contextSize", info.contextSize},
            {"infoValueA", info.infoValueA},
            {"infoValueB", info.infoValueB},
            {"defaultLine", lineJson(info.defaultLine)},
            {"bannerHex", hexBytes(info.banner)}};
}

std::string timeStamp(std::chrono::system_clock::time_point t, bool utc) {
    using namespace std::chrono;
    const std::time_t secs = system_clock::to_time_t(t);
    // Milliseconds come from the full time since the epoch, since time_t keeps only whole seconds.
    const auto ms =
        static_cast<int>(duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000);
    std::tm tm{};
    if (utc) {
        // The reentrant POSIX variants fill the caller's tm rather than a shared buffer.
        gmtime_r(&secs, &tm);
    } else {
        localtime_r(&secs, &tm);
    }
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    if (utc) {
        std::snprintf(out, sizeof out, "%s.%03dZ", date, ms);
    } else {
        // tm_gmtoff is in seconds east of UTC. In minutes, 3600 becomes 60 and prints "+01:00",
        // and -16200 becomes -270 and prints "-04:30"; the sign is printed once, and labs feeds
        // the hours and minutes.
        const long offset = tm.tm_gmtoff / 60;
        std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, ms, offset < 0 ? '-' : '+',
                      std::labs(offset) / 60, std::labs(offset) % 60);
    }
    return out;
}

}  // namespace zelfx

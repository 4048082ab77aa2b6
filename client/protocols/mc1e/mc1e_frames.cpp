// MC protocol 1E frames, binary and ASCII, both directions.
#include <algorithm>
#include <cstdio>

#include "protocols/mc1e/mc1e.h"

namespace fxclient::mc1e {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Two upper-case hex digits of the low byte of `v`, high digit first: 0x5B gives "5B", and 0x1FF
// gives "FF".
std::string hexByte(uint32_t v) {
    return {kHexDigits[(v >> 4) & 0xF], kHexDigits[v & 0xF]};
}

// Writes fields in the order the code puts them: binary numbers low byte
// first, ASCII as hex digits high digit first.
class Writer {
  public:
    // The code is fixed per adapter, so one Writer serves a whole frame in one code.
    explicit Writer(Code code) : ascii_(code == Code::kAscii) {}
    // ASCII spends two characters per byte, binary one; either way only the low 8 bits of `v` are
    // written.
    void byte(uint32_t v) {
        if (ascii_) {
            out_ += hexByte(v);
        } else {
            out_ += static_cast<char>(v & 0xFF);
        }
    }
    // Writes the low `bytes` bytes of `v`. Binary goes least significant first and ASCII most
    // significant first, so number(0x4420, 2) gives 20 44 in binary and "4420" in ASCII.
    void number(uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            byte(v >> (8 * (ascii_ ? bytes - 1 - i : i)));
        }
    }
    // A head device: binary number then code, ASCII code then number.
    void device(DeviceKind kind, uint32_t number) {
        const auto* row = deviceCode(kind);
        const uint16_t code = row ? row->code : 0;
        if (ascii_) {
            this->number(code, 2);
            this->number(number, 4);
        } else {
            this->number(number, 4);
            this->number(code, 2);
        }
    }
    // Bit data: binary one nibble a point (first in the high nibble), ASCII
    // one character a point; an odd count ends in a dummy 0.
    void bits(std::span<const uint8_t> bits) {
        // Points are taken two at a time. Any nonzero value counts as 1, and a missing second
        // point of an odd count is written as 0. Points 1,0,1 give the bytes 10 10 in binary and
        // "1010" in ASCII.
        for (size_t i = 0; i < bits.size(); i += 2) {
            const uint32_t hi = bits[i] ? 1 : 0;
            const uint32_t lo = i + 1 < bits.size() && bits[i + 1] ? 1 : 0;
            if (ascii_) {
                out_ += static_cast<char>('0' + hi);
                out_ += static_cast<char>('0' + lo);
            } else {
                out_ += static_cast<char>(hi << 4 | lo);
            }
        }
    }
    void raw(std::string_view s) { out_ += s; }
    std::string take() { return std::move(out_); }

  private:
    bool ascii_;
    std::string out_;
};

// Reads fields in the same order; fails on short input or (ASCII) a
// character that is no hex digit.
class Reader {
  public:
    Reader(Code code, std::string_view in) : ascii_(code == Code::kAscii), in_(in) {}
    size_t unit() const { return ascii_ ? 2 : 1; }  // wire bytes of one byte
    size_t pos() const { return pos_; }
    // pos_ never passes in_.size(), because every read first checks has(), so the subtraction
    // cannot wrap.
    bool has(size_t wireBytes) const { return in_.size() - pos_ >= wireBytes; }
    // Tells a frame that is merely short (read more and try again) from one that can never parse.
    bool badHex() const { return badHex_; }
    // Returns nullopt when input runs out or, in ASCII, when a character is no hex digit; only the
    // second case sets badHex_. Both characters are consumed even when one is bad.
    std::optional<uint32_t> byte() {
        if (!has(unit())) {
            return std::nullopt;
        }
        if (!ascii_) {
            return static_cast<uint8_t>(in_[pos_++]);
        }
        const int hi = hexDigit(in_[pos_]);
        const int lo = hexDigit(in_[pos_ + 1]);
        pos_ += 2;
        if (hi < 0 || lo < 0) {
            badHex_ = true;
            return std::nullopt;
        }
        return static_cast<uint32_t>(hi * 16 + lo);
    }
    // Inverse of Writer::number. ASCII builds the value high byte first ("0064" gives 0x64);
    // binary places byte i at bits 8i (64 00 gives 0x64). Any failed byte fails the whole number.
    std::optional<uint32_t> number(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            const auto b = byte();
            if (!b) {
                return std::nullopt;
            }
            v = ascii_ ? (v << 8 | *b) : (v | *b << (8 * i));
        }
        return v;
    }
    // The bits of `n` points (a dummy point after an odd count).
    std::optional<std::vector<uint8_t>> bits(uint32_t n) {
        std::vector<uint8_t> out;
        // Odd counts carry one dummy point, so 3 points read 4 characters in ASCII or 2 bytes in
        // binary.
        const uint32_t padded = n + (n % 2);
        if (ascii_) {
            // In ASCII each point is one character, so the count is compared to `padded` and not
            // to padded times unit().
            if (!has(padded)) {
                return std::nullopt;
            }
            for (uint32_t i = 0; i < padded; ++i) {
                const char c = in_[pos_++];
                // In ASCII only '0' and '1' are taken as bit data, not any hex digit.
                if (c != '0' && c != '1') {
                    badHex_ = true;
                    return std::nullopt;
                }
                out.push_back(static_cast<uint8_t>(c - '0'));
            }
        } else {
            for (uint32_t i = 0; i < padded / 2; ++i) {
                const auto b = byte();
                if (!b) {
                    return std::nullopt;
                }
                // Each nibble must be 0 or 1, so only the bytes 00, 01, 10 and 11 pass this mask.
                if ((*b & 0xEE) != 0) {
                    badHex_ = true;
                    return std::nullopt;
                }
                out.push_back(static_cast<uint8_t>(*b >> 4));
                out.push_back(static_cast<uint8_t>(*b & 1));
            }
        }
        // Drops the dummy point of an odd count, so the caller gets exactly `n` values.
        out.resize(n);
        return out;
    }

  private:
    bool ascii_;
    std::string_view in_;
    size_t pos_ = 0;
    bool badHex_ = false;
};

// Zero-padded upper-case hex of at least `digits` digits: hexText(1, 4) gives "0001".
std::string hexText(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// "D100", "X17" (octal), "CN200".
std::string deviceText(DeviceKind kind, uint32_t number) {
    // X and Y numbers print in octal and the rest in decimal, so number 15 of X prints "X17". A
    // kind with no table row prints as "?".
    const DeviceCode* dc = deviceCode(kind);
    char buf[24];
    std::snprintf(buf, sizeof buf,
                  kind == DeviceKind::kX || kind == DeviceKind::kY ? "%s%o" : "%s%u",
                  dc ? std::string(dc->name).c_str() : "?", number);
    return buf;
}

}  // namespace

// Accepts lower-case digits so that requests and replies written in either case parse.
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

// Accepts exactly the subheaders of Command: 00H–05H and 13H–16H.
bool isCommand(uint8_t s) {
    return s <= 0x05 || (s >= 0x13 && s <= 0x16);
}

std::string_view commandName(Command c) {
    switch (c) {
        case Command::kBitRead:
            return "batch read (bits)";
        case Command::kWordRead:
            return "batch read (words)";
        case Command::kBitWrite:
            return "batch write (bits)";
        case Command::kWordWrite:
            return "batch write (words)";
        case Command::kBitTest:
            return "random write (bits)";
        case Command::kWordTest:
            return "random write (words)";
        case Command::kRun:
            return "remote RUN";
        case Command::kStop:
            return "remote STOP";
        case Command::kModel:
            return "model read";
        case Command::kLoopback:
            return "loop-back";
    }
    return "?";
}

const DeviceCode* deviceCode(DeviceKind k) {
    for (const DeviceCode& c : kDeviceCodes) {
        if (c.kind == k) {
            return &c;
        }
    }
    return nullptr;
}

const DeviceCode* deviceByCode(uint16_t code) {
    for (const DeviceCode& c : kDeviceCodes) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

// Commands without a row (RUN, STOP, model read, loop-back) get a row of zeros, so maxPoints
// reports 0 points for them.
const CommandLimit& limitOf(Command c) {
    for (const CommandLimit& l : kLimits) {
        if (l.command == c) {
            return l;
        }
    }
    static constexpr CommandLimit kNone{Command::kRun, 0, 0, 0, 0, Mark::kSure};
    return kNone;
}

// `number` matters only for counters: CN200 and above take the 32-bit column. For example, 01H
// gives 32 words on M, 64 points on D and 64 words (32 counters) on CN200, while 00H on D gives 0
// because word devices take no bit units.
uint32_t maxPoints(Command c, DeviceKind kind, uint32_t number) {
    const DeviceCode* dc = deviceCode(kind);
    if (dc == nullptr) {
        return 0;
    }
    const CommandLimit& l = limitOf(c);
    const bool bitUnits =
        c == Command::kBitRead || c == Command::kBitWrite || c == Command::kBitTest;
    if (dc->bitDevice) {
        return bitUnits ? l.bitPoints : l.bitWords;
    }
    if (bitUnits) {
        return 0;
    }
    return kind == DeviceKind::kCN && number >= 200 ? l.counter32Words : l.wordPoints;
}

std::optional<Family> familyOfModel(uint8_t code) {
    for (const ModelName& m : kModelNames) {
        if (m.code == code) {
            return m.family;
        }
    }
    return std::nullopt;
}

std::optional<uint8_t> modelOfFamily(Family f) {
    for (const ModelName& m : kModelNames) {
        if (m.family == f) {
            return m.code;
        }
    }
    return std::nullopt;
}

uint16_t monitoringTimer(std::chrono::milliseconds timeout) {
    // Half the time-out, cut to whole 250 ms steps. A 3000 ms time-out gives 3000 / 2 / 250 = 6
    // steps (1.5 s). A 400 ms time-out gives 0, which is raised to 1 because the result is clamped
    // to 1–FFFFH.
    const auto units = timeout.count() / 2 / kTimerStep.count();
    return static_cast<uint16_t>(std::clamp<int64_t>(units, 1, 0xFFFF));
}

std::string endCodeText(uint8_t end, uint8_t abnormal) {
    // A code missing from kEndCodes keeps this text, and still prints its number.
    std::string text = "unknown code";
    for (const EndCode& e : kEndCodes) {
        if (e.code == end) {
            text = std::string(e.text);
        }
    }
    // For 5BH the abnormal code goes into both parts; only 10H gets a name.
    if (end == kEndAbnormal) {
        return hexByte(end) + "H/" + hexByte(abnormal) + "H (" + text + "; abnormal code " +
               hexByte(abnormal) + "H" + (abnormal == 0x10 ? ": PC number" : "") + ")";
    }
    return hexByte(end) + "H (" + text + ")";
}

// Goes by the command alone, whatever the device kind.
bool Request::bitUnits() const {
    return command == Command::kBitRead || command == Command::kBitWrite ||
           command == Command::kBitTest;
}

// Every request opens with the subheader, PC number FFH and the 2-byte timer. A binary 01H for
// D100 x3 with timer 4 is 01 FF 04 00 64 00 00 00 20 44 03 00.
std::string encodeRequest(Code code, const Request& r) {
    Writer w(code);
    w.byte(static_cast<uint8_t>(r.command));
    w.byte(kPcNumber);
    w.number(r.timer, 2);
    switch (r.command) {
        case Command::kBitRead:
        case Command::kWordRead:
        case Command::kBitWrite:
        case Command::kWordWrite:
            w.device(r.kind, r.head);
            // A count of 256 wraps to 00; parseRequest maps 00 back to 256 only for 00H.
            w.byte(r.points & 0xFF);  // 256 bits go as 00
            w.byte(0);
            if (r.command == Command::kBitWrite) {
                w.bits(r.bits);
            }
            // Words follow the count for any batch request that holds them; 03H is the command
            // whose data they are.
            for (const uint16_t v : r.words) {
                w.number(v, 2);
            }
            break;
        case Command::kBitTest:
        case Command::kWordTest:
            // Random writes carry a one-byte count and 00. Each entry is a device, then one byte
            // (0/1) for 04H or a 2-byte word for 05H.
            w.byte(static_cast<uint32_t>(r.entries.size()));
            w.byte(0);
            for (const Entry& e : r.entries) {
                w.device(e.device.kind, e.device.number);
                if (r.command == Command::kBitTest) {
                    w.byte(e.value ? 1 : 0);
                } else {
                    w.number(e.value, 2);
                }
            }
            break;
        case Command::kLoopback:
            // The loop-back count is one byte, followed by the bytes themselves.
            w.byte(static_cast<uint32_t>(r.data.size()));
            for (const uint8_t b : r.data) {
                w.byte(b);
            }
            break;
        case Command::kRun:
        case Command::kStop:
        case Command::kModel:
            break;
    }
    return w.take();
}

// A kIncomplete result means the input ran out on sound characters, so the caller should wait for
// more bytes and call again with the longer input. kBad means the input can never parse.
ReplyParse parseReply(Code code, const Request& r, std::string_view bytes) {
    ReplyParse p;
    Reader in(code, bytes);
    const auto bad = [&](std::string why) {
        p.state = ReplyParse::State::kBad;
        p.why = std::move(why);
        return p;
    };
    const auto sub = in.byte();
    const auto end = sub ? in.byte() : std::nullopt;
    if (!end) {
        return in.badHex() ? bad("a header that is not hexadecimal") : p;
    }
    // The reply must answer this very request; a reply with another subheader fails here and is
    // not read on.
    const uint32_t expected = static_cast<uint8_t>(r.command) | kReplyBit;
    if (*sub != expected) {
        return bad("subheader " + hexByte(*sub) + "H, expected " + hexByte(expected) + "H");
    }
    p.reply.subheader = static_cast<uint8_t>(*sub);
    p.reply.end = static_cast<uint8_t>(*end);
    // An error reply has no data: it ends after the end code, or after the abnormal code and its
    // 00 for 5BH.
    if (*end != 0) {
        if (*end == kEndAbnormal) {
            const auto abnormal = in.number(2);
            if (!abnormal) {
                return in.badHex() ? bad("an abnormal code that is not hexadecimal") : p;
            }
            // The abnormal code is followed by 00; binary: low byte first.
            p.reply.abnormal =
                static_cast<uint8_t>(code == Code::kAscii ? *abnormal >> 8 : *abnormal & 0xFF);
        }
        p.state = ReplyParse::State::kDone;
        p.used = in.pos();
        return p;
    }
    switch (r.command) {
        case Command::kBitRead: {
            // A count of 0 in the request stands for 256 bits, as encodeRequest sends it.
            auto bits = in.bits(r.points == 0 ? 256 : r.points);
            if (!bits) {
                return in.badHex() ? bad("bit data other than 0 and 1") : p;
            }
            p.reply.bits = std::move(*bits);
            break;
        }
        case Command::kWordRead:
            // One word per counted point; for bit devices and 32-bit counters the count is already
            // in words.
            for (uint32_t i = 0; i < r.points; ++i) {
                const auto v = in.number(2);
                if (!v) {
                    return in.badHex() ? bad("word data that is not hexadecimal") : p;
                }
                p.reply.words.push_back(static_cast<uint16_t>(*v));
            }
            break;
        case Command::kModel:
        case Command::kLoopback: {
            // A model reply carries 2 bytes, the model code and 00. A loop-back reply carries its
            // own count, which must match what was sent.
            uint32_t n = 2;
            if (r.command == Command::kLoopback) {
                const auto count = in.byte();
                if (!count) {
                    return in.badHex() ? bad("a count that is not hexadecimal") : p;
                }
                if (*count != r.data.size()) {
                    return bad("loop-back of " + std::to_string(*count) + " bytes, sent " +
                               std::to_string(r.data.size()));
                }
                n = *count;
            }
            for (uint32_t i = 0; i < n; ++i) {
                const auto b = in.byte();
                if (!b) {
                    return in.badHex() ? bad("data that is not hexadecimal") : p;
                }
                p.reply.data.push_back(static_cast<uint8_t>(*b));
            }
            break;
        }
        // Writes, random writes, RUN and STOP answer with the header only.
        default:
            break;
    }
    p.state = ReplyParse::State::kDone;
    p.used = in.pos();
    return p;
}

// The caller can read this many bytes, call again with them, and repeat until the answer stops
// growing; then parseReply can run on the whole reply.
size_t replyLength(Code code, const Request& r, std::string_view got) {
    const size_t unit = code == Code::kAscii ? 2 : 1;
    Reader in(code, got);
    const auto sub = in.byte();
    const auto end = sub ? in.byte() : std::nullopt;
    if (!end) {
        // Until the subheader and end code are there, only the 2-byte header is asked for.
        return 2 * unit;
    }
    if (*end != 0) {
        // 5BH adds the abnormal code and its 00, so 4 units in all; other error codes stop after 2
        // units.
        return (*end == kEndAbnormal ? 4 : 2) * unit;
    }
    switch (r.command) {
        case Command::kBitRead: {
            const uint32_t n = r.points == 0 ? 256 : r.points;
            // ASCII spends one character per point, rounded up to even; binary spends one byte per
            // two points. Three points need 2+2 = 4 bytes in binary and 4+4 = 8 characters in
            // ASCII.
            return 2 * unit + (code == Code::kAscii ? n + n % 2 : (n + 1) / 2);
        }
        case Command::kWordRead:
            // The header plus 2 bytes per word: 3 words take 8 bytes in binary and 16 characters
            // in ASCII.
            return (2 + 2 * size_t{r.points}) * unit;
        case Command::kModel:
            return 4 * unit;
        case Command::kLoopback:
            // The header, the count byte and the echoed bytes.
            return (3 + r.data.size()) * unit;
        default:
            return 2 * unit;
    }
}

// A kBad result with end 0 means no reply is possible. Otherwise `end` is the completion code the
// server should send back under `subheader`.
RequestParse parseRequest(Code code, std::string_view bytes) {
    RequestParse p;
    Reader in(code, bytes);
    const bool ascii = code == Code::kAscii;
    const auto bad = [&](uint8_t end, std::string why) {
        p.state = RequestParse::State::kBad;
        p.end = end;
        p.why = std::move(why);
        p.used = bytes.size();  // no length field: the rest cannot be framed
        return p;
    };
    const auto sub = in.byte();
    if (!sub) {
        return in.badHex() ? bad(0, "a subheader that is not hexadecimal") : p;
    }
    p.subheader = static_cast<uint8_t>(*sub);
    if (!isCommand(p.subheader)) {
        // An unknown subheader is answered with 50H. A subheader that is not hex at all gets no
        // answer, since there is nothing to echo.
        return bad(0x50, "subheader " + hexByte(*sub) + "H");
    }
    Request& r = p.request;
    r.command = static_cast<Command>(*sub);
    const auto pc = in.byte();
    const auto timer = pc ? in.number(2) : std::nullopt;
    if (!timer) {
        return in.badHex() ? bad(0x54, "a header that is not hexadecimal") : p;
    }
    r.timer = static_cast<uint16_t>(*timer);
    // Yields (device code, number). ASCII puts the code first and binary the number first, the
    // order Writer::device writes.
    const auto device = [&]() -> std::optional<std::pair<uint16_t, uint32_t>> {
        if (ascii) {
            const auto c = in.number(2);
            const auto n = c ? in.number(4) : std::nullopt;
            return n ? std::optional(std::pair{static_cast<uint16_t>(*c), *n}) : std::nullopt;
        }
        const auto n = in.number(4);
        const auto c = n ? in.number(2) : std::nullopt;
        return c ? std::optional(std::pair{static_cast<uint16_t>(*c), *n}) : std::nullopt;
    };
    const auto incomplete = [&](const char* what) {
        return in.badHex() ? bad(0x54, std::string(what) + " that is not hexadecimal") : p;
    };
    // Devices are named by kind; an unknown code is kept as kD with the code
    // remembered through `unknown`, answered 56H by the caller.
    bool unknown = false;
    // A device code with no table row stands in as kD, so parsing can carry on to the end of the
    // frame and `used` covers the whole frame.
    const auto kindOf = [&](uint16_t c) {
        const DeviceCode* dc = deviceByCode(c);
        unknown = unknown || dc == nullptr;
        return dc ? dc->kind : DeviceKind::kD;
    };
    switch (r.command) {
        case Command::kBitRead:
        case Command::kWordRead:
        case Command::kBitWrite:
        case Command::kWordWrite: {
            const auto d = device();
            const auto n = d ? in.byte() : std::nullopt;
            const auto fixed = n ? in.byte() : std::nullopt;
            if (!fixed) {
                return incomplete("a device field");
            }
            r.kind = kindOf(d->first);
            r.head = d->second;
            // Only 00H takes 0 as 256 points; the other batch commands keep the count as sent.
            r.points = *n == 0 && r.command == Command::kBitRead ? 256 : *n;
            if (r.command == Command::kBitWrite) {
                // The 02H bit data is framed by the point count, including the dummy point of an
                // odd count.
                auto bits = in.bits(r.points);
                if (!bits) {
                    return in.badHex() ? bad(0x54, "bit data other than 0 and 1") : p;
                }
                r.bits = std::move(*bits);
            } else if (r.command == Command::kWordWrite) {
                for (uint32_t i = 0; i < r.points; ++i) {
                    const auto v = in.number(2);
                    if (!v) {
                        return incomplete("word data");
                    }
                    r.words.push_back(static_cast<uint16_t>(*v));
                }
            }
            break;
        }
        case Command::kBitTest:
        case Command::kWordTest: {
            const auto n = in.byte();
            const auto fixed = n ? in.byte() : std::nullopt;
            if (!fixed) {
                return incomplete("a count");
            }
            // The random write count is one byte, so a frame holds at most 255 entries.
            for (uint32_t i = 0; i < *n; ++i) {
                const auto d = device();
                const auto v =
                    d ? (r.command == Command::kBitTest ? in.byte() : in.number(2)) : std::nullopt;
                if (!v) {
                    return incomplete("an entry");
                }
                r.entries.push_back(
                    {Device{kindOf(d->first), d->second, -1}, static_cast<uint16_t>(*v)});
            }
            // For random writes the point count is the number of entries.
            r.points = *n;
            break;
        }
        case Command::kLoopback: {
            const auto n = in.byte();
            if (!n) {
                return incomplete("a count");
            }
            for (uint32_t i = 0; i < *n; ++i) {
                const auto b = in.byte();
                if (!b) {
                    return incomplete("loop-back data");
                }
                r.data.push_back(static_cast<uint8_t>(*b));
            }
            break;
        }
        case Command::kRun:
        case Command::kStop:
        case Command::kModel:
            break;
    }
    // The frame has been read whole before the PC number and device checks below, so a rejected
    // frame is still consumed exactly.
    p.used = in.pos();
    // A wrong PC number is answered with 5BH. It is checked before the device codes, so it wins
    // when both are wrong.
    if (*pc != kPcNumber) {
        p.state = RequestParse::State::kBad;
        p.end = kEndAbnormal;
        p.why = "PC number " + hexByte(*pc) + "H";
        return p;
    }
    if (unknown) {
        p.state = RequestParse::State::kBad;
        p.end = 0x56;
        p.why = "unknown device code";
        return p;
    }
    p.state = RequestParse::State::kDone;
    return p;
}

// Sets the reply bit itself, so callers pass the request's subheader. For 5BH the abnormal code
// and a 00 follow the end code.
std::string encodeError(Code code, uint8_t subheader, uint8_t end, uint8_t abnormal) {
    Writer w(code);
    w.byte(subheader | kReplyBit);
    w.byte(end);
    if (end == kEndAbnormal) {
        w.byte(abnormal);
        w.byte(0);
    }
    return w.take();
}

std::string encodeReply(Code code, const Request& r, const Reply& reply) {
    // Any nonzero end code gets the bare error frame, and reply data is ignored.
    if (reply.end != 0) {
        return encodeError(code, static_cast<uint8_t>(r.command), reply.end, reply.abnormal);
    }
    Writer w(code);
    w.byte(static_cast<uint8_t>(r.command) | kReplyBit);
    w.byte(0);
    switch (r.command) {
        case Command::kBitRead:
            w.bits(reply.bits);
            break;
        case Command::kWordRead:
            for (const uint16_t v : reply.words) {
                w.number(v, 2);
            }
            break;
        // The loop-back count comes before the bytes, then falls through to the byte loop it
        // shares with the model read.
        case Command::kLoopback:
            w.byte(static_cast<uint32_t>(reply.data.size()));
            [[fallthrough]];
        case Command::kModel:
            for (const uint8_t b : reply.data) {
                w.byte(b);
            }
            break;
        // Writes, random writes, RUN and STOP answer with the header alone.
        default:
            break;
    }
    return w.take();
}

// Gives "01 batch read (words) D100 x3" for a word read. Random writes list each entry as
// device=value in 4 hex digits, as in "Y17=0001".
std::string describeRequest(const Request& r) {
    std::string out =
        hexByte(static_cast<uint8_t>(r.command)) + " " + std::string(commandName(r.command));
    switch (r.command) {
        case Command::kBitRead:
        case Command::kWordRead:
        case Command::kBitWrite:
        case Command::kWordWrite:
            out += " " + deviceText(r.kind, r.head) + " x" + std::to_string(r.points);
            break;
        case Command::kBitTest:
        case Command::kWordTest:
            for (const Entry& e : r.entries) {
                out += " " + deviceText(e.device.kind, e.device.number) + "=" + hexText(e.value, 4);
            }
            break;
        case Command::kLoopback:
            out += " " + std::to_string(r.data.size()) + " bytes";
            break;
        default:
            break;
    }
    return out;
}

}  // namespace fxclient::mc1e

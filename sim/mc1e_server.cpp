/*
 * Answers MC protocol 1E requests for a Plc. Mc1eStream gathers TCP bytes and passes each fully
 * parsed frame to Plc::respondMc1e; answerDatagram does the same with one UDP datagram.
 * respondMc1e evaluates the request first, without changing memory: evaluate1e only collects the
 * writes and run/stop it would make. It then encodes the reply or an error end code and draws a
 * fault from the PLC's plan. Only after that, and only when the fault kind allows a write to be
 * stored, does it apply the collected writes. A partial TCP frame is dropped, and counted, once
 * timeoutMs_ passes without new bytes.
 */
#include "mc1e_server.h"

#include <algorithm>
#include <utility>

namespace fxsim {
namespace {

namespace mc = fxclient::mc1e;
using mc::Command;

// The nak fault: abnormal completion, as when the adapter cannot reach the
// PLC (abnormal code 11H).
constexpr uint8_t kFaultAbnormal = 0x11;

constexpr uint8_t kPoints = 0x57;  // count, end past the last device, odd 32-bit count
constexpr uint8_t kHead = 0x58;    // head out of range, word device in a bit command, not on 16
constexpr uint8_t kDevice = 0x56;  // device designation wrong

// A nonzero end is the error end code that refuses the request. writes and run are only applied by
// respondMc1e after the fault is drawn.
struct Evaluation {
    uint8_t end = 0;
    mc::Reply reply;
    std::vector<std::pair<Device, uint32_t>> writes;  // what a stored request changes
    std::optional<bool> run;                          // 13H/14H
    std::string what;
};

// C200 and above are the 32-bit counters; each takes two words in a word command.
bool isCounter32(DeviceKind kind, uint32_t number) {
    return kind == DeviceKind::kCN && number >= 200;
}

// Devices [head, head + n) must all exist: 58H when the head does not, 57H
// when the run goes past the last one.
uint8_t checkRun(const Memory& m, DeviceKind kind, uint32_t head, uint32_t n) {
    // The head is tested first, so a missing head gives 58H even when the run is also short. E.g.
    // with devices 0-511, head 510 with n 4 gives 57H at device 512.
    if (!m.has({kind, head})) {
        return kHead;
    }
    for (uint32_t i = 1; i < n; ++i) {
        if (!m.has({kind, head + i})) {
            return kPoints;
        }
    }
    return 0;
}

// A batch command's devices and the units of its count.
struct Span {
    uint8_t end = 0;
    uint32_t devices = 0;   // devices covered
    uint32_t perPoint = 1;  // devices per count unit (16 for bit devices in words)
    bool counter32 = false;
};

// The order of the checks decides which end code a request gets when it breaks several rules.
Span batchSpan(const Memory& m, const mc::Request& r) {
    Span s;
    const mc::DeviceCode* dc = mc::deviceCode(r.kind);
    if (dc == nullptr) {
        s.end = kDevice;
        return s;
    }
    // maxPoints returns 0 when a word device is named in a bit command.
    const uint32_t limit = mc::maxPoints(r.command, r.kind, r.head);
    if (limit == 0) {
        s.end = kHead;  // a word device in a bit command
        return s;
    }
    if (r.points == 0 || r.points > limit) {
        s.end = kPoints;
        return s;
    }
    // A bit device read or written in word units must start on a multiple of 16, and each point
    // covers 16 bits; e.g. head M16 with 2 points covers M16-M47, 32 devices.
    if (dc->bitDevice && !r.bitUnits()) {
        if (r.head % 16 != 0) {
            s.end = kHead;
            return s;
        }
        s.perPoint = 16;
    }
    // A 32-bit counter takes two words, so 4 points cover 2 counters and an odd count is refused
    // with 57H.
    s.counter32 = isCounter32(r.kind, r.head);
    if (s.counter32 && r.points % 2 != 0) {
        s.end = kPoints;
        return s;
    }
    s.devices = s.counter32 ? r.points / 2 : r.points * s.perPoint;
    // E.g. C190 with 10 points ends at 200 and is accepted; with 11 points it would reach C200 and
    // is refused.
    if (r.kind == DeviceKind::kCN && !s.counter32 && r.head + s.devices > 200) {
        s.end = kPoints;  // C0-C199 and C200-C255 do not mix
        return s;
    }
    s.end = checkRun(m, r.kind, r.head, s.devices);
    return s;
}

// Reads from memory go straight into the reply. Writes are only recorded, so a refused or faulted
// request changes nothing.
Evaluation evaluate1e(Plc& plc, const mc::Request& r) {
    Evaluation e;
    Memory& m = plc.memory();
    e.what = mc::describeRequest(r);
    switch (r.command) {
        case Command::kBitRead:
        case Command::kWordRead:
        case Command::kBitWrite:
        case Command::kWordWrite: {
            const Span s = batchSpan(m, r);
            if ((e.end = s.end) != 0) {
                return e;
            }
            const bool write = r.command == Command::kBitWrite || r.command == Command::kWordWrite;
            // A write must carry exactly one bit or word per point, else 57H.
            if (write &&
                (r.command == Command::kBitWrite ? r.bits.size() : r.words.size()) != r.points) {
                e.end = kPoints;
                return e;
            }
            if (r.command == Command::kBitRead) {
                for (uint32_t i = 0; i < r.points; ++i) {
                    e.reply.bits.push_back(static_cast<uint8_t>(m.get({r.kind, r.head + i})));
                }
            } else if (r.command == Command::kBitWrite) {
                for (uint32_t i = 0; i < r.points; ++i) {
                    e.writes.push_back({{r.kind, r.head + i}, r.bits[i] ? 1u : 0u});
                }
            }
            if (r.command == Command::kWordRead || r.command == Command::kWordWrite) {
                for (uint32_t w = 0; w < r.points; ++w) {
                    // Word w packs devices head + 16w + b into bit b. On a write the packed word
                    // is unused, because the words are cleared below.
                    if (s.perPoint == 16) {
                        uint32_t word = 0;
                        for (uint32_t b = 0; b < 16; ++b) {
                            const Device d{r.kind, r.head + w * 16 + b};
                            if (write) {
                                e.writes.push_back({d, (uint32_t{r.words[w]} >> b) & 1u});
                            } else {
                                word |= m.get(d) << b;
                            }
                        }
                        e.reply.words.push_back(static_cast<uint16_t>(word));
                    } else if (s.counter32) {
                        const Device d{r.kind, r.head + w / 2};
                        if (write && w % 2 == 1) {
                            e.writes.push_back(
                                {d, uint32_t{r.words[w - 1]} | uint32_t{r.words[w]} << 16});
                        }
                        e.reply.words.push_back(static_cast<uint16_t>(m.get(d) >> (16 * (w % 2))));
                    } else {
                        const Device d{r.kind, r.head + w};
                        if (write) {
                            e.writes.push_back({d, r.words[w]});
                        }
                        e.reply.words.push_back(static_cast<uint16_t>(m.get(d)));
                    }
                }
                // A write's reply carries no data; the words were built only because the read and
                // write loop is shared.
                if (write) {
                    e.reply.words.clear();
                }
            }
            return e;
        }
        case Command::kBitTest:
        case Command::kWordTest:
            // A test request may hold at most the command's word limit plus its bit limit in
            // entries, and at least one.
            if (r.entries.empty() || r.entries.size() > mc::limitOf(r.command).wordPoints +
                                                            mc::limitOf(r.command).bitPoints) {
                e.end = kPoints;
                return e;
            }
            for (const mc::Entry& x : r.entries) {
                const mc::DeviceCode* dc = mc::deviceCode(x.device.kind);
                const auto kind = x.device.kind;
                const uint32_t n = x.device.number;
                if (r.command == Command::kBitTest) {
                    if (!dc->bitDevice) {
                        e.end = kHead;
                    } else if (!m.has({kind, n})) {
                        e.end = kHead;
                    } else if (x.value > 1) {
                        e.end = kPoints;
                    } else {
                        e.writes.push_back({{kind, n}, x.value});
                    }
                } else if (isCounter32(kind, n)) {
                    e.end = kDevice;
                } else if (dc->bitDevice) {
                    if (n % 16 != 0) {
                        e.end = kHead;
                    } else if ((e.end = checkRun(m, kind, n, 16)) == 0) {
                        for (uint32_t b = 0; b < 16; ++b) {
                            e.writes.push_back({{kind, n + b}, (x.value >> b) & 1u});
                        }
                    }
                } else if ((e.end = checkRun(m, kind, n, 1)) == 0) {
                    e.writes.push_back({{kind, n}, x.value});
                }
                // One bad entry clears every write collected so far, so a test stores either all
                // its entries or none.
                if (e.end != 0) {
                    e.writes.clear();
                    return e;
                }
            }
            return e;
        case Command::kRun:
        case Command::kStop:
            e.run = r.command == Command::kRun;
            return e;
        case Command::kModel: {
            // The model code comes from the profile's family, or 0 when the family has none.
            const auto code = mc::modelOfFamily(m.profile().family);
            e.reply.data = {code.value_or(0), 0};
            return e;
        }
        case Command::kLoopback:
            // With no bytes or more than 254, the end is 57H; the echoed data is then never
            // encoded, since an error reply is built instead.
            if (r.data.empty() || r.data.size() > 254) {
                e.end = kPoints;
            }
            e.reply.data = r.data;
            return e;
    }
    return e;
}

}  // namespace

// Only the first parsed.used bytes are kept as the request text, since the buffer may hold further
// requests.
Action Plc::respondMc1e(mc::Code code, const mc::RequestParse& parsed, std::string_view bytes) {
    Action a;
    a.request = std::string(bytes.substr(0, parsed.used));
    Evaluation e;
    const mc::Request& r = parsed.request;
    if (parsed.state == mc::RequestParse::State::kDone) {
        e = evaluate1e(*this, r);
    } else {
        e.end = parsed.end;
        e.what = "refused: " + parsed.why;
    }
    // Any collected write, or any run/stop, makes the request a Write, even if it is refused
    // later.
    const bool changes = !e.writes.empty() || e.run.has_value();
    if (e.end != 0) {
        a.kind = RequestKind::Refused;
        // A parsed request refused by evaluation is a Range refusal; a parse failure with end 50H
        // is a Command refusal; any other parse failure is Malformed.
        a.refusal = parsed.state == mc::RequestParse::State::kDone ? Refusal::Range
                    : e.end == 0x50                                ? Refusal::Command
                                                                   : Refusal::Malformed;
        a.what = e.what + (parsed.state == mc::RequestParse::State::kDone
                               ? " refused: " + mc::endCodeText(e.end)
                               : std::string());
        if (e.end != 0) {
            a.reply = mc::encodeError(code, parsed.subheader, e.end,
                                      e.end == mc::kEndAbnormal ? 0x10 : 0);
        }
    } else {
        a.kind = changes ? RequestKind::Write : RequestKind::Read;
        a.what = e.what;
        e.reply.end = 0;
        a.reply = mc::encodeReply(code, r, e.reply);
    }
    // A frame that parsed as bad but carries no end code gets no reply.
    if (parsed.state == mc::RequestParse::State::kBad && parsed.end == 0) {
        a.reply.clear();  // nothing to answer to
    }
    // The fault is drawn after the reply is built. Nak replaces any reply, even a cleared one,
    // with an abnormal end.
    a.fault = plan_.next();
    switch (a.fault.kind) {
        case FaultKind::Nak:
            a.reply = mc::encodeError(code, parsed.subheader, mc::kEndAbnormal, kFaultAbnormal);
            break;
        case FaultKind::BadSum:
            // No sum in 1E: the reply names another command.
            if (!a.reply.empty()) {
                // The error header is encoded with end 0 and the subheader's low bit flipped, then
                // the reply's body past its header (4 characters in ASCII, 2 bytes in binary) is
                // appended. E.g. subheader 01H becomes 00H.
                a.reply = mc::encodeError(code, static_cast<uint8_t>(parsed.subheader ^ 0x01), 0) +
                          a.reply.substr(code == mc::Code::kAscii ? 4 : 2);
            }
            break;
        default:
            applyFault(a);
            break;
    }
    // Writes and run/stop are stored only for accepted writes whose fault kind lets them through.
    // M8000 follows the run state whenever the memory has it.
    if (a.kind == RequestKind::Write && storesWrite(a.fault.kind)) {
        for (const auto& [d, v] : e.writes) {
            memory_.set(d, v);
        }
        if (e.run) {
            running_ = *e.run;
            if (memory_.has({DeviceKind::kM, 8000})) {
                memory_.set({DeviceKind::kM, 8000}, running_ ? 1 : 0);
            }
        }
        a.stored = true;
    }
    count(a);
    return a;
}

// Empty input returns at once, so it neither refreshes the timeout nor drops a stale frame.
std::vector<Action> Mc1eStream::feed(std::string_view bytes, uint64_t nowMs) {
    std::vector<Action> out;
    if (bytes.empty()) {
        return out;
    }
    // A partial frame that has gone stale is dropped before the new bytes can join it.
    expire(nowMs);
    lastMs_ = nowMs;
    buffer_ += bytes;
    // One chunk may hold several requests; each is answered in order until only an incomplete tail
    // is left. min keeps the erase within the buffer.
    while (!buffer_.empty()) {
        const auto parsed = mc::parseRequest(code_, buffer_);
        if (parsed.state == mc::RequestParse::State::kIncomplete) {
            break;
        }
        out.push_back(plc_.respondMc1e(code_, parsed, buffer_));
        buffer_.erase(0, std::min(parsed.used, buffer_.size()));
    }
    return out;
}

// Counts the dropped partial frame in the PLC's stats before clearing it.
void Mc1eStream::expire(uint64_t nowMs) {
    if (const auto d = deadline(); d && nowMs >= *d) {
        ++plc_.stats().dropped;
        reset();
    }
}

// The timeout runs only while a partial frame is buffered.
std::optional<uint64_t> Mc1eStream::deadline() const {
    if (buffer_.empty()) {
        return std::nullopt;
    }
    return lastMs_ + timeoutMs_;
}

void Mc1eStream::reset() {
    buffer_.clear();
}

// A datagram must be exactly one request. A short datagram, or one with bytes left over, becomes a
// bad parse with 57H over the whole datagram, so it still gets an error reply.
Action answerDatagram(Plc& plc, mc::Code code, std::string_view datagram) {
    auto parsed = mc::parseRequest(code, datagram);
    if (parsed.state == mc::RequestParse::State::kIncomplete ||
        (parsed.state == mc::RequestParse::State::kDone && parsed.used != datagram.size())) {
        parsed.state = mc::RequestParse::State::kBad;
        parsed.end = kPoints;
        parsed.why = "a datagram of " + std::to_string(datagram.size()) + " bytes";
        parsed.used = datagram.size();
    }
    return plc.respondMc1e(code, parsed, datagram);
}

}  // namespace fxsim

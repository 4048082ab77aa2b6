/*
 * Simulates a serial line of PLC stations that answer a computer-link protocol. feed gathers bytes
 * into a block and uses blockLength to see when it is complete. answer checks the station, PLC
 * number, line ending and sum, and evaluate decodes the command and builds the reply. Writes and
 * run changes are held in pending_ until applyFault has drawn a fault and distorted the reply, and
 * only some faults let them be stored. Copies made by sibling share the station map and fault plan
 * but keep their own partial block, so evaluate and applyFault must run as a pair inside one
 * answer call.
 */
#include "link_line.h"

#include <algorithm>

namespace fxsim {
namespace {

namespace link = fxclient::link;
using link::Command;

// These kinds are addressed one bit at a time: BR and BW demand them, and word commands pack 16 of
// them per word.
bool isBitKind(DeviceKind k) {
    return k == DeviceKind::kX || k == DeviceKind::kY || k == DeviceKind::kM ||
           k == DeviceKind::kS || k == DeviceKind::kTS || k == DeviceKind::kCS;
}

// CN200 and above are 32-bit counters, carried as 8 hex digits per point instead of 4.
bool isCounter32(const Device& d) {
    return d.kind == DeviceKind::kCN && d.number >= 200;
}

// Maps a NAK code to the stats category it is counted under; any code not listed counts as
// Command.
Refusal refusalOf(uint8_t code) {
    switch (code) {
        case link::kNakSum:
            return Refusal::Checksum;
        case link::kNakCharacter:
            return Refusal::Malformed;
        case link::kNakArea:
            return Refusal::Range;
        default:
            return Refusal::Command;
    }
}

// A refusal with its code, while a request is evaluated.
struct Refuse {
    uint8_t code;
    std::string why;
};

// QR and QW carry 7-character device heads, the other commands 5; both blockLength and evaluate
// rely on this width.
size_t headWidth(Command c) {
    return c == Command::kQR || c == Command::kQW ? 7 : 5;
}

}  // namespace

// Each station gets its own Plc with model codes set. stations_ is a reference into the map that
// stationsPtr_ owns.
LinkLine::LinkLine(const std::vector<uint32_t>& stations, const Profile& profile,
                   link::Framing framing, FaultPlan plan, uint32_t charTimeoutMs)
    : stationsPtr_(std::make_shared<std::map<uint32_t, Station>>()),
      stations_(*stationsPtr_),
      profile_(&profile),
      framing_(framing),
      plan_(std::make_shared<FaultPlan>(std::move(plan))),
      timeoutMs_(charTimeoutMs) {
    for (const uint32_t n : stations) {
        Station s;
        s.plc = std::make_unique<Plc>(profile);
        s.plc->memory().setModelCodes();
        stations_.emplace(n, std::move(s));
    }
}

// Only the shared station map, fault plan, settings and remote_ are copied; the partial block and
// the counters of this line are not, and stations_ is bound to the shared map.
LinkLine::LinkLine(const LinkLine& other)
    : stationsPtr_(other.stationsPtr_),
      stations_(*stationsPtr_),
      profile_(other.profile_),
      framing_(other.framing_),
      plan_(other.plan_),
      timeoutMs_(other.timeoutMs_),
      remote_(other.remote_) {}

std::unique_ptr<LinkLine> LinkLine::sibling() const {
    return std::unique_ptr<LinkLine>(new LinkLine(*this));
}

// Returns nullptr for a number that is not on the line.
Plc* LinkLine::station(uint32_t number) {
    auto it = stations_.find(number);
    return it == stations_.end() ? nullptr : it->second.plc.get();
}

std::vector<uint32_t> LinkLine::stations() const {
    std::vector<uint32_t> out;
    for (const auto& [n, s] : stations_) {
        out.push_back(n);
    }
    return out;
}

// Unknown station numbers are ignored.
void LinkLine::setPowered(uint32_t number, bool on) {
    if (auto it = stations_.find(number); it != stations_.end()) {
        it->second.powered = on;
    }
}

bool LinkLine::running(uint32_t number) const {
    auto it = stations_.find(number);
    return it != stations_.end() && it->second.running;
}

// skipped belongs to the line, not to a station, so it replaces the summed value rather than
// adding to it.
Stats LinkLine::totals() const {
    Stats t;
    for (const auto& [n, s] : stations_) {
        t += s.plc->stats();
    }
    t.skipped = skipped_;
    return t;
}

void LinkLine::reset() {
    frame_.clear();
}

// lastMs_ moves only when feed is called, so the timeout runs from the last call that carried
// bytes, not from the last byte.
void LinkLine::expire(uint64_t nowMs) {
    if (!frame_.empty() && nowMs >= lastMs_ + timeoutMs_) {
        frame_.clear();
    }
}

std::optional<uint64_t> LinkLine::deadline() const {
    if (frame_.empty()) {
        return std::nullopt;
    }
    return lastMs_ + timeoutMs_;
}

// Gives the full length of the block in frame_, or nullopt while too few bytes are in to tell.
// frame_ must not be empty. Format 4 adds CR LF. For example, WR on D0100 with sum check has an
// 8-character header, 5 head and 2 count characters and 2 sum digits: 17 characters in all.
std::optional<size_t> LinkLine::blockLength() const {
    const size_t tail = framing_.format == 4 ? 2 : 0;
    const char first = frame_[0];
    if (first == link::kAck) {
        // ACK st pc is 5 characters; NAK st pc plus a 2-digit code is 7.
        return 5 + tail;
    }
    if (first == link::kNak) {
        return 7 + tail;
    }
    if (first == link::kEot || first == link::kCl) {
        return 1 + tail;
    }
    // ENQ st pc CMD w: the command says how long the area is.
    constexpr size_t kHeader = 8;
    if (frame_.size() < kHeader) {
        return std::nullopt;
    }
    const auto c = link::parseCommand(std::string_view(frame_).substr(5, 2));
    const size_t sum = framing_.sum ? 2 : 0;
    if (!c) {
        // An unknown command ends the block at its header, so answer refuses it without waiting
        // for bytes that may never come.
        return kHeader;  // refused as it stands
    }
    auto field = [&](size_t at, size_t digits) -> std::optional<uint32_t> {
        if (frame_.size() < kHeader + at + digits) {
            return std::nullopt;
        }
        return link::hexValue(std::string_view(frame_).substr(kHeader + at, digits));
    };
    auto count = [&](size_t at) -> std::optional<size_t> {
        const auto n = field(at, 2);
        if (!n) {
            return std::nullopt;
        }
        // A count of 00 stands for 256 points.
        return *n == 0 ? 256 : *n;
    };
    const size_t head = headWidth(*c);
    size_t area = 0;
    switch (*c) {
        case Command::kBR:
        case Command::kWR:
        case Command::kQR:
            area = head + 2;
            break;
        case Command::kBW:
        case Command::kWW:
        case Command::kQW: {
            if (frame_.size() < kHeader + head + 2) {
                return std::nullopt;
            }
            const auto n = count(head);
            if (!n) {
                // A count that is not hex also ends the block here, to be refused.
                return kHeader + head + 2;  // refused as it stands
            }
            size_t per = 4;
            if (*c == Command::kBW) {
                per = 1;
            } else if (const auto d =
                           link::parseHead(std::string_view(frame_).substr(kHeader, head));
                       d && d->kind == DeviceKind::kCN && d->number >= 200) {
                // With 32-bit counters each point takes 8 digits: WW on CN200 with count 02 has an
                // area of 5 + 2 + 16 = 23.
                per = 8;
            }
            area = head + 2 + per * *n;
            break;
        }
        case Command::kBT:
        case Command::kWT: {
            if (frame_.size() < kHeader + 2) {
                return std::nullopt;
            }
            const auto n = field(0, 2);
            if (!n) {
                return kHeader + 2;
            }
            // A BT entry is a 5-character head plus one set/reset digit, and a WT entry a head
            // plus 4 digits. Here a count of 00 means no entries, not 256.
            area = 2 + (*c == Command::kBT ? 6 : 9) * *n;
            break;
        }
        case Command::kTT: {
            if (frame_.size() < kHeader + 2) {
                return std::nullopt;
            }
            const auto n = field(0, 2);
            if (!n) {
                return kHeader + 2;
            }
            // TT carries its count and then that many characters to echo back.
            area = 2 + *n;
            break;
        }
        case Command::kRR:
        case Command::kRS:
        case Command::kPC:
            // These commands have no area beyond the header.
            break;
    }
    return kHeader + area + sum + tail;
}

std::vector<Action> LinkLine::feed(std::string_view bytes, uint64_t nowMs) {
    std::vector<Action> out;
    if (bytes.empty()) {
        return out;
    }
    expire(nowMs);
    lastMs_ = nowMs;
    for (const char c : bytes) {
        const bool starts = c == link::kEnq || c == link::kAck || c == link::kNak ||
                            c == link::kEot || c == link::kCl;
        // ENQ always starts a new block. ACK, NAK, EOT and CL only start one when no block is
        // open; otherwise they are taken as data of the open block.
        if (starts && (frame_.empty() || c == link::kEnq)) {
            frame_.assign(1, c);  // a new block abandons a partial one
        } else if (frame_.empty()) {
            // Bytes that arrive outside any block are counted and dropped.
            ++skipped_;
            continue;
        } else {
            frame_ += c;
        }
        const auto length = blockLength();
        if (length && frame_.size() >= *length) {
            // Only ENQ blocks get an answer. The lengths of other complete blocks add up in heard_
            // and are reported with the next answered request.
            if (frame_[0] == link::kEnq) {
                out.push_back(answer(frame_));
                out.back().heardChars = heard_;
                heard_ = 0;
            } else {
                heard_ += static_cast<uint32_t>(frame_.size());
            }
            frame_.clear();
        }
    }
    return out;
}

Action LinkLine::answer(std::string_view block) {
    Action a;
    a.request = std::string(block);
    a.kind = RequestKind::Refused;
    const auto number = link::hexValue(block.substr(1, 2));
    auto it = number ? stations_.find(*number) : stations_.end();
    if (it == stations_.end() || !it->second.powered) {
        // Station FF, a station that is not there or is off: nobody answers.
        a.what = "station " + std::string(block.substr(1, 2)) + ": nobody answers";
        return a;
    }
    Station& s = it->second;
    Plc& plc = *s.plc;
    const std::string st = "station " + std::to_string(*number) + ": ";
    auto refuse = [&](uint8_t code, const std::string& why) {
        a.kind = RequestKind::Refused;
        a.refusal = refusalOf(code);
        a.reply = link::nakBlock(framing_, *number, code);
        // The NAK code goes into the text as two hex digits.
        a.what = st + why + " (NAK " + std::string(1, "0123456789ABCDEF"[code >> 4]) +
                 std::string(1, "0123456789ABCDEF"[code & 15]) + ")";
    };
    const size_t tail = framing_.format == 4 ? 2 : 0;
    const size_t sum = framing_.sum ? 2 : 0;
    const auto c = link::parseCommand(block.substr(5, 2));
    // Checks run in this order and the first failure decides the NAK: length or command, CR LF,
    // PLC number, then sum.
    if (block.size() < 8 + sum + tail || !c) {
        refuse(link::kNakProtocol, "no such command '" + std::string(block.substr(5, 2)) + "'");
    } else if (tail != 0 && !block.ends_with("\r\n")) {
        refuse(link::kNakProtocol, "the block does not end in CR LF");
    } else if (block.substr(3, 2) != link::kPcNumber) {
        refuse(link::kNakPcNumber, "PLC number " + std::string(block.substr(3, 2)));
    } else if (framing_.sum && block.substr(block.size() - tail - 2, 2) !=
                                   link::sumText(block.substr(1, block.size() - tail - 3))) {
        refuse(link::kNakSum, "sum check error");
    } else {
        // A wait digit that is not hex gives no added delay.
        const auto wait = link::hexValue(block.substr(7, 1));
        // The area passed on excludes the header, sum and CR LF, but stays a view into block,
        // which evaluate depends on.
        a = evaluate(s, *number, block.substr(8, block.size() - 8 - sum - tail), wait.value_or(0));
        a.request = std::string(block);
        a.what = st + a.what;
    }
    ++plc.stats().requests;
    // A fault is drawn for every answered request, refused or not, so the plan advances once per
    // answered request.
    a.fault = plan_->next();
    applyFault(a, *number);
    // A Nak fault changes only the reply, so the request is not counted as refused unless it
    // already was.
    if (a.kind == RequestKind::Refused) {
        ++plc.stats().refused[static_cast<size_t>(a.refusal)];
    }
    if (!a.reply.empty()) {
        ++plc.stats().replies;
    }
    if (a.fault.kind != FaultKind::Ok) {
        ++plc.stats().faults[static_cast<size_t>(a.fault.kind)];
    }
    return a;
}

// Decodes the area of one request and returns the reply. Checks do not stop at the first failure,
// but only the first refusal is kept and becomes the NAK. Writes are gathered in a local list and,
// on success, handed to pending_ for applyFault; this method never changes memory itself.
Action LinkLine::evaluate(Station& s, uint32_t number, std::string_view area, uint32_t waitDigit) {
    Action a;
    a.delayMs = waitDigit * link::kWaitStepMs;
    Memory& mem = s.plc->memory();
    Stats& stats = s.plc->stats();
    const link::Limits lim = link::limitsOf(profile_->family);
    // The command is read three characters before the area, so area must be a view into the full
    // block as answer passes it.
    const auto c = *link::parseCommand(std::string_view(area.data() - 3, 2));
    const std::string cmd(link::commandText(c));
    std::vector<std::pair<Device, uint32_t>> writes;
    std::optional<Refuse> refused;
    auto refuse = [&](uint8_t code, std::string why) {
        if (!refused) {
            refused = Refuse{code, std::move(why)};
        }
    };
    auto has = [&](const Device& d) { return mem.has(d); };
    // A digit field that is not hex yields 0 and records a refusal, so later steps may run on 0
    // but the request is refused anyway.
    auto hex = [&](std::string_view t) -> uint32_t {
        const auto v = link::hexValue(t);
        if (!v) {
            refuse(link::kNakCharacter, "'" + std::string(t) + "' is not hex");
            return 0;
        }
        return *v;
    };
    auto headAt = [&](std::string_view text) -> std::optional<fxclient::Device> {
        const auto d = link::parseHead(text);
        if (!d) {
            refuse(link::kNakArea, "no device head '" + std::string(text) + "'");
        }
        return d;
    };
    const bool q = c == Command::kQR || c == Command::kQW;
    if (q && !lim.qCommands) {
        refuse(link::kNakArea, cmd + " is not a command of this PLC");
    }
    const size_t width = headWidth(c);
    std::string reply;
    switch (c) {
        case Command::kBR:
        case Command::kWR:
        case Command::kQR:
        case Command::kBW:
        case Command::kWW:
        case Command::kQW: {
            const bool read = c == Command::kBR || c == Command::kWR || c == Command::kQR;
            const bool bitCmd = c == Command::kBR || c == Command::kBW;
            const auto head = headAt(area.substr(0, width));
            uint32_t n = hex(area.substr(width, 2));
            n = n == 0 ? 256 : n;
            if (!head) {
                break;
            }
            const Device first{head->kind, head->number};
            const bool bits = isBitKind(first.kind);
            const bool wide = isCounter32(first);
            a.what = cmd + " " + deviceName(first, Naming::kClient) + " x" + std::to_string(n);
            a.kind = read ? RequestKind::Read : RequestKind::Write;
            uint32_t limit = 0;
            if (bitCmd) {
                limit = read ? lim.brPoints : lim.bwPoints;
                if (!bits) {
                    refuse(link::kNakArea, cmd + " takes bit devices");
                }
            } else if (bits) {
                limit = read ? lim.wrBitWords : lim.wwBitWords;
                // A word of bit devices must start on a 16-device boundary: M16 is accepted, M8
                // refused.
                if (first.number % 16 != 0) {
                    refuse(link::kNakArea, "a bit device's word must start at a multiple of 16");
                }
            } else {
                limit = wide ? lim.counter32 : (read ? lim.wrWords : lim.wwWords);
            }
            if (n > limit) {
                refuse(link::kNakArea,
                       std::to_string(n) + " points, more than " + std::to_string(limit));
            }
            // Word access to bit devices covers 16 devices per point, so WR on M0 with count 2
            // checks and reads M0 to M31.
            const uint32_t perPoint = bitCmd ? 1 : bits ? 16 : 1;
            const uint32_t devices = n * perPoint;
            for (uint32_t i = 0; i < devices && !refused; ++i) {
                if (!has({first.kind, first.number + i})) {
                    refuse(link::kNakArea,
                           deviceName({first.kind, first.number + i}, Naming::kClient) +
                               " is not a device of this PLC");
                }
            }
            // A range must not cross into the 32-bit counters: CN190 with count 16 ends at CN205
            // while CN190 is 16-bit, so it is refused.
            if (!refused && (first.kind == DeviceKind::kCN) &&
                isCounter32({first.kind, first.number + devices - 1}) != wide) {
                refuse(link::kNakArea, "CN199 and CN200 in one request");
            }
            if (refused) {
                break;
            }
            std::string_view data = area.substr(width + 2);
            if (read) {
                ++stats.reads;
                for (uint32_t p = 0; p < n; ++p) {
                    if (bitCmd) {
                        reply += mem.get({first.kind, first.number + p}) != 0 ? '1' : '0';
                    } else if (bits) {
                        uint32_t w = 0;
                        for (uint32_t b = 0; b < 16; ++b) {
                            // The lowest-numbered device goes into bit 0 of the word.
                            w |= (mem.get({first.kind, first.number + 16 * p + b}) & 1u) << b;
                        }
                        link::putHex(reply, w, 4);
                    } else if (wide) {
                        const uint32_t v = mem.get({first.kind, first.number + p});
                        const uint32_t lo = v & 0xFFFF;
                        const uint32_t hi = v >> 16;
                        // kCounterLowWordFirst decides which 16-bit half of the counter is sent
                        // first.
                        link::putHex(reply, link::kCounterLowWordFirst ? lo : hi, 4);
                        link::putHex(reply, link::kCounterLowWordFirst ? hi : lo, 4);
                    } else {
                        link::putHex(reply, mem.get({first.kind, first.number + p}), 4);
                    }
                }
                a.reply = link::dataReply(framing_, number, reply);
                return a;
            }
            ++stats.writes;
            for (uint32_t p = 0; p < n && !refused; ++p) {
                if (bitCmd) {
                    const char ch = data[p];
                    if (ch != '0' && ch != '1') {
                        refuse(link::kNakCharacter, "a bit that is neither 0 nor 1");
                    }
                    // A bad character still pushes a value, but a refused request never stores
                    // writes, so it does no harm.
                    writes.push_back({{first.kind, first.number + p}, ch == '1' ? 1u : 0u});
                } else if (bits) {
                    const uint32_t w = hex(data.substr(4 * p, 4));
                    for (uint32_t b = 0; b < 16; ++b) {
                        writes.push_back({{first.kind, first.number + 16 * p + b}, (w >> b) & 1u});
                    }
                } else if (wide) {
                    const uint32_t one = hex(data.substr(8 * p, 4));
                    const uint32_t two = hex(data.substr(8 * p + 4, 4));
                    // With the low word first, "1234" then "0001" gives 0x00011234.
                    const uint32_t v =
                        link::kCounterLowWordFirst ? (two << 16 | one) : (one << 16 | two);
                    writes.push_back({{first.kind, first.number + p}, v});
                } else {
                    writes.push_back({{first.kind, first.number + p}, hex(data.substr(4 * p, 4))});
                }
            }
            break;
        }
        case Command::kBT:
        case Command::kWT: {
            const uint32_t n = hex(area.substr(0, 2));
            const size_t entry = c == Command::kBT ? 6 : 9;
            a.kind = c == Command::kBT ? RequestKind::Force : RequestKind::Write;
            a.what = cmd + " x" + std::to_string(n);
            // Unlike the point count of the read and write commands, a count of 00 here is
            // refused, not taken as 256.
            if (n == 0 || n > (c == Command::kBT ? lim.btPoints : lim.wtPoints)) {
                refuse(link::kNakArea, std::to_string(n) + " entries");
            }
            for (uint32_t i = 0; i < n && !refused; ++i) {
                const std::string_view e = area.substr(2 + entry * i, entry);
                const auto d = headAt(e.substr(0, 5));
                if (!d) {
                    break;
                }
                const Device dev{d->kind, d->number};
                a.what += " " + deviceName(dev, Naming::kClient);
                if (c == Command::kBT) {
                    if (!isBitKind(dev.kind) || !has(dev)) {
                        refuse(link::kNakArea, deviceName(dev, Naming::kClient) +
                                                   " is not a bit device of this PLC");
                    } else if (e[5] != '0' && e[5] != '1') {
                        refuse(link::kNakCharacter, "set/reset is neither 1 nor 0");
                    } else {
                        writes.push_back({dev, e[5] == '1' ? 1u : 0u});
                    }
                    // A BT entry is done here; the rest of the loop is only for WT.
                    continue;
                }
                const uint32_t w = hex(e.substr(5, 4));
                if (isCounter32(dev)) {
                    refuse(link::kNakArea, "WT cannot write CN200-CN255");
                } else if (isBitKind(dev.kind)) {
                    if (dev.number % 16 != 0) {
                        refuse(link::kNakArea,
                               "a bit device's word must start at a multiple of 16");
                    }
                    for (uint32_t b = 0; b < 16 && !refused; ++b) {
                        if (!has({dev.kind, dev.number + b})) {
                            refuse(link::kNakArea, "not a device of this PLC");
                        }
                        writes.push_back({{dev.kind, dev.number + b}, (w >> b) & 1u});
                    }
                } else if (!has(dev)) {
                    refuse(link::kNakArea,
                           deviceName(dev, Naming::kClient) + " is not a device of this PLC");
                } else {
                    writes.push_back({dev, w});
                }
            }
            // The force or write is counted even when the request is then refused.
            if (c == Command::kBT) {
                ++stats.forces;
            } else {
                ++stats.writes;
            }
            break;
        }
        case Command::kRR:
        case Command::kRS:
            a.what = c == Command::kRR ? "remote RUN" : "remote STOP";
            // Remote RUN and STOP are refused unless remote_ is set; the run change waits in
            // pendingRun_ like a write.
            if (!remote_) {
                refuse(link::kNakRemote, a.what + " is not allowed");
                break;
            }
            a.kind = RequestKind::Write;
            break;
        case Command::kPC: {
            a.kind = RequestKind::Read;
            a.what = "model read";
            // Reads return before pending_ is set. It is already empty, because applyFault clears
            // it after every answered request.
            link::putHex(reply, link::modelCodeOf(profile_->family), 2);
            a.reply = link::dataReply(framing_, number, reply);
            return a;
        }
        case Command::kTT: {
            a.kind = RequestKind::Enq;
            const uint32_t n = hex(area.substr(0, 2));
            a.what = "loopback of " + std::to_string(n) + " characters";
            if (n == 0 || n > lim.ttChars) {
                refuse(link::kNakArea, "loopback of " + std::to_string(n) + " characters");
                break;
            }
            // The echo sends the whole area back, count digits included.
            a.reply = link::dataReply(framing_, number, area);
            return a;
        }
    }
    if (refused) {
        a.kind = RequestKind::Refused;
        a.refusal = refusalOf(refused->code);
        a.reply = link::nakBlock(framing_, number, refused->code);
        // The refusal reason follows whatever description was built up to that point, or the bare
        // command.
        a.what = (a.what.empty() ? cmd : a.what) + ": " + refused->why;
        return a;
    }
    a.reply = link::ackBlock(framing_, number);
    // Stored once the fault (drawn by the caller) lets the ACK out; the
    // writes wait in the action until then.
    pending_ = std::move(writes);
    // -1 means no run change, 1 RUN and 0 STOP.
    pendingRun_ = c == Command::kRR ? 1 : c == Command::kRS ? 0 : -1;
    return a;
}

// Distorts the reply according to the drawn fault, then stores the pending writes and run change
// only if the request was not refused and storesWrite accepts the fault. Either way pending_ and
// pendingRun_ are reset, so nothing carries into the next request.
void LinkLine::applyFault(Action& a, uint32_t number) {
    auto junk = [this](size_t n) {
        std::string s;
        while (s.size() < n) {
            // Junk is printable: values from 0x20 to 0x7F, with anything below 0x20 drawn again.
            const auto b = static_cast<char>(plan_->random() & 0x7F);
            if (b >= 0x20) {
                s += b;
            }
        }
        return s;
    };
    switch (a.fault.kind) {
        case FaultKind::Ok:
            break;
        case FaultKind::Nak:
            // A good reply becomes a sum NAK, but the request keeps its kind, so whether its
            // writes land is still up to storesWrite.
            a.reply = link::nakBlock(framing_, number, link::kNakSum);
            break;
        case FaultKind::Silent:
            a.reply.clear();
            break;
        case FaultKind::BadSum:
            if (!a.reply.empty()) {
                const size_t tail = framing_.format == 4 ? 2 : 0;
                const bool summed = a.reply[0] == link::kStx && framing_.sum;
                // The sum's last digit, or else a digit of the station.
                char& ch = summed ? a.reply[a.reply.size() - tail - 1] : a.reply[2];
                ch = ch == '0' ? '1' : '0';
            }
            break;
        case FaultKind::Short:
            if (!a.reply.empty()) {
                a.reply.pop_back();
            }
            break;
        case FaultKind::Extra:
            // One to eight junk characters follow the reply.
            a.reply += junk(1 + plan_->random() % 8);
            break;
        case FaultKind::Garbage:
            // Garbage keeps the length of the reply; an empty reply stays empty.
            a.reply = junk(a.reply.size());
            break;
        case FaultKind::Delay:
            a.delayMs += a.fault.delayMs;
            break;
        case FaultKind::Dup:
            a.copies = 2;
            break;
    }
    if (a.kind == RequestKind::Refused || !storesWrite(a.fault.kind)) {
        pending_.clear();
        pendingRun_ = -1;
        return;
    }
    Station& s = stations_.at(number);
    for (const auto& [d, v] : pending_) {
        s.plc->memory().set(d, v);
    }
    if (!pending_.empty()) {
        a.stored = true;
        ++s.plc->stats().stored;
    }
    if (pendingRun_ >= 0) {
        s.running = pendingRun_ == 1;
        // Where the profile has M8000, it follows the run state.
        if (s.plc->memory().has({DeviceKind::kM, 8000})) {
            s.plc->memory().set({DeviceKind::kM, 8000}, s.running ? 1u : 0u);
        }
    }
    pending_.clear();
    pendingRun_ = -1;
}

}  // namespace fxsim

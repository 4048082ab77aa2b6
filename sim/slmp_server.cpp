/*
 * Simulates an FX5 CPU answering SLMP requests, with one memory array per device type sized from
 * the family's ranges. respond parses a frame and hands it to evaluate, which reads the body and
 * builds the reply data together with a list of writes, a run state and a lock change, without
 * touching memory. respond then picks the normal or error reply, lets the fault plan alter it, and
 * only after that commits the deferred changes, when the fault kind stores writes and nothing was
 * refused. SlmpStream cuts a TCP byte stream into frames and drops partial ones that go stale.
 * answerSlmpDatagram treats one UDP datagram as exactly one frame. A Session carries the password
 * unlock, so evaluate and respond need the caller's session for every request.
 */
#include "slmp_server.h"

#include <algorithm>

namespace fxsim {
namespace sl = fxclient::slmp;

namespace {

// The type names fxsim answers 0101 with. Only the FX5U-32MR/DS code is
// seen on a PLC; the others are placeholders of the same form.
struct SimModel {
    std::string_view family;
    std::string_view typeName;
    uint16_t code;
};
// Answers to 0101 are looked up by family name.
constexpr SimModel kSimModels[] = {
    {"fx5u", "FX5U-32MR/DS", 0x4A41},
    {"fx5uc", "FX5UC-32MT/D", 0x4A91},
    {"fx5uj", "FX5UJ-24MR/ES", 0x4AB1},
    {"fx5s", "FX5S-30MR/ES", 0x4AD1},
};

// The end code a Nak fault puts in every reply, whatever the request.
constexpr uint16_t kEndFault = 0xC05F;  // the nak fault's answer

bool isBit(const sl::DeviceType& t) {
    return t.unit == sl::Unit::kBit;
}

}  // namespace

// The outcome of evaluating one request: end 0 means accepted, and writes, run and unlock are
// applied only by respond.
struct Fx5Plc::Eval {
    uint16_t end = 0;
    std::string what;
    std::string data;  // reply data, in the frame's code
    std::vector<std::pair<sl::Address, uint32_t>> writes;
    std::optional<bool> run;
    std::optional<bool> unlock;
};

Fx5Plc::Fx5Plc(const sl::FamilyProfile& family, sl::Code code, std::string password, FaultPlan plan)
    : family_(&family), code_(code), password_(std::move(password)), plan_(std::move(plan)) {
    // A range whose device name is unknown gets no array, so has refuses it. An array holds last+1
    // zeroed points, for example 8000 for a last of 7999; a repeated device replaces the earlier
    // array.
    for (const sl::Range& r : family.ranges) {
        if (const sl::DeviceType* t = sl::deviceByName(r.device)) {
            memory_[t->code].assign(size_t{r.last} + 1, 0);
        }
    }
}

bool Fx5Plc::has(const sl::Address& a, uint32_t points) const {
    const auto it = memory_.find(a.type->code);
    // The sum is widened to 64 bits so a number near 2^32 cannot wrap. With 8000 points, number
    // 7990 with 10 points passes (8000 <= 8000) and with 11 fails.
    return it != memory_.end() && points > 0 && uint64_t{a.number} + points <= it->second.size();
}

uint32_t Fx5Plc::get(const sl::Address& a) const {
    // at throws for an unknown type, but the index itself is not checked; callers check has first.
    return memory_.at(a.type->code)[a.number];
}

void Fx5Plc::set(const sl::Address& a, uint32_t value) {
    uint32_t v = value;
    // The value is cut to the device's unit: storing 0x12345 in a word device keeps 0x2345, a bit
    // keeps only bit 0, and a dword keeps all 32 bits.
    if (a.type->unit == sl::Unit::kBit) {
        v &= 1;
    } else if (a.type->unit == sl::Unit::kWord) {
        v &= 0xFFFF;
    }
    memory_.at(a.type->code)[a.number] = v;
}

Fx5Plc::Eval Fx5Plc::evaluate(const sl::Parsed& p, Session& session) {
    Eval e;
    const sl::Limits& lim = sl::limitsOf(*family_, code_);
    sl::Reader r(code_, p.body);
    sl::Writer out(code_);
    // refuse sets the end code, appends the reason and returns a copy of e, so a case can end with
    // return refuse(...).
    const auto refuse = [&](uint16_t end, std::string why) {
        e.end = end;
        e.what += (e.what.empty() ? "" : " ") + why;
        return e;
    };
    const auto checkRead = [&]() -> bool {
        // A failed read refuses with the reader's own end code and reason.
        if (!r.ok()) {
            refuse(r.end(), r.why());
            return false;
        }
        return true;
    };
    // A word of 16 bit points from `a`, or a word device's value.
    const auto wordAt = [&](const sl::Address& a) {
        if (!isBit(*a.type)) {
            return get(a);
        }
        // Point number+i goes to bit i: M0=1 and M3=1 give 0x0009. No range check is done here;
        // callers check has for 16 points first.
        uint32_t w = 0;
        for (uint32_t i = 0; i < 16; ++i) {
            w |= get({a.type, a.number + i}) << i;
        }
        return w;
    };
    const auto setWordAt = [&](const sl::Address& a, uint32_t v) {
        if (!isBit(*a.type)) {
            e.writes.push_back({a, v});
            return;
        }
        // The inverse of wordAt, but it only records writes for respond to commit.
        for (uint32_t i = 0; i < 16; ++i) {
            e.writes.push_back({{a.type, a.number + i}, (v >> i) & 1});
        }
    };
    // Points of `a` in word units: 16 per word on bit devices.
    const auto span = [](const sl::Address& a, uint32_t words) {
        return isBit(*a.type) ? words * 16 : words;
    };

    e.what = sl::commandName(p.command);
    // While locked, a session that has not unlocked can only send 1630; even 1631 is refused.
    if (locked() && !session.unlocked && p.command != 0x1630) {
        return refuse(sl::kEndLocked, "while locked");
    }
    switch (p.command) {
        case 0x0401:
        case 0x1401: {
            const bool write = p.command == 0x1401;
            const bool bits = p.sub == sl::kSubBits;
            if (p.sub != sl::kSubWords && !bits) {
                return refuse(0xC059, "subcommand");
            }
            const auto head = r.device();
            const auto points = r.number(2);
            if (!checkRead()) {
                return e;
            }
            e.what += " " + sl::deviceText(*head) + " x" + std::to_string(*points);
            // Dword devices are refused, and the bit subcommand needs a bit device; the word
            // subcommand on a bit device moves 16 points per word.
            if (head->type->unit == sl::Unit::kDword || (bits && !isBit(*head->type))) {
                return refuse(0xC05C, "not in this access unit");
            }
            // The limits apply to the count as sent, before it is widened to points.
            if (bits ? *points > lim.batchBits : *points > lim.batchWords) {
                return refuse(bits ? 0xC051 : 0xC052, "too many points");
            }
            // Two words from M100 need 32 points, M100 to M131, so has checks 32.
            const uint32_t n = bits ? *points : span(*head, *points);
            if (!has(*head, n)) {
                return refuse(0xC056, "past the last device");
            }
            if (!write) {
                if (bits) {
                    std::vector<uint8_t> v;
                    for (uint32_t i = 0; i < n; ++i) {
                        v.push_back(static_cast<uint8_t>(get({head->type, head->number + i})));
                    }
                    out.bits(v);
                } else {
                    for (uint32_t i = 0; i < *points; ++i) {
                        out.number(wordAt({head->type, head->number + span(*head, i)}), 2);
                    }
                }
            } else if (bits) {
                // Write data is read only after the header checks pass. A read that fails part way
                // returns with some writes recorded, but the end code makes respond store none of
                // them.
                const auto v = r.bits(*points);
                if (!checkRead()) {
                    return e;
                }
                for (uint32_t i = 0; i < *points; ++i) {
                    e.writes.push_back({{head->type, head->number + i}, (*v)[i]});
                }
            } else {
                for (uint32_t i = 0; i < *points; ++i) {
                    const auto v = r.number(2);
                    if (!checkRead()) {
                        return e;
                    }
                    setWordAt({head->type, head->number + span(*head, i)}, *v);
                }
            }
            break;
        }
        case 0x0403:
        case 0x1402: {
            const bool write = p.command == 0x1402;
            // Random bit write: a one-unit count, then for each entry a device and a one-unit
            // value.
            if (write && p.sub == sl::kSubBits) {
                const auto n = r.number(1);
                if (!checkRead()) {
                    return e;
                }
                if (*n > lim.randomWriteBits) {
                    return refuse(0xC053, "too many points");
                }
                for (uint32_t i = 0; i < *n; ++i) {
                    const auto a = r.device();
                    const auto v = r.number(1);
                    if (!checkRead()) {
                        return e;
                    }
                    if (!isBit(*a->type)) {
                        return refuse(0xC05C, sl::deviceText(*a) + " is not a bit device");
                    }
                    if (*v > 1) {
                        return refuse(0xC060, "bit data other than 0 or 1");
                    }
                    if (!has(*a)) {
                        return refuse(0xC056, sl::deviceText(*a) + " past the last device");
                    }
                    e.writes.push_back({*a, *v});
                }
                break;
            }
            if (p.sub != sl::kSubWords) {
                return refuse(0xC059, "subcommand");
            }
            const auto nw = r.number(1);
            const auto nd = r.number(1);
            if (!checkRead()) {
                return e;
            }
            // A read limits the word plus dword count to randomRead, and a write asks
            // randomWriteFits.
            if (write ? !sl::randomWriteFits(lim, *nw, *nd) : *nw + *nd > lim.randomRead) {
                return refuse(0xC054, "too many points");
            }
            for (uint32_t i = 0; i < *nw + *nd; ++i) {
                // The first nw entries are words and the next nd are dwords; on a read, v is a
                // placeholder 0.
                const bool dword = i >= *nw;
                const auto a = r.device();
                const auto v = write ? r.number(dword ? 4 : 2) : std::optional<uint32_t>(0);
                if (!checkRead()) {
                    return e;
                }
                if (!dword && a->type->unit == sl::Unit::kDword) {
                    return refuse(0xC05C, sl::deviceText(*a) + " takes dword access");
                }
                // A dword of a word device is two words; of a bit device 32 points.
                const uint32_t n = a->type->unit == sl::Unit::kDword ? 1
                                   : isBit(*a->type)                 ? (dword ? 32 : 16)
                                                                     : (dword ? 2 : 1);
                // For example, a dword from M0 needs 32 points, a dword from D100 needs 2, and a
                // word from D100 needs 1.
                if (!has(*a, n)) {
                    return refuse(0xC056, sl::deviceText(*a) + " past the last device");
                }
                if (a->type->unit == sl::Unit::kDword) {
                    if (write) {
                        e.writes.push_back({*a, *v});
                    } else {
                        out.number(get(*a), 4);
                    }
                    continue;
                }
                // The high half of a dword on a word or bit device: D100 goes to D101, M0 to M16.
                const sl::Address next{a->type, a->number + (isBit(*a->type) ? 16 : 1)};
                if (write) {
                    setWordAt(*a, *v & 0xFFFF);
                    if (dword) {
                        setWordAt(next, *v >> 16);
                    }
                } else {
                    // With D100=0x1234 and D101=0x0001, a dword read gives 0x00011234.
                    out.number(dword ? wordAt(*a) | wordAt(next) << 16 : wordAt(*a), dword ? 4 : 2);
                }
            }
            break;
        }
        case 0x0406:
        case 0x1406: {
            const bool write = p.command == 0x1406;
            if (p.sub != sl::kSubWords) {
                return refuse(0xC059, "subcommand");
            }
            const auto nw = r.number(1);
            const auto nb = r.number(1);
            if (!checkRead()) {
                return e;
            }
            // The total is checked as each block is added, so the first block that passes
            // blockPoints is refused; blocks before it may already have output.
            uint32_t total = 0;
            for (uint32_t i = 0; i < *nw + *nb; ++i) {
                const bool bitBlock = i >= *nw;
                const auto a = r.device();
                const auto points = r.number(2);
                if (!checkRead()) {
                    return e;
                }
                // Word blocks must be word devices and bit blocks bit devices; a bit block's count
                // is in 16-point words.
                if (a->type->unit == sl::Unit::kDword || bitBlock != isBit(*a->type)) {
                    return refuse(0xC05C, sl::deviceText(*a) + " not in this block kind");
                }
                total += *points;
                if (total > lim.blockPoints) {
                    return refuse(0xC054, "too many points");
                }
                if (!has(*a, span(*a, *points))) {
                    return refuse(0xC056, sl::deviceText(*a) + " past the last device");
                }
                for (uint32_t k = 0; k < *points; ++k) {
                    const sl::Address at{a->type, a->number + span(*a, k)};
                    if (write) {
                        const auto v = r.number(2);
                        if (!checkRead()) {
                            return e;
                        }
                        setWordAt(at, *v);
                    } else {
                        out.number(wordAt(at), 2);
                    }
                }
            }
            break;
        }
        case 0x0101: {
            // A family with no entry gets the first one; if several entries match, the last one
            // wins.
            const SimModel* m = &kSimModels[0];
            for (const SimModel& s : kSimModels) {
                if (s.family == family_->name) {
                    m = &s;
                }
            }
            out.text(sl::typeNameData(code_, m->typeName, m->code));
            break;
        }
        case 0x1001:
        case 0x1002: {
            // The fields are read only to check their length, and their values are ignored; RUN
            // has two more one-unit fields.
            r.number(2);  // mode (RUN) or the fixed 0001 (STOP)
            if (p.command == 0x1001) {
                r.number(1);
                r.number(1);
            }
            if (!checkRead()) {
                return e;
            }
            // Only recorded here; respond applies it along with the writes.
            e.run = p.command == 0x1001;
            break;
        }
        case 0x0619: {
            if (!family_->loopback) {
                return refuse(0xC059, "not supported by this CPU");
            }
            const auto n = r.number(2);
            const auto text = n ? r.text(*n) : std::nullopt;
            if (!checkRead()) {
                return e;
            }
            // The echo repeats the length and the text as received.
            out.number(*n, 2);
            out.text(*text);
            break;
        }
        case 0x1630: {
            const auto n = r.number(2);
            const auto text = n ? r.text(*n) : std::nullopt;
            if (!checkRead()) {
                return e;
            }
            // When not locked, any password is accepted and still marks the session unlocked.
            if (locked() && *text != password_) {
                return refuse(sl::kEndWrongPassword, "wrong password");
            }
            e.unlock = true;
            break;
        }
        case 0x1631:
            e.unlock = false;
            break;
        default:
            return refuse(0xC059, "not supported by this CPU");
    }
    // Bytes left after parsing refuse any command, including 1631, which reads no body.
    if (r.left() != 0) {
        return refuse(0xC061, std::to_string(r.left()) + " bytes after the data");
    }
    e.data = out.out();
    return e;
}

Action Fx5Plc::respond(std::string_view frame, Session& session) {
    Action a;
    a.request = std::string(frame);
    // A parse that is not done uses the parser's badEnd; if that is 0, the request counts as
    // refused with no reply.
    const sl::Parsed p = sl::parseRequest(code_, frame);
    Eval e;
    if (p.state == sl::Parsed::State::kDone) {
        e = evaluate(p, session);
    } else {
        e.end = p.badEnd;
        e.what = "bad frame: " + p.why;
    }
    // An unlock or lock alone is not a change, so 1630 and 1631 count as reads.
    const bool changes = !e.writes.empty() || e.run.has_value();
    if (e.end != 0 || p.state != sl::Parsed::State::kDone) {
        a.kind = RequestKind::Refused;
        // Range means the frame parsed but evaluate refused it; Malformed means the frame did not
        // parse.
        a.refusal = p.state == sl::Parsed::State::kDone ? Refusal::Range : Refusal::Malformed;
        a.what = e.what + (e.end ? " -> " + sl::endCodeText(e.end) : std::string());
        if (e.end != 0) {
            a.reply = sl::encodeError(code_, p.header, e.end, p.command, p.sub);
        }
    } else {
        a.kind = changes ? RequestKind::Write : RequestKind::Read;
        a.what = e.what;
        a.reply = sl::encodeReply(code_, p.header, e.data);
    }
    // A fault is drawn for every request, refused ones included, so it may also alter an error
    // reply.
    a.fault = plan_.next();
    switch (a.fault.kind) {
        case FaultKind::Nak:
            a.reply = sl::encodeError(code_, p.header, kEndFault, p.command, p.sub);
            break;
        case FaultKind::Silent:
            a.reply.clear();
            break;
        case FaultKind::BadSum:
            // No sum in SLMP: a reply that belongs to another request (4E:
            // another serial; 3E: a request's subheader).
            if (!a.reply.empty()) {
                sl::Header other = p.header;
                // The serial goes up by one and wraps at 16 bits, so 0xFFFF becomes 0.
                other.serial = static_cast<uint16_t>(other.serial + 1);
                // The reply is parsed again to get its body, which 4E wraps again under the other
                // serial; 3E instead sends a request frame built from the request's header.
                const sl::Parsed mine = sl::parseReply(code_, a.reply);
                a.reply = p.header.frame == sl::Frame::k4E
                              ? sl::encodeReply(code_, other, mine.body)
                              : sl::encodeRequest(code_, p.header, 0, 0, "");
            }
            break;
        case FaultKind::Short:
            // Halves the reply, so 22 bytes become 11; an empty reply stays empty.
            a.reply.resize(a.reply.size() / 2);
            break;
        case FaultKind::Extra:
            // One extra unit in the frame's code: a '0' character in ASCII, a zero byte in binary.
            a.reply += code_ == sl::Code::kAscii ? "0" : std::string(1, '\0');
            break;
        case FaultKind::Garbage: {
            std::string junk;
            // Eight random bytes replace the reply, even one that was empty.
            for (size_t i = 0; i < 8; ++i) {
                junk += static_cast<char>(plan_.random() & 0xFF);
            }
            a.reply = junk;
            break;
        }
        case FaultKind::Delay:
            a.delayMs = a.fault.delayMs;
            break;
        case FaultKind::Dup:
            a.copies = 2;
            break;
        default:
            break;
    }
    // Writes are committed in list order, so when one device appears twice the later value stays.
    if (storesWrite(a.fault.kind) && e.end == 0 && p.state == sl::Parsed::State::kDone) {
        for (const auto& [d, v] : e.writes) {
            set(d, v);
        }
        if (e.run) {
            running_ = *e.run;
        }
        // The lock change is committed under the same condition as writes, so a fault that stores
        // nothing leaves the session as it was.
        if (e.unlock) {
            session.unlocked = *e.unlock;
        }
        a.stored = changes;
    }
    ++stats_.requests;
    if (a.kind == RequestKind::Read) {
        ++stats_.reads;
    } else if (a.kind == RequestKind::Write) {
        ++stats_.writes;
    } else {
        ++stats_.refused[static_cast<size_t>(a.refusal)];
    }
    stats_.stored += a.stored ? 1u : 0u;
    // Replies are counted after the fault, so Silent counts none.
    stats_.replies += a.reply.empty() ? 0u : 1u;
    if (a.fault.kind != FaultKind::Ok) {
        ++stats_.faults[static_cast<size_t>(a.fault.kind)];
    }
    return a;
}

std::vector<Action> SlmpStream::feed(std::string_view bytes, uint64_t nowMs) {
    std::vector<Action> out;
    // Expiry runs before the new bytes are added, so a stale partial frame is not joined to fresh
    // input.
    expire(nowMs);
    lastMs_ = nowMs;
    buffer_ += bytes;
    // Longest request: a 960-word write in ASCII and its header.
    constexpr size_t kMaxFrame = 8192;
    while (!buffer_.empty()) {
        const size_t need = sl::frameLength(plc_.code(), buffer_);
        const sl::Parsed p =
            need > kMaxFrame ? sl::Parsed{} : sl::parseRequest(plc_.code(), buffer_);
        // An incomplete frame waits for more bytes.
        if (need <= kMaxFrame && p.state == sl::Parsed::State::kIncomplete) {
            break;
        }
        // A bad frame that uses bytes is still answered and removed below; only one that uses
        // none, or one too long, empties the buffer.
        if (need > kMaxFrame || (p.state == sl::Parsed::State::kBad && p.used == 0)) {
            // No frame starts here: what was buffered cannot be resynchronised.
            ++plc_.stats().dropped;
            plc_.stats().skipped += buffer_.size();
            buffer_.clear();
            break;
        }
        // All frames of one connection share its session_, so an unlock holds for the frames that
        // follow.
        out.push_back(plc_.respond(std::string_view(buffer_).substr(0, p.used), session_));
        buffer_.erase(0, p.used);
    }
    return out;
}

void SlmpStream::expire(uint64_t nowMs) {
    // With lastMs 1000 and a timeout of 500, the partial frame is dropped at 1500; skipped is not
    // counted here.
    if (!buffer_.empty() && nowMs >= lastMs_ + timeoutMs_) {
        ++plc_.stats().dropped;
        buffer_.clear();
    }
}

std::optional<uint64_t> SlmpStream::deadline() const {
    // Nothing buffered means no deadline for the loop.
    if (buffer_.empty()) {
        return std::nullopt;
    }
    return lastMs_ + timeoutMs_;
}

Action answerSlmpDatagram(Fx5Plc& plc, Fx5Plc::Session& session, std::string_view datagram) {
    const size_t need = sl::frameLength(plc.code(), datagram);
    // A datagram must be exactly one frame; any other size is refused as malformed.
    if (need != datagram.size()) {
        // A datagram that is not exactly one frame: answered when its header
        // can be read, as a length that does not match the data.
        const sl::Parsed p =
            sl::parseRequest(plc.code(), datagram.substr(0, std::min(need, datagram.size())));
        Action a;
        a.request = std::string(datagram);
        a.kind = RequestKind::Refused;
        a.refusal = Refusal::Malformed;
        a.what = "datagram of " + std::to_string(datagram.size()) + " bytes, frame of " +
                 std::to_string(need);
        // An error reply goes out only when the datagram is longer than its frame and the header
        // parses: a 21-byte frame sent in a 25-byte datagram gets C061, while shorter ones get no
        // reply.
        if (need > 0 && datagram.size() > need && p.state == sl::Parsed::State::kDone) {
            a.reply = sl::encodeError(plc.code(), p.header, 0xC061, p.command, p.sub);
        }
        // The stats are counted here because respond is not called for this datagram.
        ++plc.stats().requests;
        ++plc.stats().refused[static_cast<size_t>(Refusal::Malformed)];
        return a;
    }
    return plc.respond(datagram, session);
}

}  // namespace fxsim

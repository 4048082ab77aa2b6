#include "protocols/slmp/slmp_session.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fxclient::slmp {
namespace {

bool isNetwork(std::string_view port) {
    return port.rfind("tcp://", 0) == 0 || port.rfind("udp://", 0) == 0;
}

// Text of the head, then "-" and the text of the device points-1 further on. For example, number
// 100 with 3 points adds the device numbered 102. With 0 or 1 point the head stands alone.
std::string rangeText(const Address& head, uint32_t points) {
    std::string s = deviceText(head);
    if (points > 1) {
        s += "-" + deviceText({head.type, head.number + points - 1});
    }
    return s;
}

}  // namespace

// All checks that need no network (port form, password file, named family) come before the
// transport is made, so a bad option fails without touching the PLC. Any early return frees the
// half-built session through the unique_ptr.
Result<std::unique_ptr<Session>> Session::open(const SessionOptions& o) {
    if (!isNetwork(o.port)) {
        return Error{ErrorCode::kBadName,
                     "SLMP port '" + o.port + "': give tcp://HOST:PORT or udp://HOST:PORT"};
    }
    // The constructor is private, so make_unique cannot reach it; the raw new is owned at once.
    std::unique_ptr<Session> s(new Session(o));
    if (!o.passwordFile.empty()) {
        std::ifstream in(o.passwordFile);
        std::stringstream text;
        text << in.rdbuf();
        // A missing or unopenable file leaves the ifstream failed, which is caught here.
        if (!in) {
            return Error{ErrorCode::kBadName,
                         "password file " + o.passwordFile + ": cannot be read"};
        }
        s->password_ = text.str();
        // Trailing CR and LF are stripped so a file ending in a newline gives the bare password;
        // "abcd\r\n" becomes "abcd". Other whitespace is kept as part of it.
        while (!s->password_.empty() &&
               (s->password_.back() == '\n' || s->password_.back() == '\r')) {
            s->password_.pop_back();
        }
        // An empty password_ means "no unlock" to connect(), so a file holding only line ends must
        // be refused rather than silently skipping the unlock.
        if (s->password_.empty()) {
            return Error{ErrorCode::kBadName, "password file " + o.passwordFile + " is empty"};
        }
    }
    // With "auto", family_ stays null here and is settled after connecting, from the type name.
    if (o.family != "auto") {
        s->family_ = familyByName(o.family);
        if (!s->family_) {
            return Error{ErrorCode::kBadName,
                         "family '" + o.family + "': SLMP takes fx5u, fx5uc, fx5uj, fx5s or auto"};
        }
    }
    auto t = makeTransport(o.port, TransportOptions{});
    if (!t) {
        return t.error();
    }
    s->transport_ = std::move(*t);
    // connect() opens the transport and, with a password, unlocks before the first real request.
    if (auto st = s->connect(); !st) {
        return st.error();
    }
    // Only in auto mode; typeName_ stays empty when the family was named in the options.
    if (!s->family_) {
        auto name = s->readTypeName();
        if (!name) {
            return name.error();
        }
        s->typeName_ = name->model;
        s->family_ = familyOfTypeName(name->model);
        if (!s->family_) {
            return Error{ErrorCode::kUnsupported,
                         "the PLC's type name '" + name->model +
                             "' is not an FX5; name the family with --family"};
        }
    }
    return s;
}

// Opens the transport, then sends the unlock (0x1630) through once(). once() calls connect() only
// when the transport is closed, and here it was just opened, so the two do not loop. On a refused
// unlock the transport is closed, so the next request reconnects and tries the unlock again.
Status Session::connect() {
    if (auto st = transport_->open(); !st) {
        return st.error();
    }
    if (password_.empty()) {
        return ok();
    }
    // The PLC locks again whenever the connection drops: unlock on every
    // connect. The password is never put in a message.
    auto r = once(0x1630, 0, passwordBody(opt_.code, password_), "remote password");
    if (!r) {
        transport_->close();
        return r.error();
    }
    return ok();
}

// One attempt: reconnect if closed, send, then gather bytes until frameLength and parseReply yield
// a whole frame that belongs to this request. A timeout or a malformed reply closes the transport;
// a refusal by end code leaves it open.
Result<std::string> Session::once(uint16_t command, uint16_t sub, const std::string& body,
                                  const std::string& what) {
    if (!transport_->isOpen()) {
        if (auto st = connect(); !st) {
            return st.error();
        }
    }
    Header h;
    h.frame = opt_.frame;
    // serial_ is uint16_t and wraps from 65535 to 0. It rises on every request, 3E included, but
    // only 4E replies are checked against it.
    h.serial = ++serial_;
    const std::string frame = encodeRequest(opt_.code, h, command, sub, body);
    // One deadline covers the write and every read, so each read gets only what is left of
    // opt_.timeout.
    const auto deadline = Transport::Clock::now() + opt_.timeout;
    // Bytes left over from an earlier exchange are dropped before sending, so they are not parsed
    // as this reply.
    transport_->discardInput();
    if (auto st = transport_->write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()},
                                    deadline);
        !st) {
        return st.error();
    }
    std::string got;
    for (;;) {
        // A need of 0, or more than is held, sends the loop back for more bytes.
        const size_t need = frameLength(opt_.code, got);
        if (need == 0 || got.size() < need) {
            uint8_t buf[4096];
            auto n = transport_->read(buf, deadline);
            if (!n) {
                return n.error();
            }
            if (*n == 0) {
                // A reply after this would be taken for the next request's:
                // the connection starts afresh.
                transport_->close();
                return Error{ErrorCode::kTimeout, what + ": no answer to " + commandName(command) +
                                                      " within " +
                                                      std::to_string(opt_.timeout.count()) + " ms"};
            }
            got.append(reinterpret_cast<const char*>(buf), *n);
            continue;
        }
        // Reached only once at least need bytes are held.
        const Parsed p = parseReply(opt_.code, got);
        if (p.state == Parsed::State::kBad) {
            transport_->close();
            return Error{ErrorCode::kInvalidReply,
                         what + ": the reply to " + commandName(command) + " is wrong: " + p.why};
        }
        if (p.state == Parsed::State::kIncomplete) {
            continue;  // the length field is whole but the frame is not
        }
        // Consumed bytes are removed, so a second frame in the same read is looked at on the next
        // pass.
        got.erase(0, p.used);
        if (p.header.frame != opt_.frame ||
            (opt_.frame == Frame::k4E && p.header.serial != h.serial)) {
            continue;  // a stray or late reply to an earlier request
        }
        // The frame is well formed, so the connection is kept; only the request was refused.
        if (p.end != 0) {
            std::string text =
                what + ": " + commandName(command) + " refused, end code " + endCodeText(p.end);
            if (p.end == kEndLocked) {
                text += " (give the remote password with a password file)";
            }
            return Error{ErrorCode::kNak, text};
        }
        return p.body;
    }
}

// attempts counts all tries: with the default of 2, a retried request is sent at most twice, and 0
// or 1 give a single try. Only timeouts, a dropped transport and bad replies are repeated;
// refusals and other errors return at once. Closing before the next try makes once() reconnect
// and, with a password, unlock afresh.
Result<std::string> Session::exchange(uint16_t command, uint16_t sub, const std::string& body,
                                      const std::string& what, bool retry) {
    for (uint32_t attempt = 1;; ++attempt) {
        auto r = once(command, sub, body, what);
        const bool again =
            !r && retry && attempt < opt_.attempts &&
            (r.error().code == ErrorCode::kTimeout || r.error().code == ErrorCode::kTransportDown ||
             r.error().code == ErrorCode::kInvalidReply);
        if (!again) {
            return r;
        }
        transport_->close();
    }
}

// points counts devices, not values: callers pass points*step. The sum is done in 64 bits so
// head.number + points cannot wrap. For example, head 100, 3 points, last 7999: 100 + 3 - 1 = 102
// is in range. A zero count is refused.
Status Session::checkRange(const Address& head, uint32_t points) const {
    if (opt_.code == Code::kAscii && head.type->ascii.empty()) {
        return Error{ErrorCode::kUnsupported, deviceText(head) + ": the ASCII device code of " +
                                                  std::string(head.type->name) +
                                                  " is not known; reach it with binary code"};
    }
    const auto last = lastOf(*family_, *head.type);
    if (!last) {
        return Error{ErrorCode::kOutOfRange, deviceText(head) + ": " + std::string(family_->model) +
                                                 " has no " + std::string(head.type->name)};
    }
    if (points == 0 || uint64_t{head.number} + points - 1 > *last) {
        return Error{ErrorCode::kOutOfRange,
                     rangeText(head, points) + ": outside " + std::string(head.type->name) + "0-" +
                         deviceText({head.type, *last}) + " (the default points of " +
                         std::string(family_->name) + ")"};
    }
    return ok();
}

// Each value of a 32-bit read takes step devices. For example, D100 with 3 points and dword set
// gives step 2, checks 6 devices and reads D100, D102 and D104 through random reads. Chunks are
// read in order and appended, and the first failing chunk ends the call.
Result<std::vector<uint32_t>> Session::read(const Address& head, uint32_t points, bool dword) {
    const Limits& lim = limitsOf(*family_, opt_.code);
    const bool bit = head.type->unit == Unit::kBit;
    const bool dw = head.type->unit == Unit::kDword || (dword && !bit);
    // A native 32-bit device counts one per value; a word device read as dwords takes two.
    const uint32_t step = dw && head.type->unit != Unit::kDword ? 2 : 1;
    if (auto st = checkRange(head, points * step); !st) {
        return st.error();
    }
    std::vector<uint32_t> out;
    out.reserve(points);
    // The per-request limit depends on the kind of read: random-read entries for 32-bit values,
    // bit or word points for batch reads.
    const uint32_t chunk = dw ? lim.randomRead : bit ? lim.batchBits : lim.batchWords;
    for (uint32_t done = 0; done < points; done += chunk) {
        const uint32_t n = std::min(chunk, points - done);
        // Each chunk starts done*step devices past the head; with a chunk of 2 and step 2, the
        // second chunk starts at head + 4.
        const Address at{head.type, head.number + done * step};
        const std::string what = rangeText(at, n * step);
        Result<std::string> data = std::string();
        if (dw) {
            std::vector<Address> list;
            for (uint32_t i = 0; i < n; ++i) {
                list.push_back({head.type, at.number + i * step});
            }
            // Random read with no word entries and one dword entry per value.
            data = exchange(0x0403, 0, randomReadBody(opt_.code, {}, list), what, true);
        } else {
            data = exchange(0x0401, bit ? kSubBits : kSubWords, batchReadBody(opt_.code, at, n),
                            what, true);
        }
        if (!data) {
            return data.error();
        }
        if (bit) {
            Reader r(opt_.code, *data);
            auto v = r.bits(n);
            if (!v) {
                return Error{ErrorCode::kInvalidReply, what + ": " + r.why()};
            }
            out.insert(out.end(), v->begin(), v->end());
        } else {
            // Each value is 4 bytes of reply data for dwords and 2 for words.
            auto v = readWords(opt_.code, *data, n, dw ? 4 : 2);
            if (!v) {
                return Error{ErrorCode::kInvalidReply, what + ": the reply holds too little data"};
            }
            out.insert(out.end(), v->begin(), v->end());
        }
    }
    return out;
}

// Mirrors read(): same unit and step rules and the same range check. Chunks are sent in order and
// never retried, so after a failure the earlier chunks stay written.
Status Session::write(const Address& head, const std::vector<uint32_t>& values, bool dword) {
    const Limits& lim = limitsOf(*family_, opt_.code);
    const bool bit = head.type->unit == Unit::kBit;
    const bool dw = head.type->unit == Unit::kDword || (dword && !bit);
    const uint32_t step = dw && head.type->unit != Unit::kDword ? 2 : 1;
    // values.size() is narrowed to 32 bits before the range check.
    const auto points = static_cast<uint32_t>(values.size());
    if (auto st = checkRange(head, points * step); !st) {
        return st.error();
    }
    uint32_t chunk = bit ? lim.batchBits : lim.batchWords;
    // Grows the dword count one at a time while one more still fits the limits, so chunk ends as
    // the largest count randomWriteFits accepts, at least 1.
    if (dw) {
        chunk = 1;
        while (randomWriteFits(lim, 0, chunk + 1)) {
            ++chunk;
        }
    }
    for (uint32_t done = 0; done < points; done += chunk) {
        const uint32_t n = std::min(chunk, points - done);
        const Address at{head.type, head.number + done * step};
        const std::string what = rangeText(at, n * step);
        std::string body;
        uint16_t command = 0x1401;
        uint16_t sub = kSubWords;
        if (dw) {
            std::vector<WordEntry> list;
            for (uint32_t i = 0; i < n; ++i) {
                list.push_back({{head.type, at.number + i * step}, values[done + i]});
            }
            command = 0x1402;
            body = randomWriteBody(opt_.code, {}, list);
        } else if (bit) {
            std::vector<uint8_t> bits;
            for (uint32_t i = 0; i < n; ++i) {
                // Any nonzero value sets the bit.
                bits.push_back(values[done + i] != 0 ? 1 : 0);
            }
            sub = kSubBits;
            body = batchWriteBitsBody(opt_.code, at, bits);
        } else {
            std::vector<uint16_t> words;
            for (uint32_t i = 0; i < n; ++i) {
                // Only the low 16 bits are sent; 0x12345 becomes 0x2345.
                words.push_back(static_cast<uint16_t>(values[done + i]));
            }
            body = batchWriteWordsBody(opt_.code, at, words);
        }
        // A write is not repeated: a lost reply leaves its outcome unknown.
        auto r = exchange(command, sub, body, what, false);
        if (!r) {
            Error e = r.error();
            // Only a timeout is renamed: the request may have been carried out with its reply
            // lost. Other errors keep their codes.
            if (e.code == ErrorCode::kTimeout) {
                e.code = ErrorCode::kOutcomeUnknown;
            }
            return e;
        }
    }
    return ok();
}

// Runs are grouped: word and bit runs go into pending multi-block requests and 32-bit values into
// a pending random read. Each is flushed when adding more would pass a limit, and once more at the
// end. Owner lists map each block or value back to its run index, so the output order follows the
// runs whatever order the requests go out in.
Result<std::vector<std::vector<uint32_t>>> Session::readAll(const std::vector<Run>& runs) {
    const Limits& lim = limitsOf(*family_, opt_.code);
    std::vector<std::vector<uint32_t>> out(runs.size());
    // The multi-block request being filled, and the random read.
    std::vector<Block> wordBlocks;
    std::vector<Block> bitBlocks;
    std::vector<size_t> wordOwners;
    std::vector<size_t> bitOwners;
    // Total words of all pending blocks, word and bit together.
    uint32_t blockPoints = 0;
    std::vector<Address> dwords;
    std::vector<size_t> dwordOwners;

    // Reply words are taken word blocks first, then bit blocks, each in the order they were added.
    // Bit i of a bit run is bit i%16 of word at + i/16; for example, i = 17 is bit 1 of the second
    // word. All pending state is cleared afterwards for the next batch.
    const auto flushBlocks = [&]() -> Status {
        if (blockPoints == 0) {
            return ok();
        }
        const Block& first = wordBlocks.empty() ? bitBlocks.front() : wordBlocks.front();
        const std::string what = deviceText(first.head) + " and " +
                                 std::to_string(wordBlocks.size() + bitBlocks.size() - 1) +
                                 " more blocks";
        auto data =
            exchange(0x0406, 0, blockReadBody(opt_.code, wordBlocks, bitBlocks), what, true);
        if (!data) {
            return data.error();
        }
        auto v = readWords(opt_.code, *data, blockPoints);
        if (!v) {
            return Error{ErrorCode::kInvalidReply, what + ": the reply holds too little data"};
        }
        size_t at = 0;
        for (size_t k = 0; k < wordBlocks.size(); ++k) {
            out[wordOwners[k]].assign(
                v->begin() + static_cast<std::ptrdiff_t>(at),
                v->begin() + static_cast<std::ptrdiff_t>(at + wordBlocks[k].words));
            at += wordBlocks[k].words;
        }
        for (size_t k = 0; k < bitBlocks.size(); ++k) {
            // Only the run's own points are kept. For example, 20 points take 2 words, and the top
            // 12 bits of the second word are dropped.
            const uint32_t points = runs[bitOwners[k]].points;
            for (uint32_t i = 0; i < points; ++i) {
                out[bitOwners[k]].push_back(((*v)[at + i / 16] >> (i % 16)) & 1);
            }
            at += bitBlocks[k].words;
        }
        wordBlocks.clear();
        bitBlocks.clear();
        wordOwners.clear();
        bitOwners.clear();
        blockPoints = 0;
        return ok();
    };
    // One 32-bit value per queued address, in order. A run's values may be split across several
    // flushes and are appended in the order queued.
    const auto flushDwords = [&]() -> Status {
        if (dwords.empty()) {
            return ok();
        }
        const std::string what =
            deviceText(dwords.front()) + " and " + std::to_string(dwords.size() - 1) + " more";
        auto data = exchange(0x0403, 0, randomReadBody(opt_.code, {}, dwords), what, true);
        if (!data) {
            return data.error();
        }
        auto v = readWords(opt_.code, *data, static_cast<uint32_t>(dwords.size()), 4);
        if (!v) {
            return Error{ErrorCode::kInvalidReply, what + ": the reply holds too little data"};
        }
        for (size_t k = 0; k < dwords.size(); ++k) {
            out[dwordOwners[k]].push_back((*v)[k]);
        }
        dwords.clear();
        dwordOwners.clear();
        return ok();
    };

    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        const bool bit = r.head.type->unit == Unit::kBit;
        const bool dw = r.head.type->unit == Unit::kDword || (r.dword && !bit);
        const uint32_t step = dw && r.head.type->unit != Unit::kDword ? 2 : 1;
        if (auto st = checkRange(r.head, r.points * step); !st) {
            return st.error();
        }
        if (dw) {
            for (uint32_t k = 0; k < r.points; ++k) {
                dwords.push_back({r.head.type, r.head.number + k * step});
                dwordOwners.push_back(i);
                // Flushing as soon as the limit is reached keeps every random read within
                // lim.randomRead entries.
                if (dwords.size() == lim.randomRead) {
                    if (auto st = flushDwords(); !st) {
                        return st.error();
                    }
                }
            }
            continue;
        }
        // A bit run is read as whole words: 20 points take (20+15)/16 = 2 words.
        const uint32_t words = bit ? (r.points + 15) / 16 : r.points;
        const auto last = lastOf(*family_, *r.head.type);
        // checkRange above guarantees last is set. For example, a bit run at 90 with last device
        // 99 and 20 points takes 2 words covering 90-121, past 99, so it goes to read() instead of
        // a block.
        if (words > lim.blockPoints || (bit && r.head.number + words * 16 - 1 > *last)) {
            // Too long for a block, or bits whose last word would pass the
            // last device: batch reads of their own.
            auto v = read(r.head, r.points);
            if (!v) {
                return v.error();
            }
            out[i] = std::move(*v);
            continue;
        }
        // Pending blocks are sent first when this run would push the total words or the block
        // count past the limits.
        if (blockPoints + words > lim.blockPoints ||
            wordBlocks.size() + bitBlocks.size() + 1 > lim.blocks) {
            if (auto st = flushBlocks(); !st) {
                return st.error();
            }
        }
        (bit ? bitBlocks : wordBlocks).push_back({r.head, words});
        (bit ? bitOwners : wordOwners).push_back(i);
        blockPoints += words;
    }
    // Anything still pending is sent; blocks go before random reads.
    if (auto st = flushBlocks(); !st) {
        return st.error();
    }
    if (auto st = flushDwords(); !st) {
        return st.error();
    }
    return out;
}

// Command 0x0101 with an empty body, retried like other reads.
Result<TypeName> Session::readTypeName() {
    auto data = exchange(0x0101, 0, "", "type name", true);
    if (!data) {
        return data.error();
    }
    auto t = slmp::readTypeName(opt_.code, *data);
    if (!t) {
        return Error{ErrorCode::kInvalidReply, "type name: the reply holds too little data"};
    }
    return *t;
}

// Not retried, like write(): a lost reply leaves the PLC state unknown.
Status Session::runStop(bool run) {
    auto r =
        exchange(run ? 0x1001 : 0x1002, 0, run ? runBody(opt_.code, false) : stopBody(opt_.code),
                 run ? "RUN" : "STOP", false);
    if (!r) {
        return r.error();
    }
    return ok();
}

}  // namespace fxclient::slmp

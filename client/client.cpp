// The client: exchanges with retries and typed errors, reads, writes,
// forced bits, family detection and batched read plans.
#include <algorithm>
#include <numeric>

#include "devmap.h"
#include "fxlink/frames.h"
#include "internal.h"
#include "layout.h"
#include "protocol.h"
#include "transports/transports.h"

namespace fxclient {
namespace {

namespace fx = zel::fx;
using detail::Layout;
using detail::Region;

// Largest data bytes in one frame: the count field has two hex digits.
constexpr uint32_t kMaxCountField = 0xFF;

// D8001 and D8101 in the classic map.
constexpr uint32_t kD8001Address = 0x0E02;
constexpr uint32_t kD8101Address = 0x0ECA;

std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The devices a region covers, e.g. "D7000-D7001" or "M100".
std::string regionText(const Region& r) {
    const uint32_t units = r.width == 0 ? r.bits : r.bytes / r.width;
    std::string out = detail::deviceText(r.kind, r.firstNumber);
    if (units > 1) {
        out += "-" + detail::deviceText(r.kind, r.firstNumber + units - 1);
    }
    return out;
}

// Bytes of one frame when a run of `elementBytes`-sized values is split:
// the limit, kept to whole values where one fits.
uint32_t chunkBytes(uint32_t limit, uint32_t elementBytes, uint32_t unitBytes) {
    const uint32_t unit = std::max<uint32_t>(unitBytes, 1);
    if (elementBytes > 0 && elementBytes <= limit && elementBytes % unit == 0) {
        return limit / elementBytes * elementBytes;
    }
    return std::max(limit / unit * unit, unit);
}

}  // namespace

size_t ReadPlan::transactions() const {
    return static_cast<size_t>(
        std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return !b.joined; }));
}

uint64_t ReadPlan::lineBytes() const {
    uint64_t n = 0;
    for (const Block& b : blocks) {
        n += b.lineChars != 0
                 ? b.lineChars
                 : detail::readRequestChars(b.extended) + detail::dataReplyChars(b.bytes);
    }
    return n;
}

std::chrono::microseconds ReadPlan::lineTime(const Line& line) const {
    if (line.baud == 0) {
        return std::chrono::microseconds{0};
    }
    const uint64_t bits = lineBytes() * detail::bitsPerChar(line);
    return std::chrono::microseconds{
        static_cast<int64_t>((bits * 1000000 + line.baud - 1) / line.baud)};
}

// A reply that missed the time-out may come up to one more time-out late,
// and never before the PLC's turnaround.
static std::chrono::milliseconds quietFor(const detail::ProtocolImpl& p, const Options& o) {
    return std::max(p.turnaround(), o.timeout) + detail::kQuietMargin;
}

struct Client::Impl {
    Options options;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<detail::ProtocolImpl> protocol;
    Counters counters;
    std::optional<Detection> detection;
    bool everOpened = false;
    bool openFailed = false;                 // the last attempt to open the line failed
    std::optional<uint16_t> firstModelCode;  // D8001 at the first open (ports that may move)
    bool modelCodeRefused = false;           // the PLC refused D8001 at the first open

    Error fail(ErrorCode code, const std::string& what) const { return Error{code, what}; }

    // ---- The line ----------------------------------------------------------

    Status ensureOpen() {
        if (transport->isOpen()) {
            return ok();
        }
        auto opened = transport->open();
        openFailed = !opened;
        if (!opened) {
            ++counters.transportErrors;
            return opened;
        }
        if (everOpened) {
            ++counters.reconnects;
        }
        everOpened = true;
        bool sent = false;
        if (auto first = protocol->onOpen()) {
            // Made on every new link: an SLMP PLC locks again when the
            // connection drops.
            auto r = exchangeOnce(*first, first->device, &sent);
            if (!r) {
                transport->close();
                return r.error();
            }
        }
        if (options.enqCheck) {
            auto r = exchangeOnce(protocol->linkCheck(), "link check", &sent);
            if (!r) {
                transport->close();
                return r.error();
            }
        }
        if (transport->mayChangePlc()) {
            if (auto e = checkSamePlc()) {
                transport->close();
                openFailed = e->code == ErrorCode::kTransportDown;
                return *e;
            }
        }
        return ok();
    }

    // Before the link is closed: the protocol's last request (SLMP locks
    // the remote password again, which a UDP link never does by itself),
    // once, its answer not waited on beyond the time-out.
    void leave() {
        if (auto last = protocol->onClose(); last && transport->isOpen()) {
            bool sent = false;
            (void)exchangeOnce(*last, last->device, &sent);
        }
    }

    // The model code (D8001) of the PLC behind the line: noted at the first
    // open, compared at every reopen, so that a port name that now leads to
    // another PLC is never written through.
    std::optional<Error> checkSamePlc() {
        if (modelCodeRefused) {
            return std::nullopt;  // the first PLC did not tell its code
        }
        bool sent = false;
        auto model = modelCodeRequest();
        auto r = exchangeOnce(*model,
                              protocol->modelRead() ? "checking the PLC's model code"
                                                    : "checking the PLC's model code (D8001)",
                              &sent);
        if (!r) {
            if (!firstModelCode && r.error().code == ErrorCode::kNak) {
                modelCodeRefused = true;  // a PLC that does not answer D8001
                return std::nullopt;
            }
            return r.error();
        }
        const auto& data = *r;
        uint16_t code = 0;
        for (size_t i = 0; i < data.size() && i < 2; ++i) {
            code = static_cast<uint16_t>(code | data[i] << (8 * i));
        }
        if (!firstModelCode) {
            firstModelCode = code;
            return std::nullopt;
        }
        if (code != *firstModelCode) {
            return Error{ErrorCode::kTransportDown,
                         transport->describe() + ": the port now leads to another PLC (D8001=" +
                             std::to_string(code) + ", where the PLC first seen on it had D8001=" +
                             std::to_string(*firstModelCode) +
                             "); nothing is sent to it until the first PLC is back"};
        }
        return std::nullopt;
    }

    // The request that reads the model code: the protocol's own command, or
    // D8001 where the code lies in a register.
    Result<detail::Request> modelCodeRequest() const {
        auto r = protocol->modelRead();
        if (r) {
            return r;
        }
        return protocol->read(Family::kAuto, map::Space::kClassic, kD8001Address, 2);
    }

    // ---- A clean line ------------------------------------------------------
    //
    // Nothing in a reply of these protocols names its request. So after an
    // exchange that ended without a whole reply of the right form, the next
    // request (a retry or another) goes out only on a clean line: a fresh
    // connection or socket where the far end's replies end with the link
    // (an MC adapter over TCP, UDP from a new local port); otherwise (a
    // serial line, a device server in front of one, a fixed UDP port) once
    // the line has been quiet for the protocol's turnaround or the reply
    // time-out, whichever is longer, and a margin, with whatever arrives
    // meanwhile thrown away.

    void unsettle() {
        if (transport->deliversLate()) {
            transport->close();
        }
        if (!(transport->reopenDropsLate() && protocol->repliesEndWithLink())) {
            transport->markUnsettled(quietFor(*protocol, options));
        }
    }

    // Waits until the line has been quiet as long as it was marked to be.
    // A line that keeps talking (noise, a babbling station) gets a bounded
    // time; then the request fails with nothing sent.
    Status settle(const std::string& what) {
        const std::chrono::milliseconds quiet = transport->unsettled();
        if (quiet.count() == 0 || !transport->isOpen()) {
            return ok();
        }
        const auto start = Transport::Clock::now();
        const auto limit = start + 4 * quiet + options.timeout;
        auto quietUntil = start + quiet;
        uint64_t drained = 0;
        uint8_t scratch[256];
        transport->discardInput();
        for (;;) {
            auto r = transport->read(std::span(scratch), std::min(quietUntil, limit));
            if (!r) {
                ++counters.transportErrors;
                return fail(ErrorCode::kTransportDown, what + ": " + r.error().message);
            }
            const auto now = Transport::Clock::now();
            if (*r > 0) {
                drained += *r;
                counters.lateBytes += *r;
                quietUntil = now + quiet;
                transport->discardInput();
            } else if (now >= quietUntil) {
                transport->markUnsettled(std::chrono::milliseconds{0});
                return ok();
            }
            if (now >= limit) {
                ++counters.transportErrors;
                return fail(
                    ErrorCode::kTransportDown,
                    what + ": " + transport->describe() + ": the line did not fall quiet (" +
                        std::to_string(drained) + " bytes in " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                                .count()) +
                        " ms after a failed exchange); nothing was sent");
            }
        }
    }

    // One request and its reply, without retries: the reply's data, or the
    // error. *sent tells whether any of the request may have reached the PLC.
    Result<std::vector<uint8_t>> exchangeOnce(const detail::Request& request,
                                              const std::string& what, bool* sent) {
        // The line is this exchange's alone until it ends (SharedLine).
        struct Hold {
            Transport& t;
            explicit Hold(Transport& x) : t(x) { t.beginExchange(); }
            ~Hold() { t.endExchange(); }
            Hold(const Hold&) = delete;
            Hold& operator=(const Hold&) = delete;
        } hold(*transport);
        *sent = false;
        const std::string& frame = request.frame;
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        if (auto quiet = settle(what); !quiet) {
            return quiet.error();
        }
        transport->discardInput();
        if (!transport->isOpen()) {
            // The peer closed the link while it was idle; nothing was sent.
            ++counters.transportErrors;
            return fail(ErrorCode::kTransportDown,
                        what + ": " + transport->describe() + ": the link closed while idle");
        }
        ++counters.attempts;
        const auto deadline = Transport::Clock::now() + options.timeout;
        const std::string where = what + " (" + request.text + ") on " + transport->describe();
        if (auto w = transport->write(bytes, deadline); !w) {
            ++counters.transportErrors;
            *sent = w.error().code != ErrorCode::kTransportDown;
            return fail(ErrorCode::kTransportDown, what + ": " + w.error().message);
        }
        *sent = true;
        if (request.reply == detail::ReplyKind::kNone) {
            return std::vector<uint8_t>{};
        }
        std::string reply;
        uint8_t buf[2 * kMaxCountField + 8];
        for (size_t need = protocol->replyNeeds(request, reply); need > 0;
             need = protocol->replyNeeds(request, reply)) {
            auto r = transport->read(std::span(buf, std::min(need, sizeof buf)), deadline);
            if (!r) {
                ++counters.transportErrors;
                return fail(ErrorCode::kTransportDown, what + ": " + r.error().message);
            }
            if (*r == 0) {
                break;
            }
            reply.append(reinterpret_cast<const char*>(buf), *r);
        }
        if (reply.empty()) {
            ++counters.timeouts;
            unsettle();
            return fail(ErrorCode::kTimeout, where + ": no reply within " +
                                                 std::to_string(options.timeout.count()) + " ms");
        }
        auto data = protocol->takeReply(request, reply, where);
        if (!data) {
            switch (data.error().code) {
                case ErrorCode::kNak:
                    ++counters.naks;
                    break;
                case ErrorCode::kChecksum:
                    ++counters.checksumErrors;
                    unsettle();
                    break;
                default:
                    ++counters.invalidReplies;
                    unsettle();
                    break;
            }
            return data;
        }
        if (const std::string after = protocol->afterReply(request); !after.empty()) {
            const auto a = std::span(reinterpret_cast<const uint8_t*>(after.data()), after.size());
            if (auto w = transport->write(a, deadline); !w) {
                ++counters.transportErrors;
            }
        }
        return data;
    }

    // A request with its attempts. A line that broke is reopened once and
    // the request carried out on the new link, unless it is a write whose
    // request may already have reached the PLC. A refusal (NAK, abnormal
    // completion) is the PLC's answer and is not asked again. Every retry
    // goes out on a clean line (see settle()), so that its reply is its
    // own; and a write that may have reached the PLC without an
    // acknowledgement ends as kOutcomeUnknown.
    Result<std::vector<uint8_t>> exchange(const detail::Request& request, const std::string& what,
                                          bool isWrite) {
        std::optional<Error> last;
        bool mayHaveActed = false;  // a copy may have reached the PLC unacknowledged
        bool reconnected = false;
        int used = 0;
        for (int attempt = 1; attempt <= options.attempts; ++attempt) {
            if (auto s = ensureOpen(); !s) {
                // A link check or model-code check that got no good reply is
                // an attempt of its own; a port that cannot be opened (or
                // leads to another PLC) ends the request.
                const ErrorCode code = s.error().code;
                last = Error{code, what + ": " + s.error().message};
                if (code == ErrorCode::kTransportDown) {
                    break;
                }
                used = attempt;
                continue;
            }
            if (attempt > 1) {
                ++counters.retries;
            }
            used = attempt;
            bool sent = false;
            auto r = exchangeOnce(request, what, &sent);
            if (r) {
                ++counters.transactions;
                return r;
            }
            last = r.error();
            mayHaveActed = mayHaveActed || (sent && r.error().code != ErrorCode::kNak);
            if (r.error().code == ErrorCode::kNak) {
                break;  // the PLC's answer: the same request would get the same
            }
            if (r.error().code == ErrorCode::kTransportDown) {
                if (reconnected || (isWrite && sent)) {
                    break;
                }
                // Carried out once more on a new link, as the same attempt.
                reconnected = true;
                transport->close();
                --attempt;
                continue;
            }
            // A time-out or a reply of the wrong form: exchangeOnce() left
            // the line to be made clean before the next request goes out.
        }
        if (used == options.attempts && options.attempts > 1 &&
            last->code != ErrorCode::kTransportDown && last->code != ErrorCode::kNak) {
            last->message += " (" + plural(options.attempts, "attempt", "attempts") + ")";
        }
        if (isWrite && mayHaveActed) {
            return Error{ErrorCode::kOutcomeUnknown,
                         last->message +
                             "; the request may have reached the PLC, whether it took effect "
                             "is unknown"};
        }
        return *last;
    }

    // The family when it is known, kAuto before.
    Family knownFamily() const {
        if (options.family != Family::kAuto) {
            return options.family;
        }
        return detection ? detection->family : Family::kAuto;
    }

    static map::Space spaceOf(bool extended) {
        return extended ? map::Space::kExtended : map::Space::kClassic;
    }

    Result<std::vector<uint8_t>> readBlock(bool extended, uint32_t address, uint32_t bytes,
                                           const std::string& what) {
        auto request = protocol->read(knownFamily(), spaceOf(extended), address, bytes);
        if (!request) {
            return Error{request.error().code, "reading " + what + ": " + request.error().message};
        }
        return exchange(*request, "reading " + what, false);
    }

    Status writeBlock(bool extended, uint32_t address, std::span<const uint8_t> data,
                      const std::string& what) {
        auto request = protocol->write(knownFamily(), spaceOf(extended), address, data);
        if (!request) {
            return Error{request.error().code, "writing " + what + ": " + request.error().message};
        }
        auto reply = exchange(*request, "writing " + what, true);
        if (!reply) {
            return reply.error();
        }
        return ok();
    }

    // ---- Family ------------------------------------------------------------

    Result<Family> family() {
        if (options.family != Family::kAuto) {
            return options.family;
        }
        if (detection && detection->family != Family::kAuto) {
            return detection->family;
        }
        auto d = detect();
        if (!d) {
            return d.error();
        }
        if (d->family == Family::kAuto) {
            return Error{ErrorCode::kUnsupported, d->note};
        }
        return d->family;
    }

    Result<Detection> detect() {
        Detection det;
        if (auto model = protocol->modelRead()) {
            // The protocol's own model read names the family.
            auto r = exchange(*model, "reading the PLC's model code", false);
            if (!r) {
                return r.error();
            }
            det.family = protocol->familyOfModel(*r, &det.note);
            detection = det;
            return det;
        }
        std::string notes;
        auto readCode = [&](uint32_t address, const char* name) -> std::optional<Error> {
            auto r = readBlock(false, address, 2, name);
            if (!r) {
                if (r.error().code != ErrorCode::kNak) {
                    return r.error();
                }
                notes += std::string(name) + " refused; ";
                return std::nullopt;
            }
            const auto value = static_cast<uint16_t>((*r)[0] | (*r)[1] << 8);
            (std::string_view(name) == "D8101" ? det.d8101 : det.d8001) = value;
            notes += std::string(name) + "=" + std::to_string(value) + "; ";
            return std::nullopt;
        };
        if (auto e = readCode(kD8101Address, "D8101")) {
            return *e;
        }
        if (auto e = readCode(kD8001Address, "D8001")) {
            return *e;
        }
        for (const map::ModelCode& code : map::kModelCodes) {
            const auto& value = code.register_ == 8101 ? det.d8101 : det.d8001;
            if (value && *value / 1000 == code.prefix) {
                det.family = code.family;
                det.note = notes + "D" + std::to_string(code.register_) + "=" +
                           std::to_string(code.prefix) +
                           "xxx: " + std::string(familyName(code.family)) +
                           " (model code: " + std::string(map::markName(code.mark)) + ")";
                break;
            }
        }
        if (det.family == Family::kAuto) {
            det.note = notes +
                       "no PLC family in the model-code table matches; name the family "
                       "(fx1s, fx1n, fx2n, fx3g or fx3u)";
        }
        detection = det;
        return det;
    }

    // ---- Reads -------------------------------------------------------------

    // The frame limits under a family: the options', or the family's own.
    FrameLimits limitsFor(Family f) const {
        const FrameLimits d = familyFrameLimits(f);
        return {
            options.maxFrameBytes != 0 ? options.maxFrameBytes : d.frameBytes,
            options.maxClassicWriteBytes != 0 ? options.maxClassicWriteBytes : d.classicWriteBytes};
    }

    // A value of one element that no frame can carry whole is refused: it
    // would be read or written in parts the PLC may change in between.
    static std::optional<Error> elementTooBig(const Device& d, const TypeSpec& t, uint32_t limit) {
        const uint32_t element = detail::elementBytes(d, t);
        if (element <= limit) {
            return std::nullopt;
        }
        return Error{ErrorCode::kUnsupported,
                     d.name() + " as " + typeName(t) + ": one value takes " +
                         std::to_string(element) + " bytes, more than a frame carries (" +
                         std::to_string(limit) + "); take a shorter type or a larger frame limit"};
    }

    // The bytes of each region, read in frames within the limit, whole
    // elements to a frame.
    Result<std::vector<std::vector<uint8_t>>> readRegions(const Layout& l, uint32_t element,
                                                          Family f) {
        std::vector<std::vector<uint8_t>> out;
        for (const Region& r : l.regions) {
            const bool ext = r.space == map::Space::kExtended;
            const uint32_t limit = protocol->limit(f, *r.row, false, options);
            const uint32_t chunk = chunkBytes(limit, element, r.width);
            std::vector<uint8_t> bytes;
            for (uint32_t at = 0; at < r.bytes; at += chunk) {
                const uint32_t n = std::min(chunk, r.bytes - at);
                auto data = readBlock(ext, r.address + at, n, regionText(r));
                if (!data) {
                    return data.error();
                }
                bytes.insert(bytes.end(), data->begin(), data->end());
            }
            out.push_back(std::move(bytes));
        }
        return out;
    }

    // The value window of a layout from its regions' bytes.
    static std::vector<uint16_t> windowOf(const Layout& l,
                                          const std::vector<std::vector<uint8_t>>& bytes) {
        uint64_t total = 0;
        for (const Region& r : l.regions) {
            total += r.bits;
        }
        std::vector<uint8_t> packed(static_cast<size_t>((total + 7) / 8 + 2));
        uint64_t have = 0;
        for (size_t i = 0; i < l.regions.size(); ++i) {
            const Region& r = l.regions[i];
            detail::putBits(packed, have, detail::takeBits(bytes[i], r.firstBit, r.bits), r.bits);
            have += r.bits;
        }
        return detail::takeBits(packed, l.skipBits, l.valueBits);
    }

    // The layout of a tag under the family in use (detected if need be),
    // refused when a frame boundary would cut one of its values.
    Result<Layout> layOut(const Device& d, const TypeSpec& t, Family* used, bool forWrite) {
        auto f = family();
        if (!f) {
            return f.error();
        }
        *used = *f;
        auto l = detail::layOut(protocol->deviceMap(*f), d, t);
        if (!l) {
            return l;
        }
        if (auto e = detail::elementAcrossRegions(d, t, *l)) {
            return *std::move(e);
        }
        for (const Region& r : l->regions) {
            const uint32_t limit = protocol->limit(*f, *r.row, forWrite, options);
            if (auto e = elementTooBig(d, t, limit)) {
                return *std::move(e);
            }
        }
        return l;
    }

    Result<Value> read(const Device& d, const TypeSpec& t) {
        Family f = Family::kAuto;
        auto l = layOut(d, t, &f, false);
        if (!l) {
            return l.error();
        }
        auto bytes = readRegions(*l, detail::elementBytes(d, t), f);
        if (!bytes) {
            return bytes.error();
        }
        return decodeWords(t, windowOf(*l, *bytes));
    }

    // ---- Writes ------------------------------------------------------------

    static std::optional<Error> refuseInput(const Device& d) {
        if (d.kind == DeviceKind::kX) {
            return Error{
                ErrorCode::kReadOnly,
                d.name() + ": inputs cannot be written (the PLC takes them from its terminals)"};
        }
        return std::nullopt;
    }

    // A failure after earlier frames of the same write were acknowledged:
    // the PLC holds those, and the answer says so.
    static Status partly(Status s, const std::string& done) {
        if (s || done.empty()) {
            return s;
        }
        return Error{s.error().code,
                     s.error().message + " (before it, " + done + " was written and acknowledged)"};
    }

    static void addDone(std::string& done, const std::string& what) {
        done += (done.empty() ? "" : ", ") + what;
    }

    Status force(Family f, const Device& d, bool on) {
        const std::string what = std::string(on ? "setting " : "clearing ") + d.name();
        auto request = protocol->force(f, d, on);
        if (!request) {
            return request.error();
        }
        auto reply = exchange(*request, what, true);
        return reply ? ok() : Status(reply.error());
    }

    Status writeRegions(const Layout& l, std::span<const uint8_t> bytes, uint32_t element,
                        Family f) {
        size_t from = 0;
        std::string done;
        for (const Region& r : l.regions) {
            const bool ext = r.space == map::Space::kExtended;
            const uint32_t limit = protocol->limit(f, *r.row, true, options);
            const uint32_t chunk = chunkBytes(limit, element, r.width);
            for (uint32_t at = 0; at < r.bytes; at += chunk) {
                const uint32_t n = std::min(chunk, r.bytes - at);
                Region part = r;
                part.address = r.address + at;
                part.bytes = n;
                if (r.width != 0) {
                    part.firstNumber = r.firstNumber + at / r.width;
                }
                auto s =
                    writeBlock(ext, part.address, bytes.subspan(from + at, n), regionText(part));
                if (!s) {
                    return partly(s, done);
                }
                addDone(done, regionText(part));
            }
            from += r.bytes;
        }
        return ok();
    }

    Status write(const Device& d, const TypeSpec& t, const Value& v) {
        if (auto e = refuseInput(d)) {
            return *e;
        }
        Family f = Family::kAuto;
        auto l = layOut(d, t, &f, true);
        if (!l) {
            return l.error();
        }
        auto words = encodeWords(t, v);
        if (!words) {
            return Error{words.error().code, d.name() + ": " + words.error().message};
        }
        if (d.isBit() && d.bit < 0) {
            // Relays and contacts: one force command each, so that the PLC
            // changes exactly these bits.
            std::string done;
            for (uint32_t i = 0; i < l->valueBits; ++i) {
                const bool on = (((*words)[i / 16] >> (i % 16)) & 1) != 0;
                const Device bit{d.kind, d.number + i, -1};
                if (auto s = force(f, bit, on); !s) {
                    return partly(s, done);
                }
                addDone(done, bit.name());
            }
            return ok();
        }
        std::vector<uint8_t> bytes;
        if (d.bit >= 0) {
            // A bit of a register: read the register, change the bit, write
            // it back. Not atomic against the PLC's scan.
            auto current = readRegions(*l, 0, f);
            if (!current) {
                return current.error();
            }
            for (const auto& part : *current) {
                bytes.insert(bytes.end(), part.begin(), part.end());
            }
            detail::putBits(bytes, l->skipBits, *words, l->valueBits);
        } else {
            bytes.resize(words->size() * 2);
            for (size_t k = 0; k < words->size(); ++k) {
                bytes[2 * k] = static_cast<uint8_t>((*words)[k]);
                bytes[2 * k + 1] = static_cast<uint8_t>((*words)[k] >> 8);
            }
        }
        return writeRegions(*l, bytes, d.bit >= 0 ? 0 : detail::elementBytes(d, t), f);
    }

    // ---- Plans -------------------------------------------------------------

    Result<ReadPlan> plan(std::span<const TagRef> tags) {
        auto f = family();
        if (!f) {
            return f.error();
        }
        ReadPlan p;
        p.tags.assign(tags.begin(), tags.end());
        p.slots.resize(tags.size());
        struct Want {
            size_t tag;
            map::Space space;
            uint32_t start;
            uint32_t end;
            uint32_t element;  // bytes a frame boundary must not cut
            const map::Row* row;
            const DeviceRange* range;
            uint32_t max;  // data bytes of one frame in the row
        };
        std::vector<Want> wants;
        for (size_t i = 0; i < tags.size(); ++i) {
            ReadPlan::Slot& slot = p.slots[i];
            const Device& d = tags[i].device;
            const TypeSpec& t = tags[i].type;
            auto l = detail::layOut(protocol->deviceMap(*f), d, t);
            if (!l) {
                slot.error = l.error();
                continue;
            }
            if (l->regions.size() != 1) {
                slot.error =
                    Error{ErrorCode::kUnsupported,
                          d.name() + " as " + typeName(t) + " spans " + regionText(l->regions[0]) +
                              " and " + regionText(l->regions[1]) +
                              ", which are not adjacent in the PLC's map; read them as "
                              "separate tags"};
                continue;
            }
            const Region& r = l->regions[0];
            const uint32_t max = protocol->limit(*f, *r.row, false, options);
            if (auto e = elementTooBig(d, t, max)) {
                slot.error = *std::move(e);
                continue;
            }
            slot.bytes = r.bytes;
            slot.firstBit = r.firstBit + l->skipBits;
            slot.bits = l->valueBits;
            wants.push_back({i, r.space, r.address, r.address + r.bytes, detail::elementBytes(d, t),
                             r.row, r.range, max});
        }
        std::stable_sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
            return a.space != b.space   ? a.space < b.space
                   : a.start != b.start ? a.start < b.start
                                        : a.end > b.end;
        });
        // Blocks join only devices of one row of the map and one range of the
        // family: the bytes between two rows, or in a hole of the ranges, are
        // not the PLC's devices.
        struct Area {
            const map::Row* row;
            const DeviceRange* range;
        };
        std::vector<Area> areas;  // one per block
        size_t spaceFirst = 0;    // first block of the current space
        for (const Want& w : wants) {
            const bool ext = w.space == map::Space::kExtended;
            if (p.blocks.empty() || p.blocks.back().extended != ext) {
                spaceFirst = p.blocks.size();
            }
            ReadPlan::Slot& slot = p.slots[w.tag];
            // Already covered by a block (or a chain of adjacent blocks)?
            if (auto at = covering(p, spaceFirst, w.start, w.end, w.element)) {
                slot.block = *at;
                slot.offset = w.start - p.blocks[static_cast<size_t>(*at)].address;
                continue;
            }
            const uint32_t size = w.end - w.start;
            const uint32_t max = w.max;
            if (p.blocks.size() > spaceFirst && size <= max && areas.back().row == w.row &&
                areas.back().range == w.range) {
                ReadPlan::Block& last = p.blocks.back();
                const uint32_t lastEnd = last.address + last.bytes;
                if (w.start >= last.address && w.start <= lastEnd + options.gapBytes &&
                    w.end - last.address <= max) {
                    last.bytes = std::max(last.bytes, w.end - last.address);
                    slot.block = static_cast<int>(p.blocks.size() - 1);
                    slot.offset = w.start - last.address;
                    continue;
                }
            }
            // A block of its own; a tag bigger than a frame takes a chain
            // of adjacent blocks, cut between its elements.
            slot.block = static_cast<int>(p.blocks.size());
            slot.offset = 0;
            const uint32_t chunk = chunkBytes(max, w.element, w.row->width);
            for (uint32_t at = w.start; at < w.end; at += chunk) {
                p.blocks.push_back({ext, at, std::min(chunk, w.end - at)});
                areas.push_back({w.row, w.range});
            }
        }
        for (ReadPlan::Block& b : p.blocks) {
            b.lineChars = protocol->readLineChars(*f, spaceOf(b.extended), b.address, b.bytes);
        }
        joinBlocks(p, *f);
        return p;
    }

    // The block holding [start, end) from its start on, continuing through
    // adjacent blocks whose boundaries fall between elements of `element`
    // bytes; searched among the blocks of one space.
    static std::optional<int> covering(const ReadPlan& p, size_t from, uint32_t start, uint32_t end,
                                       uint32_t element) {
        for (size_t k = p.blocks.size(); k-- > from;) {
            const ReadPlan::Block& b = p.blocks[k];
            if (start < b.address || start >= b.address + b.bytes) {
                continue;
            }
            uint32_t reach = b.address + b.bytes;
            for (size_t j = k + 1; j < p.blocks.size() && reach < end &&
                                   p.blocks[j].address == reach && (reach - start) % element == 0;
                 ++j) {
                reach += p.blocks[j].bytes;
            }
            if (reach >= end) {
                return static_cast<int>(k);
            }
        }
        return std::nullopt;
    }

    std::vector<Result<Value>> execute(const ReadPlan& p) {
        std::vector<std::optional<Result<std::vector<uint8_t>>>> data(p.blocks.size());
        std::optional<Error> unreachable;
        for (size_t k = 0; k < p.blocks.size(); ++k) {
            const ReadPlan::Block& b = p.blocks[k];
            if (unreachable) {
                // The line could not be opened for an earlier block: the
                // rest of the scan does not wait for it again.
                data[k] = *unreachable;
                continue;
            }
            size_t end = k + 1;
            while (end < p.blocks.size() && p.blocks[end].joined) {
                ++end;
            }
            if (end > k + 1) {
                auto joined = readJoined(p, k, end);
                for (size_t j = k; j < end; ++j) {
                    data[j] = std::move(joined[j - k]);
                }
                k = end - 1;
            } else {
                data[k] = readBlock(b.extended, b.address, b.bytes, blockText(p, k));
            }
            if (!*data[k] && openFailed && data[k]->error().code == ErrorCode::kTransportDown) {
                unreachable = Error{ErrorCode::kTransportDown,
                                    "not read, the line is down: " + data[k]->error().message};
            } else if (!*data[k] && data[k]->error().code == ErrorCode::kTimeout) {
                // The PLC did not answer any attempt: the rest of the scan
                // does not hold the line for it again.
                unreachable = Error{ErrorCode::kTimeout, "not read, the PLC did not answer: " +
                                                             data[k]->error().message};
            }
        }
        std::vector<Result<Value>> out;
        out.reserve(p.tags.size());
        for (size_t i = 0; i < p.tags.size(); ++i) {
            const ReadPlan::Slot& s = i < p.slots.size() ? p.slots[i] : ReadPlan::Slot{};
            if (s.error || s.block < 0 || static_cast<size_t>(s.block) >= p.blocks.size()) {
                out.emplace_back(
                    s.error ? *s.error
                            : Error{ErrorCode::kInvalidReply, "the plan has no block for the tag"});
                continue;
            }
            std::vector<uint8_t> bytes;
            std::optional<Error> err;
            uint32_t offset = s.offset;
            for (size_t k = static_cast<size_t>(s.block);
                 bytes.size() < s.bytes && k < p.blocks.size(); ++k) {
                if (!*data[k]) {
                    err = data[k]->error();
                    break;
                }
                const auto& d = data[k]->value();
                const size_t from = std::min<size_t>(offset, d.size());
                const size_t n = std::min<size_t>(d.size() - from, s.bytes - bytes.size());
                bytes.insert(bytes.end(), d.begin() + static_cast<ptrdiff_t>(from),
                             d.begin() + static_cast<ptrdiff_t>(from + n));
                offset = 0;
            }
            if (err) {
                out.emplace_back(Error{err->code, p.tags[i].device.name() + ": " + err->message});
                continue;
            }
            if (bytes.size() < s.bytes || s.firstBit + uint64_t{s.bits} > uint64_t{s.bytes} * 8) {
                out.emplace_back(
                    Error{ErrorCode::kInvalidReply,
                          p.tags[i].device.name() + ": the plan's blocks do not hold the tag"});
                continue;
            }
            out.push_back(decodeWords(p.tags[i].type, detail::takeBits(bytes, s.firstBit, s.bits)));
        }
        return out;
    }

    // The read request of each block.
    std::vector<detail::Request> blockRequests(const ReadPlan& p, size_t first, size_t end,
                                               Family f) const {
        std::vector<detail::Request> out;
        for (size_t k = first; k < end; ++k) {
            const ReadPlan::Block& b = p.blocks[k];
            auto r = protocol->read(f, spaceOf(b.extended), b.address, b.bytes);
            if (!r) {
                return {};
            }
            out.push_back(std::move(*r));
        }
        return out;
    }

    // Marks the blocks a protocol reads together with the block before
    // them: as many in a row as one request carries.
    void joinBlocks(ReadPlan& p, Family f) const {
        size_t first = 0;
        for (size_t k = 1; k < p.blocks.size(); ++k) {
            auto parts = blockRequests(p, first, k + 1, f);
            if (!parts.empty() && protocol->joinReads(f, parts)) {
                p.blocks[k].joined = true;
            } else {
                first = k;
            }
        }
    }

    // Blocks first..end read in one request: each block's data, or the
    // request's error for each.
    std::vector<Result<std::vector<uint8_t>>> readJoined(const ReadPlan& p, size_t first,
                                                         size_t end) {
        const std::string what = "reading blocks " + std::to_string(first + 1) + "-" +
                                 std::to_string(end) + " of " + std::to_string(p.blocks.size());
        const Family f = knownFamily();
        auto parts = blockRequests(p, first, end, f);
        auto joined = parts.empty() ? std::nullopt : protocol->joinReads(f, parts);
        std::vector<Result<std::vector<uint8_t>>> out;
        if (!joined) {
            for (size_t k = first; k < end; ++k) {
                const ReadPlan::Block& b = p.blocks[k];
                out.push_back(readBlock(b.extended, b.address, b.bytes, blockText(p, k)));
            }
            return out;
        }
        auto data = exchange(*joined, what, false);
        size_t at = 0;
        for (const detail::Request& part : parts) {
            if (!data) {
                out.emplace_back(data.error());
                continue;
            }
            const size_t n = std::min<size_t>(part.dataBytes, data->size() - at);
            out.emplace_back(std::vector<uint8_t>(data->begin() + static_cast<ptrdiff_t>(at),
                                                  data->begin() + static_cast<ptrdiff_t>(at + n)));
            at += n;
        }
        return out;
    }

    // "block 2 of 5 (0x4000, 64 bytes)": blocks hold several tags.
    static std::string blockText(const ReadPlan& p, size_t k) {
        const ReadPlan::Block& b = p.blocks[k];
        return "block " + std::to_string(k + 1) + " of " + std::to_string(p.blocks.size()) + " (" +
               (b.extended ? "E map " : "") + std::to_string(b.bytes) + " bytes)";
    }
};

std::chrono::milliseconds quietAfterFailure(const Options& options) {
    auto protocol = detail::makeProtocol(options);
    if (!protocol) {
        return options.timeout + detail::kQuietMargin;
    }
    const std::string port = detail::lowerCase(detail::trim(options.port));
    const bool fresh = port.starts_with("tcp://") ||
                       (port.starts_with("udp://") && options.transport.localPort == 0);
    return fresh && (*protocol)->repliesEndWithLink() ? std::chrono::milliseconds{0}
                                                      : quietFor(**protocol, options);
}

Result<std::unique_ptr<Client>> Client::create(Options options) {
    if (auto why = timeoutProblem(options.protocol, options.timeout)) {
        return Error{ErrorCode::kBadValue, "options: " + *why};
    }
    auto t = makeTransport(options.port, options.transport);
    if (!t) {
        return t.error();
    }
    return create(std::move(options), std::move(*t));
}

Result<std::unique_ptr<Client>> Client::create(Options options,
                                               std::unique_ptr<Transport> transport) {
    auto bad = [](const std::string& why) {
        return Error{ErrorCode::kBadValue, "options: " + why};
    };
    if (!transport) {
        return bad("no transport");
    }
    if (options.attempts < 1 || options.attempts > 100) {
        return bad("attempts must be 1 to 100");
    }
    if (options.timeout.count() < 1 || options.timeout.count() > 600000) {
        return bad("the reply time-out must be 1 to 600000 ms");
    }
    auto badLimit = [](uint32_t n) { return n == 1 || n > kMaxCountField; };
    if (badLimit(options.maxFrameBytes) || badLimit(options.maxClassicWriteBytes)) {
        return bad("frame limits must be 2 to 255 data bytes, or 0 for the family's default");
    }
    if (options.gapBytes > kMaxCountField) {
        return bad("the gap must be 0 to 255 bytes");
    }
    auto protocol = detail::makeProtocol(options);
    if (!protocol) {
        return protocol.error();
    }
    auto impl = std::make_unique<Impl>();
    impl->protocol = std::move(*protocol);
    impl->options = std::move(options);
    impl->transport = std::move(transport);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
    impl_->leave();
}

Result<Family> Client::family() {
    return impl_->family();
}
const std::optional<Detection>& Client::detection() const {
    return impl_->detection;
}
Result<Detection> Client::detect() {
    return impl_->detect();
}

Status Client::ping() {
    auto r = impl_->exchange(impl_->protocol->linkCheck(), "link check", false);
    return r ? ok() : Status(r.error());
}

Status Client::runStop(bool run) {
    auto request = impl_->protocol->runStop(run);
    if (!request) {
        return request.error();
    }
    auto r = impl_->exchange(*request, run ? "remote RUN" : "remote STOP", true);
    return r ? ok() : Status(r.error());
}

Result<std::string> Client::loopback(std::string_view text) {
    auto request = impl_->protocol->loopback(text);
    if (!request) {
        return request.error();
    }
    auto r = impl_->exchange(*request, "loopback", false);
    if (!r) {
        return r.error();
    }
    return std::string(r->begin(), r->end());
}

Result<Value> Client::read(const Device& d, const TypeSpec& t) {
    return impl_->read(d, t);
}

Result<Value> Client::read(std::string_view device, std::string_view type) {
    auto d = parseDevice(device);
    if (!d) {
        return d.error();
    }
    auto t = detail::trim(type).empty() ? Result<TypeSpec>(defaultType(*d)) : parseType(type);
    if (!t) {
        return t.error();
    }
    return read(*d, *t);
}

Result<std::vector<uint16_t>> Client::readWords(const Device& first, uint32_t count) {
    TypeSpec t{ValueType::kRaw, count, true, false};
    auto v = read(first, t);
    if (!v) {
        return v.error();
    }
    std::vector<uint16_t> out;
    out.reserve(v->items.size());
    for (const Scalar& s : v->items) {
        out.push_back(static_cast<uint16_t>(std::get<int64_t>(s)));
    }
    return out;
}

Status Client::write(const Device& d, const TypeSpec& t, const Value& v) {
    return impl_->write(d, t, v);
}

Status Client::write(std::string_view device, std::string_view type, std::string_view text) {
    auto d = parseDevice(device);
    if (!d) {
        return d.error();
    }
    if (auto e = Impl::refuseInput(*d)) {
        return *e;
    }
    auto t = detail::trim(type).empty() ? Result<TypeSpec>(defaultType(*d)) : parseType(type);
    if (!t) {
        return t.error();
    }
    auto v = parseValue(*t, text);
    if (!v) {
        return Error{v.error().code, d->name() + ": " + v.error().message};
    }
    return write(*d, *t, *v);
}

Status Client::writeWords(const Device& first, std::span<const uint16_t> words) {
    TypeSpec t{ValueType::kRaw, static_cast<uint32_t>(words.size()), true, false};
    Value v{t, {}};
    for (const uint16_t w : words) {
        v.items.emplace_back(int64_t{w});
    }
    return write(first, t, v);
}

Status Client::setBit(const Device& d, bool on) {
    if (auto e = Impl::refuseInput(d)) {
        return *e;
    }
    if (!d.isBit()) {
        return Error{ErrorCode::kBadType,
                     d.name() + ": not a bit; name a relay (M100) or a bit of a register (D20.3)"};
    }
    TypeSpec t{ValueType::kBool, 1, false, false};
    return write(d, t, Value{t, {Scalar{on}}});
}

Result<ReadPlan> Client::plan(std::span<const TagRef> tags) {
    return impl_->plan(tags);
}

std::vector<Result<Value>> Client::execute(const ReadPlan& plan) {
    return impl_->execute(plan);
}

const Counters& Client::counters() const {
    return impl_->counters;
}
const Options& Client::options() const {
    return impl_->options;
}
void Client::setAttempts(int attempts) {
    if (attempts >= 1 && attempts <= 100) {
        impl_->options.attempts = attempts;
    }
}
Result<FrameLimits> Client::frameLimits() {
    auto f = impl_->family();
    if (!f) {
        return f.error();
    }
    return impl_->limitsFor(*f);
}
std::string Client::describe() const {
    return impl_->transport->describe();
}
void Client::close() {
    impl_->leave();
    impl_->transport->close();
}

}  // namespace fxclient

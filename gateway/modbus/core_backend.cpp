/*
 * Serves Modbus reads and writes against the gateway core. CoreBackend answers a read from the tag
 * cache when every requested word or bit comes from a fresh, good cached tag; otherwise it asks
 * the PLC, each time bounding the wait by waitBound. A write goes to the PLC as one writePrepared
 * job. Whenever something may have been written, rawWriteAt_ is stamped for that PLC so older
 * cached values stop being served, and the tags over raw parts are refreshed. ModbusFrontEnd
 * builds units from the configuration, then creates the backend and a server on it, and releases
 * them in reverse order.
 */
#include "modbus/core_backend.h"

#include <future>

#include "core/log.h"
#include "core/plant.h"

namespace fxgate::modbus {
namespace {

using fxclient::Device;
using fxclient::Error;
using fxclient::ErrorCode;
using fxclient::TypeSpec;
using fxclient::ValueType;

// Ticks of the steady clock, the same clock as the cache's read times, so fromCache can compare
// the two directly.
int64_t nowTicks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

TypeSpec arrayOf(ValueType t, uint32_t count) {
    TypeSpec s;
    s.type = t;
    s.count = count;
    s.array = true;
    return s;
}

// The result of work handed to a PLC's worker, or nullopt when it did not
// come within `bound`.
template <class T>
std::optional<T> awaitBounded(std::future<T>& f, std::chrono::milliseconds bound) {
    // On a time-out the future is left unread; the shared promise can still be set later without
    // affecting the caller.
    if (f.wait_for(bound) != std::future_status::ready) {
        return std::nullopt;
    }
    return f.get();
}

const Error kNoAnswer{ErrorCode::kTimeout, "no answer from the PLC's line in time"};

// write() handles kOk before calling this. Any code not listed falls through to kInvalidReply.
// kPlcFailed keeps the PLC's own error code when one came back.
Error fromOutcome(const WriteOutcome& o) {
    switch (o.code) {
        case WriteOutcome::Code::kOk:
            break;
        case WriteOutcome::Code::kUnknown:
            return {ErrorCode::kBadName, o.reason};
        case WriteOutcome::Code::kNotWritable:
            return {ErrorCode::kReadOnly, o.reason};
        case WriteOutcome::Code::kBadValue:
            return {ErrorCode::kBadValue, o.reason};
        case WriteOutcome::Code::kBusy:
        case WriteOutcome::Code::kStopped:
        case WriteOutcome::Code::kExpired:
            return {ErrorCode::kTransportDown, o.reason};
        case WriteOutcome::Code::kOutcomeUnknown:
            return {ErrorCode::kOutcomeUnknown, o.reason};
        case WriteOutcome::Code::kPlcFailed:
            return {o.plcError.value_or(ErrorCode::kTimeout), o.reason};
    }
    return {ErrorCode::kInvalidReply, o.reason};
}

}  // namespace

// Holds one timestamp per PLC, indexed like config().plcs. Array make_unique value-initialises
// them to zero, so before the first write no cached read is excluded.
CoreBackend::CoreBackend(Gateway& gateway)
    : gw_(gateway),
      rawWriteAt_(std::make_unique<std::atomic<int64_t>[]>(gateway.config().plcs.size())) {}

// Example: a 500 ms timeout with 3 attempts gives 500*3*4 + 2000 = 8000 ms. Attempts below 1 count
// as 1.
std::chrono::milliseconds CoreBackend::waitBound(size_t plc) const {
    const PlcConfig& p = gw_.config().plcs[plc];
    // A request may take a few frames, behind the poll group in progress.
    return p.timeout * std::max(p.attempts, 1) * 4 + std::chrono::milliseconds(2000);
}

template <class T>
fxclient::Result<T> CoreBackend::onWorker(
    size_t plc, std::function<fxclient::Result<T>(fxclient::Client&)> job) {
    // The promise is shared so that each of the three callbacks can still set it after this call
    // has returned.
    auto promise = std::make_shared<std::promise<fxclient::Result<T>>>();
    auto future = promise->get_future();
    // A job still waiting when the answer is no longer awaited never runs.
    const auto bound = waitBound(plc);
    // submit gets the job, a callback for a stopping gateway, and a deadline of now plus the bound
    // with its own expiry callback. Each one sets the same promise: with the job's result, with
    // kTransportDown, or with kNoAnswer.
    const bool posted = gw_.submit(
        plc, [promise, job](fxclient::Client& c) { promise->set_value(job(c)); },
        [promise] {
            promise->set_value(Error{ErrorCode::kTransportDown, "the gateway stopped"});
        },
        std::chrono::steady_clock::now() + bound, [promise] { promise->set_value(kNoAnswer); });
    // A false return means the job was never queued, so no callback will ever set the promise.
    if (!posted) {
        return Error{ErrorCode::kTransportDown,
                     "the PLC's line is busy or the gateway is not running"};
    }
    // Waits for the same bound as the deadline. If a job started just before the deadline and is
    // still running, the caller gets kNoAnswer even though the read may still complete.
    auto r = awaitBounded(future, bound);
    return r ? std::move(*r) : fxclient::Result<T>(kNoAnswer);
}

std::optional<std::vector<uint16_t>> CoreBackend::fromCache(size_t plc, const Device& first,
                                                            uint32_t count, bool bits) const {
    const PlcConfig& p = gw_.config().plcs[plc];
    // Positions count words: a 32-bit device takes two words, and each bit takes one. Example: 4
    // words from D100 on a 16-bit kind fill positions 0..3.
    const uint32_t per = bits ? 1 : (first.is32Bit() ? 2 : 1);
    std::vector<uint16_t> out(size_t{count} * per);
    std::vector<bool> have(out.size(), false);
    size_t filled = 0;
    const auto now = std::chrono::steady_clock::now();
    const int64_t writtenAt = rawWriteAt_[plc].load();
    for (size_t t = 0; t < p.tags.size() && filled < out.size(); ++t) {
        const TagConfig& tag = p.tags[t];
        // Only tags of the same kind on whole devices can serve: bool tags for bit reads and
        // non-bool tags for registers. String tags are never used.
        if (tag.device.kind != first.kind || tag.device.bit >= 0 ||
            (tag.type.type == ValueType::kBool) != bits || tag.type.type == ValueType::kString) {
            continue;
        }
        const uint32_t units = tagSpan(tag.type).units;
        // tagFirst and want are word offsets from device 0 of the kind. A tag whose units lie
        // wholly before or after the wanted window is skipped.
        const uint32_t tagFirst = tag.device.number * per;
        const uint32_t want = first.number * per;
        if (tagFirst + units <= want || tagFirst >= want + out.size()) {
            continue;
        }
        const TagState s = gw_.cache().tag(plc, t);
        // A cached value serves only if its quality is good, it is no older than the tag's poll
        // interval, and it was read after the last raw Modbus write to this PLC.
        if (s.quality != Quality::kGood || !s.plcValue || now - s.readAt > tag.poll ||
            s.readAt.time_since_epoch().count() < writtenAt) {
            continue;
        }
        std::vector<uint16_t> words;
        if (bits) {
            for (const auto& item : s.plcValue->items) {
                // Each item gives one word: 1 for true, 0 otherwise.
                words.push_back(std::get_if<bool>(&item) && std::get<bool>(item) ? 1 : 0);
            }
        } else {
            auto enc = fxclient::encodeWords(tag.type, *s.plcValue);
            if (!enc) {
                continue;
            }
            words = std::move(*enc);
        }
        // Words are placed at their offset in the window, and the first tag to fill a slot keeps
        // it. Example: a read of D100 with count 4 and a two-word tag at D102 fills slots 2 and 3.
        for (uint32_t k = 0; k < words.size(); ++k) {
            const int64_t at = int64_t{tagFirst} + k - want;
            if (at >= 0 && static_cast<size_t>(at) < out.size() && !have[static_cast<size_t>(at)]) {
                out[static_cast<size_t>(at)] = words[k];
                have[static_cast<size_t>(at)] = true;
                ++filled;
            }
        }
    }
    // A single gap sends the whole read to the PLC; cached and fresh words are never mixed in one
    // answer.
    if (filled < out.size()) {
        return std::nullopt;
    }
    return out;
}

fxclient::Result<std::vector<uint16_t>> CoreBackend::readRegisters(size_t plc, const Device& first,
                                                                   uint32_t count) {
    if (auto cached = fromCache(plc, first, count, false)) {
        ++cacheHits_;
        return std::move(*cached);
    }
    ++plcReads_;
    // 16-bit devices go through the core's readWords; 32-bit devices are read on the worker as
    // UInt32 items below.
    if (!first.is32Bit()) {
        // The core's on-demand read: its outcome also counts for the PLC's
        // status (a time-out takes it offline, as a failed poll does).
        auto promise = std::make_shared<std::promise<fxclient::Result<std::vector<uint16_t>>>>();
        auto future = promise->get_future();
        // The callback may run after the wait has given up; the shared promise stays alive to
        // receive that late result.
        gw_.readWords(plc, first, count, [promise](fxclient::Result<std::vector<uint16_t>> r) {
            promise->set_value(std::move(r));
        });
        auto r = awaitBounded(future, waitBound(plc));
        return r ? std::move(*r) : fxclient::Result<std::vector<uint16_t>>(kNoAnswer);
    }
    // Each 32-bit value is split low word first, so 0x00012345 gives 0x2345 and then 0x0001.
    return onWorker<std::vector<uint16_t>>(
        plc, [first, count](fxclient::Client& c) -> fxclient::Result<std::vector<uint16_t>> {
            auto v = c.read(first, arrayOf(ValueType::kUInt32, count));
            if (!v) {
                return v.error();
            }
            std::vector<uint16_t> out;
            for (const auto& item : v->items) {
                const auto x = static_cast<uint32_t>(std::get<int64_t>(item));
                out.push_back(static_cast<uint16_t>(x));
                out.push_back(static_cast<uint16_t>(x >> 16));
            }
            return out;
        });
}

fxclient::Result<std::vector<uint8_t>> CoreBackend::readBits(size_t plc, const Device& first,
                                                             uint32_t count) {
    if (auto cached = fromCache(plc, first, count, true)) {
        ++cacheHits_;
        // Cached bits are words of 0 or 1, narrowed here to bytes.
        return std::vector<uint8_t>(cached->begin(), cached->end());
    }
    ++plcReads_;
    return onWorker<std::vector<uint8_t>>(
        plc, [first, count](fxclient::Client& c) -> fxclient::Result<std::vector<uint8_t>> {
            auto v = c.read(first, arrayOf(ValueType::kBool, count));
            if (!v) {
                return v.error();
            }
            std::vector<uint8_t> out;
            for (const auto& item : v->items) {
                out.push_back(std::get<bool>(item) ? 1 : 0);
            }
            return out;
        });
}

void CoreBackend::afterRawWrite(size_t plc, const Device& first, uint32_t count) {
    // The stamp comes first, so a value cached before the write is no longer served even before
    // the refresh lands.
    rawWriteAt_[plc].store(nowTicks());
    // The tags over the written devices read again, for every front end.
    std::vector<size_t> tags;
    const PlcConfig& p = gw_.config().plcs[plc];
    for (size_t t = 0; t < p.tags.size(); ++t) {
        const Device& d = p.tags[t].device;
        // A tag is refreshed when its devices number..number+tagDevices-1 overlap
        // first..first+count-1. For example, a write to D10..D11 refreshes a two-device tag at D9.
        if (d.kind == first.kind && d.number + tagDevices(d, p.tags[t].type) > first.number &&
            d.number < first.number + count) {
            tags.push_back(t);
        }
    }
    if (!tags.empty()) {
        // The refreshed states are not used here; the refresh updates the cache that every front
        // end reads.
        gw_.refreshTags(plc, std::move(tags), [](std::vector<TagState>) {});
    }
}

fxclient::Result<fxclient::Value> CoreBackend::checkTag(size_t plc, size_t tag,
                                                        const fxclient::Value& raw) {
    const TagConfig& t = gw_.config().plcs[plc].tags[tag];
    // The raw Modbus value goes through the tag's engineering conversion and back through the
    // core's write checks, so a value the core would refuse is refused here too.
    return plcValueForWrite(t, engineeringValue(t, raw));
}

fxclient::Status CoreBackend::write(size_t plc, std::vector<PlannedWrite> items,
                                    std::string_view client) {
    const PlcConfig& p = gw_.config().plcs[plc];
    std::vector<Gateway::PreparedWrite> prepared;
    // The frames the job may take: one force per bit, a frame per 32
    // registers or fewer, and the reading back of the tags.
    size_t frames = 0;
    std::vector<std::pair<Device, uint32_t>> rawParts;
    for (PlannedWrite& w : items) {
        const bool bits = w.value.type.type == ValueType::kBool;
        // Example: 70 registers take (70+31)/32 + 1 = 4 frames, plus one more if they form a tag;
        // 5 bits take 5 frames.
        frames += bits ? w.value.items.size() : (w.requested.size() + 31) / 32 + 1;
        frames += w.tag ? 1u : 0u;
        // Only untagged parts are remembered, so their devices can be stamped and refreshed after
        // the write.
        if (!w.tag) {
            rawParts.emplace_back(w.device, static_cast<uint32_t>(w.value.items.size()));
        }
        const nlohmann::json requested =
            w.tag ? engineeringValue(p.tags[*w.tag], w.value) : nlohmann::json(w.requested);
        prepared.push_back({w.device, std::move(w.value), w.tag, std::move(w.what), requested});
    }
    const size_t parts = prepared.size();
    // A job not started within the bound is never run; one that started
    // has its own frames' time to finish.
    const auto bound = waitBound(plc);
    // This is the time a started job may need: one timeout per attempt for each estimated frame,
    // plus one extra frame. With 500 ms, 3 attempts and 4 frames it is 7500 ms, waited for on top
    // of the start bound.
    const auto running = p.timeout * std::max(p.attempts, 1) * static_cast<int64_t>(frames + 1);
    // The context's deadline matches the start bound, so a job that has not started by then is
    // dropped rather than run late.
    WriteContext context{"modbus", std::string(client), std::chrono::steady_clock::now() + bound};
    auto promise = std::make_shared<std::promise<std::pair<WriteOutcome, size_t>>>();
    auto future = promise->get_future();
    gw_.writePrepared(
        plc, std::move(prepared),
        [promise](const WriteOutcome& o, size_t acknowledged) {
            promise->set_value({o, acknowledged});
        },
        context);
    const auto done = awaitBounded(future, bound + running);
    // Runs on every path where the PLC may have changed: it stamps the PLC and refreshes the tags
    // over each raw part.
    const auto touched = [&] {
        rawWriteAt_[plc].store(nowTicks());
        for (const auto& [first, count] : rawParts) {
            afterRawWrite(plc, first, count);
        }
    };
    // With no answer the job may still have run, so the cache is invalidated and the caller gets
    // kOutcomeUnknown.
    if (!done) {
        touched();
        return Error{ErrorCode::kOutcomeUnknown,
                     "no answer from the PLC's line in time; the write may have reached the PLC"};
    }
    const auto& [o, acknowledged] = *done;
    if (o.ok()) {
        touched();
        return fxclient::ok();
    }
    Error e = fromOutcome(o);
    // Once any part is acknowledged the request was partly applied, so the code becomes
    // kOutcomeUnknown and the message says how many parts went through, for example "2 of 3
    // parts".
    if (acknowledged > 0 || o.code == WriteOutcome::Code::kOutcomeUnknown) {
        touched();
        e.code = acknowledged > 0 ? ErrorCode::kOutcomeUnknown : e.code;
        e.message += " (" + std::to_string(acknowledged) + " of " + std::to_string(parts) +
                     " parts of the request were written)";
    }
    return e;
}

ModbusFrontEnd::~ModbusFrontEnd() {
    detach();
}

bool ModbusFrontEnd::attach(Gateway& gateway, std::string& why) {
    // Detaching first lets attach be called again to replace a running server.
    detach();
    const auto settings = settingsOf(gateway.config());
    if (!settings) {
        // A configuration without [modbus] is not an error: nothing is started and attach reports
        // success.
        return true;
    }
    ConfigDiagnostics d(gateway.config().file);
    std::vector<Unit> units = unitsOf(gateway.config(), d);
    // All errors are collected, but only the first one is returned in why.
    if (!d.errors().empty()) {
        why = d.errors().front().text();
        return false;
    }
    for (const std::string& w : warningsOf(gateway.config(), units)) {
        logWarning("modbus: " + w);
    }
    // The backend is created before the handler, which is built on *backend_; detach releases them
    // in the opposite order.
    backend_ = std::make_unique<CoreBackend>(gateway);
    auto handler = std::make_shared<const Handler>(std::move(units), *backend_);
    ServerOptions o;
    o.host = settings->host;
    o.port = settings->port;
    o.maxConnections = settings->maxConnections;
    o.limits.idle = settings->idle;
    server_ = std::make_unique<Server>(o, std::move(handler));
    // If the server fails to start, it is released together with its backend, leaving the front
    // end detached.
    if (!server_->start(why)) {
        server_.reset();
        backend_.reset();
        return false;
    }
    return true;
}

void ModbusFrontEnd::detach() {
    if (server_) {
        // The server is stopped before the backend is released, because its handler was built on
        // *backend_.
        server_->stop();
        server_.reset();
    }
    backend_.reset();
}

}  // namespace fxgate::modbus

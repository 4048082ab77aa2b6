/*
 * Groups the configured PLCs by canonical port into one line worker each, and every worker shares
 * a single tag cache. A write is checked first with plcValueForWrite. It then runs as one job on
 * its PLC's worker, which writes the items in order, reads the acknowledged tags back into the
 * cache, and answers through a shared finish step that logs each item to the log and to the
 * process-wide write journal. Reads and other exchanges go through submit, which posts a job with
 * run, cancel and expired callbacks. The running flag set by start and cleared by stop decides
 * whether a refused post is reported as busy or stopped.
 */
#include "core/gateway.h"

#include <map>
#include <thread>

#include "core/history.h"
#include "core/log.h"
#include "core/plant.h"

namespace fxgate {

// These names are the outcome text in logs, JSON and the write journal, and WriteJournal::add
// counts a write as accepted only when this text is "ok". The return after the switch covers a
// value outside the listed enumerators.
std::string_view writeCodeName(WriteOutcome::Code c) {
    switch (c) {
        case WriteOutcome::Code::kOk:
            return "ok";
        case WriteOutcome::Code::kUnknown:
            return "unknown";
        case WriteOutcome::Code::kNotWritable:
            return "not writable";
        case WriteOutcome::Code::kBadValue:
            return "bad value";
        case WriteOutcome::Code::kBusy:
            return "busy";
        case WriteOutcome::Code::kStopped:
            return "stopped";
        case WriteOutcome::Code::kPlcFailed:
            return "plc failed";
        case WriteOutcome::Code::kExpired:
            return "expired";
        case WriteOutcome::Code::kOutcomeUnknown:
            return "outcome unknown";
    }
    return "unknown";
}

// plcError is not part of the JSON. A success without a read-back gives "value": null together
// with the note.
nlohmann::json WriteOutcome::toJson() const {
    if (ok()) {
        nlohmann::json j{{"ok", true}, {"value", stored ? *stored : nlohmann::json()}};
        if (!stored) {
            j["note"] = "the PLC acknowledged the write; reading it back failed";
        }
        return j;
    }
    return {{"ok", false}, {"error", writeCodeName(code)}, {"reason", reason}};
}

// cache_ is built first because each worker receives a reference to it.
Gateway::Gateway(Config config, ClientFactory factory) : config_(std::move(config)) {
    cache_ = std::make_unique<TagCache>(config_);
    // One worker per line: PLCs that name the same port share it.
    std::map<std::string, std::vector<size_t>> lines;
    // std::map would visit ports in sorted order, so `order` keeps first appearance instead. For
    // example, PLCs A on COM3, B on COM1 and C on COM3 give order [COM3, COM1], worker 0 serving A
    // and C, worker 1 serving B, and workerOfPlc_ = [0, 1, 0].
    std::vector<std::string> order;
    for (size_t i = 0; i < config_.plcs.size(); ++i) {
        const std::string port = canonicalPort(config_.plcs[i].port);
        // The check must come before lines[port], because operator[] inserts the key.
        if (!lines.count(port)) {
            order.push_back(port);
        }
        lines[port].push_back(i);
    }
    workerOfPlc_.resize(config_.plcs.size());
    for (const auto& port : order) {
        for (size_t plc : lines[port]) {
            // The worker's index is workers_.size() taken before its push_back.
            workerOfPlc_[plc] = workers_.size();
        }
        workers_.push_back(std::make_unique<LineWorker>(config_, lines[port], *cache_, factory));
    }
}

// Calls stop without markStopped, so the cache is left as it stands.
Gateway::~Gateway() {
    stop();
}

void Gateway::start() {
    for (auto& w : workers_) {
        w->start();
    }
    // Set only after every worker has started.
    running_ = true;
}

void Gateway::stop(bool markStopped) {
    for (auto& w : workers_) {
        w->stop();
    }
    // Only a gateway that was running marks the cache, so a second stop or a stop before start
    // leaves tags untouched.
    if (running_ && markStopped) {
        cache_->markAllStopped();
    }
    // From here on, a failed post in writePrepared reports kStopped.
    running_ = false;
}

// Gives nullopt both for an unknown PLC and for an unknown tag, so callers that need to tell the
// two apart ask findPlc again.
std::optional<TagId> Gateway::findTag(std::string_view plc, std::string_view tag) const {
    auto p = config_.findPlc(plc);
    if (!p) {
        return std::nullopt;
    }
    auto t = config_.plcs[*p].findTag(tag);
    if (!t) {
        return std::nullopt;
    }
    return TagId{*p, *t};
}

LineWorker* Gateway::workerOf(size_t plc) {
    // An out-of-range index gives nullptr, which callers treat the same as a refused post.
    return plc < workerOfPlc_.size() ? workers_[workerOfPlc_[plc]].get() : nullptr;
}

// An unknown name is answered on the caller's thread, before anything is queued. It is logged
// under the name as typed, with a null "before" that the log shows as "?".
void Gateway::write(std::string_view plc, std::string_view tag, const nlohmann::json& value,
                    WriteDone done, const WriteContext& context) {
    auto id = findTag(plc, tag);
    if (!id) {
        const std::string what = config_.findPlc(plc) ? "no tag '" + std::string(tag) +
                                                            "' on PLC '" + std::string(plc) + "'"
                                                      : "no PLC '" + std::string(plc) + "'";
        WriteOutcome o{WriteOutcome::Code::kUnknown, what, std::nullopt, std::nullopt};
        logWrite(context, std::string(plc) + "/" + std::string(tag), nullptr, value, o);
        done(o);
        return;
    }
    write(*id, value, std::move(done), context);
}

void Gateway::write(const TagId& id, const nlohmann::json& value, WriteDone done,
                    const WriteContext& context) {
    // .at throws std::out_of_range for a TagId outside the configuration.
    const TagConfig& tag = config_.plcs.at(id.plc).tags.at(id.tag);
    auto plcValue = plcValueForWrite(tag, value);
    if (!plcValue) {
        // Of the refusal codes, only kReadOnly maps to kNotWritable; every other refusal is
        // reported as a bad value.
        const auto code = plcValue.error().code == fxclient::ErrorCode::kReadOnly
                              ? WriteOutcome::Code::kNotWritable
                              : WriteOutcome::Code::kBadValue;
        WriteOutcome o{code, plcValue.error().message, std::nullopt, std::nullopt};
        logWrite(context, config_.plcs[id.plc].name + "/" + tag.name,
                 cache_->tag(id.plc, id.tag).value, value, o);
        done(o);
        return;
    }
    std::vector<PreparedWrite> items;
    items.push_back({tag.device, std::move(*plcValue), id.tag, tag.name, value});
    // A single tag becomes a one-item prepared write, and the adapter drops the acknowledged
    // count.
    writePrepared(
        id.plc, std::move(items),
        [done = std::move(done)](const WriteOutcome& o, size_t) { done(o); }, context);
}

std::future<WriteOutcome> Gateway::write(std::string_view plc, std::string_view tag,
                                         const nlohmann::json& value, const WriteContext& context) {
    // The promise is held in a shared_ptr because std::function needs a copyable callable. A
    // refusal makes the future ready before this returns.
    auto promise = std::make_shared<std::promise<WriteOutcome>>();
    auto future = promise->get_future();
    write(
        plc, tag, value, [promise](const WriteOutcome& o) { promise->set_value(o); }, context);
    return future;
}

// Builds one line such as "write from http (u, c): press1/speed 10 -> 12.5: ok, the PLC holds
// 12.5"; the comma appears only when both user and client are set. The journal record stores null
// when there is no read-back.
void Gateway::logWrite(const WriteContext& context, const std::string& what,
                       const nlohmann::json& before, const nlohmann::json& requested,
                       const WriteOutcome& o) const {
    std::string line = "write";
    if (!context.source.empty()) {
        line += " from " + context.source;
    }
    if (!context.user.empty() || !context.client.empty()) {
        line += " (" + context.user + (context.user.empty() || context.client.empty() ? "" : ", ") +
                context.client + ")";
    }
    line += ": " + what + " " + (before.is_null() ? "?" : before.dump()) + " -> " +
            requested.dump() + ": " + std::string(writeCodeName(o.code));
    if (o.ok()) {
        if (o.stored) {
            line += ", the PLC holds " + o.stored->dump();
        }
    } else {
        line += " (" + o.reason + ")";
    }
    logInfo(line);
    writeJournal().add({std::chrono::system_clock::now(), context.source, context.client, what,
                        before, requested, o.stored.value_or(nullptr),
                        std::string(writeCodeName(o.code)), o.reason, context.user});
}

namespace {

WriteOutcome failedWrite(const std::string& what, const fxclient::Error& e) {
    // A client kOutcomeUnknown stays kOutcomeUnknown, and every other client error becomes
    // kPlcFailed. The reason is prefixed with the item's what, and plcError keeps the client's
    // code.
    const bool unknown = e.code == fxclient::ErrorCode::kOutcomeUnknown;
    return {unknown ? WriteOutcome::Code::kOutcomeUnknown : WriteOutcome::Code::kPlcFailed,
            what + ": " + e.message, e.code, std::nullopt};
}

}  // namespace

void Gateway::writePrepared(size_t plc, std::vector<PreparedWrite> items,
                            std::function<void(const WriteOutcome&, size_t)> done,
                            const WriteContext& context) {
    // The job's run, cancel and expired callbacks, and finish, all share this state through one
    // shared_ptr.
    struct State {
        std::vector<PreparedWrite> items;
        std::vector<nlohmann::json> before;
        std::vector<WriteOutcome> each;  // per item, for the log
        std::function<void(const WriteOutcome&, size_t)> done;
        WriteContext context;
        std::string plcName;
    };
    auto st = std::make_shared<State>();
    for (const auto& item : items) {
        // "before" is taken from the cache now, before anything is sent. Items without a tag log
        // null.
        st->before.push_back(item.tag ? cache_->tag(plc, *item.tag).value : nlohmann::json());
    }
    st->items = std::move(items);
    // Sized to the items so that each[acknowledged] is a valid slot when an item fails.
    st->each.resize(st->items.size());
    st->done = std::move(done);
    st->context = context;
    st->plcName = config_.plcs.at(plc).name;
    // Logs every item and answers once. Items not reached keep the outcome
    // of the whole.
    auto finish = [this, st](const WriteOutcome& whole, size_t acknowledged) {
        for (size_t i = 0; i < st->items.size(); ++i) {
            // Example with three items where item 1 fails: acknowledged = 1. Item 0 logs each[0]
            // (ok, with its read-back), item 1 logs each[1] (the failure), and item 2 logs the
            // whole. When all three succeed, acknowledged = 3 and every item logs its own each[i].
            const WriteOutcome& o =
                i <= acknowledged && i < st->items.size() && (i < acknowledged || !whole.ok())
                    ? st->each[i]
                    : whole;
            logWrite(st->context, st->plcName + "/" + st->items[i].what, st->before[i],
                     st->items[i].requested, o);
        }
        st->done(whole, acknowledged);
    };
    // An empty list is answered at once as ok with 0 acknowledged. No job is posted and nothing is
    // logged.
    if (st->items.empty()) {
        finish(WriteOutcome{}, 0);
        return;
    }
    LineWorker* worker = workerOf(plc);
    LineWorker::Job job;
    job.plc = plc;
    job.deadline = context.deadline;
    job.run = [this, worker, plc, st, finish](fxclient::Client& client) {
        size_t acknowledged = 0;
        WriteOutcome whole;
        for (auto& item : st->items) {
            auto result = client.write(item.device, item.value.type, item.value);
            worker->noteExchange(plc, result ? nullptr : &result.error());
            // Every exchange, failed or not, is reported to the worker before the result is
            // examined.
            worker->noteWrite(plc, result.ok());
            if (!result) {
                whole = failedWrite(item.what, result.error());
                // acknowledged counts the successes before this item, so it is the failing item's
                // index.
                st->each[acknowledged] = whole;
                break;
            }
            ++acknowledged;
        }
        // Read back what was written, so that the cache (and the answer)
        // shows what the PLC now holds.
        std::vector<size_t> tags;
        // Only acknowledged items that name a tag are read back; failed and unsent items are not.
        for (size_t i = 0; i < acknowledged; ++i) {
            if (st->items[i].tag) {
                tags.push_back(*st->items[i].tag);
            }
        }
        // Taken before the read, so that a cached value counts as the read-back only if it was
        // read after this moment and is good. An older good value is never reported as stored.
        const auto readFrom = std::chrono::steady_clock::now();
        if (!tags.empty()) {
            worker->readTagsNow(plc, tags);
        }
        for (size_t i = 0; i < acknowledged; ++i) {
            if (st->items[i].tag) {
                const TagState ts = cache_->tag(plc, *st->items[i].tag);
                if (ts.readAt >= readFrom && ts.quality == Quality::kGood) {
                    st->each[i].stored = ts.value;
                }
            }
        }
        // Only a single-item write copies its read-back into the whole. A multi-item answer leaves
        // whole.stored empty, and the per-item values appear only in the log.
        if (whole.ok() && st->items.size() == 1) {
            whole.stored = st->each[0].stored;
        }
        finish(whole, acknowledged);
    };
    // A cancelled or expired job reports 0 acknowledged.
    job.cancel = [finish] {
        finish({WriteOutcome::Code::kStopped, "the gateway stopped before the write was sent",
                std::nullopt, std::nullopt},
               0);
    };
    job.expired = [finish] {
        finish({WriteOutcome::Code::kExpired,
                "the write waited for its line past its deadline and was not sent", std::nullopt,
                std::nullopt},
               0);
    };
    if (!worker || !worker->post(std::move(job))) {
        // running_ tells a full queue (kBusy) apart from a gateway that is not running (kStopped).
        finish({running_ ? WriteOutcome::Code::kBusy : WriteOutcome::Code::kStopped,
                running_ ? "the PLC's line has too many requests waiting"
                         : "the gateway is not running",
                std::nullopt, std::nullopt},
               0);
    }
}

bool Gateway::submit(size_t plc, std::function<void(fxclient::Client&)> run,
                     std::function<void()> cancel, SteadyTime deadline,
                     std::function<void()> expired) {
    LineWorker* worker = workerOf(plc);
    return worker &&
           worker->post({plc, std::move(run), std::move(cancel), deadline, std::move(expired)});
}

void Gateway::readWords(size_t plc, const fxclient::Device& first, uint32_t count,
                        Done<std::vector<uint16_t>> done) {
    // run, cancel and the refused-post path share one callable through this shared_ptr. Every
    // failure other than the client's own reaches `done` as kTransportDown.
    auto shared = std::make_shared<Done<std::vector<uint16_t>>>(std::move(done));
    LineWorker* worker = workerOf(plc);
    const bool posted = submit(
        plc,
        [worker, plc, first, count, shared](fxclient::Client& client) {
            auto r = client.readWords(first, count);
            worker->noteExchange(plc, r ? nullptr : &r.error());
            (*shared)(std::move(r));
        },
        [shared] {
            (*shared)(fxclient::Error{fxclient::ErrorCode::kTransportDown, "the gateway stopped"});
        });
    if (!posted) {
        (*shared)(fxclient::Error{fxclient::ErrorCode::kTransportDown,
                                  "the PLC's line is busy or the gateway is not running"});
    }
}

void Gateway::refreshTags(size_t plc, std::vector<size_t> tags,
                          std::function<void(std::vector<TagState>)> done) {
    auto shared = std::make_shared<std::function<void(std::vector<TagState>)>>(std::move(done));
    LineWorker* worker = workerOf(plc);
    // Copies the cache's current states for these tags. It runs after readTagsNow on the worker,
    // or on its own when the job is cancelled or refused, so `done` then gets the cached states
    // without a fresh read.
    auto states = [this, plc, tags] {
        std::vector<TagState> out;
        for (size_t t : tags) {
            out.push_back(cache_->tag(plc, t));
        }
        return out;
    };
    const bool posted = submit(
        plc,
        [worker, plc, tags, states, shared](fxclient::Client&) {
            worker->readTagsNow(plc, tags);
            (*shared)(states());
        },
        [states, shared] { (*shared)(states()); });
    if (!posted) {
        (*shared)(states());
    }
}

void Gateway::scanOnce() {
    // Runs one thread per worker and joins them all before returning. Each thread holds a
    // reference into workers_, which is not changed while they run.
    std::vector<std::thread> threads;
    for (auto& w : workers_) {
        threads.emplace_back([&w] { w->scanOnce(); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace fxgate

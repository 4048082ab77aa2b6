#include "core/gateway.h"

#include <map>
#include <thread>

#include "core/plant.h"

namespace fxgate {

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
    }
    return "unknown";
}

nlohmann::json WriteOutcome::toJson() const {
    if (ok()) {
        return {{"ok", true}};
    }
    return {{"ok", false}, {"error", writeCodeName(code)}, {"reason", reason}};
}

Gateway::Gateway(Config config, ClientFactory factory) : config_(std::move(config)) {
    cache_ = std::make_unique<TagCache>(config_);
    // One worker per line: PLCs that name the same port share it.
    std::map<std::string, std::vector<size_t>> lines;
    std::vector<std::string> order;
    for (size_t i = 0; i < config_.plcs.size(); ++i) {
        const std::string port = canonicalPort(config_.plcs[i].port);
        if (!lines.count(port)) {
            order.push_back(port);
        }
        lines[port].push_back(i);
    }
    workerOfPlc_.resize(config_.plcs.size());
    for (const auto& port : order) {
        for (size_t plc : lines[port]) {
            workerOfPlc_[plc] = workers_.size();
        }
        workers_.push_back(std::make_unique<LineWorker>(config_, lines[port], *cache_, factory));
    }
}

Gateway::~Gateway() {
    stop();
}

void Gateway::start() {
    for (auto& w : workers_) {
        w->start();
    }
    running_ = true;
}

void Gateway::stop(bool markStopped) {
    for (auto& w : workers_) {
        w->stop();
    }
    if (running_ && markStopped) {
        cache_->markAllStopped();
    }
    running_ = false;
}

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
    return plc < workerOfPlc_.size() ? workers_[workerOfPlc_[plc]].get() : nullptr;
}

void Gateway::write(std::string_view plc, std::string_view tag, const nlohmann::json& value,
                    WriteDone done) {
    auto id = findTag(plc, tag);
    if (!id) {
        const std::string what = config_.findPlc(plc) ? "no tag '" + std::string(tag) +
                                                            "' on PLC '" + std::string(plc) + "'"
                                                      : "no PLC '" + std::string(plc) + "'";
        done({WriteOutcome::Code::kUnknown, what, std::nullopt});
        return;
    }
    write(*id, value, std::move(done));
}

void Gateway::write(const TagId& id, const nlohmann::json& value, WriteDone done) {
    const TagConfig& tag = config_.plcs.at(id.plc).tags.at(id.tag);
    auto plcValue = plcValueForWrite(tag, value);
    if (!plcValue) {
        const auto code = plcValue.error().code == fxclient::ErrorCode::kReadOnly
                              ? WriteOutcome::Code::kNotWritable
                              : WriteOutcome::Code::kBadValue;
        done({code, plcValue.error().message, std::nullopt});
        return;
    }
    LineWorker* worker = workerOf(id.plc);
    auto shared = std::make_shared<WriteDone>(std::move(done));
    LineWorker::Job job;
    job.plc = id.plc;
    job.run = [worker, id, &tag, v = std::move(*plcValue), shared](fxclient::Client& client) {
        auto st = client.write(tag.device, tag.type, v);
        worker->noteExchange(id.plc, st ? nullptr : &st.error());
        worker->noteWrite(id.plc, st.ok());
        if (!st) {
            (*shared)({WriteOutcome::Code::kPlcFailed, tag.name + ": " + st.error().message,
                       st.error().code});
            return;
        }
        (*shared)({});
        worker->readTagsNow(id.plc, {id.tag});
    };
    job.cancel = [shared] {
        (*shared)({WriteOutcome::Code::kStopped, "the gateway stopped", std::nullopt});
    };
    if (!worker || !worker->post(std::move(job))) {
        (*shared)({running_ ? WriteOutcome::Code::kBusy : WriteOutcome::Code::kStopped,
                   running_ ? "the PLC's line has too many requests waiting"
                            : "the gateway is not running",
                   std::nullopt});
    }
}

std::future<WriteOutcome> Gateway::write(std::string_view plc, std::string_view tag,
                                         const nlohmann::json& value) {
    auto promise = std::make_shared<std::promise<WriteOutcome>>();
    auto future = promise->get_future();
    write(plc, tag, value, [promise](const WriteOutcome& o) { promise->set_value(o); });
    return future;
}

bool Gateway::submit(size_t plc, std::function<void(fxclient::Client&)> run,
                     std::function<void()> cancel) {
    LineWorker* worker = workerOf(plc);
    return worker && worker->post({plc, std::move(run), std::move(cancel)});
}

void Gateway::readWords(size_t plc, const fxclient::Device& first, uint32_t count,
                        Done<std::vector<uint16_t>> done) {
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
    std::vector<std::thread> threads;
    for (auto& w : workers_) {
        threads.emplace_back([&w] { w->scanOnce(); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace fxgate

#include "core/line_worker.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/log.h"

namespace fxgate {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often an offline PLC is tried again, and how often the status of an
// online one is announced when nothing but its counters changed.
constexpr milliseconds kRetryDelay{1000};
constexpr milliseconds kLongestRetry{30'000};
constexpr milliseconds kStatusPeriod{5000};
// Scans in a row without one good reply, only garbled ones, before a PLC
// counts as offline.
constexpr int kGarbledScans = 3;

bool lineDown(fxclient::ErrorCode c) {
    return c == fxclient::ErrorCode::kTimeout || c == fxclient::ErrorCode::kTransportDown;
}

// The PLC answered but the tag's block did not come back good: a noisy line
// (the value is kept, stale) or a refusal (bad).
Quality qualityAfter(fxclient::ErrorCode c) {
    return (c == fxclient::ErrorCode::kChecksum || c == fxclient::ErrorCode::kInvalidReply)
               ? Quality::kStale
               : Quality::kBad;
}

uint64_t exchangeErrors(const fxclient::Counters& c) {
    return c.naks + c.timeouts + c.checksumErrors + c.invalidReplies + c.transportErrors;
}

}  // namespace

ClientFactory defaultClientFactory() {
    // Computer-link stations on one port share one line: its one owner
    // (SharedLine) and one transport.
    auto lines = std::make_shared<std::map<std::string, std::shared_ptr<fxclient::SharedLine>>>();
    return [lines](const PlcConfig& p) -> fxclient::Result<std::unique_ptr<fxclient::Client>> {
        if (p.protocol != fxclient::Protocol::kComputerLink) {
            return fxclient::Client::create(p.clientOptions());
        }
        auto& line = (*lines)[canonicalPort(p.port)];
        if (!line) {
            auto opened = fxclient::SharedLine::open(p.port, p.clientOptions().transport);
            if (!opened) {
                return opened.error();
            }
            line = *opened;
        }
        return fxclient::Client::create(p.clientOptions(), line->attach());
    };
}

LineWorker::LineWorker(const Config& config, std::vector<size_t> plcs, TagCache& cache,
                       ClientFactory factory)
    : config_(config), cache_(cache) {
    for (size_t index : plcs) {
        Plc p;
        p.index = index;
        p.config = &config.plcs.at(index);
        auto client = factory(*p.config);
        if (client) {
            p.client = std::move(*client);
        } else {
            p.clientError = client.error().message;
        }
        // One group per poll interval, in the order tags were written.
        std::map<milliseconds, size_t> byInterval;
        for (size_t t = 0; t < p.config->tags.size(); ++t) {
            const milliseconds iv = p.config->tags[t].poll;
            auto [it, added] = byInterval.emplace(iv, p.groups.size());
            if (added) {
                p.groups.push_back(Group{});
                p.groups.back().interval = iv;
            }
            p.groups[it->second].tags.push_back(t);
        }
        std::sort(p.groups.begin(), p.groups.end(),
                  [](const Group& a, const Group& b) { return a.interval < b.interval; });
        plcs_.push_back(std::move(p));
    }
    shared_ = plcs_.size() > 1;
    if (shared_) {
        for (auto& p : plcs_) {
            if (p.client) {
                p.client->setAttempts(1);
            }
        }
    }
}

LineWorker::~LineWorker() {
    stop();
}

void LineWorker::start() {
    std::lock_guard lock(mutex_);
    if (started_) {
        return;
    }
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void LineWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(jobs_);
    }
    for (auto& j : left) {
        if (j.cancel) {
            j.cancel();
        }
    }
}

bool LineWorker::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !started_ || jobs_.size() >= kMaxQueuedJobs) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
    return true;
}

LineWorker::Plc* LineWorker::find(size_t plcIndex) {
    for (auto& p : plcs_) {
        if (p.index == plcIndex) {
            return &p;
        }
    }
    return nullptr;
}

void LineWorker::goOffline(Plc& p, const std::string& why, const fxclient::Error* error) {
    const bool was = p.connected || !p.status.lastError.empty() || p.status.scans > 0;
    // A PLC that stays away is tried less and less often (up to
    // kLongestRetry), so that a dead station costs its line little.
    p.retryDelay = p.connected || p.retryDelay == milliseconds{0}
                       ? kRetryDelay
                       : std::min(p.retryDelay * 2, kLongestRetry);
    p.status.reconnectAttempts = p.connected ? 0 : p.status.reconnectAttempts + 1;
    p.connected = false;
    p.retryAt = Clock::now() + p.retryDelay;
    p.status.nextTry = std::chrono::system_clock::now() + p.retryDelay;
    p.status.hint = error ? fxclient::errorHint(p.config->clientOptions(), *error) : "";
    for (auto& g : p.groups) {
        g.plan.reset();  // the family may differ when it comes back
    }
    for (size_t t = 0; t < p.config->tags.size(); ++t) {
        cache_.setQuality(p.index, t, Quality::kBad, why);
    }
    const bool changed = p.status.online || p.status.lastError != why || !was;
    if (p.status.online) {
        p.status.since = std::chrono::system_clock::now();
        logWarning("PLC " + p.config->name + " (" + p.config->port + ") is offline: " + why +
                   (p.status.hint.empty() ? "" : " (hint: " + p.status.hint + ")"));
    }
    p.status.online = false;
    p.status.lastError = why;
    publishStatus(p, changed);
}

void LineWorker::noteExchange(size_t plcIndex, const fxclient::Error* error) {
    Plc* p = find(plcIndex);
    if (!p) {
        return;
    }
    if (error && lineDown(error->code)) {
        if (p->connected) {
            goOffline(*p, error->message, error);
        }
    } else if (!error && !p->connected) {
        p->retryAt = Clock::now();
    }
}

void LineWorker::noteWrite(size_t plcIndex, bool ok) {
    if (Plc* p = find(plcIndex)) {
        ++(ok ? p->status.writesOk : p->status.writesFailed);
        publishStatus(*p, false);
    }
}

bool LineWorker::connect(Plc& p) {
    if (!p.client) {
        goOffline(p, p.clientError);
        p.retryAt = Clock::now() + milliseconds(60'000);
        p.status.nextTry = std::chrono::system_clock::now() + milliseconds(60'000);
        return false;
    }
    // A PLC that is away is asked once a try; its retries are the tries.
    p.client->setAttempts(1);
    auto family = p.client->family();
    if (!family) {
        goOffline(p, family.error().message, &family.error());
        return false;
    }
    std::optional<uint16_t> model;
    if (const auto& det = p.client->detection(); det && det->d8001) {
        model = det->d8001;
    } else {
        auto d8001 = p.client->read("D8001", "uint16");
        if (!d8001) {
            if (lineDown(d8001.error().code)) {
                goOffline(p, d8001.error().message, &d8001.error());
                return false;
            }
        } else if (const auto* v = std::get_if<int64_t>(&d8001->scalar())) {
            model = static_cast<uint16_t>(*v);
        }
    }
    // Plans under the family now in use; tags the family refuses turn bad.
    for (auto& g : p.groups) {
        std::vector<fxclient::TagRef> refs;
        for (size_t t : g.tags) {
            refs.push_back({p.config->tags[t].device, p.config->tags[t].type});
        }
        auto plan = p.client->plan(refs);
        if (!plan) {
            for (size_t t : g.tags) {
                cache_.setQuality(p.index, t, Quality::kBad, plan.error().message);
            }
            continue;
        }
        for (size_t i = 0; i < g.tags.size(); ++i) {
            if (plan->slots[i].error) {
                cache_.setQuality(p.index, g.tags[i], Quality::kBad, plan->slots[i].error->message);
            }
        }
        g.plan = std::move(*plan);
        g.due = Clock::now();
        g.phased = false;
        g.lastOk = Clock::now();
        g.lostAtOk = lostToAbsent_;
    }
    p.client->setAttempts(shared_ ? 1 : p.config->attempts);
    p.connected = true;
    p.silentTurns = 0;
    p.retryDelay = milliseconds{0};
    p.status.reconnectAttempts = 0;
    p.status.nextTry = {};
    p.status.online = true;
    p.status.since = std::chrono::system_clock::now();
    p.status.family = std::string(fxclient::familyName(*family));
    p.status.model = model;
    p.status.lastError.clear();
    logNotice("PLC " + p.config->name + " (" + p.client->describe() + ") is online, " +
              p.status.family);
    publishStatus(p, true);
    return true;
}

void LineWorker::scanGroup(Plc& p, Group& g) {
    if (!g.plan) {
        return;
    }
    const auto t0 = Clock::now();
    auto results = p.client->execute(*g.plan);
    const auto t1 = Clock::now();
    g.lastMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    ++p.status.scans;
    p.status.scanTimes.add(g.lastMs / 1000);
    p.status.busyS += g.lastMs / 1000;
    const fxclient::Error* down = nullptr;
    const fxclient::Error* garbled = nullptr;
    bool allGood = true;
    bool anyGood = false;
    std::vector<TagCache::Read> good;
    good.reserve(results.size());
    for (size_t i = 0; i < results.size() && i < g.tags.size(); ++i) {
        const size_t t = g.tags[i];
        if (results[i]) {
            anyGood = true;
            good.push_back({t, &p.config->tags[t], &*results[i]});
        } else if (lineDown(results[i].error().code)) {
            down = &results[i].error();
        } else {
            allGood = false;
            if (qualityAfter(results[i].error().code) == Quality::kStale) {
                garbled = &results[i].error();
            }
            if (!g.plan->slots[i].error) {
                cache_.setQuality(p.index, t, qualityAfter(results[i].error().code),
                                  results[i].error().message);
            }
        }
    }
    cache_.setValues(p.index, good);
    if (down) {
        lostToAbsent_ += t1 - t0;
    }
    if (down && shared_ && down->code == fxclient::ErrorCode::kTimeout &&
        ++p.silentTurns < p.config->attempts) {
        // One turn without an answer on a shared line: the station's
        // values age (stale) and it is asked again on its next turn.
        for (size_t i = 0; i < results.size() && i < g.tags.size(); ++i) {
            if (!results[i] && lineDown(results[i].error().code)) {
                cache_.setQuality(p.index, g.tags[i], Quality::kStale,
                                  results[i].error().message + " (turn " +
                                      std::to_string(p.silentTurns) + " of " +
                                      std::to_string(p.config->attempts) + ")");
            }
        }
        publishStatus(p, false);
        return;
    }
    if (down) {
        goOffline(p, down->message, down);
        return;
    }
    p.silentTurns = 0;
    // A PLC that answers nothing but garbage is not online: after a few
    // scans without one good reply it goes offline with the reason.
    p.garbledScans = anyGood || !garbled ? 0 : p.garbledScans + 1;
    if (p.garbledScans >= kGarbledScans) {
        p.garbledScans = 0;
        goOffline(
            p, "no good reply in " + std::to_string(kGarbledScans) + " scans: " + garbled->message,
            garbled);
        return;
    }
    // Refused tags are bad on their own; the others of the group were
    // read, and are as fresh as the scan.
    if (allGood || !garbled) {
        g.lastOk = t1;
        g.lostAtOk = lostToAbsent_;
        g.staleMarked = false;
    }
    double scan = 0;
    for (const auto& each : p.groups) {
        scan += each.lastMs;
    }
    p.status.scanMs = scan;
    publishStatus(p, false);
}

void LineWorker::publishStatus(Plc& p, bool force) {
    double busy = 0;
    for (const Plc& each : plcs_) {
        busy += each.status.busyS;
    }
    const double age = std::chrono::duration<double>(Clock::now() - born_).count();
    p.status.lineBusyShare = age > 0 ? std::min(busy / age, 1.0) : 0;
    if (p.client) {
        p.status.counters = p.client->counters();
        p.status.errors = exchangeErrors(p.status.counters);
    }
    const auto now = Clock::now();
    const bool announce = force || now - p.statusAnnouncedAt >= kStatusPeriod;
    if (announce) {
        p.statusAnnouncedAt = now;
    }
    cache_.setStatus(p.index, p.status, announce);
}

void LineWorker::checkStale(Plc& p, SteadyTime now) {
    for (auto& g : p.groups) {
        const auto lost = lostToAbsent_ - g.lostAtOk;
        if (!g.staleMarked && g.plan && now - g.lastOk - lost > 3 * g.interval) {
            g.staleMarked = true;
            for (size_t t : g.tags) {
                if (cache_.tag(p.index, t).quality == Quality::kGood) {
                    cache_.setQuality(p.index, t, Quality::kStale,
                                      "not refreshed for three poll intervals");
                }
            }
        }
    }
}

void LineWorker::readTagsNow(size_t plcIndex, const std::vector<size_t>& tags) {
    Plc* p = find(plcIndex);
    if (!p || !p->client) {
        return;
    }
    std::vector<fxclient::TagRef> refs;
    for (size_t t : tags) {
        refs.push_back({p->config->tags.at(t).device, p->config->tags.at(t).type});
    }
    auto plan = p->client->plan(refs);
    if (!plan) {
        noteExchange(plcIndex, &plan.error());
        return;
    }
    auto results = p->client->execute(*plan);
    for (size_t i = 0; i < results.size() && i < tags.size(); ++i) {
        if (results[i]) {
            cache_.setValue(p->index, tags[i], p->config->tags[tags[i]], *results[i]);
        } else {
            noteExchange(plcIndex, &results[i].error());
        }
    }
}

void LineWorker::runJobs(std::unique_lock<std::mutex>& lock) {
    while (!jobs_.empty() && !stopping_) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        Plc* p = find(job.plc);
        if (Clock::now() >= job.deadline) {
            if (job.expired) {
                job.expired();
            } else if (job.cancel) {
                job.cancel();
            }
        } else if (p && p->client) {
            // A write or a read on demand has the PLC's attempts (each on a
            // clean line), even where scans ask once a turn.
            p->client->setAttempts(p->config->attempts);
            job.run(*p->client);
            p->client->setAttempts(shared_ ? 1 : p->config->attempts);
            publishStatus(*p, false);
        } else if (job.cancel) {
            job.cancel();
        }
        lock.lock();
    }
}

// The first scan after a connect comes at once; the following ones are
// shifted by a fraction of the interval that differs from PLC to PLC (the
// golden ratio spreads any number of them evenly), so that lines started
// together do not all wake, read and publish at the same moment.
std::chrono::milliseconds LineWorker::phaseOffset(size_t plc, std::chrono::milliseconds interval) {
    const double fraction = std::fmod(static_cast<double>(plc) * 0.6180339887498949, 1.0);
    return std::chrono::milliseconds(
        static_cast<int64_t>(fraction * static_cast<double>(interval.count())));
}

void LineWorker::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        runJobs(lock);
        if (stopping_) {
            break;
        }
        lock.unlock();
        // The most overdue piece of work of the line: a group to read or a
        // PLC to try again.
        auto now = Clock::now();
        SteadyTime next = now + milliseconds(1000);
        Plc* duePlc = nullptr;
        Group* dueGroup = nullptr;
        SteadyTime dueAt = SteadyTime::max();
        for (auto& p : plcs_) {
            if (!p.connected) {
                if (p.retryAt < dueAt) {
                    dueAt = p.retryAt;
                    duePlc = &p;
                    dueGroup = nullptr;
                }
                continue;
            }
            checkStale(p, now);
            for (auto& g : p.groups) {
                if (g.plan && g.due < dueAt) {
                    dueAt = g.due;
                    duePlc = &p;
                    dueGroup = &g;
                }
            }
        }
        if (duePlc && dueAt <= now) {
            if (!duePlc->connected) {
                const auto t0 = Clock::now();
                if (!connect(*duePlc)) {
                    lostToAbsent_ += Clock::now() - t0;
                }
            } else if (dueGroup) {
                dueGroup->due += dueGroup->interval;
                if (!dueGroup->phased) {
                    dueGroup->due += phaseOffset(duePlc->index, dueGroup->interval);
                    dueGroup->phased = true;
                }
                scanGroup(*duePlc, *dueGroup);
                if (dueGroup->due < Clock::now()) {
                    dueGroup->due = Clock::now();  // overran: read again when its turn comes
                }
            }
            lock.lock();
            continue;
        }
        if (duePlc) {
            next = std::min(next, dueAt);
        }
        lock.lock();
        if (jobs_.empty() && !stopping_) {
            wake_.wait_until(lock, next);
        }
    }
}

void LineWorker::scanOnce() {
    for (auto& p : plcs_) {
        if (!connect(p)) {
            continue;
        }
        for (auto& g : p.groups) {
            if (p.connected) {
                scanGroup(p, g);
            }
        }
        publishStatus(p, true);
    }
}

}  // namespace fxgate

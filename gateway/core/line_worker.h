// One worker thread per line (a serial port or a TCP endpoint): it owns the
// fxclient of each PLC on the line, polls the PLCs' tags through the
// client's batched read plans (one plan per poll interval), keeps the tag
// cache and the PLCs' status, and runs the jobs that front ends post
// (writes, on-demand reads) between poll groups. A slow or dead line holds
// up only its own worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cache.h"
#include "core/config.h"

namespace fxgate {

// Makes the client of a PLC (tests pass one that builds in-memory lines).
using ClientFactory =
    std::function<fxclient::Result<std::unique_ptr<fxclient::Client>>(const PlcConfig&)>;
ClientFactory defaultClientFactory();

class LineWorker {
  public:
    // A job runs on the worker's thread with the PLC's client; `cancel` runs
    // instead when the worker stops first (or the client cannot be made).
    // A job still waiting at its deadline never runs: `expired` runs instead
    // (`cancel` when there is no `expired`).
    struct Job {
        size_t plc = 0;  // index in Config::plcs
        std::function<void(fxclient::Client&)> run;
        std::function<void()> cancel;
        SteadyTime deadline = SteadyTime::max();
        std::function<void()> expired;
    };
    static constexpr size_t kMaxQueuedJobs = 64;

    LineWorker(const Config& config, std::vector<size_t> plcs, TagCache& cache,
               ClientFactory factory);
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    void start();
    // Finishes the exchange in progress, cancels the jobs left, joins.
    void stop();

    // False when the queue is full or the worker stopped (neither callback runs then).
    bool post(Job job);

    // One pass over every tag of every PLC of the line on the caller's
    // thread, without starting the worker (fxgate --once).
    void scanOnce();

    // After a job's exchange: a time-out or a dropped line takes the PLC
    // offline (its tags bad); a good exchange brings it back on the next turn.
    void noteExchange(size_t plc, const fxclient::Error* error);

    // Counts a write in the PLC's status (worker thread only).
    void noteWrite(size_t plc, bool ok);

    // Reads the given tags of a PLC now and updates the cache (worker thread only).
    void readTagsNow(size_t plc, const std::vector<size_t>& tags);

  private:
    struct Group {
        std::chrono::milliseconds interval{};
        std::vector<size_t> tags;
        std::optional<fxclient::ReadPlan> plan;
        SteadyTime due{};
        SteadyTime lastOk{};
        double lastMs = 0;
        bool staleMarked = false;
        std::chrono::nanoseconds lostAtOk{0};  // lostToAbsent_ at lastOk
        bool phased = false;                   // its scans moved to the PLC's own phase
    };
    struct Plc {
        size_t index = 0;
        const PlcConfig* config = nullptr;
        std::unique_ptr<fxclient::Client> client;
        std::string clientError;
        std::vector<Group> groups;
        PlcStatus status;
        bool connected = false;
        int garbledScans = 0;  // scans in a row with only garbled replies
        int silentTurns = 0;   // shared line: scans in a row the station did not answer
        SteadyTime retryAt{};
        std::chrono::milliseconds retryDelay{0};  // grows while the PLC stays away
        SteadyTime statusAnnouncedAt{};
    };

    void run();
    static std::chrono::milliseconds phaseOffset(size_t plc, std::chrono::milliseconds interval);
    Plc* find(size_t plcIndex);
    bool connect(Plc& p);
    void scanGroup(Plc& p, Group& g);
    // `error`, when there is one, also gives the status its hint.
    void goOffline(Plc& p, const std::string& why, const fxclient::Error* error = nullptr);
    void publishStatus(Plc& p, bool force);
    void checkStale(Plc& p, SteadyTime now);
    void runJobs(std::unique_lock<std::mutex>& lock);

    [[maybe_unused]] const Config& config_;  // not read yet
    TagCache& cache_;
    std::vector<Plc> plcs_;
    // Several stations on the line: each is asked once a turn, so that one
    // that does not answer holds the line for one time-out, not for every
    // attempt, while the others wait.
    bool shared_ = false;
    // Line time spent on stations that did not answer (their time-outs and
    // failed tries). It does not count against the others' freshness: a
    // live station's tags are not stale because the line waited for an
    // absent one.
    std::chrono::nanoseconds lostToAbsent_{0};
    SteadyTime born_ = std::chrono::steady_clock::now();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace fxgate

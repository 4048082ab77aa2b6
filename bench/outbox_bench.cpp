// zelfx_outbox_bench: fxgate's outbox end to end, under a plant's load.
//
// The plant is that of zelfx_scale_bench (stamp_plant.h): N PLCs x 100 tags
// played by one fxsim, every tag changed every --change-ms, read by one
// fxgate over TCP with its store on a file ([store], default budgets) and
// published with QoS 1 to a real mosquitto; a subscriber in this program
// takes every message. Each int tag's changes add 7, so the subscriber
// knows of every topic which changes it saw, lost (a hole in the
// sequence), saw twice, or saw out of order (live and replayed messages
// are two streams of a topic, each in order; together they must leave no
// hole).
//
//   outage    a baseline window, then the broker stopped for --outage-s and
//             started again: lost, order, replayed messages, the time to
//             drain (from the broker's start and from fxgate's reconnect),
//             the replay rate, and the live latency (the stamp tag: change
//             in the PLC to MQTT message) p99 while the outbox drains
//             against the baseline's.
//   throttle  a proxy in front of the broker passes fxgate's bytes at
//             --share of the rate measured in a baseline window, for
//             --throttle-s: fxgate's peak RSS, the outbox's depth, drops and
//             file size; then the proxy lets go and the outbox drains: lost
//             and order as above.
//   cpu       fxgate's CPU per published value with the store on a file and
//             with `path = ""` (no file: outbox and history in memory), in
//             alternating windows of one run.
//
// Usage: zelfx_outbox_bench outage|throttle|cpu [--plcs N] [--change-ms MS]
//        [--outage-s S] [--throttle-s S] [--share F] [--rounds R] [--window S]
//        zelfx_outbox_bench --smoke      all three at a few seconds each (CI)
#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "gate_bench_support.h"
#include "mosquitto_process.h"
#include "mqtt_listener.h"
#include "pausing_proxy.h"
#include "stamp_plant.h"

namespace {

using namespace zelbench;

struct Options {
    std::string fxgate = FXGATE_PATH;
    std::string fxsim = FXSIM_PATH;
    std::string mode;
    int plcs = -1;  // by mode: 32 (outage, cpu), 256 (throttle)
    int pollMs = 100;
    int changeMs = -1;  // by mode: 5000 (outage, throttle), 1000 (cpu)
    double baseline = 60;
    double outage = 600;
    double throttle = 300;
    double share = 0.1;
    int rounds = 3;
    double window = 20;
    bool smoke = false;
};

enum Phase { kWarmup, kBaseline, kAway, kDrain, kAfter, kPhases };

// What the subscriber saw of every topic.
class Tracker {
  public:
    explicit Tracker(std::string prefix) : prefix_(prefix + "/") {}

    // From now on int tags are followed (their first value is the base of
    // their sequence), and latencies go to `phase`.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Latencies of the stamps from now on go to `p`; those of changes made
    // before `sinceMs32` (in flight when the broker went) are only counted.
    void phase(Phase p, uint32_t sinceMs32 = 0) {
        std::lock_guard lock(mutex_);
        phase_ = p;
        since_ = sinceMs32;
    }
    uint64_t stale() const {
        std::lock_guard lock(mutex_);
        return stale_;
    }
    int online() const {
        std::lock_guard lock(mutex_);
        return online_;
    }
    uint64_t values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    uint64_t replayed() const {
        std::lock_guard lock(mutex_);
        return replayed_;
    }
    std::vector<double> latencies(Phase p) const {
        std::lock_guard lock(mutex_);
        return latencyMs_[p];
    }
    std::vector<double> allLatencies(Phase p) const {
        std::lock_guard lock(mutex_);
        return allLatencyMs_[p];
    }

    struct Tally {
        uint64_t topics = 0;
        uint64_t changesSeen = 0;  // distinct changes of int tags
        uint64_t lost = 0;         // holes in their sequences
        uint64_t duplicates = 0;
        uint64_t outOfOrder = 0;
        std::vector<std::string> holes;  // "topic: change i of n", the first few
    };
    Tally tally() const {
        std::lock_guard lock(mutex_);
        Tally t;
        t.duplicates = duplicates_;
        t.outOfOrder = outOfOrder_;
        for (const auto& [topic, s] : topics_) {
            ++t.topics;
            for (size_t i = 0; i < s.seen.size(); ++i) {
                t.changesSeen += s.seen[i] ? 1u : 0u;
                t.lost += s.seen[i] ? 0u : 1u;
                if (!s.seen[i] && t.holes.size() < 5) {
                    t.holes.push_back(topic + ": change " + std::to_string(i) + " of " +
                                      std::to_string(s.seen.size()));
                }
            }
        }
        return t;
    }

    void onMessage(const mosquitto_message& m) {
        const uint32_t now = wallMs32();
        const std::string_view topic(m.topic);
        if (topic.rfind(prefix_, 0) != 0 || m.payloadlen <= 0) {
            return;
        }
        const std::string_view text(static_cast<const char*>(m.payload),
                                    static_cast<size_t>(m.payloadlen));
        const std::string_view leaf = topic.substr(topic.rfind('/') + 1);
        std::lock_guard lock(mutex_);
        if (leaf == "status") {
            online_ += text.find(R"("online":true)") != std::string_view::npos ? 1 : 0;
            return;
        }
        if (text.find(R"("quality":"good")") == std::string_view::npos) {
            return;
        }
        const bool replayed = text.find(R"("replayed":true)") != std::string_view::npos;
        ++values_;
        replayed_ += replayed ? 1 : 0;
        const size_t at = text.find(R"("value":)");
        if (at == std::string_view::npos) {
            return;
        }
        int64_t v = 0;
        std::from_chars(text.data() + at + 8, text.data() + text.size(), v);
        if (leaf == "stamp") {
            const auto made = static_cast<uint32_t>(v);
            const bool before = since_ != 0 && static_cast<int32_t>(made - since_) < 0;
            const auto ms = static_cast<double>(static_cast<int32_t>(now - made));
            if (v == 0) {
                return;
            }
            if (!replayed && before) {
                ++stale_;
            } else if (!replayed) {
                latencyMs_[phase_].push_back(ms);
            }
            // Every change made since the phase began, live or kept and
            // replayed (a live change the window had no room for).
            if (!before && (!replayed || since_ != 0)) {
                allLatencyMs_[phase_].push_back(ms);
            }
            return;
        }
        // t00-t78: int tags; t80-t99 (relays) are only counted.
        if (!armed_ || leaf.size() != 3 || leaf[1] >= '8') {
            return;
        }
        auto [it, fresh] = topics_.try_emplace(std::string(topic));
        Topic& s = it->second;
        if (fresh) {
            s.base = v;
        }
        const int64_t delta = ((v - s.base) % kStampModulo + kStampModulo) % kStampModulo;
        if (delta % kStampStep != 0) {
            ++outOfOrder_;  // not a value of the sequence at all
            return;
        }
        const auto idx = static_cast<size_t>(delta / kStampStep);
        if (idx >= s.seen.size()) {
            s.seen.resize(idx + 1, false);
        }
        int64_t& last = replayed ? s.lastReplayed : s.lastLive;
        if (static_cast<int64_t>(idx) < last) {
            ++outOfOrder_;
        } else if (static_cast<int64_t>(idx) == last) {
            ++duplicates_;
        }
        last = std::max(last, static_cast<int64_t>(idx));
        s.seen[idx] = true;
    }

  private:
    struct Topic {
        int64_t base = 0;
        std::vector<bool> seen;
        int64_t lastLive = -1;
        int64_t lastReplayed = -1;
    };

    std::string prefix_;
    mutable std::mutex mutex_;
    bool armed_ = false;
    Phase phase_ = kWarmup;
    uint32_t since_ = 0;
    uint64_t stale_ = 0;
    int online_ = 0;
    uint64_t values_ = 0;
    uint64_t replayed_ = 0;
    uint64_t duplicates_ = 0;
    uint64_t outOfOrder_ = 0;
    std::unordered_map<std::string, Topic> topics_;
    std::vector<double> latencyMs_[kPhases];
    std::vector<double> allLatencyMs_[kPhases];
};

// A figure of the gateway's /metrics without labels; -1 when absent.
double metric(uint16_t http, const std::string& name) {
    const std::string text = httpGet(http, "/metrics");
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

uint64_t fileBytes(const std::string& path) {
    uint64_t n = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto s = std::filesystem::file_size(path + suffix, ec);
        n += ec ? 0 : s;
    }
    return n;
}

// One run's parts: the broker, the plant, a subscriber, and fxgate started
// and stopped on demand.
class Rig {
  public:
    Rig(const Options& o, const std::string& dir, bool viaProxy)
        : o_(o), dir_(dir), tracker_("ob"), http_(zeltest::freeLoopbackPort()) {
        std::vector<std::string> args{o.fxsim,
                                      "--profile",
                                      "fx3u",
                                      "--plcs",
                                      std::to_string(o.plcs),
                                      "--tcp",
                                      "0",
                                      "--stamp-ms",
                                      std::to_string(o.changeMs)};
        sim_ = std::make_unique<Child>(args, dir + "/fxsim.err");
        ports_ = stampPlantPorts(*sim_, o.plcs, dir + "/fxsim.err");
        if (viaProxy) {
            proxy_ = std::make_unique<zeltest::PausingProxy>(broker_.port());
        }
        listen();
    }

    Tracker& tracker() { return tracker_; }
    zeltest::MosquittoProcess& broker() { return broker_; }
    zeltest::PausingProxy& proxy() { return *proxy_; }
    Child& gate() { return *gate_; }
    Child& sim() { return *sim_; }
    uint16_t http() const { return http_; }
    std::string storePath() const { return dir_ + "/store.db"; }

    // The subscriber, (again) after a broker (re)start; away while it is down.
    void listen() {
        mqtt_ = std::make_unique<MqttListener>(
            "zelfx-outbox-bench", broker_.port(), std::vector<std::string>{"ob/#"}, 0,
            [this](const mosquitto_message& m) { tracker_.onMessage(m); });
    }
    void unlisten() { mqtt_.reset(); }

    // fxgate with its store on a file (a fresh one) or in memory; returns
    // once every PLC said it is online.
    void startGateway(bool onDisk) {
        std::filesystem::remove(storePath());
        std::filesystem::remove(storePath() + "-wal");
        std::ostringstream c;
        c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << (proxy_ ? proxy_->port() : broker_.port())
          << "\nprefix = \"ob\"\nqos = 1\nclient_id = \"fxgate-outbox-bench\"\n"
          << "\n[http]\nlisten = \"127.0.0.1:" << http_ << "\"\n"
          << "\n[store]\npath = \"" << (onDisk ? storePath() : "") << "\"\n"
          << stampPlantPlcs(ports_, o_.pollMs);
        std::ofstream(dir_ + "/plant.toml") << c.str();
        const int before = tracker_.online();
        gate_ = std::make_unique<Child>(std::vector<std::string>{o_.fxgate, dir_ + "/plant.toml"},
                                        dir_ + "/fxgate.err");
        const auto until = Clock::now() + std::chrono::seconds(30 + o_.plcs / 4);
        while (tracker_.online() < before + o_.plcs) {
            if (Clock::now() > until || gate_->exited()) {
                fail("fxgate: not every PLC came online; " +
                     tail(readSmallFile(dir_ + "/fxgate.err")));
            }
            pause(0.05);
        }
    }
    void stopGateway() { gate_.reset(); }

    // Waits until the outbox is empty; the seconds it took, or -1 past `limit`.
    double drain(double limit, const std::function<void()>& each = {}) {
        const auto t0 = Clock::now();
        while (seconds(Clock::now() - t0) < limit) {
            if (each) {
                each();
            }
            if (metric(http_, "fxgate_outbox_depth") == 0) {
                return seconds(Clock::now() - t0);
            }
            pause(0.2);
        }
        return -1;
    }

  private:
    const Options& o_;
    std::string dir_;
    Tracker tracker_;
    uint16_t http_;
    zeltest::MosquittoProcess broker_;
    std::unique_ptr<zeltest::PausingProxy> proxy_;
    std::unique_ptr<Child> sim_;
    std::vector<std::string> ports_;
    std::unique_ptr<MqttListener> mqtt_;
    std::unique_ptr<Child> gate_;
};

double warmupSeconds(const Options& o) {
    return 3.0 + o.plcs / 50.0 + o.changeMs / 1000.0;
}

void printTally(const Tracker::Tally& t, double changesOffered) {
    std::printf("  int-tag topics %llu, changes seen %llu (about %.0f made while followed)\n",
                static_cast<unsigned long long>(t.topics),
                static_cast<unsigned long long>(t.changesSeen), changesOffered);
    std::printf("  lost %llu, out of order %llu, seen twice %llu\n",
                static_cast<unsigned long long>(t.lost),
                static_cast<unsigned long long>(t.outOfOrder),
                static_cast<unsigned long long>(t.duplicates));
    for (const auto& h : t.holes) {
        std::printf("    lost: %s\n", h.c_str());
    }
}

int runOutage(const Options& o, const std::string& dir) {
    Rig rig(o, dir, false);
    Tracker& tr = rig.tracker();
    rig.startGateway(true);
    pause(warmupSeconds(o));
    tr.arm();
    const auto armed = Clock::now();
    tr.phase(kBaseline);
    pause(o.baseline);

    // The outage.
    tr.phase(kAway);
    // The subscriber stays until the broker has gone, so that nothing the
    // broker took before it went is missed here.
    rig.broker().stop();
    rig.unlisten();
    const auto down = Clock::now();
    double peakDepth = 0;
    long peakRss = 0;
    while (seconds(Clock::now() - down) < o.outage) {
        peakDepth = std::max(peakDepth, metric(rig.http(), "fxgate_outbox_depth"));
        peakRss = std::max(peakRss, processStatusKiB(rig.gate().pid(), "VmRSS"));
        pause(std::min(1.0, o.outage / 10));
    }
    const double connects = metric(rig.http(), "fxgate_mqtt_connects_total");
    const uint64_t replayed0 = tr.replayed();
    if (!rig.broker().start()) {
        fail("mosquitto did not start again");
    }
    rig.listen();
    tr.phase(kDrain, wallMs32());
    const auto up = Clock::now();
    double reconnectS = -1;
    const double drainS = rig.drain(std::max(120.0, o.outage), [&] {
        if (reconnectS < 0 && metric(rig.http(), "fxgate_mqtt_connects_total") > connects) {
            reconnectS = seconds(Clock::now() - up);
        }
    });
    tr.phase(kAfter);
    pause(2 + o.changeMs / 1000.0);  // what is in flight arrives
    const double followed = seconds(Clock::now() - armed);
    const uint64_t replayed = tr.replayed() - replayed0;
    const double dropped = metric(rig.http(), "fxgate_outbox_dropped_total");
    const auto base = percentiles(tr.latencies(kBaseline));
    const auto drain = percentiles(tr.latencies(kDrain));
    const auto drainAll = percentiles(tr.allLatencies(kDrain));
    const auto t = tr.tally();

    std::printf("outage: %d PLCs x 100 tags, changes every %d ms, broker away %.0f s\n", o.plcs,
                o.changeMs, o.outage);
    printTally(t, o.plcs * kStampInts * followed * 1000 / o.changeMs);
    std::printf("  outbox peak depth %.0f, dropped %.0f, fxgate peak RSS %.1f MiB\n", peakDepth,
                dropped, static_cast<double>(peakRss) / 1024);
    std::printf("  replayed messages %llu; fxgate reconnected %.1f s after the broker's start\n",
                static_cast<unsigned long long>(replayed), reconnectS);
    const double drainFromReconnect = drainS - std::max(0.0, reconnectS);
    std::printf(
        "  drained %.1f s after the broker's start (%.1f s after the reconnect): "
        "%.0f replayed messages/s\n",
        drainS, drainFromReconnect,
        drainFromReconnect > 0 ? static_cast<double>(replayed) / drainFromReconnect : 0.0);
    std::printf(
        "  live latency p50/p99: baseline %.0f/%.0f ms (%zu), during the drain %.0f/%.0f "
        "ms (%zu): p99 x %.2f\n",
        base.p50, base.p99, base.n, drain.p50, drain.p99, drain.n,
        base.p99 > 0 ? drain.p99 / base.p99 : 0.0);
    std::printf(
        "  every change made during the drain (sent live, or kept when the window was "
        "full and replayed): p50/p99 %.0f/%.0f ms (%zu)\n",
        drainAll.p50, drainAll.p99, drainAll.n);
    std::printf(
        "  (%llu live stamps of changes made before the broker's start, resent by "
        "the MQTT client, left out)\n",
        static_cast<unsigned long long>(tr.stale()));
    // The status says whether the run worked (the outbox drained, changes
    // arrived); what was lost is for the reader of the figures.
    return drainS >= 0 && t.changesSeen > 0 ? 0 : 1;
}

int runThrottle(const Options& o, const std::string& dir) {
    Rig rig(o, dir, true);
    Tracker& tr = rig.tracker();
    rig.startGateway(true);
    pause(warmupSeconds(o));
    tr.arm();
    const auto armed = Clock::now();
    const double baseline = std::min(o.baseline, 2.0 * o.changeMs / 1000);
    const uint64_t bytes0 = rig.proxy().forwarded();
    const uint64_t values0 = tr.values();
    pause(baseline);
    const double rate = static_cast<double>(rig.proxy().forwarded() - bytes0) / baseline;
    const double valuesPerS = static_cast<double>(tr.values() - values0) / baseline;
    const long rssBefore = processStatusKiB(rig.gate().pid(), "VmRSS");

    rig.proxy().limit(static_cast<uint64_t>(rate * o.share));
    const auto t0 = Clock::now();
    double peakDepth = 0;
    long peakRss = 0;
    uint64_t peakFile = 0;
    while (seconds(Clock::now() - t0) < o.throttle) {
        peakDepth = std::max(peakDepth, metric(rig.http(), "fxgate_outbox_depth"));
        peakRss = std::max(peakRss, processStatusKiB(rig.gate().pid(), "VmRSS"));
        peakFile = std::max(peakFile, fileBytes(rig.storePath()));
        pause(std::min(1.0, o.throttle / 10));
    }
    const double droppedThrottled = metric(rig.http(), "fxgate_outbox_dropped_total");
    const long hwm = processStatusKiB(rig.gate().pid(), "VmHWM");
    rig.proxy().limit(0);
    const double drainS = rig.drain(std::max(120.0, o.throttle * 2), [&] {
        peakRss = std::max(peakRss, processStatusKiB(rig.gate().pid(), "VmRSS"));
    });
    pause(2 + o.changeMs / 1000.0);
    const double followed = seconds(Clock::now() - armed);
    const auto t = tr.tally();
    // A drain cut short leaves holes in the subscriber's sequences that are
    // still waiting in the outbox, not lost: its depth and drops at the end.
    const double depthAtEnd = metric(rig.http(), "fxgate_outbox_depth");
    const double droppedAtEnd = metric(rig.http(), "fxgate_outbox_dropped_total");

    std::printf(
        "throttle: %d PLCs x 100 tags, changes every %d ms: %.0f values/s, %.0f B/s to "
        "the broker; throttled to %.0f B/s (%.0f %%) for %.0f s\n",
        o.plcs, o.changeMs, valuesPerS, rate, rate * o.share, 100 * o.share, o.throttle);
    printTally(t, o.plcs * kStampInts * followed * 1000 / o.changeMs);
    std::printf(
        "  fxgate RSS %.1f MiB before, peak %.1f MiB while throttled and draining "
        "(VmHWM %.1f MiB)\n",
        static_cast<double>(rssBefore) / 1024, static_cast<double>(peakRss) / 1024,
        static_cast<double>(hwm) / 1024);
    std::printf(
        "  outbox peak depth %.0f, file peak %.1f MiB, dropped %.0f; drained %.1f s after "
        "the throttle ended\n",
        peakDepth, static_cast<double>(peakFile) / (1 << 20), droppedThrottled, drainS);
    std::printf("  at the end: %.0f changes still in the outbox, %.0f dropped in the whole run\n",
                depthAtEnd, droppedAtEnd);
    // The status says whether the run worked (the outbox drained, changes
    // arrived); what was lost is for the reader of the figures.
    return drainS >= 0 && t.changesSeen > 0 ? 0 : 1;
}

int runCpu(const Options& o, const std::string& dir) {
    Rig rig(o, dir, false);
    Tracker& tr = rig.tracker();
    std::vector<double> usPerValue[2];  // [0] on a file, [1] in memory
    std::printf("cpu: %d PLCs x 100 tags, changes every %d ms, windows of %.0f s\n", o.plcs,
                o.changeMs, o.window);
    for (int r = 0; r < o.rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const bool onDisk = (r + k) % 2 == 0;  // on/off, then off/on, ...
            rig.startGateway(onDisk);
            pause(warmupSeconds(o));
            const double cpu0 = processCpuSeconds(rig.gate().pid());
            const uint64_t v0 = tr.values();
            pause(o.window);
            const double cpu = processCpuSeconds(rig.gate().pid()) - cpu0;
            const uint64_t values = tr.values() - v0;
            rig.stopGateway();
            const double us = values > 0 ? 1e6 * cpu / static_cast<double>(values) : NAN;
            usPerValue[onDisk ? 0 : 1].push_back(us);
            std::printf(
                "  round %d, store %-6s %7.0f values/s, %5.1f %% of a core, %6.1f us/value\n",
                r + 1, onDisk ? "file" : "memory", static_cast<double>(values) / o.window,
                100 * cpu / o.window, us);
            std::fflush(stdout);
        }
    }
    const double on = median(usPerValue[0]);
    const double off = median(usPerValue[1]);
    std::printf("  median: store on a file %.1f us/value, in memory %.1f us/value: %+.1f %%\n", on,
                off, 100 * (on / off - 1));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "zelfx_outbox_bench: fxgate's outbox under load: an outage, a throttled broker, "
        "and the store's CPU cost"};
    app.add_option("mode", o.mode, "outage, throttle or cpu")
        ->check(CLI::IsMember({"outage", "throttle", "cpu"}));
    app.add_option("--plcs", o.plcs, "PLCs (default 32; 256 for throttle)");
    app.add_option("--poll-ms", o.pollMs, "The gateway's poll interval");
    app.add_option("--change-ms", o.changeMs,
                   "How often each PLC changes its 100 tags "
                   "(default 5000; 1000 for cpu)");
    app.add_option("--baseline-s", o.baseline, "The window before the outage");
    app.add_option("--outage-s", o.outage, "How long the broker is away");
    app.add_option("--throttle-s", o.throttle, "How long the broker is throttled");
    app.add_option("--share", o.share, "The throttled rate, a share of the plant's");
    app.add_option("--rounds", o.rounds, "cpu: rounds of one window each way");
    app.add_option("--window", o.window, "cpu: seconds of each window");
    app.add_option("--fxgate", o.fxgate, "The fxgate program");
    app.add_option("--fxsim", o.fxsim, "The fxsim program");
    app.add_flag("--smoke", o.smoke, "All three modes at a few seconds each, 4 PLCs");
    CLI11_PARSE(app, argc, argv);
    if (o.mode.empty() && !o.smoke) {
        std::fprintf(stderr,
                     "zelfx_outbox_bench: give a mode (outage, throttle, cpu) or --smoke\n");
        return 2;
    }
    return runInTempDir("zelfx_outbox_bench", [&](const std::string& dir) {
        int status = 0;
        if (o.smoke) {
            Options s = o;
            s.plcs = 4;
            s.changeMs = 500;
            s.baseline = 2;
            s.outage = 3;
            s.throttle = 3;
            s.rounds = 1;
            s.window = 2;
            status |= runOutage(s, dir);
            status |= runThrottle(s, dir);
            status |= runCpu(s, dir);
        } else {
            const bool cpu = o.mode == "cpu";
            o.plcs = o.plcs > 0 ? o.plcs : o.mode == "throttle" ? 256 : 32;
            o.changeMs = o.changeMs > 0 ? o.changeMs : cpu ? 1000 : 5000;
            status = o.mode == "outage" ? runOutage(o, dir)
                     : cpu              ? runCpu(o, dir)
                                        : runThrottle(o, dir);
        }
        return status;
    });
}

// zelfx_gateway_bench: fxgate under the load of a simulated plant.
//
// N fxsim PLCs (FX3U profile, unpaced) serve their pseudo-terminal to one
// fxgate and their TCP side to this program, which changes their memory
// through it. Each PLC has 100 tags: 60 int16 (D0-D59), 20 float32
// (D60-D99) and 20 relays (M0-M19). Every --change-ms (at a random phase)
// the writer of a PLC gives all 80 register tags a new value (four write
// frames of 32 registers) and flips one relay (a force). Each change is
// time-stamped when the frame's ACK arrives. A subscriber on a real
// mosquitto takes every message fxgate publishes and time-stamps it.
//
// Phases: one PLC alone, all of them, one PLC alone again. Measured in the
// window of each phase: value changes published per second, latency from
// the ACK of a change to its message (p50, p99), the gateway's CPU
// (utime + stime from /proc) per published value, its peak memory (VmHWM)
// and the scan time of every PLC (the mean over the window from the
// gateway's scan histogram in /metrics, and the scan_ms of its status topic).
//
// With --sparkplug, fxgate is a Sparkplug B edge node as well (the JSON
// topics stay on, so the latency figures hold); the subscriber also takes
// spBv1.0/# and counts the DDATA messages, their values and bytes (topic and
// payload), beside the bytes per value of the JSON topics.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gate_bench_support.h"
#include "mosquitto_process.h"
#include "mqtt_listener.h"
#include "sparkplug_b.pb.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace zelbench;

// The tags of every PLC. Register tags come first: tag k < kRegisterTags
// lies in the write frame k's registers fall in.
constexpr int kInts = 60;                       // t00-t59: int16, D0-D59
// Each float32 tag spans two registers, so 20 float tags cover the 40 words D60-D99.
constexpr int kFloats = 20;                     // t60-t79: float32, D60-D99
constexpr int kRelays = 20;                     // t80-t99: bool, M0-M19
constexpr int kRegisterTags = kInts + kFloats;  // changed by register writes
constexpr int kTags = kRegisterTags + kRelays;  // 100
// 60 int16 words plus 2 × 20 float words gives 100 words, D0-D99, which the writer rewrites in
// full each round.
constexpr int kWords = kInts + 2 * kFloats;     // D0-D99
constexpr int kFrameWords = 32;                 // 64 data bytes, one write frame
// Rounded-up division: (100 + 31) / 32 = 4 frames of 32, 32, 32 and 4 words. The last frame holds
// D96-D99.
constexpr int kFrames = (kWords + kFrameWords - 1) / kFrameWords;
// 80 register tags plus the one relay flipped per round: 81 changes counted for every successful
// round in the window.
constexpr int kChangesPerRound = kRegisterTags + 1;  // and one relay

// Used both as the [mqtt] prefix in the gateway's config and as the subscription filter. The
// subscriber also matches the literal "bench/p", so the two must stay equal.
const std::string kPrefix = "bench";

// Defaults for a full run. --smoke overwrites plcs and the windows after parsing. gatewayCpu below
// zero leaves fxgate unpinned, because Child pins only when given a value of at least 0.
struct Options {
    std::string fxgate = FXGATE_PATH;
    std::string fxsim = FXSIM_PATH;
    int plcs = 32;
    int pollMs = 100;
    int changeMs = 200;
    double seconds = 60;
    double aloneSeconds = 15;
    double warmupSeconds = 2;
    int subQos = 0;
    int gatewayQos = 1;
    int gatewayCpu = -1;
    bool smoke = false;
    bool sparkplug = false;
};

// "p07", "t42": a letter and at least two digits.
std::string numbered(char letter, int n) {
    // Only numbers below 10 get a leading zero, so 7 gives "p07" and 42 gives "t42". The
    // subscriber reads exactly two digits after "p" and a three-character leaf, so PLC numbers are
    // kept to 0-99 and tag numbers to 0-99.
    return std::string(1, letter) + (n < 10 ? "0" : "") + std::to_string(n);
}

std::string plcName(int p) {
    return numbered('p', p);
}

// Int tags map one to one. Float tags start at D60 with a stride of two: tag 60 maps to D60, tag
// 61 to D62, and tag 79 to D98.
int registerWord(int tag) {  // first register (D number) of a register tag
    return tag < kInts ? tag : kInts + 2 * (tag - kInts);
}

// Sum and count of every PLC's scan histogram in the gateway's /metrics.
struct ScanTotals {
    std::vector<double> sumS;
    std::vector<double> count;
};

// Keeps only the PLCs below `plcs`. A PLC missing from both snapshots keeps -1 in each, so their
// count difference is 0 and its mean scan comes out as NaN later.
std::optional<ScanTotals> scrapeScans(uint16_t port, int plcs) {
    const auto found = zelbench::scrapeScans(port);
    if (!found) {
        return std::nullopt;
    }
    ScanTotals t{std::vector<double>(static_cast<size_t>(plcs), -1),
                 std::vector<double>(static_cast<size_t>(plcs), -1)};
    for (const auto& [p, totals] : *found) {
        if (p < plcs) {
            t.sumS[static_cast<size_t>(p)] = totals.first;
            t.count[static_cast<size_t>(p)] = totals.second;
        }
    }
    return t;
}

// ---------------------------------------------------------------------------
// The subscriber

struct Arrival {
    // PLC number parsed from the topic's two digits.
    uint16_t plc;
    uint16_t tag;
    double value;  // a relay as 0 or 1
    // Stamped at the start of the MQTT callback, before the payload is parsed.
    TimePoint at;
    TimePoint readAt;  // the payload's "ts" (when fxgate had read it), on this clock
};

// "2026-12-12T10:00:00.123Z" (the payload's "ts", whole milliseconds) as a
// time of the steady clock, put in the middle of its millisecond.
std::optional<TimePoint> steadyTimeOf(const std::string& iso) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, and timegm reads the fields as UTC.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const auto system = std::chrono::system_clock::from_time_t(timegm(&tm)) +
                        std::chrono::microseconds(ms * 1000 + 500);
    const auto steadyMinusSystem =
        Clock::now().time_since_epoch() - std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::system_clock::now().time_since_epoch());
    return TimePoint(std::chrono::duration_cast<Clock::duration>(system.time_since_epoch()) +
                     steadyMinusSystem);
}

// One message's size: topic and payload bytes and the values it carries.
struct Traffic {
    TimePoint at;
    uint32_t bytes = 0;
    uint32_t values = 0;
    bool sparkplug = false;
};

// One message on a PLC's status topic, with the scan_ms it reported.
struct StatusSample {
    uint16_t plc;
    bool online;
    double scanMs;
    TimePoint at;
};

// The MQTT callback runs on the listener's thread while the benchmark reads from the main thread.
// Every recorded vector is therefore guarded by mutex_, and the accessors return copies. Records
// accumulate over all phases, and callers filter them by time.
class Subscriber {
  public:
    // Subscribes to the JSON topics, and with sparkplug also to spBv1.0/#, at the given QoS. Every
    // message goes to onMessage.
    Subscriber(uint16_t port, int plcs, int qos, bool sparkplug)
        : plcs_(plcs),
          mqtt_("zelfx-gateway-bench", port,
                sparkplug ? std::vector<std::string>{kPrefix + "/#", "spBv1.0/#"}
                          : std::vector<std::string>{kPrefix + "/#"},
                qos, [this](const mosquitto_message& m) { onMessage(m); }) {}
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Waits until the first `count` PLCs reported online after `since`.
    bool waitOnline(int count, TimePoint since, milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            checkInterrupted();
            {
                std::lock_guard lock(mutex_);
                std::vector<bool> online(static_cast<size_t>(count), false);
                for (const auto& s : statuses_) {
                    if (s.at >= since && s.plc < count) {
                        online[s.plc] = s.online;
                    }
                }
                if (std::all_of(online.begin(), online.end(), [](bool b) { return b; })) {
                    return true;
                }
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    // Copies taken under the lock, so the caller can scan them while messages keep arriving.
    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::vector<StatusSample> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    uint64_t notGood() const {
        std::lock_guard lock(mutex_);
        return notGood_;
    }
    std::vector<Traffic> traffic() const {
        std::lock_guard lock(mutex_);
        return traffic_;
    }

  private:
    // "bench/p07/t42" or "bench/p07/status"; the gateway's own status and
    // write results are not counted.
    void onMessage(const mosquitto_message& m) {
        const TimePoint at = Clock::now();
        const std::string_view topic(m.topic);
        // Sparkplug topics lie outside the "bench/" prefix, so they are handled first. They are
        // only measured: topic plus payload bytes and the metric count.
        if (topic.find("/DDATA/") != std::string_view::npos) {
            org::eclipse::tahu::protobuf::Payload p;
            p.ParseFromArray(m.payload, m.payloadlen);
            std::lock_guard lock(mutex_);
            traffic_.push_back(
                {at, static_cast<uint32_t>(topic.size()) + static_cast<uint32_t>(m.payloadlen),
                 static_cast<uint32_t>(p.metrics_size()), true});
            return;
        }
        const std::string_view head = "bench/p";
        // Needs "bench/p" followed by at least two digits, a slash and one leaf character.
        if (topic.rfind(head, 0) != 0 || topic.size() < head.size() + 4) {
            return;
        }
        int plc = -1;
        // Parses exactly the two characters after "p". Something like "p7/" fails and leaves plc
        // at -1, which the range check below rejects.
        std::from_chars(topic.data() + head.size(), topic.data() + head.size() + 2, plc);
        // For "bench/p07/t42" this is "t42". For "bench/p07/status" it is "status".
        const std::string_view leaf = topic.substr(head.size() + 3);
        if (plc < 0 || plc >= plcs_ || m.payloadlen <= 0) {
            return;
        }
        const auto* text = static_cast<const char*>(m.payload);
        // Parsing without exceptions: malformed JSON yields a discarded value, which is not an
        // object and is dropped.
        const auto j = nlohmann::json::parse(text, text + m.payloadlen, nullptr, false);
        if (!j.is_object()) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (leaf == "status") {
            statuses_.push_back({static_cast<uint16_t>(plc), j.value("online", false),
                                 j.value("scan_ms", 0.0), at});
            return;
        }
        int tag = -1;
        // Tag leaves are exactly "t" and two digits. Other leaves are ignored.
        if (leaf.size() != 3 || leaf[0] != 't') {
            return;
        }
        std::from_chars(leaf.data() + 1, leaf.data() + 3, tag);
        const auto v = j.find("value");
        if (tag < 0 || v == j.end()) {
            return;
        }
        // Messages whose quality is not good are only counted. They enter neither the traffic nor
        // the latency figures.
        if (j.value("quality", "") != "good") {
            ++notGood_;
            return;
        }
        traffic_.push_back(
            {at, static_cast<uint32_t>(topic.size()) + static_cast<uint32_t>(m.payloadlen), 1,
             false});
        // Relays arrive as JSON booleans and are stored as 0 or 1, so that match can compare them
        // with a round's `on`.
        const double value = v->is_boolean() ? (v->get<bool>() ? 1.0 : 0.0) : v->get<double>();
        // Without a readable "ts", readAt falls back to the arrival time. That puts the whole
        // latency in the read part and zero in the publish part.
        const auto readAt = steadyTimeOf(j.value("ts", ""));
        arrivals_.push_back({static_cast<uint16_t>(plc), static_cast<uint16_t>(tag), value, at,
                             readAt.value_or(at)});
    }

    int plcs_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::vector<StatusSample> statuses_;
    std::vector<Traffic> traffic_;
    uint64_t notGood_ = 0;
    // Declared last so that it is destroyed first, ending the callback thread before the vectors
    // and mutex it touches.
    MqttListener mqtt_;  // last: its thread stops before the rest goes
};

// ---------------------------------------------------------------------------
// The writers

// Round r gives every int16 tag the value r, every float32 tag r + 0.5, and
// flips relay r mod 20. Rounds count on across phases, so that each value
// names its round.
struct Round {
    std::array<TimePoint, kFrames> frameAck{};
    TimePoint relayAck{};
    int relay = 0;
    bool on = false;
    bool ok = false;
};

// Drives one fxsim through its TCP side with its own fxclient. Rounds are numbered by their
// position in rounds_ and keep counting across phases, so each written value identifies its round.
class PlcWriter {
  public:
    PlcWriter(int index, const std::string& tcp) : index_(index), rounds_(1) {
        fxclient::Options o;
        o.port = "tcp://" + tcp;
        o.family = fxclient::Family::kFX3U;
        // A write that gets no reply within a second fails the round instead of blocking the
        // writer thread.
        o.timeout = milliseconds(1000);
        auto c = fxclient::Client::create(o);
        if (!c) {
            fail(plcName(index) + ": " + c.error().message);
        }
        client_ = std::move(*c);
    }

    // Writes rounds every `period` on average (uniformly 0.5 to 1.5 of it)
    // until `stop`.
    void run(milliseconds period, const std::atomic<bool>& stop) {
        // The seed mixes the PLC index with the current round count, so the PLCs differ from each
        // other and each phase gets a new sequence.
        std::mt19937 rng(static_cast<unsigned>(index_ * 7919 + static_cast<int>(rounds_.size())));
        std::uniform_real_distribution<double> jitter(0.5, 1.5);
        // A random first delay in [0, period) spreads the PLCs' rounds apart. period is at least
        // 10 ms by the option's range, so the modulus is never zero.
        auto next = Clock::now() + milliseconds(rng() % static_cast<unsigned>(period.count()));
        while (!stop) {
            // stop is checked again after waking, so a stop request takes effect within one wait,
            // at most about 1.5 periods.
            std::this_thread::sleep_until(next);
            if (stop) {
                break;
            }
            writeRound();
            // With a period of 200 ms, each gap is drawn from 100-300 ms, so the mean stays at the
            // period.
            next += std::chrono::duration_cast<Clock::duration>(period * jitter(rng));
            // If a round overran its slot, the next one starts now instead of firing a burst of
            // rounds to catch up.
            next = std::max(next, Clock::now());
        }
    }

    const std::vector<Round>& rounds() const { return rounds_; }
    uint64_t failures() const { return failures_; }

  private:
    // Round r = rounds_.size(), the index this round will get when it is pushed. For r = 3, the
    // int tags get 3 and the float tags 3.5, which match turns back into round 3.
    void writeRound() {
        const int r = static_cast<int>(rounds_.size());
        Round round;
        std::array<uint16_t, kWords> words{};
        for (int k = 0; k < kInts; ++k) {
            words[static_cast<size_t>(k)] = static_cast<uint16_t>(r);
        }
        const float f = static_cast<float>(r) + 0.5F;
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int k = 0; k < kFloats; ++k) {  // low word first
            // The float's low 16 bits go to the even register and the high 16 bits to the odd one.
            words[static_cast<size_t>(kInts + 2 * k)] = static_cast<uint16_t>(bits);
            words[static_cast<size_t>(kInts + 2 * k + 1)] = static_cast<uint16_t>(bits >> 16);
        }
        round.ok = true;
        // Each ack is stamped right after its frame's reply. A round in the window is later
        // credited to frames by these stamps.
        for (int fr = 0; fr < kFrames && round.ok; ++fr) {
            const int first = fr * kFrameWords;
            const int n = std::min(kFrameWords, kWords - first);
            const fxclient::Device d{fxclient::DeviceKind::kD, static_cast<uint32_t>(first), -1};
            round.ok = static_cast<bool>(client_->writeWords(
                d, std::span<const uint16_t>(words.data() + first, static_cast<size_t>(n))));
            round.frameAck[static_cast<size_t>(fr)] = Clock::now();
        }
        // Relay r mod 20 is forced to the opposite of its last successfully written state. It is
        // skipped entirely when a register frame failed.
        round.relay = r % kRelays;
        round.on = !relays_[static_cast<size_t>(round.relay)];
        if (round.ok) {
            const fxclient::Device m{fxclient::DeviceKind::kM, static_cast<uint32_t>(round.relay),
                                     -1};
            round.ok = static_cast<bool>(client_->setBit(m, round.on));
            round.relayAck = Clock::now();
            if (round.ok) {
                // The state is updated only on success, so a failed force is tried with the same
                // value when this relay comes round again.
                relays_[static_cast<size_t>(round.relay)] = round.on;
            }
        }
        // Cumulative over all phases: failures are never reset.
        failures_ += round.ok ? 0 : 1;
        rounds_.push_back(round);
    }

    int index_;
    std::unique_ptr<fxclient::Client> client_;
    std::vector<Round> rounds_;  // index = round number; 0 is the start (all zero)
    std::array<bool, kRelays> relays_{};
    uint64_t failures_ = 0;
};

// The writers of the first `plcs` PLCs, each on its own thread, for as long
// as this lives.
class WriterThreads {
  public:
    // Only the first `plcs` writers run. The others stay idle, so their fxsims see no changes in a
    // one-PLC phase.
    WriterThreads(std::vector<std::unique_ptr<PlcWriter>>& writers, int plcs, milliseconds period) {
        for (int p = 0; p < plcs; ++p) {
            PlcWriter* w = writers[static_cast<size_t>(p)].get();
            // The lambda captures `this` to reach stop_, which is constructed before the threads
            // start.
            threads_.emplace_back([w, period, this] { w->run(period, stop_); });
        }
    }
    ~WriterThreads() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }
    WriterThreads(const WriterThreads&) = delete;
    WriterThreads& operator=(const WriterThreads&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// The plant and one phase

struct Sim {
    std::unique_ptr<Child> process;
    std::string pty;
    std::string tcp;
};

// Writes the gateway's TOML for the first `plcs` PLCs, each on its fxsim's pseudo-terminal. The
// tag layout follows registerWord: int16 and float32 tags on D registers, and relays on M0-M19
// with no type line.
std::string configText(int plcs, uint16_t broker, uint16_t http, int pollMs, int qos,
                       bool sparkplug, const std::vector<Sim>& sims) {
    std::ostringstream c;
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker << "\nprefix = \"" << kPrefix
      << "\"\nqos = " << qos
      << "\nclient_id = \"fxgate-bench\"\n\n[http]\nlisten = \"127.0.0.1:" << http << "\"\n";
    if (sparkplug) {
        c << "\n[sparkplug]\ngroup_id = \"bench\"\nedge_node_id = \"fxgate-bench\"\n";
    }
    for (int p = 0; p < plcs; ++p) {
        c << "\n[[plc]]\nname = \"" << plcName(p) << "\"\nport = \""
          << sims[static_cast<size_t>(p)].pty << "\"\nfamily = \"fx3u\"\npoll_ms = " << pollMs
          << "\n";
        for (int t = 0; t < kTags; ++t) {
            c << "  [[plc.tag]]\n  name = \"" << numbered('t', t) << "\"\n  device = \"";
            if (t < kInts) {
                c << "D" << registerWord(t) << "\"\n  type = \"int16\"\n";
            } else if (t < kRegisterTags) {
                c << "D" << registerWord(t) << "\"\n  type = \"float32\"\n";
            } else {
                c << "M" << t - kRegisterTags << "\"\n";
            }
        }
    }
    return c.str();
}

// Figures of one phase. The counts and byte totals cover only messages or rounds stamped inside
// the measurement window [t0, t1].
struct PhaseResult {
    int plcs = 0;
    double window = 0;
    uint64_t changesWritten = 0;
    uint64_t published = 0;  // tag messages in the window
    // A change is missed when a later round overwrote it before a poll read it, or when no message
    // arrived.
    uint64_t notSeen = 0;    // changes of the window's rounds that never arrived
    uint64_t writeFailures = 0;
    Percentiles latencyMs;
    Percentiles readMs;     // from the ACK to the payload's ts: waiting for the poll, the scan
    Percentiles publishMs;  // from ts to the subscriber: fxgate's MQTT client, broker, subscriber
    double cpuS = -1;
    double harnessCpuS = -1;  // fxsims and this program
    long hwmKiB = -1;
    std::vector<double> scanMeanMs;                 // from /metrics, per PLC
    std::vector<std::vector<double>> scanStatusMs;  // scan_ms of each status message, per PLC
    // Messages, values and bytes in the window: JSON tag topics, Sparkplug DDATA.
    uint64_t jsonMessages = 0;
    uint64_t jsonBytes = 0;
    uint64_t spMessages = 0;
    uint64_t spValues = 0;
    uint64_t spBytes = 0;
};

// Owns the whole plant: broker, subscriber, fxsims, writers and one fxgate per phase. Everything
// lives in one temporary directory.
class Bench {
  public:
    // mkdtemp replaces the Xs in place, so the template must be a writable array.
    explicit Bench(const Options& o) : o_(o) {
        char tmpl[] = "/tmp/zelfx-gateway-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            fail("mkdtemp failed");
        }
        dir_ = tmpl;
    }
    // The gateway is stopped first, then the fxsims. Only then is the directory with their logs
    // and config files removed. The remaining members are destroyed afterwards.
    ~Bench() {
        gateway_.reset();
        sims_.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // The broker and the subscriber come up before any gateway exists, so no publication is
    // missed. Each fxsim has 5 s to print its two address lines, and a silent one aborts the run
    // with the end of its log. Writers connect once and are reused in every phase.
    void start() {
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        subscriber_ =
            std::make_unique<Subscriber>(broker_->port(), o_.plcs, o_.subQos, o_.sparkplug);
        for (int p = 0; p < o_.plcs; ++p) {
            Sim s;
            s.process = std::make_unique<Child>(
                std::vector<std::string>{o_.fxsim, "--profile", "fx3u", "--tcp", "0"},
                dir_ + "/" + plcName(p) + ".fxsim.log");
            const auto until = Clock::now() + std::chrono::seconds(5);
            s.pty = s.process->line(until);
            s.tcp = s.process->line(until);
            if (s.pty.empty() || s.tcp.empty()) {
                fail("fxsim " + plcName(p) + " did not start: " +
                     tail(readSmallFile(dir_ + "/" + plcName(p) + ".fxsim.log")));
            }
            sims_.push_back(std::move(s));
        }
        for (int p = 0; p < o_.plcs; ++p) {
            writers_.push_back(std::make_unique<PlcWriter>(p, sims_[static_cast<size_t>(p)].tcp));
        }
    }

    // Each phase starts a fresh fxgate with its own HTTP port and config. It waits until the PLCs
    // report online, runs the writers through a warm-up and the window, and stops the gateway.
    // Finally it turns the records inside the window into figures.
    PhaseResult phase(int plcs, double windowS) {
        const uint16_t http = zeltest::freeLoopbackPort();
        const std::string file = dir_ + "/plant-" + std::to_string(plcs) + ".toml";
        std::ofstream(file) << configText(plcs, broker_->port(), http, o_.pollMs, o_.gatewayQos,
                                          o_.sparkplug, sims_);
        // Taken before the gateway starts, so that waitOnline ignores status samples from earlier
        // phases.
        const TimePoint started = Clock::now();
        gateway_ = std::make_unique<Child>(
            std::vector<std::string>{o_.fxgate, file, "--log-level", "warning"},
            dir_ + "/fxgate.log", o_.gatewayCpu);
        bool online = false;
        // Up to 60 waits of 250 ms, about 15 s. The loop gives up early if fxgate exits.
        for (int i = 0; i < 60 && !online && !gateway_->exited(); ++i) {
            online = subscriber_->waitOnline(plcs, started, milliseconds(250));
        }
        if (!online) {
            fail("fxgate did not bring " + std::to_string(plcs) +
                 " PLCs online; its log ends: " + tail(readSmallFile(dir_ + "/fxgate.log")));
        }

        // Each writer's round count here is the number of its first round in this phase. match
        // uses it to ignore values from earlier phases.
        std::vector<size_t> firstRound;
        for (int p = 0; p < plcs; ++p) {
            firstRound.push_back(writers_[static_cast<size_t>(p)]->rounds().size());
        }
        const pid_t pid = gateway_->pid();
        std::optional<ScanTotals> scans0;
        std::optional<ScanTotals> scans1;
        double cpu0 = 0;
        double cpu1 = 0;
        double harness0 = 0;
        double harness1 = 0;
        TimePoint t0;
        TimePoint t1;
        {
            WriterThreads running(writers_, plcs, milliseconds(o_.changeMs));
            pause(o_.warmupSeconds);
            // Metrics, gateway CPU and harness CPU are sampled at each end of the window. Their
            // differences give the figures of the window alone, without the warm-up.
            scans0 = scrapeScans(http, plcs);
            cpu0 = processCpuSeconds(pid);
            harness0 = harnessCpuSeconds(plcs);
            t0 = Clock::now();
            pause(windowS);
            t1 = Clock::now();
            cpu1 = processCpuSeconds(pid);
            harness1 = harnessCpuSeconds(plcs);
            scans1 = scrapeScans(http, plcs);
        }
        // The last changes of the window are still on their way.
        pause(static_cast<double>(o_.pollMs * 3 + 200) / 1000);
        PhaseResult r;
        r.plcs = plcs;
        r.window = seconds(t1 - t0);
        r.cpuS = cpu1 - cpu0;
        r.harnessCpuS = harness1 - harness0;
        // Read before stop, while /proc still has the process. The call returns -1 if the entry is
        // missing.
        r.hwmKiB = processStatusKiB(pid, "VmHWM");
        gateway_->stop();
        gateway_.reset();

        // Mean scan from the two snapshots: a sum going from 12.0 s to 12.5 s over counts from
        // 1000 to 1500 gives 1000 × 0.5 / 500 = 1 ms. A PLC with no new scans gets NaN.
        if (scans0 && scans1) {
            for (size_t p = 0; p < static_cast<size_t>(plcs); ++p) {
                const double n = scans1->count[p] - scans0->count[p];
                r.scanMeanMs.push_back(n > 0 ? 1000 * (scans1->sumS[p] - scans0->sumS[p]) / n
                                             : NAN);
            }
        }
        // Only online samples from inside the window, kept per PLC for the medians in run.
        std::vector<std::vector<double>> statusScan(static_cast<size_t>(plcs));
        for (const auto& s : subscriber_->statuses()) {
            if (s.at >= t0 && s.at <= t1 && s.plc < plcs && s.online) {
                statusScan[s.plc].push_back(s.scanMs);
            }
        }
        for (const auto& v : statusScan) {
            r.scanStatusMs.push_back(v);
        }
        // Traffic of every PLC in the window. JSON messages and DDATA are kept apart for the
        // bytes-per-value comparison.
        for (const auto& t : subscriber_->traffic()) {
            if (t.at < t0 || t.at > t1) {
                continue;
            }
            (t.sparkplug ? r.spMessages : r.jsonMessages) += 1;
            (t.sparkplug ? r.spBytes : r.jsonBytes) += t.bytes;
            r.spValues += t.sparkplug ? t.values : 0;
        }
        match(r, plcs, firstRound, t0, t1);
        return r;
    }

  private:
    // CPU of what plays the plant: the fxsims of the phase and this program
    // (writers and subscriber).
    double harnessCpuSeconds(int plcs) const {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        double s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        for (int p = 0; p < plcs; ++p) {
            s += processCpuSeconds(sims_[static_cast<size_t>(p)].process->pid());
        }
        return s;
    }

    // Pairs every change of the rounds written in [t0, t1] with its first
    // message.
    void match(PhaseResult& r, int plcs, const std::vector<size_t>& firstRound, TimePoint t0,
               TimePoint t1) {
        const auto arrivals = subscriber_->arrivals();
        for (const auto& a : arrivals) {
            // Counts every tag message of this phase's PLCs in the window, matched or not.
            r.published += (a.plc < plcs && a.at >= t0 && a.at <= t1) ? 1U : 0U;
        }
        // Per PLC and tag, the arrival time of each round's value.
        std::vector<std::vector<std::map<size_t, const Arrival*>>> seen(
            static_cast<size_t>(plcs), std::vector<std::map<size_t, const Arrival*>>(kTags));
        for (const auto& a : arrivals) {
            if (a.plc >= plcs) {
                continue;
            }
            const auto& rounds = writers_[a.plc]->rounds();
            size_t round = 0;
            if (a.tag < kRegisterTags) {
                // A float value 3.5 gives 3. Round 0 (all zero) and values that are not whole
                // after this step are skipped.
                const double v = a.tag < kInts ? a.value : a.value - 0.5;
                if (v < 1 || v != std::floor(v)) {
                    continue;
                }
                round = static_cast<size_t>(v);
            } else {
                // The latest flip of this relay to this value before it arrived.
                const int relay = a.tag - kRegisterTags;
                // Walks back from the newest round and stops above round 0, which has no flip.
                for (size_t k = rounds.size(); k-- > 1;) {
                    const Round& w = rounds[k];
                    if (w.relay == relay && w.ok && w.on == (a.value != 0) && w.relayAck <= a.at) {
                        round = k;
                        break;
                    }
                }
            }
            // Values from rounds before this phase, or from rounds not yet recorded, are ignored.
            if (round >= firstRound[a.plc] && round < rounds.size()) {
                // emplace leaves an existing entry alone, so only the earliest arrival of a
                // round's value counts.
                seen[a.plc][a.tag].emplace(round, &a);  // keeps the first
            }
        }
        std::vector<double> latency;
        std::vector<double> read;
        std::vector<double> publish;
        for (size_t p = 0; p < static_cast<size_t>(plcs); ++p) {
            const auto& rounds = writers_[p]->rounds();
            r.writeFailures += writers_[p]->failures();
            for (size_t k = firstRound[p]; k < rounds.size(); ++k) {
                const Round& w = rounds[k];
                // A round belongs to the window by its first frame's ack. Failed rounds are
                // neither counted as written nor as missed.
                if (!w.ok || w.frameAck[0] < t0 || w.frameAck[0] > t1) {
                    continue;
                }
                r.changesWritten += kChangesPerRound;
                // Latency runs from the ack of the write that carried the tag. It is split at the
                // payload's ts into the read part and the publish part.
                auto note = [&](int tag, TimePoint ack) {
                    const auto& s = seen[p][static_cast<size_t>(tag)];
                    const auto it = s.find(k);
                    if (it == s.end()) {
                        ++r.notSeen;
                    } else {
                        latency.push_back(1000 * seconds(it->second->at - ack));
                        read.push_back(1000 * seconds(it->second->readAt - ack));
                        publish.push_back(1000 * seconds(it->second->at - it->second->readAt));
                    }
                };
                for (int t = 0; t < kRegisterTags; ++t) {
                    // Tag 70 lies at D80, and 80 / 32 puts it in frame 2. Its latency is therefore
                    // measured from that frame's ack.
                    note(t, w.frameAck[static_cast<size_t>(registerWord(t) / kFrameWords)]);
                }
                // The relay of this round is measured from the ack of its force.
                note(kRegisterTags + w.relay, w.relayAck);
            }
        }
        r.latencyMs = percentiles(std::move(latency));
        r.readMs = percentiles(std::move(read));
        r.publishMs = percentiles(std::move(publish));
    }

    Options o_;
    std::string dir_;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<Subscriber> subscriber_;
    std::vector<Sim> sims_;
    std::vector<std::unique_ptr<PlcWriter>> writers_;
    std::unique_ptr<Child> gateway_;
};

// ---------------------------------------------------------------------------
// Report

void printPhase(const char* name, const PhaseResult& r, const Options& o) {
    std::printf("\n%s: %d PLC%s x %d tags, poll %d ms, changes every %d ms, window %.1f s\n", name,
                r.plcs, r.plcs == 1 ? "" : "s", kTags, o.pollMs, o.changeMs, r.window);
    std::printf("  changes written      %10llu  (%.0f /s)\n",
                static_cast<unsigned long long>(r.changesWritten),
                static_cast<double>(r.changesWritten) / r.window);
    std::printf("  values published     %10llu  (%.0f /s)\n",
                static_cast<unsigned long long>(r.published),
                static_cast<double>(r.published) / r.window);
    std::printf("  changes not seen     %10llu  (coalesced in one poll, or lost)\n",
                static_cast<unsigned long long>(r.notSeen));
    std::printf(
        "  latency              p50 %.1f ms, p99 %.1f ms, max %.1f ms over %zu changes"
        "  (target p99 <= %d ms: %s)\n",
        r.latencyMs.p50, r.latencyMs.p99, r.latencyMs.max, r.latencyMs.n, o.pollMs + 10,
        r.latencyMs.p99 <= o.pollMs + 10 ? "met" : "not met");
    std::printf(
        "    of which to ts     p50 %.1f ms, p99 %.1f ms  (the poll and the scan; ts has whole "
        "ms)\n",
        r.readMs.p50, r.readMs.p99);
    std::printf("    from ts on         p50 %.1f ms, p99 %.1f ms  (publish, broker, subscriber)\n",
                r.publishMs.p50, r.publishMs.p99);
    // Printed only with at least one published value and a CPU reading, so the per-value division
    // is defined.
    if (r.published > 0 && r.cpuS >= 0) {
        std::printf(
            "  gateway CPU          %.2f s, %.1f %% of a core, %.1f us per published value\n",
            r.cpuS, 100 * r.cpuS / r.window, 1e6 * r.cpuS / static_cast<double>(r.published));
    }
    // A JSON message carries one value, so its bytes per message are bytes per value. Sparkplug
    // bytes are divided by its metric count instead.
    if (o.sparkplug && r.spValues > 0 && r.jsonMessages > 0) {
        const double json = static_cast<double>(r.jsonBytes) / static_cast<double>(r.jsonMessages);
        const double sp = static_cast<double>(r.spBytes) / static_cast<double>(r.spValues);
        std::printf(
            "  Sparkplug DDATA      %.0f messages/s, %.0f values/s, %.1f values per message\n",
            static_cast<double>(r.spMessages) / r.window,
            static_cast<double>(r.spValues) / r.window,
            static_cast<double>(r.spValues) / static_cast<double>(r.spMessages));
        std::printf(
            "  bytes per value      Sparkplug %.1f, JSON topics %.1f (topic and payload): "
            "%.1fx fewer (target >= 3x: %s)\n",
            sp, json, json / sp, json / sp >= 3 ? "met" : "not met");
        if (r.cpuS >= 0) {
            std::printf(
                "  gateway CPU          %.1f us per value published on both (JSON and "
                "Sparkplug)\n",
                1e6 * r.cpuS / static_cast<double>(r.published + r.spValues));
        }
    }
    std::printf("  plant (fxsims, writers, subscriber) %.1f %% of a core; broker not counted\n",
                100 * r.harnessCpuS / r.window);
    // The target is 64 × 1024 = 65 536 KiB of VmHWM.
    std::printf("  gateway peak memory  %.1f MiB (VmHWM; target < 64 MiB: %s)\n",
                static_cast<double>(r.hwmKiB) / 1024, r.hwmKiB < 64 * 1024 ? "met" : "not met");
}

// NaN entries (PLCs without scans in the window) are left out. The result is NaN when no entry
// remains.
double meanOf(const std::vector<double>& v) {
    double s = 0;
    int n = 0;
    for (double x : v) {
        if (!std::isnan(x)) {
            s += x;
            ++n;
        }
    }
    return n ? s / n : NAN;
}

// Three phases on one Bench, so rounds keep counting and the same fxsims serve throughout. The
// reference is p00 alone, before and after the phase with every PLC.
int run(const Options& o) {
    std::printf("zelfx_gateway_bench: %d fxsim PLCs (fx3u, unpaced, pseudo-terminals), %s\n",
                o.plcs, o.smoke ? "smoke run" : "full run");
    {
        std::ifstream load("/proc/loadavg");
        std::string l1;
        load >> l1;
        std::printf("load average at start: %s\n", l1.c_str());
    }
    Bench b(o);
    b.start();
    const PhaseResult before = b.phase(1, o.aloneSeconds);
    printPhase("p00 alone", before, o);
    const PhaseResult all = b.phase(o.plcs, o.seconds);
    printPhase("all PLCs", all, o);
    const PhaseResult after = b.phase(1, o.aloneSeconds);
    printPhase("p00 alone again", after, o);

    // Scan times. The reference is p00 alone, before and after; every PLC
    // has the same tags and the same load, so each line is held against it.
    std::printf(
        "\nscan time: mean over the window (the gateway's scan histogram in /metrics);\n"
        "median of the status topic's scan_ms (one every 5 s) in brackets\n");
    // p00's value, or NaN when the phase produced no scan figures.
    auto first = [](const std::vector<double>& v) { return v.empty() ? NAN : v[0]; };
    // With onlyFirst, only p00's status samples. Otherwise, the samples of every PLC of the phase,
    // pooled.
    auto pooled = [](const PhaseResult& r, bool onlyFirst) {
        std::vector<double> samples;
        for (size_t p = 0;
             p < (onlyFirst ? std::min<size_t>(1, r.scanStatusMs.size()) : r.scanStatusMs.size());
             ++p) {
            samples.insert(samples.end(), r.scanStatusMs[p].begin(), r.scanStatusMs[p].end());
        }
        return samples;
    };
    const double alone0 = first(before.scanMeanMs);
    const double alone1 = first(after.scanMeanMs);
    // Mean of the two alone runs. If either is NaN, the reference is NaN.
    const double alone = (alone0 + alone1) / 2;
    std::vector<double> aloneSamples = pooled(before, true);
    const auto afterSamples = pooled(after, true);
    aloneSamples.insert(aloneSamples.end(), afterSamples.begin(), afterSamples.end());
    const double aloneMedian = median(aloneSamples);
    std::printf("  p00 alone            %.3f ms before, %.3f ms after  [%.3f over %zu]\n", alone0,
                alone1, aloneMedian, aloneSamples.size());
    if (!all.scanMeanMs.empty()) {
        // The candidate is replaced whenever it is NaN or a later PLC is slower. For [NaN, 1.2,
        // 1.1] the slowest line is p01.
        size_t worst = 0;
        for (size_t p = 1; p < all.scanMeanMs.size(); ++p) {
            if (std::isnan(all.scanMeanMs[worst]) || all.scanMeanMs[p] > all.scanMeanMs[worst]) {
                worst = p;
            }
        }
        // With the reference at 1.00 ms and the slowest line at 1.04 ms, this gives +4 %, within
        // the 5 % target.
        const double slowdown = 100 * (all.scanMeanMs[worst] / alone - 1);
        const double withOthersMedian = median(pooled(all, false));
        std::printf("  p00 with the others  %.3f ms (%+.1f %%)  [%.3f]\n", all.scanMeanMs[0],
                    100 * (all.scanMeanMs[0] / alone - 1), median(all.scanStatusMs[0]));
        std::printf("  every line           %.3f ms on average  [%.3f, %+.1f %%]\n",
                    meanOf(all.scanMeanMs), withOthersMedian,
                    100 * (withOthersMedian / aloneMedian - 1));
        std::printf("  slowest line         %s %.3f ms (%+.1f %%; target <= +5 %%: %s)\n",
                    plcName(static_cast<int>(worst)).c_str(), all.scanMeanMs[worst], slowdown,
                    slowdown <= 5 ? "met" : "not met");
    }
    // The run works only if changes were matched in all three phases. The writers' failure counts
    // are cumulative, so in the all-PLC phase they cover every round written so far by every PLC.
    const bool working = before.latencyMs.n > 0 && all.latencyMs.n > 0 && after.latencyMs.n > 0 &&
                         all.writeFailures == 0;
    if (!working) {
        std::printf("\nthe run did not work: no changes arrived, or writes failed\n");
    }
    return working ? 0 : 1;
}

}  // namespace

// Parses the options, applies the smoke settings and installs the signal handlers. Any exception,
// including "interrupted", becomes a message and exit status 1 after Bench's destructor has
// stopped its processes.
int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "zelfx_gateway_bench: fxgate with simulated PLCs, a real mosquitto and a "
        "subscriber; see docs/benchmarks.md"};
    // The range keeps PLC names to two digits, which both numbered and the subscriber's topic
    // parsing rely on.
    app.add_option("--plcs", o.plcs, "simulated PLCs (each 100 tags on its own line)")
        ->check(CLI::Range(1, 99));
    app.add_option("--poll-ms", o.pollMs, "the PLCs' poll interval")->check(CLI::Range(10, 10000));
    app.add_option("--change-ms", o.changeMs, "mean time between two rounds of changes of a PLC")
        ->check(CLI::Range(10, 10000));
    app.add_option("--seconds", o.seconds, "measurement window with all PLCs")
        ->check(CLI::Range(1.0, 600.0));
    app.add_option("--alone-seconds", o.aloneSeconds, "window of each phase with p00 alone")
        ->check(CLI::Range(1.0, 600.0));
    app.add_option("--sub-qos", o.subQos, "QoS of the subscription")->check(CLI::Range(0, 1));
    app.add_option("--qos", o.gatewayQos, "QoS of fxgate's messages ([mqtt] qos)")
        ->check(CLI::Range(0, 1));
    app.add_option("--gateway-cpu", o.gatewayCpu,
                   "pin fxgate to this processor (run the benchmark itself with taskset on "
                   "another, to keep the simulated plant off the gateway's processor)")
        ->check(CLI::Range(0, 1023));
    app.add_flag("--smoke", o.smoke, "a short run: 4 PLCs, windows of 3 and 2 s");
    app.add_flag("--sparkplug", o.sparkplug,
                 "fxgate as a Sparkplug B edge node too: DDATA messages, values and bytes per "
                 "value against the JSON topics");
    app.add_option("--fxgate", o.fxgate, "the fxgate program");
    app.add_option("--fxsim", o.fxsim, "the fxsim program");
    CLI11_PARSE(app, argc, argv);
    // Applied after parsing, so --smoke wins over --plcs, --seconds and --alone-seconds.
    if (o.smoke) {
        o.plcs = 4;
        o.seconds = 3;
        o.aloneSeconds = 2;
        o.warmupSeconds = 0.5;
    }
    // With SIGPIPE ignored, a write to a closed socket or pipe fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The handlers only set a flag. pause and waitOnline turn it into an exception, so the
    // children are stopped by their destructors.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, onSignal);
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelfx_gateway_bench: %s\n", e.what());
        return 1;
    }
}

// zelfx_scale_bench: how fxgate's cost grows with the size of the plant.
//
// One point of the curve: N PLCs x 100 tags, all played by one fxsim
// (--plcs N --tcp 0), polled by one fxgate over TCP at --poll-ms, published
// to a real mosquitto and taken by a subscriber in this program. fxsim
// changes every PLC's memory itself every --change-ms (--stamp-ms, the PLCs
// spread evenly over the period): all 100 tags get new values and the
// uint32 at D100 the wall clock of the change, so the subscriber measures
// the latency from the change in the PLC to its MQTT message without a
// writer in the way. The default period, 5 s, keeps 256 PLCs at about
// 5,000 values a second: with the broker, fxsim and the subscriber on the
// same two cores, 25,000 a second (every tag every second) saturates the
// machine rather than the gateway.
//
// Measured in a window after the warm-up: values published per second, the
// gateway's CPU (utime + stime from /proc) per published value and in all,
// fxsim's CPU beside it, the gateway's RSS and threads, p50/p99 latency of
// the stamps, and every line's mean scan time (from the gateway's scan
// histogram in /metrics) against the figure of one PLC alone.
//
// The tags of each PLC: t00-t78 int16 (D0-D78), stamp uint32 (D100-D101),
// t80-t99 relays (M0-M19).
//
// Usage: zelfx_scale_bench [--plcs 1,8,32,128,256] [--poll-ms 100,1000]
//        [--pacing unpaced,paced] [--seconds 10] [--json FILE] [--smoke]
// Every point prints a table row; --json appends one JSON object a point.
#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gate_bench_support.h"
#include "mosquitto_process.h"
#include "mqtt_listener.h"
#include "stamp_plant.h"

namespace {

using namespace zelbench;
using Json = nlohmann::json;

struct Options {
    std::string fxgate = FXGATE_PATH;
    std::string fxsim = FXSIM_PATH;
    std::vector<int> plcs{1, 8, 32, 128, 256};
    std::vector<int> pollMs{100, 1000};
    std::vector<std::string> pacing{"unpaced", "paced"};
    int changeMs = 5000;
    int qos = 1;
    double seconds = 10;
    double warmup = -1;  // 3 s + 1 s a 50 PLCs: the first values of every tag drain
    std::string json;
    bool smoke = false;
};

// Takes every message under the prefix: counts good tag values, the
// latency of each stamp, and which PLCs said they are online.
class Subscriber {
  public:
    Subscriber(uint16_t port, const std::string& prefix, int plcs)
        : prefix_(prefix + "/"),
          online_(static_cast<size_t>(plcs), false),
          mqtt_("zelfx-scale-bench", port, {prefix_ + "#"}, 0,
                [this](const mosquitto_message& m) { onMessage(m); }) {}
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool allOnline() const {
        std::lock_guard lock(mutex_);
        return std::all_of(online_.begin(), online_.end(), [](bool b) { return b; });
    }
    // Starts a window: counts and latencies from now on.
    void reset() {
        std::lock_guard lock(mutex_);
        values_ = 0;
        notGood_ = 0;
        latencyMs_.clear();
    }
    uint64_t values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    uint64_t notGood() const {
        std::lock_guard lock(mutex_);
        return notGood_;
    }
    std::vector<double> latencies() const {
        std::lock_guard lock(mutex_);
        return latencyMs_;
    }

  private:
    // "<prefix>/p007/t42", ".../stamp", ".../status".
    void onMessage(const mosquitto_message& m) {
        const uint32_t now = wallMs32();
        const std::string_view topic(m.topic);
        if (topic.rfind(prefix_, 0) != 0 || topic.size() < prefix_.size() + 6 ||
            m.payloadlen <= 0) {
            return;
        }
        int plc = -1;
        const char* p = topic.data() + prefix_.size() + 1;
        std::from_chars(p, p + 3, plc);
        const std::string_view leaf = topic.substr(prefix_.size() + 5);
        if (plc < 0 || static_cast<size_t>(plc) >= online_.size()) {
            return;
        }
        const std::string_view text(static_cast<const char*>(m.payload),
                                    static_cast<size_t>(m.payloadlen));
        if (leaf.find('/') != std::string_view::npos) {
            return;  // write results and the like
        }
        // Only the status and the stamps are parsed: the subscriber shares
        // the two cores with what it measures.
        const bool status = leaf == "status";
        const bool stamp = leaf == "stamp";
        Json j;
        if (status || stamp) {
            j = Json::parse(text, nullptr, false);
            if (!j.is_object()) {
                return;
            }
        }
        std::lock_guard lock(mutex_);
        if (status) {
            online_[static_cast<size_t>(plc)] = j.value("online", false);
            return;
        }
        if (text.find(R"("quality":"good")") == std::string_view::npos) {
            ++notGood_;
            return;
        }
        ++values_;
        if (stamp) {
            const auto v = j.find("value");
            // 0: the PLC has not stamped a change yet.
            if (v != j.end() && v->is_number_unsigned() && v->get<uint32_t>() != 0) {
                const auto at = v->get<uint32_t>();
                latencyMs_.push_back(static_cast<double>(static_cast<int32_t>(now - at)));
            }
        }
    }

    std::string prefix_;
    mutable std::mutex mutex_;
    std::vector<bool> online_;
    uint64_t values_ = 0;
    uint64_t notGood_ = 0;
    std::vector<double> latencyMs_;
    MqttListener mqtt_;  // last: its thread stops before the rest goes
};

std::string configText(const std::string& prefix, uint16_t broker, uint16_t http, int pollMs,
                       int qos, const std::vector<std::string>& ports) {
    std::ostringstream c;
    c << "[mqtt]\nhost = \"127.0.0.1\"\nport = " << broker << "\nprefix = \"" << prefix
      << "\"\nqos = " << qos
      << "\nclient_id = \"fxgate-scale\"\n\n[http]\nlisten = \"127.0.0.1:" << http << "\"\n";
    c << stampPlantPlcs(ports, pollMs);
    return c.str();
}

std::vector<std::string> words(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string w; std::getline(in, w, ',');) {
        out.push_back(w);
    }
    return out;
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> out;
    for (const auto& w : words(list)) {
        out.push_back(std::stoi(w));
    }
    return out;
}

uint16_t freePort() {
    return zeltest::freeLoopbackPort();
}

struct Point {
    int plcs = 0;
    int pollMs = 0;
    bool paced = false;
    double window = 0;
    double valuesPerS = 0;
    double gatewayCpu = 0;  // share of one core
    double simCpu = 0;
    double cpuUsPerValue = 0;
    double rssMiB = 0;
    long threads = 0;
    Percentiles latencyMs;
    double scanMedianMs = 0;  // the median line's mean scan
    double scanMaxMs = 0;     // the slowest line's
    uint64_t notGood = 0;
};

Point runPoint(const Options& o, int plcs, int pollMs, bool paced, const std::string& dir) {
    Point pt;
    pt.plcs = plcs;
    pt.pollMs = pollMs;
    pt.paced = paced;
    zeltest::MosquittoProcess broker;
    std::vector<std::string> args{o.fxsim,  "--profile",          "fx3u",
                                  "--plcs", std::to_string(plcs), "--tcp",
                                  "0",      "--stamp-ms",         std::to_string(o.changeMs)};
    if (paced) {
        for (const char* a : {"--pace", "--baud", "9600", "--format", "7E1"}) {
            args.emplace_back(a);
        }
    }
    Child sim(args, dir + "/fxsim.err");
    const std::vector<std::string> ports = stampPlantPorts(sim, plcs, dir + "/fxsim.err");
    const std::string prefix = "scale";
    const uint16_t http = freePort();
    std::ofstream(dir + "/plant.toml")
        << configText(prefix, broker.port(), http, pollMs, o.qos, ports);
    Subscriber sub(broker.port(), prefix, plcs);
    Child gate({o.fxgate, dir + "/plant.toml"}, dir + "/fxgate.err");
    const auto onlineBy = Clock::now() + std::chrono::seconds(30);
    while (!sub.allOnline()) {
        if (Clock::now() > onlineBy || gate.exited()) {
            fail("fxgate: not every PLC came online; " + tail(readSmallFile(dir + "/fxgate.err")));
        }
        pause(0.05);
    }
    pause(o.warmup >= 0 ? o.warmup : 3.0 + plcs / 50.0);

    const auto scans0 = scrapeScans(http).value_or(std::map<int, std::pair<double, double>>{});
    const double cpu0 = processCpuSeconds(gate.pid());
    const double simCpu0 = processCpuSeconds(sim.pid());
    sub.reset();
    const auto t0 = Clock::now();
    pause(o.seconds);
    const double window = seconds(Clock::now() - t0);
    const uint64_t values = sub.values();
    const double cpu1 = processCpuSeconds(gate.pid());
    const double simCpu1 = processCpuSeconds(sim.pid());
    const auto scans1 = scrapeScans(http).value_or(std::map<int, std::pair<double, double>>{});

    pt.window = window;
    pt.valuesPerS = static_cast<double>(values) / window;
    pt.gatewayCpu = (cpu1 - cpu0) / window;
    pt.simCpu = (simCpu1 - simCpu0) / window;
    pt.cpuUsPerValue = values > 0 ? 1e6 * (cpu1 - cpu0) / static_cast<double>(values) : NAN;
    pt.rssMiB = static_cast<double>(processStatusKiB(gate.pid(), "VmRSS")) / 1024.0;
    pt.threads = processStatusKiB(gate.pid(), "Threads");
    pt.latencyMs = percentiles(sub.latencies());
    pt.notGood = sub.notGood();
    std::vector<double> scanMs;
    for (const auto& [p, end] : scans1) {
        const auto start = scans0.find(p);
        if (start == scans0.end() || end.second <= start->second.second) {
            continue;
        }
        scanMs.push_back(1000.0 * (end.first - start->second.first) /
                         (end.second - start->second.second));
    }
    pt.scanMedianMs = median(scanMs);
    pt.scanMaxMs = scanMs.empty() ? NAN : *std::max_element(scanMs.begin(), scanMs.end());
    if (static_cast<int>(scanMs.size()) != plcs) {
        std::fprintf(stderr, "scale bench: scan times of %zu of %d lines\n", scanMs.size(), plcs);
    }
    gate.stop();
    sim.stop();
    return pt;
}

Json toJson(const Point& p, double aloneScanMs) {
    return Json{{"plcs", p.plcs},
                {"poll_ms", p.pollMs},
                {"paced", p.paced},
                {"window_s", p.window},
                {"values_per_s", p.valuesPerS},
                {"gateway_cpu", p.gatewayCpu},
                {"fxsim_cpu", p.simCpu},
                {"cpu_us_per_value", p.cpuUsPerValue},
                {"rss_mib", p.rssMiB},
                {"threads", p.threads},
                {"latency_ms_p50", p.latencyMs.p50},
                {"latency_ms_p99", p.latencyMs.p99},
                {"latency_samples", p.latencyMs.n},
                {"scan_ms_median", p.scanMedianMs},
                {"scan_ms_max", p.scanMaxMs},
                {"scan_ms_alone", aloneScanMs},
                {"not_good", p.notGood}};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "zelfx_scale_bench: fxgate's cost from 1 to 256 PLCs, one fxsim playing them all, a real "
        "mosquitto and a subscriber"};
    std::string plcs = "1,8,32,128,256";
    std::string polls = "100,1000";
    std::string pacing = "unpaced,paced";
    app.add_option("--plcs", plcs, "PLC counts of the curve, comma-separated");
    app.add_option("--poll-ms", polls, "Poll intervals, comma-separated");
    app.add_option("--pacing", pacing, "unpaced and/or paced (9600 7E1), comma-separated");
    app.add_option("--change-ms", o.changeMs, "How often each PLC changes its 100 tags");
    app.add_option("--qos", o.qos, "The gateway's QoS")->check(CLI::Range(0, 2));
    app.add_option("--seconds", o.seconds, "The measured window of each point");
    app.add_option("--warmup", o.warmup, "Seconds before the window (default 3 + PLCs / 50)");
    app.add_option("--json", o.json, "Append one JSON object a point to FILE");
    app.add_option("--fxgate", o.fxgate, "The fxgate program");
    app.add_option("--fxsim", o.fxsim, "The fxsim program");
    app.add_flag("--smoke", o.smoke,
                 "1 and 4 PLCs, poll 100 ms, unpaced, changes every 1 s, 2 s windows");
    CLI11_PARSE(app, argc, argv);
    try {
        o.plcs = numbers(plcs);
        o.pollMs = numbers(polls);
        o.pacing = words(pacing);
        for (const auto& w : o.pacing) {
            if (w != "unpaced" && w != "paced") {
                throw std::invalid_argument("--pacing takes unpaced and paced, not '" + w + "'");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelfx_scale_bench: %s\n", e.what());
        return 2;
    }
    if (o.smoke) {
        o.plcs = {1, 4};
        o.pollMs = {100};
        o.pacing = {"unpaced"};
        o.seconds = 2;
        o.warmup = 1;
        o.changeMs = 1000;  // values in a 2 s window
    }
    return runInTempDir("zelfx_scale_bench", [&](const std::string& dir) {
        std::printf("%-7s %5s %5s %9s %7s %7s %9s %7s %4s %8s %8s %9s %9s %7s\n", "pacing", "poll",
                    "plcs", "values/s", "gw cpu", "sim cpu", "us/value", "RSS MiB", "thr", "p50 ms",
                    "p99 ms", "scan ms", "max ms", "x alone");
        for (const std::string& pace : o.pacing) {
            for (const int poll : o.pollMs) {
                double alone = NAN;
                for (const int n : o.plcs) {
                    const Point p = runPoint(o, n, poll, pace == "paced", dir);
                    if (n == 1) {
                        alone = p.scanMedianMs;
                    }
                    std::printf(
                        "%-7s %5d %5d %9.0f %6.1f%% %6.1f%% %9.1f %7.1f %4ld %8.1f %8.1f "
                        "%9.2f %9.2f %7.2f\n",
                        pace.c_str(), poll, n, p.valuesPerS, 100 * p.gatewayCpu, 100 * p.simCpu,
                        p.cpuUsPerValue, p.rssMiB, p.threads, p.latencyMs.p50, p.latencyMs.p99,
                        p.scanMedianMs, p.scanMaxMs, p.scanMaxMs / alone);
                    std::fflush(stdout);
                    if (!o.json.empty()) {
                        std::ofstream(o.json, std::ios::app) << toJson(p, alone).dump() << "\n";
                    }
                }
            }
        }
        return 0;
    });
}

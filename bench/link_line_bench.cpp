// fxclient_link_bench: 16 computer-link stations x 20 tags on one paced
// 19200 bit/s line in fxsim, read through one SharedLine.
//
// Figures (docs/benchmarks.md):
//  1. the scan of the whole line against the line time its plans need
//     (request, reply and closing ACK of every frame at 19200 7E1);
//  2. the scan of 15 live stations while the 16th is dead and backed off,
//     against the scan of the same 15 with all 16 alive. A station that
//     fails is skipped until its retry time, which doubles from 1 s to 30 s
//     while it stays away, and is then tried with one loopback, as fxgate's
//     line worker tries an offline PLC with one model read.
//
// Usage: fxclient_link_bench [SCANS]   (default 5). Prints JSON.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fxsim_process.h"
#include "zelfx/fxclient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr size_t kStations = 16;

struct Station {
    std::unique_ptr<fxclient::Client> client;
    fxclient::ReadPlan plan;
    Clock::time_point retryAt{};
    std::chrono::milliseconds retryDelay{0};
    double lastS = 0;
};

// 20 tags: a run of registers, words far apart, relays and a float.
std::vector<fxclient::TagRef> tags() {
    std::vector<fxclient::TagRef> t;
    for (int i = 0; i < 10; ++i) {
        t.push_back(*fxclient::parseTag("D" + std::to_string(i)));
    }
    for (const char* s : {"D100", "D200:int32", "D300", "D7000:float32", "CN200:int32", "TN5",
                          "M0:bool[16]", "M100", "Y0", "X0:uint16"}) {
        t.push_back(*fxclient::parseTag(s));
    }
    return t;
}

// One pass over the stations not backed off; each station's time noted.
double scan(std::vector<Station>& st) {
    const auto t0 = Clock::now();
    for (Station& s : st) {
        const auto now = Clock::now();
        if (now < s.retryAt) {
            continue;
        }
        const auto a = Clock::now();
        if (s.retryDelay.count() != 0 && !s.client->ping()) {
            // Still away: one time-out, and a longer wait before the next try.
            s.lastS = std::chrono::duration<double>(Clock::now() - a).count();
            s.retryDelay = std::min(s.retryDelay * 2, std::chrono::milliseconds(30000));
            s.retryAt = Clock::now() + s.retryDelay;
            continue;
        }
        const auto results = s.client->execute(s.plan);
        s.lastS = std::chrono::duration<double>(Clock::now() - a).count();
        bool dead = false;
        for (const auto& r : results) {
            dead = dead || (!r && r.error().code == fxclient::ErrorCode::kTimeout);
        }
        if (dead) {
            s.retryDelay = s.retryDelay.count() == 0
                               ? 1000ms
                               : std::min(s.retryDelay * 2, std::chrono::milliseconds(30000));
            s.retryAt = Clock::now() + s.retryDelay;
        } else {
            s.retryDelay = 0ms;
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int scans = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string control = "/tmp/fxclient-link-bench-" + std::to_string(getpid());
    std::string list;
    for (size_t i = 0; i < kStations; ++i) {
        list += (i != 0 ? "," : "") + std::to_string(i);
    }
    zeltest::FxsimProcess sim(
        FXSIM_PATH, {"--profile", "fx3u", "--protocol", "computer-link", "--stations", list,
                     "--pace", "--baud", "19200", "--control", control});
    fxclient::TransportOptions to;
    to.line.baud = 19200;
    auto line = fxclient::SharedLine::open(sim.portName(), to);
    if (!line) {
        std::fprintf(stderr, "%s\n", line.error().message.c_str());
        return 1;
    }
    std::vector<Station> st(kStations);
    const auto t = tags();
    std::chrono::microseconds planned{0};
    size_t frames = 0;
    for (size_t i = 0; i < kStations; ++i) {
        fxclient::Options o;
        o.protocol = fxclient::Protocol::kComputerLink;
        o.link.station = static_cast<uint32_t>(i);
        o.family = fxclient::Family::kFX3U;
        o.transport = to;
        o.timeout = 300ms;
        o.attempts = 1;
        st[i].client = std::move(*fxclient::Client::create(o, (*line)->attach()));
        st[i].plan = std::move(*st[i].client->plan(t));
        planned += st[i].plan.lineTime(to.line);
        frames += st[i].plan.transactions();
    }
    scan(st);  // opens the line
    double all = 0;
    std::vector<double> part(kStations, 0);
    for (int k = 0; k < scans; ++k) {
        all += scan(st);
        for (size_t i = 0; i < kStations; ++i) {
            part[i] += st[i].lastS;
        }
    }
    all /= scans;
    double fifteen = 0;
    for (size_t i = 0; i + 1 < kStations; ++i) {
        fifteen += part[i] / scans;
    }
    std::ofstream(control) << "off " << kStations - 1 << "\n";
    std::this_thread::sleep_for(200ms);
    scan(st);  // the dead station's time-out; its back-off starts
    double dead = 0;
    for (int k = 0; k < scans; ++k) {
        dead += scan(st);
    }
    dead /= scans;
    const double plannedS = static_cast<double>(planned.count()) / 1e6;
    std::printf(
        "{\"stations\": %zu, \"tags_per_station\": %zu, \"frames_per_scan\": %zu, "
        "\"planned_line_s\": %.4f, \"scan_s\": %.4f, \"scan_over_plan\": %.4f, "
        "\"fifteen_live_s\": %.4f, \"fifteen_with_one_dead_s\": %.4f, \"dead_over_live\": %.4f}\n",
        kStations, t.size(), frames, plannedS, all, all / plannedS, fifteen, dead, dead / fifteen);
    return 0;
}

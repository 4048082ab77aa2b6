// fxclient_plan_bench: a 300-tag set spread over an FX3U's memory, read
// through fxclient on a paced 9600 bit/s 7E1 line (fxsim --profile fx3u
// --pace on a pseudo-terminal).
//
// 1. The plan against reading tag by tag: transactions, line characters and
//    line time of each.
// 2. Scans of the plan: the achieved time of each against the plan's line
//    time (the time the characters take on the line).
// 3. One scan tag by tag, for the same comparison.
//
// Usage: fxclient_plan_bench [SCANS]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fxsim_process.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace fxclient;
using Clock = std::chrono::steady_clock;

// The tag set: clusters of D registers across D0-D7999 with a few floats
// among them, M bits, inputs and outputs, timer and counter values.
std::vector<std::string> tagSet() {
    std::vector<std::string> out;
    // 14 clusters of D registers, 13 tags each, every second register; a
    // float at the end of each cluster.
    for (int c = 0; c < 14; ++c) {
        const int base = c * 570;
        for (int i = 0; i < 12; ++i) {
            out.push_back("D" + std::to_string(base + 2 * i));
        }
        out.push_back("D" + std::to_string(base + 24) + ":float32");
    }
    // 6 clusters of M bits, 10 each.
    for (int c = 0; c < 6; ++c) {
        for (int i = 0; i < 10; ++i) {
            out.push_back("M" + std::to_string(c * 1200 + 3 * i));
        }
    }
    // Inputs and outputs: X0-X27, Y0-Y27 (octal).
    for (int i = 0; i < 24; ++i) {
        char x[8];
        std::snprintf(x, sizeof x, "X%o", i);
        out.push_back(x);
        x[0] = 'Y';
        out.push_back(x);
    }
    // Timer and counter values, special devices.
    for (int i = 0; i < 18; ++i) {
        out.push_back("TN" + std::to_string(i * 4));
    }
    for (int i = 0; i < 10; ++i) {
        out.push_back("CN" + std::to_string(i * 3));
    }
    for (int i = 0; i < 4; ++i) {
        out.push_back("CN" + std::to_string(200 + i));
    }
    out.push_back("M8000");
    out.push_back("D8000");
    while (out.size() > 300) {
        out.pop_back();
    }
    return out;
}

double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int scans = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    zeltest::FxsimProcess sim(FXSIM_PATH,
                              {"--profile", "fx3u", "--pace", "--baud", "9600", "--format", "7E1"});
    Options o;
    o.port = sim.portName();
    o.family = Family::kFX3U;
    o.transport.line = Line{9600, 7, 'E', 1};
    auto client = Client::create(o);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 1;
    }
    Client& c = **client;

    std::vector<TagRef> tags;
    for (const std::string& t : tagSet()) {
        auto r = parseTag(t);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message.c_str());
            return 1;
        }
        tags.push_back(*r);
    }
    auto plan = c.plan(tags);
    if (!plan) {
        std::fprintf(stderr, "%s\n", plan.error().message.c_str());
        return 1;
    }
    // Tag by tag: one plan per tag.
    std::vector<ReadPlan> single;
    size_t singleTx = 0;
    uint64_t singleChars = 0;
    std::chrono::microseconds singleLine{0};
    for (const TagRef& t : tags) {
        auto p = c.plan(std::span(&t, 1));
        singleTx += p->transactions();
        singleChars += p->lineBytes();
        singleLine += p->lineTime(o.transport.line);
        single.push_back(std::move(*p));
    }
    const auto line = plan->lineTime(o.transport.line);
    std::printf(
        "fxclient read plan, %zu tags on fxsim fx3u, paced 9600 7E1 (10 bits a character)\n\n",
        tags.size());
    std::printf("%-12s %12s %12s %14s\n", "", "transactions", "characters", "line time ms");
    std::printf("%-12s %12zu %12llu %14.1f\n", "plan", plan->transactions(),
                static_cast<unsigned long long>(plan->lineBytes()), ms(line));
    std::printf("%-12s %12zu %12llu %14.1f\n", "tag by tag", singleTx,
                static_cast<unsigned long long>(singleChars), ms(singleLine));
    std::printf("transactions: %.1f times fewer with the plan (target: at least 5)\n\n",
                static_cast<double>(singleTx) / static_cast<double>(plan->transactions()));

    // The port opens on the first request: not part of any scan.
    if (auto p = c.ping(); !p) {
        std::fprintf(stderr, "%s\n", p.error().message.c_str());
        return 1;
    }
    std::vector<double> ratios;
    for (int s = 0; s < scans; ++s) {
        const auto t0 = Clock::now();
        const auto results = c.execute(*plan);
        const auto took = Clock::now() - t0;
        const auto failed =
            std::count_if(results.begin(), results.end(), [](const auto& r) { return !r; });
        const double ratio = ms(took) / (ms(line));
        ratios.push_back(ratio);
        std::printf("scan %d: %.1f ms, %.2f %% over the plan's line time%s\n", s + 1, ms(took),
                    (ratio - 1) * 100, failed ? " (tags failed!)" : "");
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median scan: %.2f %% over the line time (target: within 3 %%)\n\n",
                (ratios[ratios.size() / 2] - 1) * 100);

    const auto t0 = Clock::now();
    for (const ReadPlan& p : single) {
        c.execute(p);
    }
    const auto took = Clock::now() - t0;
    std::printf(
        "tag by tag: %.1f ms a scan, %.2f %% over its line time; the plan's scan is %.1f times "
        "faster\n",
        ms(took), (ms(took) / (ms(singleLine)) - 1) * 100,
        ms(took) / (ratios[ratios.size() / 2] * ms(line)));
    const Counters& n = c.counters();
    std::printf("counters: %llu transactions, %llu retries, %llu time-outs\n",
                static_cast<unsigned long long>(n.transactions),
                static_cast<unsigned long long>(n.retries),
                static_cast<unsigned long long>(n.timeouts));
    return n.retries == 0 ? 0 : 1;
}

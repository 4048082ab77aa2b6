// fxclient_mc1e_bench: scans of a tag set through one fxclient read plan over
// MC protocol 1E, back to back, against an adapter (or fxsim) at PORT (the
// C++ side of bench/mc1e_bench.py, which starts fxsim and compares the
// figures with npm's mcprotocol).
//
// Usage: fxclient_mc1e_bench PORT SCANS [--ascii] TAG...
// One scan before the timing opens the connection. Prints one line of JSON:
// {"scans": N, "seconds": S, "cpu_seconds": C, "values": {"TAG": value, ...}}
// with C the process's user and system time over the scans, and the values
// of the last scan (for the comparison with the other client).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_cpu.h"
#include "zelfx/fxclient.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: fxclient_mc1e_bench PORT SCANS [--ascii] TAG...\n");
        return 2;
    }
    fxclient::Options o;
    o.port = argv[1];
    o.protocol = fxclient::Protocol::kMc1e;
    o.family = fxclient::Family::kFX3U;
    const long scans = std::atol(argv[2]);
    int first = 3;
    if (std::strcmp(argv[first], "--ascii") == 0) {
        o.mc.ascii = true;
        ++first;
    }
    std::vector<fxclient::TagRef> tags;
    for (int i = first; i < argc; ++i) {
        auto t = fxclient::parseTag(argv[i]);
        if (!t) {
            std::fprintf(stderr, "%s: %s\n", argv[i], t.error().message.c_str());
            return 2;
        }
        tags.push_back(*t);
    }
    auto client = fxclient::Client::create(o);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 1;
    }
    fxclient::Client& c = **client;
    auto plan = c.plan(tags);
    if (!plan) {
        std::fprintf(stderr, "%s\n", plan.error().message.c_str());
        return 1;
    }
    auto scan = [&]() -> bool {
        const auto results = c.execute(*plan);
        for (const auto& r : results) {
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().message.c_str());
                return false;
            }
        }
        return true;
    };
    if (!scan()) {  // opens the connection
        return 1;
    }
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < scans; ++i) {
        if (!scan()) {
            return 1;
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuStart;
    const auto results = c.execute(*plan);
    std::string values;
    for (size_t i = 0; i < tags.size(); ++i) {
        values += (i == 0 ? "\"" : ", \"") + std::string(argv[first + static_cast<int>(i)]) +
                  "\": " + (results[i] ? fxclient::formatValue(*results[i]) : "null");
    }
    std::printf("{\"scans\": %ld, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"values\": {%s}}\n",
                scans, took, cpu, values.c_str());
    return 0;
}

// fxclient_read_bench: reads of one D register through fxclient's C++
// interface, back to back, against a PLC on PORT (the C++ peer of
// bench/python_read_bench.py, which starts an unpaced fxsim and runs it).
//
// Usage: fxclient_read_bench PORT [SECONDS]   (default 2)
// Prints one line of JSON: {"reads": N, "seconds": S, "cpu_seconds": C}, C
// the process's user and system time over the reads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_cpu.h"
#include "zelfx/fxclient.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fxclient_read_bench PORT [SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    fxclient::Options o;
    o.port = argv[1];
    o.family = fxclient::Family::kFX3U;
    auto client = fxclient::Client::create(o);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        return 1;
    }
    fxclient::Client& c = **client;
    if (auto first = c.read("D100"); !first) {  // opens the line
        std::fprintf(stderr, "%s\n", first.error().message.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long reads = 0;
    while (Clock::now() < end) {
        if (auto v = c.read("D100"); !v) {
            std::fprintf(stderr, "%s\n", v.error().message.c_str());
            return 1;
        }
        ++reads;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"reads\": %ld, \"seconds\": %.6f, \"cpu_seconds\": %.6f}\n", reads, took,
                processCpuSeconds() - cpuStart);
    return 0;
}

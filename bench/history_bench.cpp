// The memory of fxgate's tag history at its worst: every tag of a plant
// changes at every poll until it holds its whole window (history_points).
// Prints the resident memory before and after, per tag and per point, and
// the time of one point added. No target is asserted here;
// docs/benchmarks.md has the figures.
//
//   zelfx_history_bench [--tags 1000] [--points 1800]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/cache.h"
#include "core/config.h"
#include "core/history.h"

namespace {

long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t tags = 1000;
    size_t points = fxgate::TagHistory::kDefaultMaxPoints;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--tags") {
            tags = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (a == "--points") {
            points = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    // Ten PLCs with a tenth of the tags each.
    fxgate::Config config;
    for (size_t p = 0; p < 10; ++p) {
        fxgate::PlcConfig plc;
        plc.name = "plc" + std::to_string(p);
        for (size_t t = 0; t < tags / 10; ++t) {
            fxgate::TagConfig tag;
            tag.name = "t" + std::to_string(t);
            plc.tags.push_back(tag);
        }
        config.plcs.push_back(plc);
    }
    fxgate::TagCache cache(config);
    const long before = rssKiB();
    fxgate::TagHistory history(config, cache, std::chrono::hours(24), points);
    const auto start = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    fxgate::TagState s;
    s.quality = fxgate::Quality::kGood;
    s.known = true;
    for (size_t i = 0; i < points; ++i) {
        s.ts = start + std::chrono::milliseconds(500 * i);
        s.value = static_cast<double>(i);
        for (size_t p = 0; p < config.plcs.size(); ++p) {
            for (size_t t = 0; t < config.plcs[p].tags.size(); ++t) {
                history.add(fxgate::TagChange{p, t, s});
            }
        }
    }
    const double addNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(history.size());
    const long after = rssKiB();
    std::printf(
        "history of %zu tags x %zu points (%zu held): %.1f MiB resident for the history "
        "(%.1f B per point), %.1f MiB for the process; %.0f ns per point added\n",
        tags, points, history.size(), static_cast<double>(after - before) / 1024.0,
        static_cast<double>(after - before) * 1024.0 / static_cast<double>(history.size()),
        static_cast<double>(after) / 1024.0, addNs);
    return 0;
}

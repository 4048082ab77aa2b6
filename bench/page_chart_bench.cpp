// zelfx_page_chart_bench: how soon the page draws a tag's chart over its
// lasting history.
//
// A store file is filled with --days of one tag changing every second
// (7 days: 604,800 points), fxgate serves it beside an fxsim PLC, and the
// page in headless Chromium (tests/web/page_check.mjs --chart-bench) opens
// the tag's chart and times each click on a range (1 h, 24 h, 7 days) until
// the chart is drawn with it, --runs times each: the query, the JSON, uPlot
// and the paint.
//
// Usage: zelfx_page_chart_bench [--days 7] [--runs 5] [--smoke]
#include <CLI/CLI.hpp>
#include <cmath>
#include <fstream>
#include <sstream>

#include "gate_bench_support.h"
#include "mosquitto_process.h"
#include "stamp_plant.h"
#include "store/store.h"

namespace {

using namespace zelbench;

struct Options {
    std::string fxgate = FXGATE_PATH;
    std::string fxsim = FXSIM_PATH;
    std::string node = "/usr/bin/node";
    double days = 7;
    int runs = 5;
};

// One point a second for `days` up to now, a slow wave with noise.
void fillStore(const std::string& path, double days) {
    fxgate::store::Settings s;
    s.path = path;
    fxgate::store::Store store(s);
    const auto now = std::chrono::duration_cast<milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto n = static_cast<int64_t>(days * 86400);
    for (int64_t i = 0; i < n; ++i) {
        const double v = 50 + 40 * std::sin(static_cast<double>(i) / 3600.0) +
                         static_cast<double>((i * 7919) % 13) - 6;
        store.record("press/level", now - (n - i) * 1000, v);
    }
    store.flush();
}

int run(const Options& o, const std::string& dir) {
    const auto t0 = Clock::now();
    fillStore(dir + "/store.db", o.days);
    std::printf("store: %.1f days of one point a second, filled in %.1f s\n", o.days,
                seconds(Clock::now() - t0));
    Child sim({o.fxsim, "--profile", "fx3u", "--tcp", "0"}, dir + "/fxsim.err");
    const auto ports = stampPlantPorts(sim, 1, dir + "/fxsim.err");
    const uint16_t http = zeltest::freeLoopbackPort();
    std::ofstream(dir + "/plant.toml")
        << "[http]\nlisten = \"127.0.0.1:" << http << "\"\n[store]\npath = \"" << dir
        << "/store.db\"\n[[plc]]\nname = \"press\"\nport = \"tcp://" << ports[0]
        << "\"\nfamily = \"fx3u\"\n  [[plc.tag]]\n  name = \"level\"\n  device = \"D0\"\n";
    Child gate({o.fxgate, dir + "/plant.toml"}, dir + "/fxgate.err");
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (httpGet(http, "/api/plcs/press/tags/level").find("\"good\"") == std::string::npos) {
        if (Clock::now() > until || gate.exited()) {
            fail("fxgate did not serve the tag; " + tail(readSmallFile(dir + "/fxgate.err")));
        }
        pause(0.1);
    }
    Child page({o.node, PAGE_CHECK, "--chart-bench", "press/level", "--url",
                "http://127.0.0.1:" + std::to_string(http) + "/", "--out", dir, "--runs",
                std::to_string(o.runs)},
               dir + "/page.err");
    std::map<std::string, std::vector<double>> figures;
    bool failed = false;
    const auto done = Clock::now() + std::chrono::seconds(120);
    for (std::string line; !(line = page.line(done)).empty();) {
        failed |= line.rfind("FAIL", 0) == 0;
        if (const size_t at = line.find("figure: "); at != std::string::npos) {
            std::istringstream in(line.substr(at + 8));
            std::string range;
            in >> range;
            for (double ms; in >> ms;) {
                figures[range].push_back(ms);
            }
        } else if (line.rfind("ok", 0) != 0) {
            std::printf("%s\n", line.c_str());
        }
    }
    for (const auto& [range, ms] : figures) {
        const auto p = percentiles(ms);
        std::printf(
            "chart of the last %-9s first draw after the click: median %.0f ms, worst %.0f "
            "ms (%zu runs)\n",
            range == "3600000"    ? "hour"
            : range == "86400000" ? "24 hours"
                                  : "7 days",
            p.p50, p.max, p.n);
    }
    return failed || figures.size() != 3 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool smoke = false;
    CLI::App app{"zelfx_page_chart_bench: the page's chart over days of lasting history"};
    app.add_option("--days", o.days, "Days of history in the store, one point a second");
    app.add_option("--runs", o.runs, "Clicks on each range");
    app.add_option("--node", o.node, "Node.js");
    app.add_flag("--smoke", smoke, "One day of history, one click each");
    CLI11_PARSE(app, argc, argv);
    if (smoke) {
        o.days = 1;
        o.runs = 1;
    }
    return runInTempDir("zelfx_page_chart_bench",
                        [&](const std::string& dir) { return run(o, dir); });
}

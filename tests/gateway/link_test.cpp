// fxgate and the computer link: several [[plc]] on one port as stations of
// one line, read through one line worker from an fxsim line.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/cache.h"
#include "core/config.h"
#include "core/line_worker.h"
#include "core/payload.h"
#include "fxsim_process.h"
#include "plc.h"
#include "profile.h"

namespace {

using fxgate::parseConfig;

// Builds one computer-link [[plc]] with the given station. It uses format 4 with sum, a 200 ms
// timeout and one attempt, and carries two tags: D0, a word, and M100, a bit. `extra` goes before
// the tags so its keys stay under [[plc]]; a baud there, for example, makes this station's line
// settings differ from a neighbour's.
std::string station(const std::string& name, const std::string& port, int n,
                    const std::string& extra = "") {
    return "[[plc]]\nname = \"" + name + "\"\nport = \"" + port +
           "\"\nprotocol = \"computer-link\"\nstation = " + std::to_string(n) +
           "\nformat = 4\nsum = true\ntimeout_ms = 200\nattempts = 1\n" + extra +
           "  [[plc.tag]]\n  name = \"count\"\n  device = \"D0\"\n"
           "  [[plc.tag]]\n  name = \"flag\"\n  device = \"M100\"\n";
}

TEST(GatewayLink, StationsMayShareAPortAndOnlyThey) {
    struct Case {
        std::string text;
        // An empty error means the text must load.
        std::string error;  // empty: loads
    };
    // In order: two stations on one port load; a repeated station number is refused; stations
    // whose line settings differ are refused; a programming-port PLC cannot join a link port;
    // station without computer-link is refused; station 16 is refused.
    const std::vector<Case> cases = {
        {station("a", "ttyS0", 1) + station("b", "ttyS0", 2), ""},
        {station("a", "ttyS0", 1) + station("b", "ttyS0", 1), "both are station 1"},
        {station("a", "ttyS0", 1) + station("b", "ttyS0", 2, "baud = 19200\n"),
         "share its format, sum and line settings"},
        {station("a", "ttyS0", 1) + "[[plc]]\nname = \"b\"\nport = \"ttyS0\"\n",
         "a programming port serves one PLC"},
        {"[[plc]]\nname = \"a\"\nport = \"ttyS0\"\nstation = 3\n",
         "station is a key of protocol = \"computer-link\""},
        {station("a", "ttyS0", 16), "station"},
    };
    for (const Case& c : cases) {
        auto r = parseConfig(c.text, "f.toml");
        if (c.error.empty()) {
            // On an unexpected failure, the first error's text explains it.
            EXPECT_TRUE(r.config) << r.errors.front().text();
            continue;
        }
        ASSERT_FALSE(r.config) << c.text;
        // Only the first error is checked for the expected phrase.
        EXPECT_NE(r.errors.front().text().find(c.error), std::string::npos)
            << r.errors.front().text();
    }
}

TEST(GatewayLink, OneWorkerReadsThreeStationsOfOnePort) {
    // The simulator answers as stations 0, 1 and 5 of one computer-link line in format 4.
    zeltest::FxsimProcess sim(FXSIM_PATH, {"--profile", "fx3u", "--protocol", "computer-link",
                                           "--stations", "0,1,5", "--link-format", "4", "--scan"});
    const std::string port = sim.portName();
    // Four stations share the simulator's port; station 7 is configured but not simulated.
    auto r = parseConfig(station("s0", port, 0) + station("s1", port, 1) + station("s5", port, 5) +
                             station("s7", port, 7),
                         "f.toml");
    ASSERT_TRUE(r.config) << r.errors.front().text();
    const fxgate::Config& config = *r.config;
    fxgate::TagCache cache(config);
    // One worker is given all four PLC indices because they share one port; scanOnce runs a single
    // pass on the test thread.
    fxgate::LineWorker worker(config, {0, 1, 2, 3}, cache, fxgate::defaultClientFactory());
    worker.scanOnce();
    // Indices 0-2 are stations 0, 1 and 5, the ones the simulator answers.
    for (size_t plc : {0u, 1u, 2u}) {
        EXPECT_EQ(cache.tag(plc, 0).quality, fxgate::Quality::kGood) << cache.tag(plc, 0).error;
        const auto status = cache.status(plc);
        EXPECT_TRUE(status.online);
        // The family reported in the status is read from the station, whose simulator runs the
        // fx3u profile.
        EXPECT_EQ(status.family, "FX3U");
        // The status payload of a link station must carry its station number and the line's busy
        // share.
        const auto json = fxgate::statusPayload(config.plcs[plc], status);
        EXPECT_EQ(json["station"], config.plcs[plc].link.station);
        EXPECT_TRUE(json.contains("line_busy_share"));
    }
    // Station 7 is not on the line: it alone is offline.
    EXPECT_FALSE(cache.status(3).online);
    EXPECT_NE(cache.status(3).lastError.find("station 7"), std::string::npos)
        << cache.status(3).lastError;
    // Index 3's tag turns bad, in step with its offline status.
    EXPECT_EQ(cache.tag(3, 0).quality, fxgate::Quality::kBad);
}

// A station that does not answer is asked once a try, and the line time
// its tries take does not count against the live station's freshness: the
// live station's tags are never published stale because of it.
TEST(GatewayLink, AnAbsentStationNeverMakesALiveOneStale) {
    zeltest::FxsimProcess sim(FXSIM_PATH, {"--profile", "fx3u", "--protocol", "computer-link",
                                           "--stations", "0", "--link-format", "4", "--scan"});
    const std::string port = sim.portName();
    // Each station has three 200 ms attempts and a 100 ms poll; only station 0 exists in the
    // simulator.
    auto at = [&](const std::string& name, int n) {
        return "[[plc]]\nname = \"" + name + "\"\nport = \"" + port +
               "\"\nprotocol = \"computer-link\"\nstation = " + std::to_string(n) +
               "\nformat = 4\ntimeout_ms = 200\nattempts = 3\npoll_ms = 100\n"
               "  [[plc.tag]]\n  name = \"count\"\n  device = \"D0\"\n";
    };
    auto r = parseConfig(at("live", 0) + at("absent", 7), "f.toml");
    ASSERT_TRUE(r.config) << r.errors.front().text();
    fxgate::TagCache cache(*r.config);
    std::atomic<int> stale{0};
    std::atomic<int> good{0};
    // Counts tag changes of PLC 0, the live station. Every quality other than good counts as
    // stale.
    auto sub = cache.subscribe([&](const fxgate::CacheEvent& e) {
        if (const auto* t = std::get_if<fxgate::TagChange>(&e); t && t->plc == 0) {
            ++(t->state.quality == fxgate::Quality::kGood ? good : stale);
        }
    });
    fxgate::LineWorker worker(*r.config, {0, 1}, cache, fxgate::defaultClientFactory());
    // start() runs the worker on its own thread until stop().
    worker.start();
    // Three seconds at a 100 ms poll leaves room for well over the five good publications
    // required, while the absent station keeps timing out.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    worker.stop();
    EXPECT_EQ(stale.load(), 0) << good.load() << " good publications";
    EXPECT_GT(good.load(), 5);
    EXPECT_FALSE(cache.status(1).online);
    // Asked once a try (a second of back-off and more between tries), not
    // three times each.
    EXPECT_LE(cache.status(1).counters.timeouts, 3u);
}

// A tag the PLC refuses is bad on its own: the other tags of its group keep
// being read and never turn stale because of it.
TEST(GatewayLink, ARefusedTagNeverMakesItsNeighboursStale) {
    // The port is only a name here: the factory below gives each client a memory transport
    // instead.
    auto r = parseConfig(
        "[[plc]]\nname = \"p\"\nport = \"ttyS9\"\nfamily = \"fx3u\"\npoll_ms = 50\n"
        "  [[plc.tag]]\n  name = \"good\"\n  device = \"D0\"\n"
        "  [[plc.tag]]\n  name = \"refused\"\n  device = \"D500\"\n",
        "f.toml");
    ASSERT_TRUE(r.config) << r.errors.front().text();
    // An in-process simulated PLC with the fx3u profile answers whatever passes the filter below.
    fxsim::Plc plc(*fxsim::findProfile("fx3u"));
    std::mutex plcMutex;
    // The PLC refuses every request for D500 (E00 at 43E8).
    auto factory = [&](const fxgate::PlcConfig& p)
        -> fxclient::Result<std::unique_ptr<fxclient::Client>> {
        return fxclient::Client::create(
            p.clientOptions(), fxclient::makeMemoryTransport([&](std::string_view request) {
                // The lock covers each use of plc by the transport, whichever thread it runs on.
                std::lock_guard lock(plcMutex);
                if (request.find("43E8") != std::string_view::npos) {
                    // A lone NAK byte (0x15) refuses the request; the tag's error must then name
                    // NAK.
                    return std::optional<std::string>("\x15");
                }
                // Every other request gets the simulated PLC's reply.
                return std::optional<std::string>(plc.respond(request).reply);
            }));
    };
    fxgate::TagCache cache(*r.config);
    std::atomic<int> stale{0};
    auto sub = cache.subscribe([&](const fxgate::CacheEvent& e) {
        // Counts any non-good change of tag 0, the D0 tag that the PLC keeps answering.
        if (const auto* t = std::get_if<fxgate::TagChange>(&e);
            t && t->tag == 0 && t->state.quality != fxgate::Quality::kGood) {
            ++stale;
        }
    });
    fxgate::LineWorker worker(*r.config, {0}, cache, factory);
    worker.start();
    // About twelve polls at 50 ms, each taking in both tags.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    worker.stop();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(cache.tag(0, 0).quality, fxgate::Quality::kGood) << cache.tag(0, 0).error;
    // The refused tag turns bad alone, with NAK in its error.
    EXPECT_EQ(cache.tag(0, 1).quality, fxgate::Quality::kBad);
    EXPECT_NE(cache.tag(0, 1).error.find("NAK"), std::string::npos) << cache.tag(0, 1).error;
}

}  // namespace

// fxgate's outbox end to end: a real mosquitto stopped and started again by
// the test, fxgate killed with SIGKILL in the middle of the outage and
// started again, changes made in fxsim (through fxgate's REST API) while
// the broker is away, and every one of them counted when it comes back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fxsim_process.h"
#include "mosquitto_process.h"
#include "mqtt_probe.h"
#include "pausing_proxy.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zeltest::Child;
using zeltest::MqttProbe;

class Outbox : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelfx-outbox-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        plcPort_ = zeltest::freeLoopbackPort();
        httpPort_ = zeltest::freeLoopbackPort();
        sim_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH,
            std::vector<std::string>{"--profile", "fx3u", "--tcp", std::to_string(plcPort_)});
    }
    void TearDown() override {
        gate_.reset();
        sim_.reset();
        broker_.reset();
        std::filesystem::remove_all(dir_);
    }

    void startGateway(const std::string& store, uint16_t brokerPort = 0,
                      const std::string& moreTags = "") {
        std::ostringstream c;
        c << "[mqtt]\nport = " << (brokerPort ? brokerPort : broker_->port())
          << "\nprefix = \"t\"\nclient_id = \"gw-outbox\"\nkeepalive_s = 5\n"
          << "[http]\nlisten = \"127.0.0.1:" << httpPort_ << "\"\ntoken = \"tok\"\n"
          << "[store]\n"
          << store << "[[plc]]\nname = \"press\"\nport = \"tcp://127.0.0.1:" << plcPort_
          << "\"\nfamily = \"fx3u\"\npoll_ms = 50\ntimeout_ms = 300\n"
          << "  [[plc.tag]]\n  name = \"seq\"\n  device = \"D200\"\n  writable = true\n"
          << moreTags;
        std::ofstream(dir_ + "/plant.toml") << c.str();
        gate_ = std::make_unique<Child>(std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"},
                                        dir_ + "/fxgate");
        httplib::Client http("127.0.0.1", httpPort_);
        for (int i = 0; i < 100; ++i) {
            auto r = http.Get("/api/plcs/press/tags/seq");
            if (r && r->status == 200 &&
                Json::parse(r->body, nullptr, false)["quality"] == "good") {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the gateway did not read the PLC: " << gate_->err();
    }

    // Writes `from`..`to` into D200 through the gateway, one after another,
    // each once the scan has seen the one before.
    void writeSeq(int from, int to) {
        httplib::Client http("127.0.0.1", httpPort_);
        for (int v = from; v <= to; ++v) {
            auto r = http.Put("/api/plcs/press/tags/seq", {{"Authorization", "Bearer tok"}},
                              Json{{"value", v}}.dump(), "application/json");
            ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
            std::this_thread::sleep_for(120ms);
        }
    }

    // A figure of /metrics without labels, or -1.
    double figure(const std::string& name) {
        const std::string m = metrics();
        const auto at = m.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::stod(m.substr(at + name.size() + 2));
    }

    std::string metrics() {
        httplib::Client http("127.0.0.1", httpPort_);
        auto r = http.Get("/metrics");
        return r ? r->body : "";
    }

    std::string dir_;
    uint16_t plcPort_ = 0;
    uint16_t httpPort_ = 0;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> sim_;
    std::unique_ptr<Child> gate_;
};

// The replayed values of seq, in the order received, a message sent twice
// (QoS 1 after a lost PUBACK) counted once.
std::vector<int> replayedValues(MqttProbe& probe, std::vector<std::string>& stamps) {
    std::vector<int> out;
    // One pass over every message so far.
    const size_t total = probe.mark();
    size_t seen = 0;
    probe.waitFor(
        [&](const MqttProbe::Message& m) {
            ++seen;
            const Json j = m.json();
            if (m.topic == "t/press/seq" && j.value("replayed", false)) {
                const int v = j["value"];
                if (out.empty() || out.back() != v) {
                    out.push_back(v);
                    stamps.push_back(j["ts"]);
                }
            }
            return seen == total;
        },
        0ms);
    return out;
}

TEST_F(Outbox, AnOutageIsReplayedInOrderAcrossAKillOfTheGateway) {
    startGateway("path = \"" + dir_ + "/store.db\"\ncommit_ms = 50\n");
    {
        MqttProbe probe(broker_->port(), "t/press/seq");
        ASSERT_TRUE(probe.waitJson(
            "t/press/seq", [](const Json& j) { return j["value"] == 0; }, 10s));
    }
    broker_->stop();
    writeSeq(1, 10);
    // All ten in the outbox: a change sent just before the gateway saw the
    // broker go comes back from the library unacknowledged and joins them.
    for (int i = 0; i < 50 && figure("fxgate_outbox_depth") < 10; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(figure("fxgate_outbox_depth"), 10);
    std::this_thread::sleep_for(300ms);  // committed (commit_ms = 50)
    gate_->signal(SIGKILL);
    gate_->stop();
    // Still no broker: the new process keeps what it sees as well.
    startGateway("path = \"" + dir_ + "/store.db\"\ncommit_ms = 50\n");
    writeSeq(11, 20);
    EXPECT_NE(metrics().find("fxgate_outbox_depth "), std::string::npos);

    ASSERT_TRUE(broker_->start());
    MqttProbe probe(broker_->port(), "t/#");
    ASSERT_TRUE(probe.waitJson(
        "t/press/seq", [](const Json& j) { return j.value("replayed", false) && j["value"] == 20; },
        20s))
        << gate_->err();
    std::vector<std::string> stamps;
    const auto got = replayedValues(probe, stamps);
    std::vector<int> expected;
    for (int v = 1; v <= 20; ++v) {
        expected.push_back(v);
    }
    // Before the kill 1..10; the new process's first read (10 again)
    // folds into it; then 11..20. Nothing lost, nothing out of order.
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));

    // The retained message is the latest value, live.
    MqttProbe late(broker_->port(), "t/press/seq", "late-probe");
    auto retained = late.waitFor([](const MqttProbe::Message& m) { return m.retained; }, 5s);
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->json()["value"], 20);
    EXPECT_FALSE(retained->json().contains("replayed"));

    // Drained: the gauges say so.
    for (int i = 0; i < 50 && metrics().find("\nfxgate_outbox_depth 0\n") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(100ms);
    }
    const std::string m = metrics();
    EXPECT_NE(m.find("\nfxgate_outbox_depth 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nfxgate_outbox_dropped_total 0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nfxgate_store_degraded 0\n"), std::string::npos) << m;
}

// A store file that cannot be used: fxgate runs on, in memory, says so in
// the log and /metrics, and still replays an outage.
TEST_F(Outbox, AnUnusableFileFallsBackToMemory) {
    std::ofstream(dir_ + "/store.db") << std::string(8192, 'x');
    startGateway("path = \"" + dir_ + "/store.db\"\n");
    EXPECT_NE(metrics().find("\nfxgate_store_degraded 1\n"), std::string::npos);
    EXPECT_NE(gate_->err().find("store.db"), std::string::npos) << gate_->err();
    {
        httplib::Client http("127.0.0.1", httpPort_);
        auto r = http.Get("/api/store");
        ASSERT_TRUE(r && r->status == 200);
        const Json st = Json::parse(r->body);
        EXPECT_EQ(st["on_disk"], false);
        EXPECT_NE(st["degraded"].get<std::string>().find("not a database"), std::string::npos)
            << r->body;
    }
    {
        MqttProbe probe(broker_->port(), "t/press/seq");
        ASSERT_TRUE(probe.waitJson(
            "t/press/seq", [](const Json& j) { return j["value"] == 0; }, 10s));
    }
    broker_->stop();
    writeSeq(1, 5);
    ASSERT_TRUE(broker_->start());
    MqttProbe probe(broker_->port(), "t/#");
    ASSERT_TRUE(probe.waitJson(
        "t/press/seq", [](const Json& j) { return j.value("replayed", false) && j["value"] == 5; },
        20s));
    std::vector<std::string> stamps;
    EXPECT_EQ(replayedValues(probe, stamps), (std::vector<int>{1, 2, 3, 4, 5})) << gate_->err();
}

// The history outlives a restart, comes back downsampled, and as CSV; bad
// ranges are refused with the reason.
TEST_F(Outbox, TheHistoryOutlivesARestart) {
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string store = "path = \"" + dir_ + "/store.db\"\ncommit_ms = 50\n";
    startGateway(store);
    writeSeq(1, 5);
    gate_->stop();
    startGateway(store);
    httplib::Client http("127.0.0.1", httpPort_);
    const std::string base =
        "/api/plcs/press/tags/seq/history?from=" + std::to_string(start - 1000);
    auto r = http.Get(base + "&points=1000");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    const Json j = Json::parse(r->body);
    std::vector<double> means = j["v"];
    // Every value written before the restart is there.
    const std::set<double> seen(means.begin(), means.end());
    for (double v : {1, 2, 3, 4, 5}) {
        EXPECT_TRUE(seen.contains(v)) << v << ": " << r->body;
    }
    EXPECT_EQ(j["max"].back(), 5);
    // Two buckets: the mean of each is between its min and max.
    r = http.Get(base + "&points=2");
    ASSERT_TRUE(r && r->status == 200);
    const Json two = Json::parse(r->body);
    ASSERT_LE(two["t"].size(), 2u);
    for (size_t i = 0; i < two["t"].size(); ++i) {
        EXPECT_LE(two["min"][i].get<double>(), two["v"][i].get<double>());
        EXPECT_GE(two["max"][i].get<double>(), two["v"][i].get<double>());
    }
    r = http.Get(base + "&points=1000&format=csv");
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->body.rfind("time,min,max,mean,count\n", 0), 0u) << r->body;
    EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), means.size() + 1);
    for (const char* bad : {"&points=1", "&to=1", "&format=xml", "&points=x"}) {
        r = http.Get(base + bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
    }
}

// A broker that is connected but takes nothing: the changes beyond the
// in-flight window wait in the outbox (not in the MQTT library's queue),
// the session stays up, and once the broker takes messages again every
// change arrives, the kept ones in order.
TEST_F(Outbox, ASlowBrokerSpillsToTheOutbox) {
    // 100 tags that change every 100 ms keep the window full.
    sim_.reset();
    sim_ = std::make_unique<zeltest::FxsimProcess>(
        FXSIM_PATH, std::vector<std::string>{"--profile", "fx3u", "--stamp-ms", "100", "--tcp",
                                             std::to_string(plcPort_)});
    std::string noise;
    for (int i = 0; i < 100; ++i) {
        noise += "  [[plc.tag]]\n  name = \"d" + std::to_string(i) + "\"\n  device = \"D" +
                 std::to_string(i) + "\"\n";
    }
    zeltest::PausingProxy proxy(broker_->port());
    startGateway("path = \"" + dir_ + "/store.db\"\n", proxy.port(), noise);
    MqttProbe probe(broker_->port(), "t/press/seq");
    ASSERT_TRUE(probe.waitJson(
        "t/press/seq", [](const Json&) { return true; }, 10s));
    const size_t from = probe.mark();
    proxy.pause(true);
    writeSeq(1, 15);
    const double depth = figure("fxgate_outbox_depth");
    EXPECT_GT(depth, 0) << "nothing kept while the broker took nothing";
    proxy.pause(false);
    ASSERT_TRUE(probe.waitJson(
        "t/press/seq", [](const Json& j) { return j["value"] == 15; }, 20s, from));
    // Every value once at least; the kept ones in order.
    std::this_thread::sleep_for(500ms);
    std::set<int> values;
    std::vector<int> kept;
    const size_t total = probe.mark();
    size_t seen = from;
    probe.waitFor(
        [&](const MqttProbe::Message& m) {
            ++seen;
            const Json j = m.json();
            values.insert(j["value"].get<int>());
            if (j.value("replayed", false)) {
                kept.push_back(j["value"]);
            }
            return seen >= total;
        },
        0ms, from);
    for (int v = 1; v <= 15; ++v) {
        EXPECT_TRUE(values.contains(v)) << v;
    }
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    EXPECT_EQ(figure("fxgate_mqtt_connects_total"), 1) << "the session did not stay up";
    EXPECT_EQ(figure("fxgate_outbox_dropped_total"), 0);
}

// fxgate --check: a bad [store] is named with its line, and nothing runs.
TEST(StoreCheck, BadSettingsAreNamedWithTheirLine) {
    char tmpl[] = "/tmp/zelfx-store-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::pair<const char*, const char*> cases[] = {
        {"commit_ms = 5",
         "plant.toml:4: error: commit_ms in [store] must be an integer from 10 to 10000"},
        {"sync = \"sometimes\"",
         "plant.toml:4: error: sync in [store] must be \"normal\" or \"full\""},
        {"disk_budget = 5", "plant.toml:4: error: unknown key 'disk_budget' in [store]"},
        {"path = 5", "plant.toml:4: error: path in [store] must be a string"},
    };
    for (const auto& [line, message] : cases) {
        std::ofstream(dir + "/plant.toml")
            << "[mqtt]\nport = 1\n[store]\n"
            << line
            << "\n[[plc]]\nname = \"p\"\nport = \"tcp://127.0.0.1:1\"\nfamily = "
               "\"fx3u\"\n  [[plc.tag]]\n  name = \"t\"\n  device = \"D0\"\n";
        Child check({FXGATE_PATH, "--check", dir + "/plant.toml"}, dir + "/check");
        EXPECT_EQ(check.wait(), 2) << line;
        EXPECT_NE(check.err().find(message), std::string::npos) << line << ": " << check.err();
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/plant.store.db"));
    std::filesystem::remove_all(dir);
}

}  // namespace

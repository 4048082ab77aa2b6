// fxgate as a Sparkplug B edge node, end to end: the real program, a real
// mosquitto broker, fxsim PLCs over TCP, and npm's sparkplug-payload as the
// outside decoder of births, data and deaths and encoder of commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fxsim_process.h"
#include "mosquitto_process.h"
#include "mqtt_probe.h"
#include "spb_codec.h"

namespace {

using namespace std::chrono_literals;
using zeltest::Child;
using zeltest::MqttProbe;
using zeltest::SpbCodec;
using Json = nlohmann::json;

std::string topic(const std::string& type, const std::string& device = "") {
    return "spBv1.0/plant/" + type + "/line1" + (device.empty() ? "" : "/" + device);
}

class Sparkplug : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelfx-sparkplug-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        pressPort_ = zeltest::freeLoopbackPort();
        mixerPort_ = zeltest::freeLoopbackPort();
        press_ = startSim("fx3u", pressPort_);
        mixer_ = startSim("fx2n", mixerPort_);
        probe_ = std::make_unique<MqttProbe>(broker_->port(), "spBv1.0/#");
    }
    void TearDown() override {
        gate_.reset();
        probe_.reset();
        press_.reset();
        mixer_.reset();
        broker_.reset();
        std::filesystem::remove_all(dir_);
    }

    static std::unique_ptr<zeltest::FxsimProcess> startSim(const char* profile, uint16_t port) {
        return std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH, std::vector<std::string>{"--profile", profile, "--scan", "--tcp",
                                                 std::to_string(port)});
    }

    std::string plc(const std::string& name, uint16_t port, const char* family,
                    const std::string& tags) const {
        std::ostringstream c;
        c << "[[plc]]\nname = \"" << name << "\"\nport = \"tcp://127.0.0.1:" << port
          << "\"\nfamily = \"" << family << "\"\npoll_ms = 100\ntimeout_ms = 300\nattempts = 2\n"
          << tags;
        return c.str();
    }

    void startGateway(const std::string& sparkplug, const std::string& pressTags,
                      const std::string& mixerTags) {
        std::ostringstream c;
        c << "[mqtt]\nport = " << broker_->port()
          << "\nprefix = \"t\"\nclient_id = \"gw1\"\nkeepalive_s = 5\n"
          << "[sparkplug]\ngroup_id = \"plant\"\nedge_node_id = \"line1\"\n"
          << sparkplug << plc("press1", pressPort_, "fx3u", pressTags)
          << plc("mixer", mixerPort_, "fx2n", mixerTags);
        std::ofstream(dir_ + "/plant.toml") << c.str();
        gate_ = std::make_unique<Child>(std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"},
                                        dir_ + "/fxgate");
    }

    // The next message on `t` from `from` on, decoded; `from` moves past it.
    std::optional<Json> next(const std::string& t, size_t& from,
                             std::chrono::milliseconds limit = 15s) {
        auto match = [&](const MqttProbe::Message& msg) { return msg.topic == t; };
        auto m = probe_->waitFor(match, limit, from);
        if (!m) {
            return std::nullopt;
        }
        // Its place: the messages scanned up to the first match.
        size_t scanned = 0;
        probe_->waitFor(
            [&](const MqttProbe::Message& msg) {
                ++scanned;
                return match(msg);
            },
            0ms, from);
        from += scanned;
        return codec_.decode(*m);
    }

    // Every message from `from` on, decoded.
    std::vector<Json> decodeAll(size_t from) {
        std::vector<MqttProbe::Message> batch;
        // One pass (a wait that times out looks at every message again).
        const size_t total = probe_->mark();
        probe_->waitFor(
            [&](const MqttProbe::Message& m) {
                batch.push_back(m);
                return from + batch.size() >= total;
            },
            0ms, from);
        return codec_.decode(batch);
    }

    void publish(const std::string& t, const Json& payload, bool retain = false) {
        probe_->publish(t, codec_.encode(payload), retain);
    }

    std::string dir_;
    uint16_t pressPort_ = 0;
    uint16_t mixerPort_ = 0;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> press_;
    std::unique_ptr<zeltest::FxsimProcess> mixer_;
    std::unique_ptr<MqttProbe> probe_;
    std::unique_ptr<Child> gate_;
    SpbCodec codec_{SPB_DIR};
};

const char* kPressTags = R"(
  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"
  [[plc.tag]]
  name = "setpoint"
  device = "D100"
  writable = true
  min = 0
  max = 1500
  unit = "rpm"
  description = "Spindle speed set point"
  [[plc.tag]]
  name = "pump"
  device = "M10"
  writable = true
  [[plc.tag]]
  name = "level"
  device = "D7000"
  type = "float32"
  unit = "%"
  [[plc.tag]]
  name = "temperature"
  device = "D10"
  scale = 0.1
  writable = true
  max = 150
  [[plc.tag]]
  name = "label"
  device = "D300"
  type = "string:4"
  writable = true
  [[plc.tag]]
  name = "total"
  device = "D400"
  type = "int32"
  writable = true
  [[plc.tag]]
  name = "flags"
  device = "D500"
  type = "uint32"
)";
const char* kMixerTags = R"(
  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"
)";

// The value of each alias after a run of DDATA payloads.
void collect(const Json& payload, std::map<uint64_t, Json>& values) {
    for (const auto& m : payload["metrics"]) {
        values[m["alias"].get<uint64_t>()] = m["value"];
    }
}

TEST_F(Sparkplug, BirthsDataCommandsAndTheWill) {
    startGateway("batch_ms = 20\n", kPressTags, kMixerTags);
    size_t at = 0;
    auto nbirth = next(topic("NBIRTH"), at);
    ASSERT_TRUE(nbirth) << gate_->err();
    const Json& nb = (*nbirth)["payload"];
    EXPECT_EQ(nb["seq"], 0);
    const Json* bdSeq = SpbCodec::metric(nb, "bdSeq");
    ASSERT_TRUE(bdSeq);
    EXPECT_EQ((*bdSeq)["type"], "Int64");
    const Json* rebirth = SpbCodec::metric(nb, "Node Control/Rebirth");
    ASSERT_TRUE(rebirth);
    EXPECT_EQ((*rebirth)["type"], "Boolean");
    EXPECT_EQ((*rebirth)["value"], false);

    size_t pressAt = at;
    size_t mixerAt = at;
    auto press = next(topic("DBIRTH", "press1"), pressAt);
    auto mixer = next(topic("DBIRTH", "mixer"), mixerAt);
    ASSERT_TRUE(press && mixer);
    const Json& pb = (*press)["payload"];
    // Every tag a metric with its datatype, properties and an alias unique
    // across the edge node.
    struct Expect {
        const char* name;
        const char* type;
        bool readOnly;
        Json unit;
    };
    const Expect expected[] = {
        {"counter", "UInt16", true, nullptr},      {"setpoint", "Int16", false, "rpm"},
        {"pump", "Boolean", false, nullptr},       {"level", "Float", true, "%"},
        {"temperature", "Double", false, nullptr}, {"label", "String", false, nullptr},
        {"total", "Int32", false, nullptr},        {"flags", "UInt32", true, nullptr},
    };
    std::set<uint64_t> aliases{(*rebirth)["alias"].get<uint64_t>()};
    std::map<std::string, uint64_t> alias;
    for (const auto& e : expected) {
        const Json* m = SpbCodec::metric(pb, e.name);
        ASSERT_TRUE(m) << e.name;
        EXPECT_EQ((*m)["type"], e.type) << e.name;
        EXPECT_TRUE(m->contains("timestamp")) << e.name;
        EXPECT_EQ((*m)["properties"]["readOnly"]["value"], e.readOnly) << e.name;
        if (!e.unit.is_null()) {
            EXPECT_EQ((*m)["properties"]["engUnit"]["value"], e.unit) << e.name;
        }
        if (e.name == std::string("setpoint")) {
            EXPECT_EQ((*m)["properties"]["description"]["value"], "Spindle speed set point");
        } else {
            EXPECT_FALSE((*m)["properties"].contains("description")) << e.name;
        }
        alias[e.name] = (*m)["alias"].get<uint64_t>();
        EXPECT_TRUE(aliases.insert(alias[e.name]).second) << e.name;
    }
    const Json* sp = SpbCodec::metric(pb, "setpoint");
    EXPECT_EQ((*sp)["properties"]["engLow"]["value"], 0);
    EXPECT_EQ((*sp)["properties"]["engHigh"]["value"], 1500);
    const Json* mc = SpbCodec::metric((*mixer)["payload"], "counter");
    ASSERT_TRUE(mc);
    EXPECT_TRUE(aliases.insert((*mc)["alias"].get<uint64_t>()).second);

    // Data on change, by alias alone.
    const Json counter0 = SpbCodec::metric(pb, "counter")->at("value");
    std::map<uint64_t, Json> values;
    size_t dataAt = pressAt;
    for (int i = 0;
         i < 20 && (values.count(alias["counter"]) == 0 || values[alias["counter"]] == counter0);
         ++i) {
        auto d = next(topic("DDATA", "press1"), dataAt);
        ASSERT_TRUE(d);
        for (const auto& m : (*d)["payload"]["metrics"]) {
            EXPECT_FALSE(m.contains("name"));
        }
        collect((*d)["payload"], values);
    }
    EXPECT_NE(values[alias["counter"]], counter0);

    // A command by name and by alias, of every kind: each write reaches the
    // PLC, whose value comes back as data.
    size_t cmdAt = probe_->mark();
    publish(topic("DCMD", "press1"),
            {{"metrics",
              {{{"name", "setpoint"}, {"type", "Int16"}, {"value", 1234}},
               {{"alias", alias["pump"]}, {"type", "Boolean"}, {"value", true}},
               {{"name", "temperature"}, {"type", "Double"}, {"value", 42.5}},
               {{"name", "label"}, {"type", "String"}, {"value", "AB"}},
               {{"name", "total"}, {"type", "Int32"}, {"value", -70000}}}}});
    values.clear();
    const std::map<std::string, Json> written{{"setpoint", 1234},
                                              {"pump", true},
                                              {"temperature", 42.5},
                                              {"label", "AB"},
                                              {"total", -70000}};
    auto allWritten = [&] {
        for (const auto& [name, v] : written) {
            if (values.count(alias[name]) == 0 || values[alias[name]] != v) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 40 && !allWritten(); ++i) {
        auto d = next(topic("DDATA", "press1"), cmdAt);
        ASSERT_TRUE(d) << gate_->err();
        collect((*d)["payload"], values);
    }
    EXPECT_TRUE(allWritten()) << Json(values).dump();

    // Refused commands change nothing: not one of their metrics is written.
    const Json refused[] = {
        {{"metrics", {{{"name", "setpoint"}, {"type", "Int16"}, {"value", 9999}}}}},
        {{"metrics",
          {{{"name", "pump"}, {"type", "Boolean"}, {"value", false}},
           {{"name", "counter"}, {"type", "UInt16"}, {"value", 3}}}}},
        {{"metrics",
          {{{"name", "pump"}, {"type", "Boolean"}, {"value", false}},
           {{"name", "setpoint"}, {"type", "String"}, {"value", "fast"}}}}},
        {{"metrics", {{{"name", "nosuch"}, {"type", "Int16"}, {"value", 1}}}}},
        {{"metrics",
          {{{"alias", (*mc)["alias"]}, {"type", "UInt16"}, {"value", 1}}}}},  // the mixer's
        {{"metrics", {{{"name", "temperature"}, {"type", "Double"}, {"value", 150.5}}}}},
    };
    for (const auto& r : refused) {
        publish(topic("DCMD", "press1"), r);
    }
    probe_->publish(topic("DCMD", "press1"), "not a payload");
    // A retained command is never applied (it would be at every subscription).
    publish(topic("DCMD", "press1"),
            {{"metrics", {{{"name", "setpoint"}, {"type", "Int16"}, {"value", 7}}}}}, true);

    // Rebirth on NCMD: NBIRTH with seq 0 and the same bdSeq, then DBIRTHs
    // holding the values the accepted command wrote.
    size_t rebirthAt = probe_->mark();
    publish(
        topic("NCMD"),
        {{"metrics", {{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}}});
    auto again = next(topic("NBIRTH"), rebirthAt);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["payload"]["seq"], 0);
    EXPECT_EQ(SpbCodec::metric((*again)["payload"], "bdSeq")->at("value"), (*bdSeq)["value"]);
    auto reborn = next(topic("DBIRTH", "press1"), rebirthAt);
    ASSERT_TRUE(reborn);
    for (const auto& [name, v] : written) {
        EXPECT_EQ(SpbCodec::metric((*reborn)["payload"], name)->at("value"), v) << name;
    }
    EXPECT_NE(gate_->err().find("refused"), std::string::npos);

    // Every message after NBIRTH carries the next seq.
    const auto all = decodeAll(0);
    int seq = -1;
    for (const auto& m : all) {
        const std::string t = m["topic"];
        if (t.find("/NBIRTH/") != std::string::npos) {
            seq = 0;
        } else if (t.find("/DBIRTH/") != std::string::npos ||
                   t.find("/DDATA/") != std::string::npos) {
            ASSERT_GE(seq, 0) << t;
            EXPECT_EQ(m["payload"]["seq"], (seq + 1) % 256) << t;
            seq = m["payload"]["seq"];
        }
    }

    // Killed without a word: the broker delivers NDEATH, the will, with the
    // bdSeq of the session's NBIRTH.
    size_t deathAt = probe_->mark();
    gate_->signal(SIGKILL);
    auto death = next(topic("NDEATH"), deathAt, 30s);
    ASSERT_TRUE(death);
    EXPECT_EQ(SpbCodec::metric((*death)["payload"], "bdSeq")->at("value"), (*bdSeq)["value"]);
}

TEST_F(Sparkplug, SeqWrapsAndDevicesComeAndGo) {
    // One message per change: D0, M101, M102 and D7000 change every 100 ms
    // or 200 ms, on both PLCs.
    const std::string fast = R"(
  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"
  [[plc.tag]]
  name = "m101"
  device = "M101"
  [[plc.tag]]
  name = "m102"
  device = "M102"
)";
    // Sparkplug alone: the JSON topics are off.
    MqttProbe json(broker_->port(), "t/#", "json-probe");
    startGateway("batch_ms = 0\njson_topics = false\n", fast + R"(
  [[plc.tag]]
  name = "level"
  device = "D7000"
  type = "float32"
)",
                 fast);
    size_t at = 0;
    ASSERT_TRUE(next(topic("NBIRTH"), at)) << gate_->err();
    // Past 256 messages after the birth.
    ASSERT_TRUE(probe_->waitFor([](const MqttProbe::Message&) { return true; }, 60s, at + 300));

    // The mixer goes away (DDEATH) and comes back (DBIRTH).
    size_t deathAt = probe_->mark();
    mixer_.reset();
    ASSERT_TRUE(next(topic("DDEATH", "mixer"), deathAt, 30s));
    mixer_ = startSim("fx2n", mixerPort_);
    ASSERT_TRUE(next(topic("DBIRTH", "mixer"), deathAt, 30s));

    int seq = -1;
    int wraps = 0;
    for (const auto& m : decodeAll(0)) {
        const std::string t = m["topic"];
        if (t.find("/NBIRTH/") != std::string::npos) {
            seq = 0;
            continue;
        }
        ASSERT_GE(seq, 0) << t;
        ASSERT_TRUE(m.contains("payload")) << m.dump();
        const int now = m["payload"]["seq"];
        EXPECT_EQ(now, (seq + 1) % 256) << t;
        wraps += now == 0 ? 1 : 0;
        seq = now;
    }
    EXPECT_GE(wraps, 1);
    EXPECT_EQ(json.mark(), 0u) << "JSON topics published with json_topics = false";
}

// A device is born after its first complete scan, with its values; a PLC
// never reached is not announced at all.
TEST_F(Sparkplug, ADeviceIsBornWithItsValuesAndOnlyOnceReached) {
    mixer_.reset();  // nothing answers on the mixer's port yet
    startGateway("batch_ms = 20\n", kPressTags, kMixerTags);
    size_t at = 0;
    ASSERT_TRUE(next(topic("NBIRTH"), at)) << gate_->err();
    size_t pressAt = at;
    auto press = next(topic("DBIRTH", "press1"), pressAt);
    ASSERT_TRUE(press);
    for (const auto& m : (*press)["payload"]["metrics"]) {
        EXPECT_FALSE(m["value"].is_null()) << m.dump();
        EXPECT_FALSE(m.contains("isNull") && m["isNull"] == true) << m.dump();
    }
    // Its data flows while the mixer is still unreachable: no DBIRTH for it.
    size_t dataAt = pressAt;
    ASSERT_TRUE(next(topic("DDATA", "press1"), dataAt));
    std::this_thread::sleep_for(1s);
    for (const auto& m : decodeAll(at)) {
        EXPECT_NE(m["topic"], topic("DBIRTH", "mixer")) << m.dump();
    }
    // Once reached, it is born with its counter's value.
    size_t mixerAt = probe_->mark();
    mixer_ = startSim("fx2n", mixerPort_);
    auto mixer = next(topic("DBIRTH", "mixer"), mixerAt, 30s);
    ASSERT_TRUE(mixer);
    const Json* counter = SpbCodec::metric((*mixer)["payload"], "counter");
    ASSERT_TRUE(counter);
    EXPECT_TRUE((*counter)["value"].is_number()) << counter->dump();
}

// An outage: the counter's changes meanwhile come back after the births as
// DDATA with is_historical and their own time stamps, in order, before any
// live value of the same metric.
TEST_F(Sparkplug, AnOutageComesBackAsHistory) {
    startGateway("batch_ms = 0\njson_topics = false\n", kMixerTags, kMixerTags);
    size_t at = 0;
    ASSERT_TRUE(next(topic("DBIRTH", "press1"), at)) << gate_->err();
    probe_.reset();
    broker_->stop();
    const auto outageStart = std::chrono::system_clock::now();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker_->start());
    probe_ = std::make_unique<MqttProbe>(broker_->port(), "spBv1.0/#");
    size_t birthAt = 0;
    auto birth = next(topic("DBIRTH", "press1"), birthAt, 20s);
    ASSERT_TRUE(birth) << gate_->err();
    // Two seconds of live data after the birth.
    std::this_thread::sleep_for(2s);
    const auto startMs = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(outageStart.time_since_epoch())
            .count());
    std::vector<int64_t> historical;
    std::vector<int64_t> stamps;
    int64_t firstLive = -1;
    for (const auto& m : decodeAll(birthAt)) {
        if (m["topic"] != topic("DDATA", "press1")) {
            continue;
        }
        for (const auto& metric : m["payload"]["metrics"]) {
            const bool old = metric.contains("isHistorical") && metric["isHistorical"] == true;
            if (old) {
                EXPECT_LT(firstLive, 0) << "history after a live value: " << m.dump();
                historical.push_back(metric["value"].get<int64_t>());
                stamps.push_back(metric["timestamp"].get<int64_t>());
            } else if (firstLive < 0) {
                firstLive = metric["value"].get<int64_t>();
            }
        }
    }
    // The counter counts every 100 ms: most of the outage's 15 steps were
    // read, every one kept and sent once, in order.
    ASSERT_GE(historical.size(), 8u);
    EXPECT_TRUE(std::is_sorted(historical.begin(), historical.end()));
    EXPECT_EQ(std::adjacent_find(historical.begin(), historical.end()), historical.end());
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_GE(stamps.front(), startMs - 1000);
    EXPECT_GT(firstLive, historical.back());
}

TEST_F(Sparkplug, WaitsForThePrimaryHostAndIsBornAgainWhenItReturns) {
    startGateway("primary_host_id = \"scada\"\n", kMixerTags, kMixerTags);
    // The JSON topics show the gateway at work; no birth without the host.
    MqttProbe json(broker_->port(), "t/gateway/#", "json-probe");
    ASSERT_TRUE(json.waitJson(
        "t/gateway/gw1/status", [](const Json& j) { return j["online"] == true; }, 10s))
        << gate_->err();
    std::this_thread::sleep_for(500ms);  // its Sparkplug session is up too, waiting
    size_t onlineAt = probe_->mark();
    probe_->publish("spBv1.0/STATE/scada", R"({"online": true, "timestamp": 1000})", true);
    size_t at = 0;
    auto first = next(topic("NBIRTH"), at);
    ASSERT_TRUE(first) << gate_->err();
    EXPECT_GE(at, onlineAt + 1) << "NBIRTH before the host was online";
    const Json bd1 = SpbCodec::metric((*first)["payload"], "bdSeq")->at("value");

    // The host goes offline: NDEATH with that bdSeq, a new session, and no
    // birth until the host is back; then NBIRTH with the next bdSeq.
    size_t offAt = probe_->mark();
    probe_->publish("spBv1.0/STATE/scada", R"({"online": false, "timestamp": 2000})", true);
    auto death = next(topic("NDEATH"), offAt);
    ASSERT_TRUE(death) << gate_->err();
    EXPECT_EQ(SpbCodec::metric((*death)["payload"], "bdSeq")->at("value"), bd1);
    // An older STATE is no news.
    probe_->publish("spBv1.0/STATE/scada", R"({"online": true, "timestamp": 1500})", true);
    std::this_thread::sleep_for(500ms);
    size_t backAt = probe_->mark();
    const int64_t backMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    probe_->publish("spBv1.0/STATE/scada", R"({"online": true, "timestamp": 3000})", true);
    size_t birthAt = offAt;
    auto second = next(topic("NBIRTH"), birthAt);
    ASSERT_TRUE(second) << gate_->err();
    EXPECT_GE(birthAt, backAt + 1) << "NBIRTH before the host was back";
    EXPECT_NE(SpbCodec::metric((*second)["payload"], "bdSeq")->at("value"), bd1);
    EXPECT_TRUE(next(topic("DBIRTH", "press1"), birthAt));
    // The counter's changes while the host was away follow the births, as
    // history with their own (earlier) time stamps.
    std::optional<Json> old;
    for (int i = 0; i < 30 && !old; ++i) {
        auto d = next(topic("DDATA", "press1"), birthAt, 5s);
        if (!d) {
            break;
        }
        const Json& m = (*d)["payload"]["metrics"][0];
        if (m.contains("isHistorical") && m["isHistorical"] == true) {
            old = m;
        }
    }
    ASSERT_TRUE(old) << "no history after the host came back";
    EXPECT_LT((*old)["timestamp"].get<int64_t>(), backMs);
    probe_->publish("spBv1.0/STATE/scada", "", true);
}

TEST(SparkplugConfig, ErrorsNameTheKeyAndLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"[sparkplug]\nedge_node_id = \"n\"\n", "[sparkplug] needs group_id"},
        {"[sparkplug]\ngroup_id = \"a/b\"\n", "bad.toml:2: error: group_id in [sparkplug] must be"},
        {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n#\"\n", "edge_node_id in [sparkplug]"},
        {"[sparkplug]\ngroup_id = \"g\"\nbatch_ms = 99999\n", "batch_ms in [sparkplug]"},
        {"[sparkplug]\ngroup_id = \"g\"\nseq = 1\n", "unknown key 'seq' in [sparkplug]"},
        {"[mqtt]\nclient_id = \"a\"\n[sparkplug]\ngroup_id = \"g\"\nclient_id = \"a\"\n",
         "must differ"},
    };
    char tmpl[] = "/tmp/zelfx-sparkplug-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const auto& c : cases) {
        std::ofstream(dir + "/bad.toml")
            << c.text << "[[plc]]\nname = \"p\"\nport = \"tcp://127.0.0.1:1\"\n";
        Child check({FXGATE_PATH, "--check", dir + "/bad.toml"}, dir + "/check");
        EXPECT_EQ(check.wait(), 2) << c.text;
        EXPECT_NE(check.err().find(c.error), std::string::npos) << c.text << check.err();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

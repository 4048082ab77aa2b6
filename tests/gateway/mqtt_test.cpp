// fxgate end to end: the real program against a real mosquitto broker and
// fxsim PLCs (one on a pseudo-terminal, one over TCP), checked by an
// independent MQTT client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fxsim_process.h"
#include "mosquitto_process.h"
#include "mqtt_probe.h"

namespace {

using namespace std::chrono_literals;
using zeltest::Child;
using zeltest::MqttProbe;
using Json = nlohmann::json;

class GatewayMqtt : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelfx-gateway-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        tcpPort_ = zeltest::freeLoopbackPort();
        startPty();
        startTcp();
        writeConfig(configText());
    }
    void TearDown() override {
        gate_.reset();
        pty_.reset();
        tcp_.reset();
        broker_.reset();
        std::filesystem::remove_all(dir_);
    }

    void startPty() {
        pty_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH,
            std::vector<std::string>{"--profile", "fx3u", "--scan", "--link", dir_ + "/press1"});
    }
    void startTcp() {
        tcp_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH, std::vector<std::string>{"--profile", "fx2n", "--scan", "--tcp",
                                                 std::to_string(tcpPort_)});
    }

    std::string configText(const std::string& extraTag = "") const {
        std::ostringstream c;
        c << "[mqtt]\nport = " << broker_->port()
          << "\nprefix = \"t\"\nclient_id = \"gw1\"\nkeepalive_s = 5\n"
          << "response_prefix = \"t/replies/\"\n"
          << "[[plc]]\nname = \"press1\"\nport = \"" << dir_
          << "/press1\"\nfamily = \"fx3u\"\npoll_ms = 100\n"
          << "timeout_ms = 200\nattempts = 2\n"
          << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
          << "  [[plc.tag]]\n  name = \"setpoint\"\n  device = \"D100\"\n  writable = true\n  min "
             "= 0\n  max = 1500\n"
          << "  [[plc.tag]]\n  name = \"pump\"\n  device = \"M10\"\n  writable = true\n"
          << "  [[plc.tag]]\n  name = \"model\"\n  device = \"D8001\"\n"
          << extraTag << "[[plc]]\nname = \"mixer\"\nport = \"tcp://127.0.0.1:" << tcpPort_
          << "\"\nfamily = \"fx2n\"\npoll_ms = 100\ntimeout_ms = 200\nattempts = 2\n"
          << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
          << "  [[plc.tag]]\n  name = \"temperature\"\n  device = \"D10\"\n  scale = 0.1\n  "
             "writable = true\n"
          << "  max = 150\n";
        return c.str();
    }
    void writeConfig(const std::string& text) { std::ofstream(dir_ + "/plant.toml") << text; }

    void startGateway() {
        gate_ = std::make_unique<Child>(std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"},
                                        dir_ + "/fxgate");
    }

    // Waits for a good value of a tag on a probe.
    std::optional<Json> good(MqttProbe& p, const std::string& topic, size_t from = 0) {
        return p.waitJson(
            topic, [](const Json& j) { return j.value("quality", "") == "good"; }, 10s, from);
    }

    std::string dir_;
    uint16_t tcpPort_ = 0;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> pty_;
    std::unique_ptr<zeltest::FxsimProcess> tcp_;
    std::unique_ptr<Child> gate_;
};

TEST_F(GatewayMqtt, PublishesRetainedStateAndTakesWrites) {
    MqttProbe probe(broker_->port(), "t/#");
    // A retained write waiting at the broker is not applied when the gateway
    // subscribes (it would be applied again at every reconnect).
    probe.publish("t/press1/setpoint/set", "77", true);
    startGateway();
    auto stored = probe.waitJson(
        "t/press1/setpoint/set/result", [](const Json&) { return true; }, 10s);
    ASSERT_TRUE(stored) << gate_->err();
    EXPECT_EQ((*stored)["error"], "retained");
    probe.publish("t/press1/setpoint/set", "", true);  // cleared, and no write
    EXPECT_TRUE(probe.waitJson(
        "t/press1/setpoint", [](const Json& j) { return j["value"] == 0; }, 5s));
    // Values from both PLCs, moving; status and the gateway's own status.
    auto first = good(probe, "t/press1/counter");
    ASSERT_TRUE(first) << gate_->err();
    EXPECT_TRUE(first->contains("ts"));
    const auto before = first->at("value").get<int>();
    EXPECT_TRUE(probe.waitJson(
        "t/press1/counter", [&](const Json& j) { return j["value"] != before; }, 5s));
    ASSERT_TRUE(good(probe, "t/mixer/counter"));
    auto status = probe.waitJson(
        "t/press1/status", [](const Json& j) { return j["online"] == true; }, 5s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["family"], "FX3U");
    EXPECT_TRUE(probe.waitJson(
        "t/gateway/gw1/status", [](const Json& j) { return j["online"] == true; }, 5s));

    // A write with MQTT 5 correlation data and a response topic.
    size_t mark = probe.mark();
    probe.publish("t/press1/setpoint/set", "1234", false, "req-1", "t/replies/me");
    for (const char* topic : {"t/press1/setpoint/set/result", "t/replies/me"}) {
        auto r =
            probe.waitFor([&](const MqttProbe::Message& m) { return m.topic == topic; }, 5s, mark);
        ASSERT_TRUE(r) << topic;
        EXPECT_EQ(r->json()["ok"], true) << r->payload;
        EXPECT_EQ(r->correlation, "req-1");
    }
    EXPECT_TRUE(probe.waitJson(
        "t/press1/setpoint", [](const Json& j) { return j["value"] == 1234; }, 5s, mark));
    // Scaled and object-form writes.
    mark = probe.mark();
    probe.publish("t/mixer/temperature/set", R"({"value": 42.5})");
    EXPECT_TRUE(probe.waitJson(
        "t/mixer/temperature", [](const Json& j) { return j["value"] == 42.5; }, 5s, mark));

    // Refused writes: each gets its reason, none reaches the PLC.
    struct Refused {
        const char* topic;
        const char* payload;
        const char* error;
    };
    const Refused refused[] = {
        {"t/press1/counter/set", "5", "not writable"},
        {"t/press1/setpoint/set", "99999", "bad value"},
        {"t/press1/setpoint/set", "-1", "bad value"},
        {"t/press1/setpoint/set", "12.5", "bad value"},
        {"t/press1/setpoint/set", "\"fast\"", "bad value"},
        {"t/press1/setpoint/set", "{not json", "bad request"},
        {"t/press1/setpoint/set", R"({"val": 3})", "bad request"},
        {"t/press1/nosuch/set", "1", "unknown"},
        {"t/mixer/temperature/set", "150.5", "bad value"},
    };
    for (const auto& r : refused) {
        mark = probe.mark();
        probe.publish(r.topic, r.payload);
        const std::string resultTopic = std::string(r.topic) + "/result";
        auto res = probe.waitJson(
            resultTopic, [](const Json&) { return true; }, 5s, mark);
        ASSERT_TRUE(res) << r.topic << " " << r.payload;
        EXPECT_EQ((*res)["ok"], false) << r.payload;
        EXPECT_EQ((*res)["error"], r.error) << r.payload << ": " << res->dump();
        EXPECT_FALSE((*res)["reason"].get<std::string>().empty());
    }
    // A request delivered twice (same correlation data) is applied once:
    // the second answer repeats the first without a second write.
    mark = probe.mark();
    probe.publish("t/press1/setpoint/set", "300", false, "req-2");
    ASSERT_TRUE(probe.waitJson(
        "t/press1/setpoint", [](const Json& j) { return j["value"] == 300; }, 5s, mark));
    probe.publish("t/press1/setpoint/set", "1234", false,
                  "req-1");  // a replay of the first request
    auto replay = probe.waitFor(
        [&](const MqttProbe::Message& m) {
            return m.topic == "t/press1/setpoint/set/result" && m.correlation == "req-1";
        },
        5s, mark);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->json()["ok"], true);
    std::this_thread::sleep_for(400ms);  // four poll intervals
    EXPECT_FALSE(probe.waitJson(
        "t/press1/setpoint", [](const Json& j) { return j["value"] == 1234; }, 100ms, mark));

    // A late subscriber gets the whole state from retained messages.
    MqttProbe late(broker_->port(), "t/#", "late");
    for (const char* topic : {"t/press1/counter", "t/press1/setpoint", "t/press1/pump",
                              "t/press1/model", "t/press1/status", "t/mixer/counter",
                              "t/mixer/temperature", "t/mixer/status", "t/gateway/gw1/status"}) {
        auto m =
            late.waitFor([&](const MqttProbe::Message& msg) { return msg.topic == topic; }, 5s);
        ASSERT_TRUE(m) << topic;
        EXPECT_TRUE(m->retained) << topic;
    }
    EXPECT_TRUE(late.waitJson(
        "t/press1/setpoint", [](const Json& j) { return j["value"] == 300; }, 2s));

    // A clean stop: offline status for the gateway and its PLCs, exit 0.
    mark = probe.mark();
    EXPECT_EQ(gate_->stop(), 0) << gate_->err();
    EXPECT_TRUE(probe.waitJson(
        "t/gateway/gw1/status", [](const Json& j) { return j["online"] == false; }, 5s, mark));
    EXPECT_TRUE(probe.waitJson(
        "t/press1/status", [](const Json& j) { return j["online"] == false; }, 5s, mark));
    EXPECT_TRUE(probe.waitJson(
        "t/press1/counter", [](const Json& j) { return j["quality"] == "stale"; }, 5s, mark));
}

TEST_F(GatewayMqtt, BrokerRestartRestoresTheRetainedState) {
    startGateway();
    {
        MqttProbe probe(broker_->port(), "t/#");
        ASSERT_TRUE(good(probe, "t/mixer/counter")) << gate_->err();
    }
    // A broker without persistence forgets everything retained.
    broker_->stop();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker_->start());
    MqttProbe probe(broker_->port(), "t/#", "after");
    // Every topic comes back, and values move on.
    for (const char* topic :
         {"t/press1/counter", "t/press1/setpoint", "t/press1/pump", "t/press1/model",
          "t/press1/status", "t/mixer/counter", "t/mixer/temperature", "t/mixer/status"}) {
        EXPECT_TRUE(
            probe.waitFor([&](const MqttProbe::Message& m) { return m.topic == topic; }, 40s))
            << topic;
    }
    EXPECT_TRUE(probe.waitJson(
        "t/gateway/gw1/status", [](const Json& j) { return j["online"] == true; }, 5s));
    EXPECT_NE(gate_->err().find("connection lost"), std::string::npos);
}

TEST_F(GatewayMqtt, DeadPlcTurnsBadThenComesBack) {
    startGateway();
    MqttProbe probe(broker_->port(), "t/#");
    ASSERT_TRUE(good(probe, "t/mixer/counter")) << gate_->err();
    size_t mark = probe.mark();
    tcp_->stop();
    // Bad within three time-outs (plus the poll that notices), offline status.
    auto bad = probe.waitJson(
        "t/mixer/counter", [](const Json& j) { return j["quality"] == "bad"; }, 3s, mark);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->contains("error"));
    EXPECT_TRUE(probe.waitJson(
        "t/mixer/status", [](const Json& j) { return j["online"] == false; }, 3s, mark));
    // The other line goes on.
    EXPECT_TRUE(probe.waitJson(
        "t/press1/counter", [](const Json& j) { return j["quality"] == "good"; }, 2s, mark));
    // A write to the dead PLC fails with the reason.
    probe.publish("t/mixer/temperature/set", "20");
    auto r = probe.waitJson(
        "t/mixer/temperature/set/result", [](const Json&) { return true; }, 5s, mark);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], "plc failed");

    mark = probe.mark();
    startTcp();
    EXPECT_TRUE(good(probe, "t/mixer/counter", mark));
    EXPECT_TRUE(probe.waitJson(
        "t/mixer/status", [](const Json& j) { return j["online"] == true; }, 5s, mark));

    // The pseudo-terminal PLC too, through its link.
    mark = probe.mark();
    pty_->stop();
    EXPECT_TRUE(probe.waitJson(
        "t/press1/counter", [](const Json& j) { return j["quality"] == "bad"; }, 3s, mark));
    startPty();
    EXPECT_TRUE(good(probe, "t/press1/counter", probe.mark()));
}

TEST_F(GatewayMqtt, ReloadKeepsTheOldConfigurationWhenTheNewOneIsBad) {
    startGateway();
    MqttProbe probe(broker_->port(), "t/#");
    ASSERT_TRUE(good(probe, "t/press1/counter")) << gate_->err();
    writeConfig(configText() + "[[plc]]\nname = \"broken\"\nport = \"tcp://h:1\"\nbaud = 123\n");
    gate_->signal(SIGHUP);
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(gate_->err().find("reload refused"), std::string::npos) << gate_->err();
    EXPECT_NE(gate_->err().find("plant.toml:"), std::string::npos);
    size_t mark = probe.mark();
    EXPECT_TRUE(probe.waitJson(
        "t/press1/counter", [](const Json& j) { return j["quality"] == "good"; }, 3s, mark));

    // A good new file: the added tag appears.
    writeConfig(configText("  [[plc.tag]]\n  name = \"blink\"\n  device = \"Y0\"\n"));
    gate_->signal(SIGHUP);
    EXPECT_TRUE(good(probe, "t/press1/blink", mark)) << gate_->err();
    EXPECT_EQ(gate_->stop(), 0);
}

TEST_F(GatewayMqtt, CommandLineChecksAndScansOnce) {
    // --check names the file and the line of a broken configuration.
    writeConfig(
        configText("  [[plc.tag]]\n  name = \"bad\"\n  device = \"D0\"\n  tpye = \"int16\"\n"));
    Child check({FXGATE_PATH, "--check", dir_ + "/plant.toml"}, dir_ + "/check");
    EXPECT_EQ(check.wait(), 2);
    // As a compiler prints it: FILE:LINE at the start, where editors and CI
    // problem matchers look.
    EXPECT_EQ(check.err().find(dir_ + "/plant.toml:34: error: unknown key 'tpye' in [[plc.tag]]"),
              0u)
        << check.err();
    // The examples check.
    for (const char* example : {"plant-sim.toml", "plant-real.toml"}) {
        Child ex({FXGATE_PATH, "--check", std::string(EXAMPLES_DIR) + "/" + example},
                 dir_ + "/example");
        EXPECT_EQ(ex.wait(), 0) << example << ": " << ex.err();
    }
    // --once: one scan of every PLC as JSON; exit 1 when one does not answer.
    writeConfig(configText());
    Child once({FXGATE_PATH, "--once", dir_ + "/plant.toml"}, dir_ + "/once");
    EXPECT_EQ(once.wait(), 0) << once.err();
    const Json j = Json::parse(once.out());
    ASSERT_EQ(j["plcs"].size(), 2u);
    EXPECT_EQ(j["plcs"][0]["status"]["online"], true);
    EXPECT_EQ(j["plcs"][1]["tags"]["counter"]["quality"], "good");
    tcp_->stop();
    Child onceDown({FXGATE_PATH, "--once", dir_ + "/plant.toml"}, dir_ + "/once-down");
    EXPECT_EQ(onceDown.wait(), 1);
    EXPECT_EQ(Json::parse(onceDown.out())["plcs"][1]["status"]["online"], false);
    EXPECT_NE(onceDown.err().find("fxgate: 1 of 2 PLCs answered; no answer from mixer on "
                                  "tcp://127.0.0.1:" +
                                  std::to_string(tcpPort_) + ": "),
              std::string::npos)
        << onceDown.err();
}

}  // namespace

// What an answer says is what the PLC holds, and no request is applied twice
// or answered twice by mistake.
TEST_F(GatewayMqtt, WriteAnswersMatchThePlc) {
    startGateway();
    MqttProbe probe(broker_->port(), "t/#");
    ASSERT_TRUE(good(probe, "t/mixer/temperature")) << gate_->err();
    auto result = [&](const char* topic, const std::string& payload, size_t mark,
                      const std::string& correlation = "") {
        probe.publish(topic, payload, false, correlation);
        const std::string resultTopic = std::string(topic) + "/result";
        return probe.waitFor(
            [&](const MqttProbe::Message& m) {
                return m.topic == resultTopic && m.correlation == correlation;
            },
            5s, mark);
    };

    // A scaled tag answers with the value the PLC now holds, and its limit
    // holds for that value (max 150: 150.04 is stored as 150.0, 150.06
    // would be 150.1).
    size_t mark = probe.mark();
    auto r = result("t/mixer/temperature/set", "12.34", mark);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json()["value"], 12.3) << r->payload;
    EXPECT_TRUE(probe.waitJson(
        "t/mixer/temperature", [](const Json& j) { return j["value"] == 12.3; }, 5s, mark));
    mark = probe.mark();
    r = result("t/mixer/temperature/set", "150.04", mark);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json()["value"], 150) << r->payload;
    mark = probe.mark();
    r = result("t/mixer/temperature/set", "150.06", mark);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json()["error"], "bad value") << r->payload;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(probe.waitJson(
        "t/mixer/temperature", [](const Json& j) { return j["value"] != 150; }, 100ms, mark));

    // The same correlation data with another value is another request.
    mark = probe.mark();
    r = result("t/press1/setpoint/set", "10", mark, "same");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json()["value"], 10);
    mark = probe.mark();
    r = result("t/press1/setpoint/set", "20", mark, "same");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json()["value"], 20) << r->payload;
    EXPECT_TRUE(probe.waitJson(
        "t/press1/setpoint", [](const Json& j) { return j["value"] == 20; }, 5s, mark));

    // A retained set published while the gateway is subscribed is refused
    // too, and nothing is written.
    mark = probe.mark();
    probe.publish("t/press1/setpoint/set", "30", true);
    auto retained = probe.waitJson(
        "t/press1/setpoint/set/result", [](const Json&) { return true; }, 5s, mark);
    ASSERT_TRUE(retained);
    EXPECT_EQ((*retained)["error"], "retained");
    probe.publish("t/press1/setpoint/set", "", true);

    // A response topic inside the gateway's own topics is not used; the
    // result still goes to the result topic.
    mark = probe.mark();
    probe.publish("t/press1/setpoint/set", "40", false, "rt", "t/press1/counter");
    ASSERT_TRUE(probe.waitFor(
        [](const MqttProbe::Message& m) { return m.topic == "t/press1/setpoint/set/result"; }, 5s,
        mark));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(probe.waitFor(
        [](const MqttProbe::Message& m) {
            return m.topic == "t/press1/counter" && m.json().contains("ok");
        },
        100ms, mark));
}

// A broker that is not there when the gateway starts is tried again until
// it is.
TEST_F(GatewayMqtt, ConnectsToABrokerThatStartsLate) {
    broker_->stop();
    startGateway();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(broker_->start());
    MqttProbe probe(broker_->port(), "t/#");
    EXPECT_TRUE(probe.waitJson(
        "t/gateway/gw1/status", [](const Json& j) { return j["online"] == true; }, 20s))
        << gate_->err();
    EXPECT_TRUE(good(probe, "t/mixer/counter"));
}

// A PLC that answers nothing but garbage is offline, with the reason.
TEST_F(GatewayMqtt, PlcAnsweringGarbageGoesOffline) {
    tcp_.reset();
    tcp_ = std::make_unique<zeltest::FxsimProcess>(
        FXSIM_PATH, std::vector<std::string>{"--profile", "fx2n", "--tcp", std::to_string(tcpPort_),
                                             "--fault-rate", "1", "--fault-kinds", "garbage"});
    startGateway();
    MqttProbe probe(broker_->port(), "t/#");
    auto offline = probe.waitJson(
        "t/mixer/status",
        [](const Json& j) {
            return j["online"] == false &&
                   j.value("error", "").find("no good reply") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(offline) << gate_->err();
    EXPECT_TRUE(good(probe, "t/press1/counter"));
}

// A PLC behind an Ethernet adapter (MC protocol 1E, over TCP and over UDP)
// published beside the one on a serial line, with the same topics and writes.
TEST_F(GatewayMqtt, PublishesAnMc1ePlcBesideASerialOne) {
    zeltest::FxsimProcess eth(
        FXSIM_PATH, {"--profile", "fx3u", "--scan", "--mc1e-tcp", "0", "--mc1e-udp", "0"});
    const std::string tcp = eth.nextLine().substr(5);  // "mc1e tcp://127.0.0.1:PORT"
    const std::string udp = eth.nextLine().substr(5);
    auto plc = [](const std::string& name, const std::string& port) {
        return "[[plc]]\nname = \"" + name + "\"\nport = \"" + port +
               "\"\nprotocol = \"mc1e\"\ncode = \"binary\"\npoll_ms = 100\ntimeout_ms = 500\n"
               "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
               "  [[plc.tag]]\n  name = \"recipe\"\n  device = \"R2000\"\n  writable = true\n"
               "  [[plc.tag]]\n  name = \"running\"\n  device = \"M8000\"\n";
    };
    writeConfig(configText() + plc("eth1", tcp) + plc("eth2", udp));
    startGateway();
    MqttProbe probe(broker_->port(), "t/#");
    ASSERT_TRUE(good(probe, "t/press1/counter")) << gate_->err();
    for (const char* name : {"eth1", "eth2"}) {
        SCOPED_TRACE(name);
        const std::string t = std::string("t/") + name;
        auto first = good(probe, t + "/counter");
        ASSERT_TRUE(first) << gate_->err();
        const auto before = first->at("value").get<int>();
        EXPECT_TRUE(probe.waitJson(
            t + "/counter", [&](const Json& j) { return j["value"] != before; }, 5s));
        EXPECT_TRUE(probe.waitJson(
            t + "/running", [](const Json& j) { return j["value"] == true; }, 5s));
        auto status = probe.waitJson(
            t + "/status", [](const Json& j) { return j["online"] == true; }, 5s);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["family"], "FX3U");
    }
    // A write over TCP, seen over UDP: one memory behind both.
    const size_t mark = probe.mark();
    probe.publish("t/eth1/recipe/set", "-321");
    auto r = probe.waitJson(
        "t/eth1/recipe/set/result", [](const Json&) { return true; }, 5s, mark);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    EXPECT_TRUE(probe.waitJson(
        "t/eth2/recipe", [](const Json& j) { return j["value"] == -321; }, 5s, mark));
}

namespace {

// An FX5 over SLMP (4E over UDP, behind its remote password) published
// beside an FX3U through its 1E adapter and the serial PLCs: the same
// topics, status, writes, and one REST list of the plant.
TEST_F(GatewayMqtt, PublishesAnSlmpPlcBesideAn1eAndSerialOnes) {
    zeltest::FxsimProcess eth(FXSIM_PATH, {"--profile", "fx3u", "--scan", "--mc1e-tcp", "0"});
    const std::string mc = eth.nextLine().substr(5);  // "mc1e tcp://127.0.0.1:PORT"
    zeltest::FxsimProcess fx5(FXSIM_PATH,
                              {"--profile", "fx5u", "--slmp-udp", "0", "--slmp-password", "line7"});
    const std::string slmp = fx5.path().substr(5);  // "slmp udp://127.0.0.1:PORT"
    std::ofstream(dir_ + "/fx5.password") << "line7\n";
    const uint16_t http = zeltest::freeLoopbackPort();
    writeConfig(configText() + "[http]\nlisten = \"127.0.0.1:" + std::to_string(http) +
                "\"\n"
                "[[plc]]\nname = \"eth1\"\nport = \"" +
                mc +
                "\"\nprotocol = \"mc1e\"\npoll_ms = 100\ntimeout_ms = 500\n"
                "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
                "[[plc]]\nname = \"cell5\"\nport = \"" +
                slmp +
                "\"\nprotocol = \"slmp\"\nframe = \"4e\"\npassword_file = \"fx5.password\"\n"
                "poll_ms = 100\ntimeout_ms = 500\n"
                "  [[plc.tag]]\n  name = \"speed\"\n  device = \"W1F\"\n  type = \"uint16\"\n"
                "  writable = true\n"
                "  [[plc.tag]]\n  name = \"total\"\n  device = \"LCN3\"\n"
                "  [[plc.tag]]\n  name = \"link\"\n  device = \"B1A\"\n  writable = true\n");
    startGateway();
    MqttProbe probe(broker_->port(), "t/#");
    for (const char* topic :
         {"t/press1/counter", "t/eth1/counter", "t/cell5/speed", "t/cell5/total", "t/cell5/link"}) {
        EXPECT_TRUE(good(probe, topic)) << topic << gate_->err();
    }
    auto status = probe.waitJson(
        "t/cell5/status", [](const Json& j) { return j["online"] == true; }, 5s);
    ASSERT_TRUE(status) << gate_->err();
    EXPECT_EQ((*status)["family"], "FX5U");
    for (const auto& [topic, value] :
         {std::pair{"t/cell5/speed", "1450"}, {"t/cell5/link", "true"}}) {
        const size_t mark = probe.mark();
        probe.publish(std::string(topic) + "/set", value);
        auto r = probe.waitJson(
            std::string(topic) + "/set/result", [](const Json&) { return true; }, 5s, mark);
        ASSERT_TRUE(r) << topic;
        EXPECT_EQ((*r)["ok"], true) << r->dump();
        EXPECT_TRUE(probe.waitJson(
            topic, [&](const Json& j) { return j["value"] == Json::parse(value); }, 5s, mark))
            << topic;
    }
    // One plant on the page's API: the serial, 1E and SLMP PLCs side by side.
    httplib::Client api("127.0.0.1", http);
    auto listed = api.Get("/api/plcs");
    ASSERT_TRUE(listed && listed->status == 200);
    const std::string& plcs = listed->body;
    for (const char* name : {"\"press1\"", "\"mixer\"", "\"eth1\"", "\"cell5\""}) {
        EXPECT_NE(plcs.find(name), std::string::npos) << name << " in " << plcs;
    }
    EXPECT_EQ(gate_->err().find("line7"), std::string::npos);  // the password never logged
}

}  // namespace

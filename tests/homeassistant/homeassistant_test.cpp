// Home Assistant MQTT discovery, end to end: the real fxgate, a real
// mosquitto broker and an fxsim PLC over TCP; the config messages checked
// against the fields and types Home Assistant documents for each platform.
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

namespace {

using namespace std::chrono_literals;
using zeltest::Child;
using zeltest::MqttProbe;
using Json = nlohmann::json;

// The documented discovery fields of the MQTT integration's platforms and
// their types (Home Assistant's MQTT sensor, binary sensor, number, switch
// and text pages, and the shared availability, device and origin maps).
// A config message holds these fields only, each of its type; the required
// ones are marked.
enum class Kind { kString, kBool, kInt, kNumber, kList, kMap };
// One documented field: its JSON type and whether a config message must contain it.
struct Field {
    Kind kind;
    bool required = false;
};
using Fields = std::map<std::string, Field>;

// Fields allowed on every platform; check() gets them as its second set.
const Fields kCommon = {
    {"availability", {Kind::kList}},
    {"availability_mode", {Kind::kString}},
    {"availability_template", {Kind::kString}},
    {"availability_topic", {Kind::kString}},
    {"device", {Kind::kMap}},
    {"enabled_by_default", {Kind::kBool}},
    {"encoding", {Kind::kString}},
    {"entity_category", {Kind::kString}},
    {"entity_picture", {Kind::kString}},
    {"icon", {Kind::kString}},
    {"json_attributes_template", {Kind::kString}},
    {"json_attributes_topic", {Kind::kString}},
    {"name", {Kind::kString}},
    {"object_id", {Kind::kString}},
    {"default_entity_id", {Kind::kString}},
    {"origin", {Kind::kMap}},
    {"platform", {Kind::kString}},
    {"qos", {Kind::kInt}},
    {"unique_id", {Kind::kString}},
};
// Fields of each platform, keyed by the component name in the discovery topic.
const std::map<std::string, Fields> kPlatforms = {
    {"sensor",
     {{"device_class", {Kind::kString}},
      {"expire_after", {Kind::kInt}},
      {"force_update", {Kind::kBool}},
      {"last_reset_value_template", {Kind::kString}},
      {"options", {Kind::kList}},
      {"suggested_display_precision", {Kind::kInt}},
      {"state_class", {Kind::kString}},
      {"state_topic", {Kind::kString, true}},
      {"unit_of_measurement", {Kind::kString}},
      {"value_template", {Kind::kString}}}},
    {"binary_sensor",
     {{"device_class", {Kind::kString}},
      {"expire_after", {Kind::kInt}},
      {"force_update", {Kind::kBool}},
      {"off_delay", {Kind::kInt}},
      {"payload_off", {Kind::kString}},
      {"payload_on", {Kind::kString}},
      {"state_topic", {Kind::kString, true}},
      {"value_template", {Kind::kString}}}},
    {"number",
     {{"command_template", {Kind::kString}},
      {"command_topic", {Kind::kString, true}},
      {"device_class", {Kind::kString}},
      {"max", {Kind::kNumber}},
      {"min", {Kind::kNumber}},
      {"mode", {Kind::kString}},
      {"optimistic", {Kind::kBool}},
      {"payload_reset", {Kind::kString}},
      {"retain", {Kind::kBool}},
      {"state_topic", {Kind::kString}},
      {"step", {Kind::kNumber}},
      {"unit_of_measurement", {Kind::kString}},
      {"value_template", {Kind::kString}}}},
    {"switch",
     {{"command_template", {Kind::kString}},
      {"command_topic", {Kind::kString, true}},
      {"device_class", {Kind::kString}},
      {"optimistic", {Kind::kBool}},
      {"payload_off", {Kind::kString}},
      {"payload_on", {Kind::kString}},
      {"retain", {Kind::kBool}},
      {"state_off", {Kind::kString}},
      {"state_on", {Kind::kString}},
      {"state_topic", {Kind::kString}},
      {"value_template", {Kind::kString}}}},
    {"text",
     {{"command_template", {Kind::kString}},
      {"command_topic", {Kind::kString, true}},
      {"max", {Kind::kInt}},
      {"min", {Kind::kInt}},
      {"mode", {Kind::kString}},
      {"pattern", {Kind::kString}},
      {"retain", {Kind::kBool}},
      {"state_topic", {Kind::kString}},
      {"value_template", {Kind::kString}}}},
};
// Fields of the `device` map.
const Fields kDevice = {
    {"configuration_url", {Kind::kString}}, {"connections", {Kind::kList}},
    {"hw_version", {Kind::kString}},        {"identifiers", {Kind::kList}},
    {"manufacturer", {Kind::kString}},      {"model", {Kind::kString}},
    {"model_id", {Kind::kString}},          {"name", {Kind::kString}},
    {"serial_number", {Kind::kString}},     {"suggested_area", {Kind::kString}},
    {"sw_version", {Kind::kString}},        {"via_device", {Kind::kString}},
};
// Fields of the `origin` map, where only the name is required.
const Fields kOrigin = {
    {"name", {Kind::kString, true}},
    {"sw_version", {Kind::kString}},
    {"support_url", {Kind::kString}},
};
// Fields of each entry of the `availability` list, where only the topic is required.
const Fields kAvailability = {
    {"payload_available", {Kind::kString}},
    {"payload_not_available", {Kind::kString}},
    {"topic", {Kind::kString, true}},
    {"value_template", {Kind::kString}},
};

// kInt accepts only JSON integers, while kNumber also takes floats such as a step of 0.1.
bool ofKind(const Json& v, Kind k) {
    switch (k) {
        case Kind::kString:
            return v.is_string();
        case Kind::kBool:
            return v.is_boolean();
        case Kind::kInt:
            return v.is_number_integer();
        case Kind::kNumber:
            return v.is_number();
        case Kind::kList:
            return v.is_array();
        case Kind::kMap:
            return v.is_object();
    }
    // Reached only by a value outside the enumerators.
    return false;
}

// Every problem of `j` against `fields` (and `more`), prefixed with `where`.
void check(const Json& j, const Fields& fields, const std::string& where,
           std::vector<std::string>& problems, const Fields& more = {}) {
    for (const auto& [key, value] : j.items()) {
        // A key is looked up in `fields` first and then in `more`; found in neither, it is
        // reported as undocumented.
        const auto f = fields.count(key) ? fields.find(key) : more.find(key);
        if (f == more.end()) {
            problems.push_back(where + ": '" + key + "' is not a documented field");
        } else if (!ofKind(value, f->second.kind)) {
            problems.push_back(where + ": '" + key + "' has the wrong type: " + value.dump());
        }
    }
    // Required fields are checked in both sets, so a required field of `more` is also reported
    // when missing.
    for (const Fields* fs : {&fields, &more}) {
        for (const auto& [key, f] : *fs) {
            if (f.required && !j.contains(key)) {
                problems.push_back(where + ": '" + key + "' is missing");
            }
        }
    }
}

// What Home Assistant sends to a command topic for `value`, by the
// config's command_template (the ones fxgate uses) and payloads.
std::string command(const Json& config, const Json& value) {
    if (value.is_boolean()) {
        // A bool is sent as the config's payload_on or payload_off string.
        return value.get<bool>() ? config["payload_on"] : config["payload_off"];
    }
    // Without a command_template the payload is the value as it stands.
    const std::string tpl = config.value("command_template", "{{ value }}");
    if (tpl == "{{ value | int }}") {
        // The int filter sends the value as a plain integer; for example 1234 becomes "1234".
        return std::to_string(value.get<int>());
    }
    // Every other case sends the JSON text, so "AB" goes out quoted and 42.5 as "42.5".
    if (tpl == "{{ value | tojson }}" || value.is_string()) {
        return value.dump();
    }
    return value.dump();
}

class HomeAssistant : public ::testing::Test {
  protected:
    // The PLC and a probe subscribed to every topic start here; each test writes its own config
    // and starts the gateway itself.
    void SetUp() override {
        char tmpl[] = "/tmp/zelfx-homeassistant-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        plcPort_ = zeltest::freeLoopbackPort();
        startPlc();
        probe_ = std::make_unique<MqttProbe>(broker_->port(), "#");
    }
    // The gateway stops first and the broker last, and the directory is removed once every process
    // is gone.
    void TearDown() override {
        gate_.reset();
        probe_.reset();
        plc_.reset();
        broker_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Always on the same port, so the test can stop the PLC and start it again for the gateway to
    // find.
    void startPlc() {
        plc_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH, std::vector<std::string>{"--profile", "fx3u", "--scan", "--tcp",
                                                 std::to_string(plcPort_)});
    }
    // The label tag is written only when withLabel is true; writing the config again without it
    // makes a reload drop that tag.
    void writeConfig(bool withLabel) {
        std::ostringstream c;
        c << "[mqtt]\nport = " << broker_->port()
          << "\nprefix = \"t\"\nclient_id = \"gw1\"\nkeepalive_s = 5\n"
          << "[homeassistant]\n"
          << "[[plc]]\nname = \"press1\"\nport = \"tcp://127.0.0.1:" << plcPort_
          << "\"\nfamily = \"fx3u\"\npoll_ms = 100\ntimeout_ms = 300\nattempts = 2\n"
          << R"(
  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"
  [[plc.tag]]
  name = "level"
  device = "D7000"
  type = "float32"
  unit = "%"
  [[plc.tag]]
  name = "blink"
  device = "Y0"
  [[plc.tag]]
  name = "setpoint"
  device = "D100"
  writable = true
  min = 0
  max = 1500
  unit = "rpm"
  description = "Spindle speed set point"
  [[plc.tag]]
  name = "temperature"
  device = "D10"
  scale = 0.1
  writable = true
  max = 150
  [[plc.tag]]
  name = "pump"
  device = "M10"
  writable = true
  [[plc.tag]]
  name = "note"
  device = "D200"
  type = "string:4"
)"
          << (withLabel ? "  [[plc.tag]]\n  name = \"label\"\n  device = \"D300\"\n  type = "
                          "\"string:4\"\n  writable = true\n"
                        : "");
        std::ofstream(dir_ + "/plant.toml") << c.str();
    }
    void startGateway() {
        gate_ = std::make_unique<Child>(std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"},
                                        dir_ + "/fxgate");
    }
    // For example, configTopic("text", "label") gives
    // "homeassistant/text/gw1/press1_label/config"; gw1 is the MQTT client id and press1 the PLC's
    // name in writeConfig.
    std::string configTopic(const std::string& component, const std::string& tag) const {
        return "homeassistant/" + component + "/gw1/press1_" + tag + "/config";
    }
    // Waits up to ten seconds from message index `from` for a non-empty payload; an empty payload
    // on a config topic removes the entity, so it is skipped.
    std::optional<Json> config(const std::string& component, const std::string& tag,
                               size_t from = 0) {
        auto m = probe_->waitFor(
            [&](const MqttProbe::Message& msg) {
                return msg.topic == configTopic(component, tag) && !msg.payload.empty();
            },
            10s, from);
        return m ? std::optional<Json>(m->json()) : std::nullopt;
    }

    std::string dir_;
    uint16_t plcPort_ = 0;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> plc_;
    std::unique_ptr<MqttProbe> probe_;
    std::unique_ptr<Child> gate_;
};

// Covers discovery, availability, commands, a restart of Home Assistant and a reload, in that
// order.
TEST_F(HomeAssistant, DiscoveryAvailabilityCommandsAndRemoval) {
    // A config that an earlier configuration left at the broker.
    const std::string gone = configTopic("sensor", "gone");
    // A retained config is left at the broker before the gateway starts; the gateway has to clear
    // it because no tag named "gone" is configured.
    probe_->publish(gone, R"({"name": "gone", "state_topic": "t/press1/gone"})", true);
    writeConfig(true);
    startGateway();

    const std::map<std::string, std::string> components = {
        {"counter", "sensor"},  {"level", "sensor"},       {"blink", "binary_sensor"},
        {"setpoint", "number"}, {"temperature", "number"}, {"pump", "switch"},
        {"note", "sensor"},     {"label", "text"}};
    std::map<std::string, Json> configs;
    std::set<std::string> uniqueIds;
    // Each expected entity's config is checked against its platform's fields, the common fields
    // and the nested maps.
    for (const auto& [tag, component] : components) {
        auto c = config(component, tag);
        ASSERT_TRUE(c) << tag << " " << gate_->err();
        std::vector<std::string> problems;
        check(*c, kPlatforms.at(component), tag, problems, kCommon);
        check((*c)["device"], kDevice, tag + " device", problems);
        check((*c)["origin"], kOrigin, tag + " origin", problems);
        for (const auto& a : (*c)["availability"]) {
            check(a, kAvailability, tag + " availability", problems);
        }
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        // The unique ids must all differ.
        EXPECT_TRUE(uniqueIds.insert((*c)["unique_id"]).second) << tag;
        EXPECT_EQ((*c)["state_topic"], "t/press1/" + tag);
        // Every entity must name the same device identifiers as the first config stored.
        EXPECT_EQ((*c)["device"]["identifiers"],
                  configs.empty() ? (*c)["device"]["identifiers"]
                                  : configs.begin()->second["device"]["identifiers"]);
        configs[tag] = *c;
    }
    // These values come from writeConfig: the description becomes the name, and the scale of 0.1
    // becomes the step.
    EXPECT_EQ(configs["setpoint"]["min"], 0);
    EXPECT_EQ(configs["setpoint"]["max"], 1500);
    EXPECT_EQ(configs["setpoint"]["unit_of_measurement"], "rpm");
    EXPECT_EQ(configs["setpoint"].value("name", ""), "Spindle speed set point");
    EXPECT_EQ(configs["counter"].value("name", ""), "counter");
    EXPECT_EQ(configs["temperature"]["step"], 0.1);
    EXPECT_EQ(configs["temperature"]["max"], 150);
    // The tag the earlier configuration had is cleared.
    EXPECT_TRUE(probe_->waitFor(
        [&](const MqttProbe::Message& m) { return m.topic == gone && m.payload.empty(); }, 10s));

    // The device's model, read from the PLC.
    auto withModel = probe_->waitFor(
        [&](const MqttProbe::Message& m) {
            return m.topic == configTopic("sensor", "counter") &&
                   m.json()["device"].value("model", "") == "FX3U";
        },
        10s);
    ASSERT_TRUE(withModel);

    // Availability: both topics named online; the PLC's turns offline when
    // the PLC goes away, and back.
    const Json& avail = configs["counter"]["availability"];
    // Mode "all" means an entity is available only while both topics report online.
    ASSERT_EQ(avail.size(), 2u);
    EXPECT_EQ(configs["counter"]["availability_mode"], "all");
    std::set<std::string> availTopics{avail[0]["topic"], avail[1]["topic"]};
    EXPECT_EQ(availTopics, (std::set<std::string>{"t/gateway/gw1/status", "t/press1/status"}));
    auto online = [](const Json& j) { return j.value("online", false); };
    ASSERT_TRUE(probe_->waitJson("t/press1/status", online, 10s));
    ASSERT_TRUE(probe_->waitJson("t/gateway/gw1/status", online, 10s));
    // The mark makes only a status published after the PLC stops count, not the online status seen
    // earlier.
    size_t mark = probe_->mark();
    plc_.reset();
    ASSERT_TRUE(probe_->waitJson(
        "t/press1/status", [](const Json& j) { return j["online"] == false; }, 15s, mark));
    mark = probe_->mark();
    // The PLC comes back on the same port, and the gateway has to report it online again.
    startPlc();
    ASSERT_TRUE(probe_->waitJson("t/press1/status", online, 15s, mark));

    // Commands as Home Assistant sends them reach the PLC.
    const std::map<std::string, Json> writes = {
        {"setpoint", 1234}, {"temperature", 42.5}, {"pump", true}, {"label", "AB"}};
    mark = probe_->mark();
    for (const auto& [tag, value] : writes) {
        // Each payload is built with command(), as Home Assistant would send it for that config.
        probe_->publish(configs[tag]["command_topic"], command(configs[tag], value));
    }
    // Each value has to show up on the tag's state topic, which proves it reached the PLC and was
    // read back.
    for (const auto& w : writes) {
        const Json& value = w.second;
        EXPECT_TRUE(probe_->waitJson(
            "t/press1/" + w.first, [&](const Json& j) { return j["value"] == value; }, 10s, mark))
            << w.first;
    }

    // Home Assistant starting again gets every config again.
    mark = probe_->mark();
    // Home Assistant announcing itself online should make the gateway publish every config again,
    // so the configs are looked for only after the mark.
    probe_->publish("homeassistant/status", "online");
    EXPECT_TRUE(config("sensor", "counter", mark));
    EXPECT_TRUE(config("text", "label", mark));

    // A tag that leaves the configuration on reload: its entity is removed.
    mark = probe_->mark();
    // The config is written again without the label tag, and SIGHUP makes the gateway reload it.
    writeConfig(false);
    gate_->signal(SIGHUP);
    EXPECT_TRUE(probe_->waitFor(
        [&](const MqttProbe::Message& m) {
            return m.topic == configTopic("text", "label") && m.payload.empty();
        },
        15s, mark))
        << gate_->err();
}

// Each case is an invalid config; `--check` must exit with status 2 and print the expected
// message.
TEST_F(HomeAssistant, ConfigurationErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"[homeassistant]\n", "[homeassistant] needs [mqtt]"},
        {"[mqtt]\n[homeassistant]\nbogus = 1\n", "unknown key 'bogus' in [homeassistant]"},
        {"[mqtt]\n[homeassistant]\ndiscovery_prefix = \"ha/\"\n", "discovery_prefix"},
        {"[mqtt]\nclient_id = \"a\"\n[homeassistant]\nclient_id = \"a\"\n", "must differ"},
        {"[mqtt]\n[sparkplug]\ngroup_id = \"g\"\njson_topics = false\n[homeassistant]\n",
         "needs the JSON topics"},
    };
    for (const auto& c : cases) {
        // Every case gets the same minimal PLC section, so the only error comes from the text of
        // that case.
        std::ofstream(dir_ + "/bad.toml")
            << c.text << "[[plc]]\nname = \"p\"\nport = \"tcp://127.0.0.1:1\"\n";
        Child check({FXGATE_PATH, "--check", dir_ + "/bad.toml"}, dir_ + "/check");
        EXPECT_EQ(check.wait(), 2) << c.text;
        EXPECT_NE(check.err().find(c.error), std::string::npos) << c.text << check.err();
    }
}

}  // namespace

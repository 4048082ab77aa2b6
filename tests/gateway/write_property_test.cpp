// Random writes through fxgate's MQTT and REST front ends against fxsim:
// for every request, the answer must match what the PLC holds afterwards.
// "ok" means the PLC holds the value (after scaling and rounding to the
// tag's step) and the answer names it; a refusal means nothing changed.
// fxgate reaches fxsim on its pseudo-terminal; the test reads the same
// memory over fxsim's TCP port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fxsim_process.h"
#include "mosquitto_process.h"
#include "mqtt_probe.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One tag as the gateway is configured with it and as the test judges its answers; engineering()
// computes the engineering value as raw * scale + offset.
struct TagDef {
    const char* name;
    const char* device;
    const char* type;
    double scale = 1;
    double offset = 0;
    std::optional<double> min;
    std::optional<double> max;
    bool writable = true;
};

// An absent limit, so rows of kTags can leave min and max unset.
constexpr std::optional<double> kNone;
// Tags covering every type, a scaled tag, limits and a read-only tag; the 32-bit types take two
// data registers each, which is why their addresses step by two.
const TagDef kTags[] = {
    {"i16", "D200", "int16", 1, 0, -1000, 1000, true},
    {"u16", "D201", "uint16", 1, 0, kNone, kNone, true},
    {"i32", "D202", "int32", 1, 0, kNone, kNone, true},
    {"u32", "D204", "uint32", 1, 0, kNone, kNone, true},
    {"f32", "D206", "float32", 1, 0, -100, 100, true},
    {"scaled", "D208", "int16", 0.1, 5, 0, 60.06, true},
    {"text", "D210", "string:3", 1, 0, kNone, kNone, true},
    {"bit", "M50", "bool", 1, 0, kNone, kNone, true},
    {"ro", "D213", "int16", 1, 0, kNone, kNone, false},
};

// Builds the gateway's TOML config: broker port and topic prefix "p", the REST listener with token
// "tok" that the test sends back as a bearer token, one PLC reached over the path `plc`, and one
// `[[plc.tag]]` block per entry of kTags.
std::string configText(uint16_t broker, const std::string& plc, uint16_t http) {
    std::ostringstream c;
    c << "[mqtt]\nport = " << broker << "\nprefix = \"p\"\nclient_id = \"gwp\"\n"
      << "[http]\nlisten = \"127.0.0.1:" << http << "\"\ntoken = \"tok\"\n"
      << "[[plc]]\nname = \"plc\"\nport = \"" << plc
      << "\"\nfamily = \"fx3u\"\npoll_ms = 50\ntimeout_ms = 300\n";
    for (const auto& t : kTags) {
        c << "  [[plc.tag]]\n  name = \"" << t.name << "\"\n  device = \"" << t.device
          << "\"\n  type = \"" << t.type << "\"\n  writable = " << (t.writable ? "true" : "false")
          << "\n";
        // The scale and the offset are written only for a scale other than 1, so a tag with scale
        // 1 reaches the gateway without its offset.
        if (t.scale != 1) {
            c << "  scale = " << t.scale << "\n  offset = " << t.offset << "\n";
        }
        // max is written whenever min is set, so a row that sets min must also set max.
        if (t.min) {
            c << "  min = " << *t.min << "\n  max = " << *t.max << "\n";
        }
    }
    return c.str();
}

// A value a careless or hostile client might send for a tag.
Json randomValue(std::mt19937& rng, const TagDef& t) {
    // pick(n) draws uniformly from 0 to n - 1; real(lo, hi) draws a double from [lo, hi).
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto real = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); };
    // Cases 0 to 9 each come up one time in twelve; the default takes both 10 and 11, so small
    // integers come up one time in six.
    switch (pick(12)) {
        case 0:
            return pick(2) == 1;
        case 1: {
            std::string s;
            // The length is 0 to 8 lowercase letters, so an empty string can be sent.
            for (int i = pick(9); i > 0; --i) {
                s += static_cast<char>('a' + pick(26));
            }
            return s;
        }
        case 2:
            return nullptr;
        case 3:
            // An array is never a scalar, so every tag should refuse it.
            return Json::array({1, 2});
        case 4: {
            // Fixed extreme and fractional values, one picked at random.
            const double edges[] = {1e-50, -1e-40, 1e40,   4294967296.0, -2147483649.0,
                                    65536, 32768,  -32769, 0.5,          1e-7};
            return edges[pick(10)];
        }
        case 5:
            // Near the limits, on both sides.
            if (t.max) {
                // Assumes min is set whenever max is; the jitter of ±0.03 is smaller than the
                // scaled tag's step of 0.1, so the rounded value can land on either side of a
                // limit.
                return (pick(2) ? *t.max : *t.min) + real(-0.03, 0.03);
            }
            return real(-70000, 70000);
        case 6:
            // Integers up to ±5e9, beyond the range of 32 bits.
            return static_cast<int64_t>(real(-5e9, 5e9));
        case 7:
            // std::round returns a double, so this is a whole number sent as a JSON float.
            return std::round(real(-40000, 70000));
        case 8:
            return real(-200, 200);
        case 9:
            // Numbers with two decimals between -5 and 5, finer than the scaled tag's step.
            return std::round(real(-5, 5) * 100) / 100;
        default:
            return pick(100);
    }
}

// The engineering value of what the PLC holds.
double engineering(const TagDef& t, const fxclient::Scalar& s) {
    // Only numeric scalars get here; check() handles bool and string scalars first, and std::get
    // would throw for them.
    const double raw = std::holds_alternative<double>(s)
                           ? std::get<double>(s)
                           : static_cast<double>(std::get<int64_t>(s));
    // For example, the scaled tag holding raw 100 gives 100 * 0.1 + 5 = 15.
    return raw * t.scale + t.offset;
}

class WriteProperty : public ::testing::Test {
  protected:
    // The order matters: the broker and both ports exist before fxsim starts, fxsim creates the
    // link that the config names, the config file exists before fxgate starts, and the TCP client
    // reads the same memory. A fatal assertion here makes gtest skip the test body.
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the directory's name.
        char tmpl[] = "/tmp/zelfx-writeprop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        plcPort_ = zeltest::freeLoopbackPort();
        httpPort_ = zeltest::freeLoopbackPort();
        sim_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH, std::vector<std::string>{"--profile", "fx3u", "--link", dir_ + "/plc",
                                                 "--tcp", std::to_string(plcPort_)});
        // fxgate on the pseudo-terminal, the test's own reads over TCP: one
        // memory.
        std::ofstream(dir_ + "/plant.toml")
            << configText(broker_->port(), dir_ + "/plc", httpPort_);
        gate_ = std::make_unique<zeltest::Child>(
            std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"}, dir_ + "/fxgate");
        fxclient::Options o;
        o.port = "tcp://127.0.0.1:" + std::to_string(plcPort_);
        o.family = fxclient::Family::kFX3U;
        auto c = fxclient::Client::create(o);
        ASSERT_TRUE(c) << c.error().message;
        // held() reads through this client.
        plc_ = std::move(*c);
    }
    // Everything is torn down in the reverse order of SetUp; the directory goes last, once nothing
    // uses the link or the config inside it.
    void TearDown() override {
        plc_.reset();
        gate_.reset();
        sim_.reset();
        broker_.reset();
        std::filesystem::remove_all(dir_);
    }

    // A failed read is recorded as a non-fatal failure and returns nullopt, so the caller's ASSERT
    // stops the test.
    std::optional<fxclient::Value> held(const TagDef& t) {
        auto v = plc_->read(t.device, t.type);
        if (!v) {
            ADD_FAILURE() << t.device << ": " << v.error().message;
            return std::nullopt;
        }
        return *v;
    }

    // Checks one answer against the PLC before and after.
    void check(const TagDef& t, const Json& asked, const Json& answer,
               const fxclient::Value& before, const fxclient::Value& after,
               const std::string& how) {
        // Each failure below reports the seed, the request number, the tag, the value sent and the
        // answer.
        SCOPED_TRACE(how + " " + t.name + " <- " + asked.dump() + ": " + answer.dump());
        if (!answer.value("ok", false)) {
            // A refusal must leave every item the PLC holds unchanged.
            EXPECT_TRUE(before.items == after.items) << "refused, but the PLC changed";
            return;
        }
        ASSERT_TRUE(answer.contains("value")) << "ok without the value held";
        const fxclient::Scalar& s = after.scalar();
        if (const auto* b = std::get_if<bool>(&s)) {
            EXPECT_EQ(answer["value"], *b);
            // A bit may be written as true or false or as 1 or 0, and the answer must name the
            // bit's new state.
            EXPECT_TRUE(asked == *b || asked == (*b ? 1 : 0));
            return;
        }
        if (const auto* str = std::get_if<std::string>(&s)) {
            EXPECT_EQ(answer["value"], *str);
            // A string must be held exactly as sent, so a string that does not fit the tag has to
            // be refused.
            EXPECT_EQ(asked, *str);
            return;
        }
        // Any other tag accepts only a number.
        ASSERT_TRUE(asked.is_number());
        const double eng = engineering(t, s);
        // The tolerance is relative (1e-6) with a floor of 1e-9, so answers near zero are still
        // compared.
        const double tol = std::max(1e-6 * std::fabs(eng), 1e-9);
        EXPECT_NEAR(answer["value"].get<double>(), eng, tol) << "the answer is not what is held";
        // For the integer types the held value may be off by at most half a step: 0.5 for scale 1
        // and 0.05 for the scaled tag. float32 only allows a relative rounding error.
        const double step =
            std::string(t.type) == "float32" ? 1e-6 * std::fabs(eng) + 1e-30 : t.scale / 2 + 1e-9;
        EXPECT_LE(std::fabs(asked.get<double>() - eng), step) << "held far from what was asked";
        // An accepted value must lie within the tag's limits.
        if (t.min) {
            EXPECT_GE(eng, *t.min - 1e-9);
            EXPECT_LE(eng, *t.max + 1e-9);
        }
    }

    std::string dir_;
    uint16_t plcPort_ = 0;
    uint16_t httpPort_ = 0;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> sim_;
    std::unique_ptr<zeltest::Child> gate_;
    std::unique_ptr<fxclient::Client> plc_;
};

TEST_F(WriteProperty, EveryAnswerMatchesThePlc) {
    // A fixed seed makes every run send the same requests, and the seed is printed with each
    // failure.
    const uint32_t seed = 20261212;
    std::mt19937 rng(seed);
    // The probe subscribes to the gateway's whole prefix before any request is sent.
    zeltest::MqttProbe probe(broker_->port(), "p/#");
    httplib::Client http("127.0.0.1", httpPort_);
    http.set_read_timeout(10, 0);
    // The gateway is up once a tag reads good over REST.
    bool up = false;
    // Up to 100 tries, 100 ms apart, so about ten seconds of waiting.
    for (int i = 0; i < 100 && !up; ++i) {
        auto r = http.Get("/api/plcs/plc/tags/i16");
        up = r && r->status == 200 &&
             Json::parse(r->body, nullptr, false).value("quality", "") == "good";
        if (!up) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(up) << gate_->err();

    int oks = 0;
    int refusals = 0;
    // Requests alternate between the two front ends: even ones go over MQTT, odd ones over REST.
    for (int i = 0; i < 240; ++i) {
        const TagDef& t =
            kTags[std::uniform_int_distribution<size_t>(0, std::size(kTags) - 1)(rng)];
        const Json value = randomValue(rng, t);
        const bool viaMqtt = i % 2 == 0;
        const std::string how = "seed " + std::to_string(seed) + " request " + std::to_string(i) +
                                (viaMqtt ? " mqtt" : " http");
        // The PLC is read again before each request, because earlier writes change it.
        auto before = held(t);
        ASSERT_TRUE(before);
        Json answer;
        if (viaMqtt) {
            // Messages are looked for only from this mark, and each request has its own
            // correlation data, so a result left from an earlier request is never taken for this
            // one.
            const size_t mark = probe.mark();
            const std::string corr = "c" + std::to_string(i);
            const std::string topic = std::string("p/plc/") + t.name + "/set";
            // The write is published without the retain flag; its result comes back on the topic
            // plus "/result" with the same correlation data.
            probe.publish(topic, value.dump(), false, corr);
            auto r = probe.waitFor(
                [&](const zeltest::MqttProbe::Message& m) {
                    return m.topic == topic + "/result" && m.correlation == corr;
                },
                10s, mark);
            ASSERT_TRUE(r) << how << ": no result";
            answer = r->json();
        } else {
            // The bearer token matches the one configText writes, so a refusal comes from the
            // value and not from authorization.
            auto r = http.Put(std::string("/api/plcs/plc/tags/") + t.name,
                              {{"Authorization", "Bearer tok"}}, Json{{"value", value}}.dump(),
                              "application/json");
            ASSERT_TRUE(r) << how << ": no HTTP answer";
            answer = Json::parse(r->body, nullptr, false);
            ASSERT_FALSE(answer.is_discarded()) << how << ": " << r->body;
            // The HTTP status and the body must agree: 200 exactly when ok is true.
            EXPECT_EQ(r->status == 200, answer.value("ok", false)) << how << ": " << r->body;
        }
        auto after = held(t);
        ASSERT_TRUE(after);
        check(t, value, answer, *before, *after, how);
        // Counts the answer as an acceptance or a refusal.
        ++(answer.value("ok", false) ? oks : refusals);
        // The loop stops at the first failing request, so its trace is not buried under later
        // ones.
        if (HasFailure()) {
            break;
        }
    }
    // Both kinds of outcome were exercised.
    EXPECT_GT(oks, 30);
    EXPECT_GT(refusals, 30);
}

}  // namespace

// zelfx's device-name commands (fxclient) against fxsim in its FX3U profile,
// on a pseudo-terminal and over TCP, as the README shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;

enum class Reach { kPty, kTcp };

class DeviceCommands : public testing::TestWithParam<Reach> {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{FXSIM, "--profile", "fx3u", "--scan", "--trace", "--tcp", "0"},
            true);
        auto pty = sim_->readLine(5000);
        auto tcp = sim_->readLine(5000);
        ASSERT_TRUE(pty && tcp) << sim_->errors();
        port_ = GetParam() == Reach::kPty ? *pty : "tcp://" + *tcp;
    }

    Ran run(std::vector<std::string> args) const {
        std::vector<std::string> all{"--port", port_};
        all.insert(all.end(), args.begin(), args.end());
        return zelfx(all);
    }

    // fxsim's trace of every request so far.
    std::string trace() {
        sim_->terminate(2000);
        return sim_->errors();
    }

    std::unique_ptr<ChildProcess> sim_;
    std::string port_;
};

TEST_P(DeviceCommands, TypedValuesRoundTrip) {
    struct Case {
        std::string device, type, written, printed;
    };
    const Case cases[] = {
        {"D7100", "float32", "-12.5", "-12.5"},
        {"D7990", "int32", "-100000", "-100000"},
        {"D200", "string:4", "HELLO", "\"HELLO\""},
        {"D100", "uint16", "0xBEEF", "48879"},
        {"D20.3", "bool", "on", "1"},
        {"CN210", "int32", "123456", "123456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.type);
        Ran w = run({"--family", "fx3u", "write", c.device, c.written, "--type", c.type});
        ASSERT_EQ(w.status, 0) << w.err;
        Ran r = run({"--family", "fx3u", "read", c.device, "--type", c.type});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.device + " = " + c.printed + " (" + c.type + ")\n");
    }
}

TEST_P(DeviceCommands, BitsGoWithTheForceCommands) {
    ASSERT_EQ(run({"--family", "fx3u", "write", "M100", "on"}).status, 0);
    Ran on = run({"--family", "fx3u", "--json", "read", "M100"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.json()["value"], true);
    ASSERT_EQ(run({"--family", "fx3u", "write", "M100", "off"}).status, 0);
    const std::string t = trace();
    EXPECT_THAT(t, HasSubstr("force on M100 (E7 4064)"));
    EXPECT_THAT(t, HasSubstr("force off M100 (E8 4064)"));
}

TEST_P(DeviceCommands, AutoDetectionNamesTheFamily) {
    Ran r = run({"--json", "read", "D7000", "--type", "float32"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["family"], "FX3U");
    EXPECT_THAT(r.json()["detected"].get<std::string>(), HasSubstr("D8101=16100"));
}

TEST_P(DeviceCommands, PollReadsInBatchesAndSaysHowMany) {
    Ran r = run({"--family", "fx3u", "poll", "D0", "D1", "D2", "D7000:float32", "M8000", "--cycles",
                 "2", "--interval-ms", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // D0-D2 in one frame, D7000 in another, M8000 (on while the program
    // runs) with a classic read.
    EXPECT_THAT(r.out, HasSubstr("5 tags in 3 transactions"));
    EXPECT_THAT(r.out, HasSubstr("cycle 2: 3 transactions"));
    EXPECT_THAT(r.out, HasSubstr("M8000          1"));
}

TEST_P(DeviceCommands, RefusalsComeBeforeTheLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"write", "X0", "on"}, 1, "X0: inputs cannot be written"},
        {{"read", "D8600"}, 1, "D8600: outside FX3U's"},
        {{"read", "D100", "--type", "float33"}, 64, "float33"},
        {{"read", "Q100"}, 64, "Q100"},
        {{"write", "D100", "70000", "--type", "int16"}, 64, "70000"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--family", "fx3u"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    // Nothing reached the PLC.
    EXPECT_THAT(trace(), testing::Not(HasSubstr("<-")));
}

INSTANTIATE_TEST_SUITE_P(Ports, DeviceCommands, testing::Values(Reach::kPty, Reach::kTcp),
                         [](const auto& p) { return p.param == Reach::kPty ? "Pty" : "Tcp"; });

}  // namespace
}  // namespace zelfx::test

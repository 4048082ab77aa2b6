// zelfx's device-name commands (fxclient) against fxsim in its FX3U profile,
// on a pseudo-terminal and over TCP, as the README shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;

// Starts fxsim in its FX3U profile before every test and runs zelfx's device-name commands against
// it, once through the pseudo-terminal and once through TCP, as the Reach parameter chooses. SetUp
// reads the two endpoints fxsim prints, and run() puts --port with the chosen one ahead of each
// command. trace() stops fxsim and returns its standard error, so a test can call it only after
// its last zelfx run. Tests check printed values, JSON fields and, through the trace, the requests
// fxsim received.
enum class Reach { kPty, kTcp };

class DeviceCommands : public testing::TestWithParam<Reach> {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{FXSIM, "--profile", "fx3u", "--scan", "--trace", "--tcp", "0"},
            true);
        // fxsim prints the pseudo-terminal path first and the TCP endpoint second; if either line
        // fails to arrive within the readLine limit, the test stops.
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
        // Terminating fxsim first lets its whole trace be read, but fxsim is gone for any later
        // run in the same test.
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
    // Each case writes and then reads back with the same --type: 0xBEEF is accepted as input and
    // printed as 48879, a string is printed in quotes, and D20.3 names one bit of D20.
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
    // The trace shows both bit writes arriving at fxsim as force commands.
    const std::string t = trace();
    EXPECT_THAT(t, HasSubstr("force on M100 (E7 4064)"));
    EXPECT_THAT(t, HasSubstr("force off M100 (E8 4064)"));
}

TEST_P(DeviceCommands, AutoDetectionNamesTheFamily) {
    // No --family is given, so zelfx has to detect the family itself; the detected field carries
    // the D8101 value it went by.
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

TEST_P(DeviceCommands, ReadCountPrintsAddressedRowsAndCsv) {
    // D300 to D302 get 1, 2 and 3 while D299 stays 0, so the table starts one below the written
    // run.
    ASSERT_EQ(run({"--family", "fx3u", "write", "D300", "1", "2", "3"}).status, 0);
    Ran table = run({"--family", "fx3u", "read", "D299", "--count", "4"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out, "D299  0\nD300  1\nD301  2\nD302  3\n");
    // Each int32 spans two registers; a run longer than one piece stays whole
    // and in order.
    Ran wide = run({"--family", "fx3u", "read", "D300", "--count", "300", "--type", "int32"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    // As an int32, D300 joins D301 above it: 2 * 65536 + 1 = 131073. D302 with D303 = 0 gives 3.
    // The 300 values step by two, so the last one is D300 + 2 * 299 = D898.
    EXPECT_THAT(wide.out, testing::StartsWith("D300  131073\nD302  3\n"));
    EXPECT_THAT(wide.out, testing::EndsWith("D898  0\n"));
    // Piped, no progress: stderr stays empty.
    EXPECT_EQ(wide.err, "");
    Ran csv = run({"--family", "fx3u", "read", "X0", "--count", "9", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_THAT(csv.out, testing::StartsWith("device,value\nX0,"));
    EXPECT_THAT(csv.out, HasSubstr("\nX7,0\nX10,0\n"));  // octal names
}

TEST_P(DeviceCommands, DetectionNotesOnlyWithVerbose) {
    Ran quiet = run({"read", "D0"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    // Without --verbose, family detection leaves standard error empty.
    EXPECT_EQ(quiet.err, "");
    Ran verbose = run({"--verbose", "read", "D0"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_THAT(verbose.err, HasSubstr("zelfx: family FX3U (D8101=16100"));
}

TEST_P(DeviceCommands, PollStampsEachCycle) {
    Ran r = run({"--family", "fx3u", "poll", "D0", "--cycles", "1", "--interval-ms", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Human cycle lines carry the local time with its UTC offset.
    EXPECT_THAT(r.out, testing::ContainsRegex("\n20[0-9-]+T[0-9:.]+[+-][0-9:]+ cycle 1: "));
    Ran json = run({"--family", "fx3u", "--json", "poll", "D0", "--cycles", "1"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The first line of the JSON poll is skipped; the cycle object is on the second line, and its
    // time ends in Z.
    const auto cycle = nlohmann::json::parse(json.out.substr(json.out.find('\n') + 1));
    EXPECT_THAT(cycle["time"].get<std::string>(), testing::MatchesRegex("20.*T.*Z"));
}

TEST_P(DeviceCommands, RefusalsComeBeforeTheLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 is for what the FX3U profile refuses, such as writing an input or an address
    // outside its range; 64 is for usage mistakes, such as an unknown type or device or a value
    // too large for int16.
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

// Every test runs twice, once named Pty and once named Tcp.
INSTANTIATE_TEST_SUITE_P(Ports, DeviceCommands, testing::Values(Reach::kPty, Reach::kTcp),
                         [](const auto& p) { return p.param == Reach::kPty ? "Pty" : "Tcp"; });

}  // namespace
}  // namespace zelfx::test

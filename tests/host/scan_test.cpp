// zelfx scan against fxsim lines and adapters: what it finds, the blocks it
// prints (which fxgate --check takes), and the whole scan's time beside the
// bound it printed first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// How fxsim's port is reached. It decides how portOf reads fxsim's lines and how the test builds
// zelfx's arguments: a pseudo-terminal path, a TCP address, or an MC 1E adapter on TCP.
enum class Reach { kPty, kTcp, kMc1e };

// One setup. fxsim is started with sim, and zelfx runs with --port first and then scan. The lines
// of expected must appear in zelfx's output in that order, and no line of absent may appear
// anywhere in it.
struct Plant {
    const char* name;
    std::vector<std::string> sim;  // fxsim's arguments
    Reach reach;
    std::vector<std::string> scan;      // zelfx's arguments before and after "scan"
    std::vector<std::string> expected;  // block lines, in order
    std::vector<std::string> absent;
    const char* silence = nullptr;  // a station switched off on the control FIFO
};

// Lets gtest show a failing parameter by its name instead of its bytes.
void PrintTo(const Plant& p, std::ostream* os) {
    *os << p.name;
}

// The port fxsim serves, as the scan names it.
std::string portOf(ChildProcess& sim, Reach reach) {
    // fxsim's first line is always read. For kTcp and kMc1e it is dropped and the second line
    // gives the address. If a line does not come within 5 s, the empty result fails the test's
    // ASSERT_FALSE.
    const auto pty = sim.readLine(5000);
    if (!pty) {
        return {};
    }
    if (reach == Reach::kPty) {
        return *pty;
    }
    const auto next = sim.readLine(5000);
    if (!next) {
        return {};
    }
    if (reach == Reach::kTcp) {
        return "tcp://" + *next;
    }
    return next->substr(next->find("tcp://"));  // "mc1e tcp://127.0.0.1:PORT"
}

// Returns the number in the first "at most N s" of zelfx's error output, for example 2.4 from "at
// most 2.4 s". Returns -1 when there is none, which the test's ASSERT_GT then rejects.
double printedBound(const std::string& err) {
    std::smatch m;
    const std::regex re("at most ([0-9.]+) s");
    return std::regex_search(err, m, re) ? std::stod(m[1]) : -1;
}

class Scan : public testing::TestWithParam<Plant> {};

TEST_P(Scan, FindsWhatAnswersWithinItsBound) {
    const Plant& s = GetParam();
    // The same pid-based name with ".toml" added holds the blocks handed to fxgate, and both files
    // are unlinked at the end.
    const std::string control = "/tmp/zelfx-scan-" + std::to_string(getpid());
    std::vector<std::string> simArgs{FXSIM};
    simArgs.insert(simArgs.end(), s.sim.begin(), s.sim.end());
    if (s.silence) {
        simArgs.insert(simArgs.end(), {"--control", control});
    }
    ChildProcess sim(simArgs, true);
    std::string port = portOf(sim, s.reach);
    ASSERT_FALSE(port.empty()) << sim.errors();
    if (s.silence) {
        // Tells fxsim to switch the station off ("off 3" in the format-4 setup), then waits 100 ms
        // so that the scan starts after fxsim has acted on it.
        std::ofstream(control) << "off " << s.silence << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> args{"--port", port};
    if (s.reach == Reach::kMc1e) {
        // The host alone: the scan tries the MC ports it is given, one closed.
        const std::string mcPort = port.substr(port.rfind(':') + 1);
        args = {"--port", port.substr(0, port.rfind(':')), "scan", "--mc-ports", "1," + mcPort};
    }
    args.insert(args.end(), s.scan.begin(), s.scan.end());
    // The clock spans the whole zelfx process, start-up included, which is why 0.5 s of slack is
    // allowed over the printed bound.
    const auto start = std::chrono::steady_clock::now();
    Ran ran = zelfx(args, 60000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(ran.status, 0) << ran.err;
    size_t at = 0;
    // Each expected line is searched from where the previous one matched, so their order is
    // checked. The appended newline keeps "format = 1" from matching inside "format = 10".
    for (const auto& line : s.expected) {
        const size_t next = ran.out.find(line + "\n", at);
        ASSERT_NE(next, std::string::npos) << line << " after offset " << at << " in\n" << ran.out;
        at = next;
    }
    for (const auto& line : s.absent) {
        EXPECT_THAT(ran.out, Not(HasSubstr(line + "\n")));
    }
    const double bound = printedBound(ran.err);
    ASSERT_GT(bound, 0) << ran.err;
    EXPECT_LE(took, bound + 0.5) << ran.err;

    // fxgate takes the blocks as they are.
    const std::string toml = "/tmp/zelfx-scan-" + std::to_string(getpid()) + ".toml";
    std::ofstream(toml) << ran.out;
    ChildProcess check({FXGATE, "--check", toml}, true);
    EXPECT_EQ(check.wait(10000), 0) << check.out() << check.errors() << ran.out;
    unlink(toml.c_str());
    unlink(control.c_str());
}

// Four setups. Three TCP stations with gaps between them. A format-4 serial link without sum
// check, with station 3 switched off. fxsim with no --protocol, where the link stations find
// nothing and the programming port is found. An ASCII 1E adapter beside closed port 1. The lambda
// names each instance by Plant::name.
INSTANTIATE_TEST_SUITE_P(
    Setups, Scan,
    testing::Values(Plant{"DeviceServerThreeStations",
                          {"--profile", "fx3u", "--protocol", "computer-link", "--stations",
                           "0,2,5", "--tcp", "0"},
                          Reach::kTcp,
                          {"--protocol", "computer-link", "scan", "--try-ms", "80", "--stations",
                           "0-7"},
                          {"name = \"station0\"", "family = \"fx3u\"", "format = 1", "sum = true",
                           "name = \"station2\"", "name = \"station5\""},
                          {"name = \"station1\"", "baud = 9600"}},
                    Plant{"SerialFormat4NoSumOneSilent",
                          {"--profile", "fx2n", "--protocol", "computer-link", "--stations",
                           "1,3,7", "--link-format", "4", "--no-sum"},
                          Reach::kPty,
                          {"--baud", "19200", "scan", "--try-ms", "80", "--stations", "0-7"},
                          {"name = \"station1\"", "family = \"fx2n\"", "baud = 19200", "format = 4",
                           "sum = false", "name = \"station7\""},
                          {"name = \"station3\"", "name = \"plc\""},
                          "3"},
                    Plant{"ProgrammingPortAfterTheLinkFindsNothing",
                          {"--profile", "fx1n"},
                          Reach::kPty,
                          {"--baud", "9600", "scan", "--try-ms", "80", "--stations", "0-3"},
                          {"name = \"plc\"", "protocol = \"programming\"", "family = \"fx1n\""},
                          {"protocol = \"computer-link\""}},
                    Plant{"AdapterAsciiAmongClosedPorts",
                          {"--profile", "fx3g", "--mc1e-tcp", "0", "--mc1e-ascii"},
                          Reach::kMc1e,
                          {"--try-ms", "80"},
                          {"protocol = \"mc1e\"", "family = \"fx3g\"", "code = \"ascii\""},
                          {}}),
    [](const testing::TestParamInfo<Plant>& p) { return std::string(p.param.name); });

// The first five cases are refused on their arguments alone and exit 64, whether or not pts/99
// exists; 99999 is past 65535. A device that cannot be opened exits 2 instead and names the path.
TEST(ScanRefusals, NamesWhatIsWrongBeforeTouchingALine) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"scan"}, "scan needs --port"},
        {{"--port", "pts/99", "scan", "--stations", "3-1"}, "runs backwards"},
        {{"--port", "pts/99", "scan", "--stations", "16"}, "not a station 0-15"},
        {{"--port", "pts/99", "--protocol", "mc1e", "scan"}, "does not run on pts/99"},
        {{"--port", "tcp://127.0.0.1:99999", "scan"}, "1-65535"},
    };
    for (const Case& c : cases) {
        Ran ran = zelfx(c.args);
        EXPECT_EQ(ran.status, 64) << c.says;
        EXPECT_THAT(ran.err, HasSubstr(c.says));
    }
    Ran missing = zelfx({"--port", "/dev/zelfx-no-such-port", "scan", "--try-ms", "20"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("zelfx-no-such-port"));
}

TEST(ScanInterrupt, CtrlCClosesThePortAndSaysHowFarItGot) {
    // Nothing answers on this line: every try waits out its budget.
    ChildProcess sim(
        {FXSIM, "--profile", "fx3u", "--protocol", "computer-link", "--stations", "9", "--trace"},
        true);
    // fxsim serves only station 9 while the scan tries 0-3, so every 100 ms try goes unanswered.
    // After 400 ms the scan is part-way through its tries, and SIGINT must give exit 130.
    const auto pty = sim.readLine(5000);
    ASSERT_TRUE(pty) << sim.errors();
    ChildProcess scan({ZELFX_CLI, "--port", *pty, "scan", "--try-ms", "100", "--stations", "0-3"},
                      true);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    scan.signal(SIGINT);
    EXPECT_EQ(scan.wait(5000), 130);
    EXPECT_THAT(scan.errors(), HasSubstr("interrupted after"));
    EXPECT_THAT(scan.errors(), HasSubstr("the port is closed"));
    // The line is quiet afterwards: fxsim saw the tries the scan made, and
    // then its port closed.
    std::smatch m;
    const std::string err = scan.errors();
    // m[1] is how many tries were done and m[2] the total; the interrupt must land before the last
    // one.
    ASSERT_TRUE(std::regex_search(err, m, std::regex("interrupted after ([0-9]+) of ([0-9]+)")));
    EXPECT_LT(std::stoi(m[1]), std::stoi(m[2]));
    // Gives fxsim time to trace the closed port before it is terminated and its output read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim.terminate(2000);
    const std::string trace = sim.errors();
    // Counts each "<ENQ>" in fxsim's trace as one request. One more than the reported count is
    // allowed, for a try that was in flight when the signal came. Text after the last one must
    // include "client closed".
    size_t requests = 0;
    for (size_t at = trace.find("<ENQ>"); at != std::string::npos;
         at = trace.find("<ENQ>", at + 1)) {
        ++requests;
    }
    EXPECT_LE(requests, static_cast<size_t>(std::stoi(m[1])) + 1) << trace;
    EXPECT_THAT(trace.substr(trace.rfind("<ENQ>")), HasSubstr("client closed"));
}

}  // namespace
}  // namespace zelfx::test

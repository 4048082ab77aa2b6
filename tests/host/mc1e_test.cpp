// zelfx over MC protocol 1E: fxsim's adapter on TCP and UDP, binary and
// ASCII, reached with --protocol mc1e and a tcp:// or udp:// port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;

// Runs zelfx over MC protocol 1E against fxsim's adapter, once with binary codes and once with
// ASCII, as the bool parameter chooses. SetUp starts fxsim with a TCP and a UDP adapter on ports
// that fxsim picks, skips the pseudo-terminal line it prints first, and keeps both endpoints.
// run() adds --protocol mc1e and, in the ASCII case, --ascii. The last test starts its own fxsim
// with a computer-link line and a TCP adapter to show that both reach one memory.
class Mc1eCommands : public testing::TestWithParam<bool> {  // ASCII?
  protected:
    void SetUp() override {
        std::vector<std::string> args{FXSIM, "--profile",  "fx3u", "--mc1e-tcp",
                                      "0",   "--mc1e-udp", "0",    "--trace"};
        // fxsim's adapter and zelfx must use the same code, so --mc1e-ascii here matches --ascii
        // in run().
        if (GetParam()) {
            args.emplace_back("--mc1e-ascii");
        }
        sim_ = std::make_unique<ChildProcess>(args, true);
        ASSERT_TRUE(sim_->readLine(5000)) << sim_->errors();  // the pseudo-terminal
        for (std::string* port : {&tcp_, &udp_}) {
            auto line = sim_->readLine(5000);  // "mc1e tcp://127.0.0.1:PORT"
            ASSERT_TRUE(line) << sim_->errors();
            *port = line->substr(5);
        }
    }
    Ran run(const std::string& port, std::vector<std::string> args) const {
        std::vector<std::string> all{"--port", port, "--protocol", "mc1e"};
        if (GetParam()) {
            all.emplace_back("--ascii");
        }
        all.insert(all.end(), args.begin(), args.end());
        return zelfx(all);
    }
    std::unique_ptr<ChildProcess> sim_;
    std::string tcp_;
    std::string udp_;
};

TEST_P(Mc1eCommands, ReadWritePollAndPingOverTcpAndUdp) {
    // The same steps run over TCP and then UDP against the same fxsim, so the second pass rewrites
    // what the first one wrote.
    for (const std::string& port : {tcp_, udp_}) {
        SCOPED_TRACE(port);
        Ran w = run(port, {"write", "R2000", "1234"});
        ASSERT_EQ(w.status, 0) << w.err;
        Ran r = run(port, {"read", "R2000"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("R2000 = 1234"));
        ASSERT_EQ(run(port, {"write", "M10", "on", "off", "on"}).status, 0);
        // Three bits written as on, off and on read back one row each.
        EXPECT_EQ(run(port, {"read", "M10", "--count", "3"}).out, "M10  1\nM11  0\nM12  1\n");
        Ran p = run(port, {"poll", "--cycles", "2", "--interval-ms", "0", "R2000", "M12", "X0"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_THAT(p.out, HasSubstr("cycle 2"));
        EXPECT_THAT(p.out, testing::ContainsRegex("R2000 +1234"));
        EXPECT_THAT(p.out, testing::ContainsRegex("M12 +1"));
        Ran ping = run(port, {"ping"});
        EXPECT_EQ(ping.status, 0) << ping.err;
    }
    // Past the last R: the adapter's refusal, named.
    Ran bad = run(tcp_, {"read", "R40000"});
    EXPECT_NE(bad.status, 0);
    EXPECT_THAT(bad.err, HasSubstr("R40000"));
}

TEST_P(Mc1eCommands, RunAndStopAskForYes) {
    Ran ask = run(tcp_, {"stop"});
    EXPECT_EQ(ask.status, 64);
    // Stopped through TCP and started again through UDP: M8000 shows that both reach the same PLC.
    ASSERT_EQ(run(tcp_, {"stop", "--yes"}).status, 0);
    Ran m = run(tcp_, {"read", "M8000"});
    EXPECT_THAT(m.out, HasSubstr("M8000 = 0")) << m.err;
    ASSERT_EQ(run(udp_, {"run", "--yes"}).status, 0);
    EXPECT_THAT(run(tcp_, {"read", "M8000"}).out, HasSubstr("M8000 = 1"));
}

TEST_P(Mc1eCommands, TheWrongCodeIsNamedInAHint) {
    // The other code than the adapter's: the hint says which way to change.
    std::vector<std::string> args{"--port",       tcp_,  "--protocol", "mc1e",
                                  "--timeout-ms", "500", "read",       "D0"};
    // This uses the opposite code from fxsim's: --ascii is added only when fxsim uses binary.
    if (!GetParam()) {
        args.emplace_back("--ascii");
    }
    Ran r = zelfx(args);
    EXPECT_EQ(r.status, 2) << r.err;
    // The mismatch exits 2 with a hint that points the other way.
    EXPECT_THAT(r.err, HasSubstr(GetParam() ? "an adapter set to ASCII codes does not answer: try "
                                              "--ascii"
                                            : "zelfx: hint: the adapter may be set to binary "
                                              "codes: leave out --ascii"));
}

INSTANTIATE_TEST_SUITE_P(Codes, Mc1eCommands, testing::Bool(),
                         [](const auto& p) { return p.param ? "ascii" : "binary"; });

// An FX3U with an RS-485 board and an Ethernet adapter is one PLC: what the
// line writes to its (lowest) station, the adapter reads, and back.
TEST(Mc1eOnALine, ReachesTheSameMemoryAsTheLowestStation) {
    ChildProcess sim({FXSIM, "--profile", "fx3u", "--protocol", "computer-link", "--stations",
                      "3,1", "--mc1e-tcp", "0"},
                     true);
    const auto pty = sim.readLine(5000);
    ASSERT_TRUE(pty) << sim.errors();
    const auto mc = sim.readLine(5000);  // "mc1e tcp://127.0.0.1:PORT"
    ASSERT_TRUE(mc) << sim.errors();
    const auto station = [&](const char* n, std::vector<std::string> args) {
        std::vector<std::string> all{"--port", *pty, "--protocol", "computer-link", "--station", n};
        all.insert(all.end(), args.begin(), args.end());
        return zelfx(all);
    };
    const auto adapter = [&](std::vector<std::string> args) {
        std::vector<std::string> all{"--port", mc->substr(5), "--protocol", "mc1e"};
        all.insert(all.end(), args.begin(), args.end());
        return zelfx(all);
    };
    // Station 1 is the lower of 3 and 1, so the adapter reads its 77, not station 3's 66.
    ASSERT_EQ(station("1", {"write", "D5", "77"}).status, 0);
    ASSERT_EQ(station("3", {"write", "D5", "66"}).status, 0);
    EXPECT_THAT(adapter({"read", "D5"}).out, HasSubstr("D5 = 77"));
    // A write through the adapter shows up at station 1 only; station 3 still reads 0.
    ASSERT_EQ(adapter({"write", "D6", "1234"}).status, 0);
    EXPECT_THAT(station("1", {"read", "D6"}).out, HasSubstr("D6 = 1234"));
    EXPECT_THAT(station("3", {"read", "D6"}).out, HasSubstr("D6 = 0"));
}

}  // namespace
}  // namespace zelfx::test

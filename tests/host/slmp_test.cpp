// zelfx over SLMP: fxsim's FX5 on TCP and UDP, reached with --protocol slmp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;

// Every command runs on both the TCP and the UDP port of one password-protected fxsim, and each
// write is checked by reading it back.
TEST(SlmpCommands, ReadWritePollPingAndRunStop) {
    const std::string pw = testing::TempDir() + "zelfx_slmp_pw";
    std::ofstream(pw) << "s3cret\n";
    ChildProcess sim({FXSIM, "--profile", "fx5u", "--slmp-tcp", "0", "--slmp-udp", "0",
                      "--slmp-password", "s3cret"},
                     true);
    std::vector<std::string> ports;
    for (int i = 0; i < 2; ++i) {
        auto line = sim.readLine(5000);  // "slmp tcp://127.0.0.1:PORT"
        ASSERT_TRUE(line) << sim.errors();
        // Drops the five characters "slmp " and keeps the address with its scheme.
        ports.push_back(line->substr(5));
    }
    for (const std::string& port : ports) {
        SCOPED_TRACE(port);
        // Every command in the loop goes out with the 4E frame and the password file. The refusals
        // after the loop use a bare form without them.
        const auto run = [&](std::vector<std::string> args) {
            std::vector<std::string> all{"--protocol", "slmp", "--port",          port,
                                         "--frame",    "4e",   "--password-file", pw};
            all.insert(all.end(), args.begin(), args.end());
            return zelfx(all);
        };
        Ran w = run({"write", "D100", "-1234"});
        ASSERT_EQ(w.status, 0) << w.err;
        EXPECT_THAT(run({"read", "D100"}).out, HasSubstr("D100 = -1234 (int16)"));
        ASSERT_EQ(run({"write", "LCN0", "100000"}).status, 0);
        EXPECT_THAT(run({"read", "LCN0"}).out, HasSubstr("LCN0 = 100000 (int32)"));
        ASSERT_EQ(run({"write", "Y7", "1", "0", "1"}).status, 0);
        // Y numbers are octal, so the three bits from Y7 are Y7, Y10 and Y11, printed one per line
        // with padded names.
        EXPECT_EQ(run({"read", "Y7", "--count", "3"}).out, "Y7   1\nY10  0\nY11  1\n");
        ASSERT_EQ(run({"write", "W1F", "0x1234", "--type", "uint16"}).status, 0);
        // 0x1234 is 4660.
        EXPECT_THAT(run({"read", "W1F", "--type", "uint16"}).out, HasSubstr("W1F = 4660 (uint16)"));
        // One multi-block read for D100, W1F and Y10; one random read for LCN0.
        Ran p = run({"poll", "--cycles", "2", "--interval-ms", "0", "D100", "LCN0", "Y10", "W1F"});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_THAT(p.out, HasSubstr("4 tags in 2 requests"));
        EXPECT_THAT(p.out, HasSubstr("  D100  -1234\n  LCN0  100000\n  Y10   0\n  W1F   4660\n"));
        Ran ping = run({"ping"});
        EXPECT_EQ(ping.status, 0) << ping.err;
        EXPECT_THAT(ping.out, HasSubstr("FX5U-32MR/DS: FX5U"));
        // Exit 64 is the usage refusal seen throughout; stop is refused without --yes.
        EXPECT_EQ(run({"stop"}).status, 64);  // not without --yes
        EXPECT_EQ(run({"stop", "--yes"}).status, 0);
        EXPECT_EQ(run({"run", "--yes"}).status, 0);
    }
    // Refusals: named, and the password never shows.
    const auto tcp = [&](std::vector<std::string> args) {
        std::vector<std::string> all{"--protocol", "slmp", "--port", ports[0]};
        all.insert(all.end(), args.begin(), args.end());
        return zelfx(all);
    };
    // Without --password-file fxsim refuses the read, and zelfx exits 2 and names C201 and the
    // password.
    Ran locked = tcp({"read", "D0"});
    EXPECT_EQ(locked.status, 2);  // the PLC refused
    EXPECT_THAT(locked.err, HasSubstr("C201"));
    EXPECT_THAT(locked.err, HasSubstr("password"));
    // Two words from D7999 reach D8000, past FX5U's range. This refusal exits 1, unlike the usage
    // refusals' 64.
    Ran past = tcp({"--password-file", pw, "read", "D7999", "--count", "2"});
    EXPECT_EQ(past.status, 1);
    EXPECT_THAT(past.err, HasSubstr("D8000: outside FX5U's D0-D7999"));
    Ran refused = tcp({"read", "ZR0"});
    EXPECT_EQ(refused.status, 64);
    EXPECT_THAT(refused.err, HasSubstr("ZR is refused: FX5 has no ZR file register"));
    // 8 is not an octal digit, so X18 is refused.
    EXPECT_THAT(tcp({"read", "X18"}).err, HasSubstr("octal"));
    EXPECT_THAT(tcp({"--password-file", pw, "read", "D0", "--type", "bool"}).err,
                HasSubstr("a register is not a bit"));
    EXPECT_EQ(tcp({"--family", "fx3u", "read", "D0"}).status, 64);
    // The password text must not appear in fxsim's error output.
    EXPECT_EQ(sim.errors().find("s3cret"), std::string::npos);
    std::remove(pw.c_str());
}

// An FX5 set to the other code than the one zelfx sends does not answer it:
// the hint names the FX5's settings and which way to change --ascii.
TEST(SlmpCommands, TheWrongCodeIsNamedInAHint) {
    const struct {
        bool fx5Ascii;
        const char* hint;
    } cases[] = {
        {true, "an FX5 set to ASCII codes does not answer binary: try --ascii"},
        {false, "an FX5 set to binary codes does not answer ASCII: leave out --ascii"},
    };
    // fxsim runs in one code and zelfx is given the other: when fxsim gets --slmp-ascii zelfx
    // sends binary, and otherwise zelfx gets --ascii. The 500 ms time-out keeps the unanswered
    // read short. Each case must print both the general IP-address hint and its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        std::vector<std::string> sargs{FXSIM, "--profile", "fx5u", "--slmp-tcp", "0"};
        if (c.fx5Ascii) {
            sargs.emplace_back("--slmp-ascii");
        }
        ChildProcess sim(sargs, true);
        const auto line = sim.readLine(5000);  // "slmp tcp://127.0.0.1:PORT"
        ASSERT_TRUE(line) << sim.errors();
        std::vector<std::string> args{"--protocol",   "slmp", "--port", line->substr(5),
                                      "--timeout-ms", "500",  "read",   "D0"};
        if (!c.fx5Ascii) {
            args.emplace_back("--ascii");
        }
        Ran r = zelfx(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr("zelfx: hint: check the FX5's IP address")) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.hint)) << r.err;
    }
}

}  // namespace
}  // namespace zelfx::test

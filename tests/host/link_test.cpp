// zelfx on a computer-link line: fxsim's stations 0, 2 and 5 on one
// pseudo-terminal, each reached by --station.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_zelfx.h"

namespace zelfx::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Starts one fxsim speaking computer link in format 4, with stations 0, 2 and 5 on a single
// pseudo-terminal. run() then puts --port, --protocol computer-link and --format 4 ahead of each
// zelfx command. Tests choose the station with --station and read fxsim's trace after terminating
// it, so no run can follow that.
class LinkCommands : public testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{FXSIM, "--profile", "fx3u", "--protocol", "computer-link",
                                     "--stations", "0,2,5", "--link-format", "4", "--trace"},
            true);
        auto pty = sim_->readLine(5000);
        ASSERT_TRUE(pty) << sim_->errors();
        port_ = *pty;
    }
    Ran run(std::vector<std::string> args) const {
        std::vector<std::string> all{"--port",        port_,      "--protocol",
                                     "computer-link", "--format", "4"};
        all.insert(all.end(), args.begin(), args.end());
        return zelfx(all);
    }
    std::unique_ptr<ChildProcess> sim_;
    std::string port_;
};

TEST_F(LinkCommands, EachStationKeepsItsOwnValues) {
    ASSERT_EQ(run({"--station", "2", "write", "D100", "42"}).status, 0);
    Ran two = run({"--station", "2", "read", "D100"});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_THAT(two.out, HasSubstr("D100 = 42"));
    // Station 5 has its own memory, so D100 there is still 0.
    Ran five = run({"--station", "5", "--wait-ms", "15", "read", "D100"});
    ASSERT_EQ(five.status, 0) << five.err;
    EXPECT_THAT(five.out, HasSubstr("D100 = 0"));
    // There is no station 3 on the line: the run times out after 100 ms, exits 2 and names the
    // station.
    Ran none = run({"--station", "3", "--timeout-ms", "100", "read", "D100"});
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, HasSubstr("station 3"));
    EXPECT_EQ(run({"--station", "2", "read", "DD0100"}).status, 64);  // a gate address
    sim_->terminate(2000);
    // The wait digit rounds 15 ms up to 2 (20 ms); station 5 alone answered.
    EXPECT_THAT(sim_->errors(), HasSubstr("<ENQ>05FFWR2D0100"));
    EXPECT_THAT(sim_->errors(), HasSubstr("station 5: WR D100 x1"));
}

TEST_F(LinkCommands, RunAndStopAskForYes) {
    // Without --yes, stop only says what it would send and exits 64.
    Ran ask = run({"--station", "0", "stop"});
    EXPECT_EQ(ask.status, 64);
    EXPECT_THAT(ask.err, HasSubstr("would send remote STOP to station 0"));
    Ran stop = run({"--station", "0", "stop", "--yes"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    // M8000 reads 0 once station 0 is stopped.
    EXPECT_EQ(run({"--station", "0", "read", "M8000"}).out.find("M8000 = 0") != std::string::npos,
              true);
    Ran start = run({"--station", "0", "run", "--yes"});
    ASSERT_EQ(start.status, 0) << start.err;
    sim_->terminate(2000);
    EXPECT_THAT(sim_->errors(), HasSubstr("station 0: remote STOP"));
    // Only station 0 received remote commands; station 2 got none.
    EXPECT_THAT(sim_->errors(), Not(HasSubstr("station 2: remote")));
}

}  // namespace
}  // namespace zelfx::test

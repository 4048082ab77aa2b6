// Three computer-link stations of one fxsim line, shared by three clients
// through one SharedLine: values per station, writes that reach only their
// station, a station switched off and on again, refusals, garbled replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "fxsim_process.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace fxclient;
using namespace std::chrono_literals;

// Starts one fxsim simulating a computer-link line with stations 0, 1 and 5, and opens one
// SharedLine on its port. Every client made by station() is attached to that same line. The
// control file is named from the pid and a running serial, so two Lines never share one.
struct Line {
    explicit Line(std::vector<std::string> extra = {}) {
        control = "/tmp/fxclient-link-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        std::vector<std::string> args = {"--profile",  "fx3u",  "--protocol", "computer-link",
                                         "--stations", "0,1,5", "--control",  control};
        // Extra arguments go after the defaults; the refusal test passes its fault script here.
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<zeltest::FxsimProcess>(FXSIM_PATH, args);
        // A failed open is reported through EXPECT, because fatal assertions cannot be used in a
        // constructor.
        auto l = SharedLine::open(proc->portName(), {});
        EXPECT_TRUE(l);
        line = *l;
    }
    // Builds a computer-link client for station n on a new attachment to the shared line. With the
    // 200 ms timeout and the default of one attempt, a silent station fails after a single timeout
    // instead of retrying.
    std::unique_ptr<Client> station(uint32_t n, int attempts = 1) {
        Options o;
        o.protocol = Protocol::kComputerLink;
        o.link.station = n;
        o.timeout = 200ms;
        o.attempts = attempts;
        auto c = Client::create(o, line->attach());
        // gtest evaluates the streamed message only when the expectation fails, so c.error() is
        // read only when create failed.
        EXPECT_TRUE(c) << c.error().message;
        return std::move(*c);
    }
    // Overwrites the control file with one command line, such as "off 1" or "remote on", then
    // sleeps so fxsim picks it up before the next exchange.
    void say(const std::string& text) {
        std::ofstream(control) << text << "\n";
        std::this_thread::sleep_for(100ms);  // fxsim takes it from its loop
    }
    // Shared by every Line in the process, so each Line gets a distinct control path.
    static inline int serial = 0;
    std::string control;
    std::unique_ptr<zeltest::FxsimProcess> proc;
    std::shared_ptr<SharedLine> line;
};

// Three clients on one line: each station must keep its own D100, CN200 and M100, so a write
// addressed to one station must never change another.
TEST(LinkLine, StationsHoldTheirOwnValuesAndWritesReachOnlyTheirStation) {
    Line l;
    std::map<uint32_t, std::unique_ptr<Client>> c;
    // All three stations report the family; fxsim runs the fx3u profile, so each one must read
    // back FX3U.
    for (const uint32_t n : {0u, 1u, 5u}) {
        c[n] = l.station(n);
        auto f = c[n]->family();  // PC: the model read feeds auto detection
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(*f, Family::kFX3U);
    }
    // Clients on two threads: every exchange goes whole onto the line.
    std::thread other([&] {
        // Station 5 writes 500..549 while the main thread writes 100..149 to station 1. Each read
        // must return its own thread's last value, so replies meant for one client must never
        // reach the other. An ASSERT failing here returns only from the lambda.
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(c[5]->write("D100", "int16", std::to_string(500 + i)));
            EXPECT_EQ(fxclient::formatValue(*c[5]->read("D100")), std::to_string(500 + i));
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(c[1]->write("D100", "int16", std::to_string(100 + i)));
        EXPECT_EQ(fxclient::formatValue(*c[1]->read("D100")), std::to_string(100 + i));
    }
    other.join();
    // Station 0 never wrote D100, so it must still read 0 after the 100 writes to the other two
    // stations.
    EXPECT_EQ(fxclient::formatValue(*c[0]->read("D100")), "0");
    // -70000 lies outside int16, so this needs the 32-bit counter write to carry the whole value.
    ASSERT_TRUE(c[0]->write("CN200", "int32", "-70000"));
    ASSERT_TRUE(c[0]->setBit(*parseDevice("M100"), true));
    EXPECT_EQ(fxclient::formatValue(*c[0]->read("CN200")), "-70000");
    // bool[8] from M96 covers M96..M103, so M100 sits at index 100 - 96 = 4, the fifth entry.
    EXPECT_EQ(fxclient::formatValue(*c[0]->read("M96", "bool[8]")), "[0, 0, 0, 0, 1, 0, 0, 0]");
    EXPECT_EQ(fxclient::formatValue(*c[1]->read("CN200")), "0");
    EXPECT_EQ(fxclient::formatValue(*c[5]->read("M100")), "0");
    // The two loops alone make 200 write and read calls, and the three family reads and later
    // calls add more. More than 200 exchanges follows if each call costs at least one exchange.
    EXPECT_GT(l.line->usage().exchanges, 200u);
}

// Turning station 1 off must cost only station 1's requests a timeout, and its data must survive
// until it is turned on again.
TEST(LinkLine, AStationSwitchedOffTimesOutAloneAndComesBack) {
    Line l;
    auto a = l.station(0);
    auto b = l.station(1);
    ASSERT_TRUE(b->write("D7", "int16", "7"));
    l.say("off 1");
    // With attempts = 1 and a 200 ms timeout, this read fails on the first silence.
    auto gone = b->read("D7", "int16");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::kTimeout);
    EXPECT_TRUE(a->read("D7"));  // the others answer meanwhile
    l.say("on 1");
    // D7 still holds the 7 written before the station went off.
    auto back = b->read("D7");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(fxclient::formatValue(*back), "7");
}

TEST(LinkLine, RefusalsAndGarbledRepliesNameTheStation) {
    // fxsim answers in script order: the family read and the first read succeed, the second read
    // gets a bad sum, the third gets garbage, and later requests are answered normally.
    Line l({"--faults", "ok,ok,badsum,garbage,ok"});
    auto c = l.station(5);
    EXPECT_TRUE(c->family());  // PC
    EXPECT_TRUE(c->read("D0"));
    // Third reply in the script: a bad sum, which must surface as kChecksum.
    auto sum = c->read("D0");
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().code, ErrorCode::kChecksum);
    // Fourth reply in the script: garbage, which is typed as kInvalidReply and not as a checksum
    // fault.
    auto junk = c->read("D0");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code, ErrorCode::kInvalidReply);
    l.say("remote off");
    // With remote control off, the run/stop command is refused. The message must name the station,
    // the NAK code in hex and its meaning.
    auto refused = c->runStop(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::kNak);
    EXPECT_NE(refused.error().message.find("station 5 answered NAK 18H, remote error"),
              std::string::npos)
        << refused.error().message;
    l.say("remote on");
    EXPECT_TRUE(c->runStop(false));
    EXPECT_EQ(fxclient::formatValue(*c->read("M8000")), "0");  // stopped
    // Puts the simulated PLC back into run after the stop above.
    EXPECT_TRUE(c->runStop(true));
    // The loopback text must come back unchanged.
    auto echo = c->loopback("HELLO");
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, "HELLO");
}

}  // namespace

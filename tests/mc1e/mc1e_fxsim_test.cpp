// fxclient over MC protocol 1E against the real fxsim: TCP and UDP, binary
// and ASCII, reads, writes, plans, model read, and UDP's lost, duplicated
// and late datagrams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fxsim_process.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace fxclient;
using zeltest::FxsimProcess;

// Starts fxsim as an FX3U serving 1E on free TCP and UDP ports, plus any extra arguments. The
// constructor reads the TCP line and then the UDP line, dropping "mc1e " from each.
struct Sim {
    FxsimProcess process;
    std::string tcp;
    std::string udp;
    explicit Sim(std::vector<std::string> extra)
        : process(FXSIM_PATH, [&] {
              std::vector<std::string> a{"--profile", "fx3u", "--mc1e-tcp", "0", "--mc1e-udp", "0"};
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }()) {
        tcp = process.nextLine().substr(5);  // "mc1e tcp://..."
        udp = process.nextLine().substr(5);
    }
};

// Creates a 1E client for the port in the given code. Family::kAuto is passed as it is, and the
// first test reads the family through family().
std::unique_ptr<Client> connect(const std::string& port, bool ascii, int timeoutMs = 1000,
                                Family family = Family::kAuto) {
    Options o;
    o.port = port;
    o.protocol = Protocol::kMc1e;
    o.mc.ascii = ascii;
    o.family = family;
    o.timeout = std::chrono::milliseconds(timeoutMs);
    auto c = Client::create(o);
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
}

TEST(Mc1eFxsim, ReadsAndWritesEveryKindOverTcpAndUdpInBothCodes) {
    for (const bool ascii : {false, true}) {
        Sim sim(ascii ? std::vector<std::string>{"--mc1e-ascii"} : std::vector<std::string>{});
        for (const std::string& port : {sim.tcp, sim.udp}) {
            SCOPED_TRACE(port + (ascii ? " ascii" : " binary"));
            auto c = connect(port, ascii);
            ASSERT_TRUE(c);
            auto fam = c->family();  // model read (15H)
            ASSERT_TRUE(fam) << fam.error().message;
            EXPECT_EQ(*fam, Family::kFX3U);
            struct Case {
                const char* device;
                const char* type;
                const char* value;
            };
            // Each case writes a text value and reads it back with the same type, and formatValue
            // must give the same text. Y17 is octal and D20.3 is a bit of a register. R32766 as
            // raw[2] covers R32766 and R32767, while R32768 is refused in the next test.
            for (const Case& k : {Case{"R2000", "int16", "-1234"}, Case{"D100", "float32", "2.5"},
                                  Case{"CN200", "int32", "-100000"}, Case{"TN5", "uint16", "300"},
                                  Case{"Y17", "bool", "1"}, Case{"M13", "bool", "1"},
                                  Case{"S900", "bool", "1"}, Case{"M8", "raw[2]", "[4660, 22136]"},
                                  Case{"D20.3", "bool", "1"}, Case{"R32766", "raw[2]", "[1, 2]"}}) {
                auto w = c->write(k.device, k.type, k.value);
                ASSERT_TRUE(w) << k.device << ": " << w.error().message;
                auto r = c->read(k.device, k.type);
                ASSERT_TRUE(r) << k.device << ": " << r.error().message;
                const std::string want = k.value[0] == '[' ? k.value : k.value;
                EXPECT_EQ(formatValue(*r), want) << k.device;
            }
            EXPECT_TRUE(c->ping());
        }
    }
}

TEST(Mc1eFxsim, PlansReadMixedTagsAndRefusalsNameTheDevice) {
    Sim sim({});
    auto c = connect(sim.tcp, false, 1000, Family::kFX3U);
    auto w = c->write("R100", "int16", "7");
    ASSERT_TRUE(w) << w.error().message;
    // Writing to input X0 is refused with kReadOnly.
    ASSERT_TRUE(c->write("X0", "bool", "1").error().code == ErrorCode::kReadOnly);
    std::vector<TagRef> tags;
    // The tags mix R, D, M, Y, X, a 32-bit counter by its ":int32" suffix, and TS3. execute
    // returns one result per tag in tag order, so values[0] is R100.
    for (const char* t : {"R100", "D0", "D1", "M0", "M100", "Y0", "X7", "CN250:int32", "TS3"}) {
        tags.push_back(*parseTag(t));
    }
    auto plan = c->plan(tags);
    ASSERT_TRUE(plan) << plan.error().message;
    const auto values = c->execute(*plan);
    ASSERT_EQ(values.size(), tags.size());
    for (const auto& v : values) {
        EXPECT_TRUE(v) << v.error().message;
    }
    EXPECT_EQ(formatValue(*values[0]), "7");
    // R beyond FX3U's range is refused before anything is sent.
    auto r = c->read("R32768");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kOutOfRange);
}

TEST(Mc1eFxsim, AbnormalCompletionIsANakNamingDeviceAndCode) {
    // With "ok,nak" fxsim answers the first request normally and sends the abnormal reply to the
    // next.
    Sim sim({"--faults", "ok,nak"});
    auto c = connect(sim.tcp, false, 1000, Family::kFX3U);
    // The options are copied before attempts changes, so the second client differs from the first
    // only in attempts.
    Options o = c->options();
    auto first = c->read("D7");
    ASSERT_TRUE(first);
    // The nak fault answers 5BH/11H; with one attempt it is the error.
    o.attempts = 1;
    auto one = Client::create(o);
    ASSERT_TRUE(one);
    auto r = (*one)->read("D7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kNak);
    EXPECT_NE(r.error().message.find("D7"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("5BH/11H"), std::string::npos) << r.error().message;
}

TEST(Mc1eFxsim, UdpLossDuplicatesAndLateRepliesNeverGiveAWrongValue) {
    // Half the replies are lost, duplicated, late (past the time-out), cut
    // short or followed by junk; each read asks for another register, which
    // holds 1000 + its number.
    const std::string image = ::testing::TempDir() + "mc1e_udp_image.json";
    {
        // Sets D0-D39 to 1000 plus their number, building {"D0": 1000, "D1": 1001, ...}.
        std::string json = "{";
        for (uint32_t i = 0; i < 40; ++i) {
            json += (i ? ", \"D" : "\"D") + std::to_string(i) + "\": " + std::to_string(1000 + i);
        }
        FILE* f = std::fopen(image.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs((json + "}").c_str(), f);
        std::fclose(f);
    }
    // Seed 7 gives the same fault pattern on every run. The 750 ms delay is longer than the
    // client's 500 ms time-out, so a late reply can arrive while a later register is being read.
    Sim sim({"--image", image, "--fault-rate", "0.5", "--fault-kinds",
             "silent,dup,delay=750,short,extra", "--seed", "7"});
    auto c = connect(sim.udp, false, 500, Family::kFX3U);
    int good = 0;
    for (int round = 0; round < 1; ++round) {
        // D0-D23 are each read once, so a reply taken from an earlier read would show a wrong
        // value. A failure may only be a time-out or an invalid reply.
        for (uint32_t i = 0; i < 24; ++i) {
            auto r = c->read("D" + std::to_string(i));
            if (r) {
                ++good;
                EXPECT_EQ(formatValue(*r), std::to_string(1000 + i)) << "D" << i;
            } else {
                EXPECT_TRUE(r.error().code == ErrorCode::kTimeout ||
                            r.error().code == ErrorCode::kInvalidReply)
                    << r.error().message;
            }
        }
    }
    // More than half of the 24 reads must succeed, and the counters must show that retries were
    // made.
    EXPECT_GT(good, 12);
    EXPECT_GT(c->counters().retries, 0u);
}

}  // namespace

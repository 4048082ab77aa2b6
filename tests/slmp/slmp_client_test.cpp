// fxclient speaking SLMP to fxsim's FX5: typed values both ways in every
// frame kind and code over TCP and UDP, LCN through random read, read
// plans, typed refusals naming device, command and end code, the password
// file sent again after a reconnect, 4E replies that are duplicated or
// belong to another request never taken for the answer, and the write
// path's promise under faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fxsim_process.h"
#include "slmp_bytes.h"
#include "zelfx/fxclient.hpp"

namespace {

using fxclient::Client;
using fxclient::ErrorCode;
using fxclient::Options;
using fxclient::Protocol;
using zeltest::FxsimProcess;

struct Fx5 {
    FxsimProcess process;
    std::string tcp;
    std::string udp;
    explicit Fx5(std::vector<std::string> extra)
        : process(FXSIM_PATH, [&] {
              std::vector<std::string> a{"--profile", "fx5u", "--slmp-tcp", "0", "--slmp-udp", "0"};
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }()) {
        tcp = process.path().substr(5);  // "slmp tcp://..."
        udp = process.nextLine().substr(5);
    }
};

Options slmp(const std::string& port, bool frame4e = false, bool ascii = false) {
    Options o;
    o.port = port;
    o.protocol = Protocol::kSlmp;
    o.slmp.frame4e = frame4e;
    o.slmp.ascii = ascii;
    return o;
}

std::unique_ptr<Client> make(const Options& o) {
    auto c = Client::create(o);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
}

std::string text(Client& c, const char* device, const char* type = "") {
    auto v = c.read(device, type);
    return v ? fxclient::formatValue(*v) : "error: " + v.error().message;
}

// The client against replies written out from the protocol sheet's worked
// examples: the request it sends is the example's, byte for byte, and the
// values are the example's.
TEST(SlmpClient, SendsTheSheetsRequestsAndReadsItsReplies) {
    struct Case {
        bool ascii;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {false, slmptest::bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 64 00 00 A8 03 00"),
         slmptest::bin("D0 00 00 FF FF 03 00 08 00 00 00 34 12 05 00 CD AB")},
        {true, "500000FF03FF000018000004010000D*0001000003",
         "D00000FF03FF00001000001234"
         "0005"
         "ABCD"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ascii ? "ascii" : "binary");
        std::string sent;
        Options o = slmp("memory", false, k.ascii);
        o.family = fxclient::Family::kFX5U;
        auto c = Client::create(o, fxclient::makeMemoryTransport(
                                       [&](std::string_view request) -> std::optional<std::string> {
                                           sent = request;
                                           return request == k.request ? k.reply : "";
                                       }));
        ASSERT_TRUE(c) << c.error().message;
        auto v = (*c)->read("D100", "uint16[3]");
        ASSERT_TRUE(v) << v.error().message;
        EXPECT_EQ(fxclient::formatValue(*v), "[4660, 5, 43981]");
        EXPECT_EQ(sent, k.request);
    }
}

TEST(SlmpClient, ValuesRoundTripInEveryFrameKindAndCode) {
    for (const bool ascii : {false, true}) {
        Fx5 sim(ascii ? std::vector<std::string>{"--slmp-ascii"} : std::vector<std::string>{});
        for (const auto& [port, frame4e] : {std::pair{sim.tcp, false}, std::pair{sim.udp, true}}) {
            SCOPED_TRACE(port + (ascii ? " ascii" : " binary") + (frame4e ? " 4E" : " 3E"));
            auto c = make(slmp(port, frame4e, ascii));
            ASSERT_TRUE(c);
            auto f = c->family();
            ASSERT_TRUE(f) << f.error().message;
            EXPECT_EQ(*f, fxclient::Family::kFX5U);
            EXPECT_NE(c->detection()->note.find("FX5U-32MR/DS"), std::string::npos);
            // More words than one request carries (480 in ASCII, 960 binary).
            std::vector<uint16_t> words(1000);
            for (uint16_t i = 0; i < words.size(); ++i) {
                words[i] = static_cast<uint16_t>(i * 37);
            }
            ASSERT_TRUE(c->writeWords(*fxclient::parseDevice("D100"), words));
            EXPECT_EQ(*c->readWords(*fxclient::parseDevice("D100"), 1000), words);
            // Octal X/Y, hex B/W, bits of a word, floats and strings.
            ASSERT_TRUE(c->write("Y7", "bool[9]", "1,0,1,1,0,0,0,1,1"));
            EXPECT_EQ(text(*c, "Y7", "bool[9]"), "[1, 0, 1, 1, 0, 0, 0, 1, 1]");
            EXPECT_EQ(text(*c, "Y10"), "0");
            ASSERT_TRUE(c->write("B1F", "bool", "on"));
            EXPECT_EQ(text(*c, "B1E", "bool[2]"), "[0, 1]");
            ASSERT_TRUE(c->write("W1A", "float32", "3.25"));
            EXPECT_EQ(text(*c, "W1A", "float32"), "3.25");
            ASSERT_TRUE(c->write("SD300.3", "bool", "1"));
            EXPECT_EQ(text(*c, "SD300"), "8");
            ASSERT_TRUE(c->write("R100", "string:4", "FX5U"));
            EXPECT_EQ(text(*c, "R100", "string:4"), "\"FX5U\"");
            if (ascii) {
                // No source gives LCN's ASCII code: refused before sending.
                auto lcn = c->read("LCN3");
                ASSERT_FALSE(lcn);
                EXPECT_EQ(lcn.error().code, ErrorCode::kUnsupported);
            } else {
                // LCN is 32-bit by default, through random read and write.
                ASSERT_TRUE(c->write("LCN3", "", "100000"));
                ASSERT_TRUE(c->write("LCN4", "uint32", "4294967295"));
                EXPECT_EQ(text(*c, "LCN3"), "100000");
                EXPECT_EQ(text(*c, "LCN3", "uint32[2]"), "[100000, 4294967295]");
            }
            ASSERT_TRUE(c->write("D200", "int32", "100000"));
            EXPECT_EQ(text(*c, "D200", "uint16[2]"), "[34464, 1]");
        }
    }
}

TEST(SlmpClient, PlansReadManyTagsAndAgreeWithSingleReads) {
    Fx5 sim({});
    auto c = make(slmp(sim.tcp));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("D0", "int16[4]", "1,-2,3,-4"));
    ASSERT_TRUE(c->write("M3", "bool[3]", "1,0,1"));
    ASSERT_TRUE(c->write("LCN0", "int32[2]", "-5,70000"));
    ASSERT_TRUE(c->write("W10", "uint16", "65535"));
    std::vector<fxclient::TagRef> tags;
    for (const char* t : {"D0:int16[4]", "M3:bool[3]", "LCN0", "LCN1", "W10:uint16", "X0", "SM400",
                          "D7999", "D8000"}) {
        tags.push_back(*fxclient::parseTag(t));
    }
    auto plan = c->plan(tags);
    ASSERT_TRUE(plan) << plan.error().message;
    // LCN0-1 in one random read (0403), the other runs in one multi-block
    // read (0406).
    EXPECT_EQ(plan->transactions(), 2u);
    const auto got = c->execute(*plan);
    ASSERT_EQ(got.size(), tags.size());
    for (size_t i = 0; i + 1 < tags.size(); ++i) {
        ASSERT_TRUE(got[i]) << tags[i].device.name() << ": " << got[i].error().message;
        auto one = c->read(tags[i].device, tags[i].type);
        ASSERT_TRUE(one);
        EXPECT_EQ(fxclient::formatValue(*got[i]), fxclient::formatValue(*one));
    }
    EXPECT_EQ(fxclient::formatValue(*got[2]), "-5");
    EXPECT_EQ(fxclient::formatValue(*got[3]), "70000");
    // D8000 is past FX5U's D0-D7999: refused before anything is sent.
    ASSERT_FALSE(got.back());
    EXPECT_EQ(got.back().error().code, ErrorCode::kOutOfRange);
    EXPECT_NE(got.back().error().message.find("FX5U"), std::string::npos);
}

TEST(SlmpClient, RefusalsAreTypedAndNameDeviceCommandAndEndCode) {
    // The first request is refused.
    Fx5 sim({"--faults", "nak"});
    Options o = slmp(sim.tcp);
    o.family = fxclient::Family::kFX5U;
    auto c = make(o);
    ASSERT_TRUE(c);
    auto r = c->read("D5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kNak);
    for (const char* part : {"D5", "0401", "end code C0"}) {
        EXPECT_NE(r.error().message.find(part), std::string::npos) << r.error().message;
    }
    // Families and devices SLMP does not reach are refused as options or
    // before anything is sent.
    o.family = fxclient::Family::kFX3U;
    EXPECT_EQ(Client::create(o).error().code, ErrorCode::kBadValue);
    Options old = slmp(sim.tcp);
    old.protocol = Protocol::kMc1e;
    old.family = fxclient::Family::kFX5U;
    EXPECT_EQ(Client::create(old).error().code, ErrorCode::kBadValue);
    auto w = fxclient::checkDevice(fxclient::Family::kFX3U, *fxclient::parseDevice("W0"));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, ErrorCode::kOutOfRange);
    o.port = "udp://127.0.0.1:9";
    o.family = fxclient::Family::kFX5U;
    o.timeout = std::chrono::milliseconds(100);
    o.attempts = 1;
    auto none = make(o);
    auto nothing = none->read("D0");
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().code == ErrorCode::kTimeout ||
                nothing.error().code == ErrorCode::kTransportDown)
        << nothing.error().message;
}

TEST(SlmpClient, PasswordComesFromAFileAndIsSentAgainAfterAReconnect) {
    const std::string file = testing::TempDir() + "slmp_client_password";
    std::ofstream(file) << "1234\n";
    // The second request goes unanswered: the client drops the connection,
    // connects again (locked again), unlocks and retries.
    Fx5 sim({"--slmp-password", "1234", "--faults", "ok,ok,silent"});
    Options o = slmp(sim.tcp);
    o.family = fxclient::Family::kFX5U;
    o.slmp.passwordFile = file;
    o.timeout = std::chrono::milliseconds(200);
    auto c = make(o);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("D0", "", "7"));
    EXPECT_EQ(text(*c, "D0"), "7");
    EXPECT_GE(c->counters().reconnects, 1u);
    // Without the password the PLC's refusal says it is locked.
    o.slmp.passwordFile.clear();
    auto locked = make(o)->read("D0");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, ErrorCode::kNak);
    EXPECT_NE(locked.error().message.find("C201"), std::string::npos) << locked.error().message;
    EXPECT_NE(locked.error().message.find("password"), std::string::npos);
    std::ofstream(file) << "9999\n";
    o.slmp.passwordFile = file;
    auto wrong = make(o)->read("D0");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("C200"), std::string::npos) << wrong.error().message;
    EXPECT_EQ(wrong.error().message.find("9999"), std::string::npos);  // never in a message
    std::remove(file.c_str());
    o.slmp.passwordFile = file;
    EXPECT_EQ(Client::create(o).error().code, ErrorCode::kBadValue);  // no file
}

TEST(SlmpClient, FourEDropsDuplicatesAndOtherRequestsReplies) {
    // dup: the reply twice; badsum: a reply carrying another serial.
    Fx5 sim({"--faults", "ok,dup,ok,badsum,ok,dup"});
    Options o = slmp(sim.tcp, true);
    o.family = fxclient::Family::kFX5U;
    o.timeout = std::chrono::milliseconds(300);
    auto c = make(o);
    ASSERT_TRUE(c);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(c->write("D10", "", std::to_string(100 + i))) << i;
        EXPECT_EQ(text(*c, "D10"), std::to_string(100 + i));
    }
}

// The write path's promise on an SLMP PLC under faults: a write reported
// done is in the PLC's memory, a refused one is not; only an unknown
// outcome may go either way. Each write has a register of its own.
TEST(SlmpClient, WriteAnswersMatchThePlcsMemoryUnderFaults) {
    for (const bool frame4e : {false, true}) {
        for (const bool udp : {false, true}) {
            SCOPED_TRACE(std::string(frame4e ? "4E" : "3E") + (udp ? " udp" : " tcp"));
            Fx5 sim({"--fault-rate", "0.3", "--seed", "7", "--fault-kinds",
                     "silent,nak,short,garbage,extra,dup,badsum,delay=30"});
            Options o = slmp(udp ? sim.udp : sim.tcp, frame4e);
            o.family = fxclient::Family::kFX5U;
            o.timeout = std::chrono::milliseconds(80);
            o.attempts = 5;
            auto c = make(o);
            ASSERT_TRUE(c);
            std::vector<fxclient::Status> answers;
            for (int i = 0; i < 30; ++i) {
                answers.push_back(
                    c->write("D" + std::to_string(1000 + i), "", std::to_string(i + 1)));
            }
            for (int i = 0; i < 30; ++i) {
                const std::string d = "D" + std::to_string(1000 + i);
                auto v = c->read(d);
                for (int k = 0; !v && k < 10; ++k) {
                    v = c->read(d);
                }
                ASSERT_TRUE(v) << v.error().message;
                const std::string got = fxclient::formatValue(*v);
                const fxclient::Status& a = answers[static_cast<size_t>(i)];
                if (a) {
                    EXPECT_EQ(got, std::to_string(i + 1)) << d << " reported written";
                } else if (a.error().code == ErrorCode::kNak) {
                    EXPECT_EQ(got, "0") << d << ": " << a.error().message;
                } else {
                    EXPECT_TRUE(a.error().code == ErrorCode::kOutcomeUnknown ||
                                a.error().code == ErrorCode::kInvalidReply ||
                                a.error().code == ErrorCode::kTransportDown)
                        << a.error().message;
                }
            }
        }
    }
}

TEST(SlmpClient, RunStopAndPing) {
    Fx5 sim({});
    auto c = make(slmp(sim.udp));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping());
    ASSERT_TRUE(c->runStop(false));
    ASSERT_TRUE(c->runStop(true));
}

}  // namespace

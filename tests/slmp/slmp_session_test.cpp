// fxclient's SLMP session against fxsim: values both ways in every frame
// kind and code, LCN through random read, typed refusals, the password file
// sent again after a reconnect, and 4E replies that are duplicated or
// belong to another request never taken for the answer.
#include "protocols/slmp/slmp_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fxsim_process.h"

namespace {

using zeltest::FxsimProcess;
namespace sl = fxclient::slmp;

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

sl::Address dev(const char* text) {
    return *sl::parseDevice(text, nullptr);
}

std::unique_ptr<sl::Session> open(sl::SessionOptions o) {
    auto s = sl::Session::open(o);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
}

TEST(SlmpSession, ValuesRoundTripInEveryFrameKindAndCode) {
    for (const bool ascii : {false, true}) {
        Fx5 sim(ascii ? std::vector<std::string>{"--slmp-ascii"} : std::vector<std::string>{});
        for (const auto& [port, frame] :
             {std::pair{sim.tcp, sl::Frame::k3E}, std::pair{sim.udp, sl::Frame::k4E}}) {
            SCOPED_TRACE(port + (ascii ? " ascii" : " binary"));
            sl::SessionOptions o;
            o.port = port;
            o.frame = frame;
            o.code = ascii ? sl::Code::kAscii : sl::Code::kBinary;
            auto s = open(o);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->typeName(), "FX5U-32MR/DS");
            // More words than one request carries (480 in ASCII, 960 binary).
            std::vector<uint32_t> words(1000);
            for (uint32_t i = 0; i < words.size(); ++i) {
                words[i] = (i * 37) & 0xFFFF;
            }
            ASSERT_TRUE(s->write(dev("D100"), words));
            EXPECT_EQ(*s->read(dev("D100"), 1000), words);
            const std::vector<uint32_t> bits{1, 0, 1, 1, 0, 0, 0, 1, 1};
            ASSERT_TRUE(s->write(dev("Y7"), bits));  // octal: Y7, Y10, ...
            EXPECT_EQ(*s->read(dev("Y7"), 9), bits);
            if (ascii) {
                // No source gives LCN's ASCII code: refused before sending.
                EXPECT_EQ(s->read(dev("LCN3"), 1).error().code, fxclient::ErrorCode::kUnsupported);
            } else {
                ASSERT_TRUE(s->write(dev("LCN3"), {100000, 0xFFFFFFFF}));
                EXPECT_EQ(*s->read(dev("LCN3"), 2), (std::vector<uint32_t>{100000, 0xFFFFFFFF}));
            }
            ASSERT_TRUE(s->write(dev("D200"), {0x000186A0}, true));
            EXPECT_EQ(*s->read(dev("D200"), 2), (std::vector<uint32_t>{0x86A0, 0x0001}));
        }
    }
}

TEST(SlmpSession, RefusalsAreTypedAndNameDeviceCommandAndEndCode) {
    Fx5 sim({});
    sl::SessionOptions o;
    o.port = sim.tcp;
    auto s = open(o);
    ASSERT_TRUE(s);
    auto past = s->read(dev("D7999"), 2);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, fxclient::ErrorCode::kOutOfRange);
    EXPECT_NE(past.error().message.find("D7999-D8000"), std::string::npos);
    // UDP where nothing listens: the loopback's refusal, a transport error.
    o.port = "udp://127.0.0.1:9";
    o.timeout = std::chrono::milliseconds(100);
    auto none = sl::Session::open(o);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, fxclient::ErrorCode::kTransportDown);
    o.port = "/dev/ttyS0";
    EXPECT_EQ(sl::Session::open(o).error().code, fxclient::ErrorCode::kBadName);
}

TEST(SlmpSession, PasswordComesFromAFileAndIsSentAgainAfterAReconnect) {
    const std::string file = testing::TempDir() + "slmp_password";
    std::ofstream(file) << "1234\n";
    // The second request goes unanswered: the session drops the connection,
    // connects again (locked again), unlocks and retries.
    Fx5 sim({"--slmp-password", "1234", "--faults", "ok,ok,silent"});
    sl::SessionOptions o;
    o.port = sim.tcp;
    o.family = "fx5u";
    o.passwordFile = file;
    o.timeout = std::chrono::milliseconds(200);
    auto s = open(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(dev("D0"), {7}));
    auto v = s->read(dev("D0"), 1);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->front(), 7u);
    // Without the password the PLC's refusal says it is locked.
    o.passwordFile.clear();
    auto locked = open(o)->read(dev("D0"), 1);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, fxclient::ErrorCode::kNak);
    EXPECT_NE(locked.error().message.find("C201"), std::string::npos) << locked.error().message;
    EXPECT_NE(locked.error().message.find("password"), std::string::npos);
    std::ofstream(file) << "9999\n";
    o.passwordFile = file;
    auto wrong = sl::Session::open(o);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("C200"), std::string::npos);
    EXPECT_EQ(wrong.error().message.find("9999"), std::string::npos);  // never in a message
    std::remove(file.c_str());
}

TEST(SlmpSession, FourEDropsDuplicatesAndOtherRequestsReplies) {
    // dup: the reply twice; badsum: a reply carrying another serial.
    Fx5 sim({"--faults", "ok,dup,ok,badsum,ok,dup"});
    sl::SessionOptions o;
    o.port = sim.tcp;
    o.frame = sl::Frame::k4E;
    o.family = "fx5u";
    o.timeout = std::chrono::milliseconds(300);
    auto s = open(o);
    ASSERT_TRUE(s);
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(s->write(dev("D10"), {100 + i})) << i;
        auto v = s->read(dev("D10"), 1);
        ASSERT_TRUE(v) << v.error().message;
        EXPECT_EQ(v->front(), 100 + i);
    }
}

}  // namespace

namespace {

// The write path's promise on an SLMP PLC under faults: a write reported
// done is in the PLC's memory, a refused one is not; only an unknown
// outcome may go either way. Each write has a register of its own.
TEST(SlmpSession, WriteAnswersMatchThePlcsMemoryUnderFaults) {
    for (const auto frame : {sl::Frame::k3E, sl::Frame::k4E}) {
        for (const bool udp : {false, true}) {
            SCOPED_TRACE(std::string(frame == sl::Frame::k4E ? "4E" : "3E") +
                         (udp ? " udp" : " tcp"));
            Fx5 sim({"--fault-rate", "0.3", "--seed", "7", "--fault-kinds",
                     "silent,nak,short,garbage,extra,dup,badsum,delay=30"});
            sl::SessionOptions o;
            o.port = udp ? sim.udp : sim.tcp;
            o.frame = frame;
            o.family = "fx5u";
            o.timeout = std::chrono::milliseconds(80);
            o.attempts = 5;
            auto s = open(o);
            ASSERT_TRUE(s);
            std::vector<fxclient::Status> answers;
            for (uint32_t i = 0; i < 30; ++i) {
                answers.push_back(s->write({dev("D0").type, 1000 + i}, {i + 1}));
            }
            for (uint32_t i = 0; i < 30; ++i) {
                auto v = s->read({dev("D0").type, 1000 + i}, 1);
                for (int k = 0; !v && k < 10; ++k) {
                    v = s->read({dev("D0").type, 1000 + i}, 1);
                }
                ASSERT_TRUE(v) << v.error().message;
                const fxclient::Status& a = answers[i];
                if (a) {
                    EXPECT_EQ(v->front(), i + 1) << "D" << 1000 + i << " reported written";
                } else if (a.error().code == fxclient::ErrorCode::kNak) {
                    EXPECT_EQ(v->front(), 0u) << "D" << 1000 + i << ": " << a.error().message;
                } else {
                    EXPECT_TRUE(a.error().code == fxclient::ErrorCode::kOutcomeUnknown ||
                                a.error().code == fxclient::ErrorCode::kInvalidReply ||
                                a.error().code == fxclient::ErrorCode::kTransportDown)
                        << a.error().message;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Many runs in few requests (multi-block and random reads) give the values
// single reads give, bits cut at their own count, 32-bit values whole.
TEST(SlmpSession, ReadAllPacksRunsAndAgreesWithSingleReads) {
    Fx5 sim({"--stats"});
    sl::SessionOptions o;
    o.port = sim.tcp;
    o.family = "fx5u";
    auto s = open(o);
    ASSERT_TRUE(s);
    std::vector<uint32_t> seq(200);
    for (uint32_t i = 0; i < seq.size(); ++i) {
        seq[i] = (i * 7919) & 0xFFFF;
    }
    ASSERT_TRUE(s->write(dev("D0"), seq));
    ASSERT_TRUE(s->write(dev("W10"), seq));
    ASSERT_TRUE(s->write(dev("M3"), {1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1}));
    ASSERT_TRUE(s->write(dev("LCN0"), {1, 70000, 3}));
    const std::vector<sl::Session::Run> runs{
        {dev("D0"), 100},      {dev("W10"), 64}, {dev("M3"), 18},    {dev("LCN0"), 3},
        {dev("D20"), 2, true}, {dev("X0"), 16},  {dev("M32760"), 8}, {dev("D100"), 100}};
    auto all = s->readAll(runs);
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        auto one = s->read(runs[i].head, runs[i].points, runs[i].dword);
        ASSERT_TRUE(one) << one.error().message;
        EXPECT_EQ((*all)[i], *one) << sl::deviceText(runs[i].head);
    }
    // Stats: the writes (4), one multi-block read for the word and bit runs
    // that fit, one batch read for M32760 (its word would pass M32767), one
    // random read for LCN0-2 and D20/D22, then the single reads (8, with
    // LCN and D20 as random reads).
    const std::string stats = sim.process.stop();
    EXPECT_NE(stats.find("requests=15"), std::string::npos) << stats;
}

}  // namespace

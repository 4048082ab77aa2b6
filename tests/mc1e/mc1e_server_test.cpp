// fxsim's 1E server in process: the answers of the FX3U profile to good and
// refused requests, the stream's framing, and datagrams.
#include "mc1e_server.h"

#include <gtest/gtest.h>

namespace fxsim {
namespace {

namespace mc = fxclient::mc1e;

std::string bin(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] != ' ') {
            out += static_cast<char>(mc::hexDigit(hex[i]) * 16 + mc::hexDigit(hex[i + 1]));
            ++i;
        }
    }
    return out;
}

struct Fx3u : ::testing::Test {
    Plc plc{*findProfile("fx3u")};
    std::string ask(mc::Code code, std::string_view request) {
        return answerDatagram(plc, code, request).reply;
    }
};

TEST_F(Fx3u, AnswersFromTheSameMemoryAsTheProgrammingPort) {
    auto& m = plc.memory();
    m.set({DeviceKind::kD, 100}, 0x1234);
    m.set({DeviceKind::kR, 2000}, 0xBEEF);
    m.set({DeviceKind::kCN, 200}, 0x00BC614E);
    m.set({DeviceKind::kX, 020}, 1);
    m.set({DeviceKind::kX, 057}, 1);
    struct Case {
        std::string request;  // binary, hex
        std::string reply;
    };
    for (const Case& c : {
             Case{"01 FF 0A 00 64 00 00 00 20 44 01 00", "81 00 34 12"},
             Case{"01 FF 0A 00 D0 07 00 00 20 52 01 00", "81 00 EF BE"},
             Case{"01 FF 0A 00 C8 00 00 00 4E 43 02 00", "81 00 4E 61 BC 00"},
             Case{"01 FF 0A 00 10 00 00 00 20 58 02 00", "81 00 01 00 00 80"},
             // Refusals: bit head not on 16, 33 words of bits, a word device
             // in a bit command, an odd count of 32-bit counter words, 16-
             // and 32-bit counters mixed, past the last R, CN200 in 05H.
             Case{"01 FF 0A 00 11 00 00 00 20 58 01 00", "81 58"},
             Case{"01 FF 0A 00 00 00 00 00 20 4D 21 00", "81 57"},
             Case{"00 FF 0A 00 00 00 00 00 20 44 01 00", "80 58"},
             Case{"01 FF 0A 00 C8 00 00 00 4E 43 01 00", "81 57"},
             Case{"01 FF 0A 00 C6 00 00 00 4E 43 04 00", "81 57"},
             Case{"01 FF 0A 00 FF 7F 00 00 20 52 02 00", "81 57"},
             Case{"05 FF 0A 00 01 00 C8 00 00 00 4E 43 01 00", "85 56"},
         }) {
        EXPECT_EQ(ask(mc::Code::kBinary, bin(c.request)), bin(c.reply)) << c.request;
    }
}

TEST_F(Fx3u, WritesLandInMemoryAndRunStopSwitches) {
    auto& m = plc.memory();
    EXPECT_EQ(ask(mc::Code::kAscii, "05FF000A03005920000000107B2952200000001A1234434E000000120050"),
              "8500");
    EXPECT_EQ(m.get({DeviceKind::kY, 020}), 1u);  // 7B29H: bit 0 on
    EXPECT_EQ(m.get({DeviceKind::kY, 021}), 0u);
    EXPECT_EQ(m.get({DeviceKind::kY, 037}), 0u);  // bit 15 off
    EXPECT_EQ(m.get({DeviceKind::kR, 26}), 0x1234u);
    EXPECT_EQ(m.get({DeviceKind::kCN, 18}), 0x50u);
    EXPECT_EQ(ask(mc::Code::kAscii, "03ff000a434e000000dc0400614e00bc014002b9"), "8300");
    EXPECT_EQ(m.get({DeviceKind::kCN, 220}), 12345678u);
    EXPECT_EQ(m.get({DeviceKind::kCN, 221}), 45678912u);
    EXPECT_EQ(ask(mc::Code::kBinary, bin("14 FF 0A 00")), bin("94 00"));
    EXPECT_FALSE(plc.running());
    EXPECT_EQ(ask(mc::Code::kBinary, bin("13 FF 0A 00")), bin("93 00"));
    EXPECT_TRUE(plc.running());
    // A datagram with a byte too many or too few: 57H, nothing written.
    EXPECT_EQ(ask(mc::Code::kBinary, bin("03 FF 0A 00 00 00 00 00 20 44 01 00 34 12 00")),
              bin("83 57"));
    EXPECT_EQ(ask(mc::Code::kBinary, bin("03 FF 0A 00 00 00 00 00 20 44 01 00 34")), bin("83 57"));
    EXPECT_EQ(m.get({DeviceKind::kD, 0}), 0u);
}

TEST_F(Fx3u, StreamFramesRequestsThatArriveInPieces) {
    Mc1eStream s(plc, mc::Code::kBinary, 500);
    const std::string two = bin("15 FF 0A 00 01 FF 0A 00 64 00 00 00 20 44 01 00");
    EXPECT_TRUE(s.feed(two.substr(0, 6), 0).size() == 1);  // the model read, then a piece
    const auto rest = s.feed(two.substr(6), 10);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].reply, bin("81 00 00 00"));
    // A piece left alone past the character time-out is dropped.
    EXPECT_TRUE(s.feed(bin("01 FF"), 100).empty());
    s.expire(700);
    EXPECT_FALSE(s.deadline().has_value());
    EXPECT_EQ(s.feed(bin("15 FF 0A 00"), 800).at(0).reply, bin("95 00 F3 00"));
}

TEST_F(Fx3u, FaultsApplyToOneEReplies) {
    Plc faulty{
        *findProfile("fx3u"),
        FaultPlan({{FaultKind::Nak}, {FaultKind::Silent}, {FaultKind::Dup}, {FaultKind::BadSum}}, 0,
                  1)};
    const std::string write = bin("03 FF 0A 00 00 00 00 00 20 44 01 00 34 12");
    const Action nak = answerDatagram(faulty, mc::Code::kBinary, write);
    EXPECT_EQ(nak.reply, bin("83 5B 11 00"));
    EXPECT_FALSE(nak.stored);
    EXPECT_TRUE(answerDatagram(faulty, mc::Code::kBinary, write).reply.empty());
    EXPECT_EQ(faulty.memory().get({DeviceKind::kD, 0}), 0u);
    const Action dup = answerDatagram(faulty, mc::Code::kBinary, write);
    EXPECT_EQ(dup.copies, 2u);
    EXPECT_TRUE(dup.stored);
    EXPECT_EQ(answerDatagram(faulty, mc::Code::kBinary, bin("15 FF 0A 00")).reply,
              bin("94 00 F3 00"));
}

}  // namespace
}  // namespace fxsim

// fxsim's SLMP server answers requests written out byte by byte here (not
// built with fxclient's encoder): the worked examples, the end codes of
// over-limit and unsupported requests, the remote password, and framing
// on a stream.
#include "slmp_server.h"

#include <gtest/gtest.h>

#include <string>

#include "slmp_bytes.h"

namespace fxsim {
namespace {

namespace sl = fxclient::slmp;

using slmptest::bin;

// Parses device text such as "D100" and takes the result as present, so every name passed here has
// to be one the parser accepts.
sl::Address dev(std::string_view text) {
    return *sl::parseDevice(text, nullptr);
}

// The example memory: D100=1234H, D101=0005H, D102=ABCDH, M0/M2/M3/M7 on,
// X17 on, D200/D201 = 86A0H/0001H.
void fill(Fx5Plc& plc) {
    // These values are what the expected replies are built from: D100-D102 read back as the
    // little-endian words 34 12 05 00 CD AB, and D200/D201 together form the dword 000186A0H
    // (100000), read in E6 as A0 86 01 00.
    plc.set(dev("D100"), 0x1234);
    plc.set(dev("D101"), 0x0005);
    plc.set(dev("D102"), 0xABCD);
    for (const char* m : {"M0", "M2", "M3", "M7", "X17"}) {
        plc.set(dev(m), 1);
    }
    plc.set(dev("D200"), 0x86A0);
    plc.set(dev("D201"), 0x0001);
}

// A named request and the exact reply it must get, byte for byte; the name goes into SCOPED_TRACE
// so a failing case says which example it was.
struct Exchange {
    const char* name;
    std::string request;
    std::string reply;
};

TEST(SlmpServer, AnswersTheWorkedExamples) {
    const sl::FamilyProfile& fx5u = *sl::familyByName("fx5u");
    Fx5Plc binary(fx5u, sl::Code::kBinary);
    Fx5Plc ascii(fx5u, sl::Code::kAscii);
    fill(binary);
    fill(ascii);
    // In E3, eight bits from M0 come back two points to a byte, high nibble first: M0=1, M1=0
    // gives 10; M2, M3 give 11; M4, M5 give 00; M6=0, M7=1 gives 01. In E8, the point count 03C1H
    // (961) is refused with C052, and the error reply repeats the request's route and its command
    // 0401/0000.
    const Exchange binaryCases[] = {
        {"E1", bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 64 00 00 A8 03 00"),
         bin("D0 00 00 FF FF 03 00 08 00 00 00 34 12 05 00 CD AB")},
        {"E3", bin("54 00 34 12 00 00 00 FF FF 03 00 0C 00 00 00 01 04 01 00 00 00 00 90 08 00"),
         bin("D4 00 34 12 00 00 00 FF FF 03 00 06 00 00 00 10 11 00 01")},
        {"E6",
         bin("50 00 00 FF FF 03 00 14 00 00 00 03 04 00 00 02 01 64 00 00 A8 0F 00 00 9C C8 00 00 "
             "A8"),
         bin("D0 00 00 FF FF 03 00 0A 00 00 00 34 12 01 00 A0 86 01 00")},
        {"E7", bin("50 00 00 FF FF 03 00 06 00 00 00 01 01 00 00"),
         bin("D0 00 00 FF FF 03 00 14 00 00 00 46 58 35 55 2D 33 32 4D 52 2F 44 53 20 20 20 20 41 "
             "4A")},
        {"E8", bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 00 00 00 A8 C1 03"),
         bin("D0 00 00 FF FF 03 00 0B 00 52 C0 00 FF FF 03 00 01 04 00 00")},
        {"E9",
         bin("54 00 01 00 00 00 00 FF FF 03 00 14 00 00 00 02 14 00 00 02 00 00 00 00 A8 05 00 10 "
             "00 00 9D 03 00"),
         bin("D4 00 01 00 00 00 00 FF FF 03 00 02 00 00 00")},
        {"E5", bin("50 00 00 FF FF 03 00 0E 00 00 00 01 14 00 00 00 00 00 A8 01 00 34 12"),
         bin("D0 00 00 FF FF 03 00 02 00 00 00")},
    };
    // One session serves every case in both codes; no password was given, so it never starts
    // locked.
    Fx5Plc::Session session;
    for (const Exchange& x : binaryCases) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(binary.respond(x.request, session).reply, x.reply);
    }
    // E9 and E5 wrote: D0 = 1234H last, Y20 and Y21 on.
    EXPECT_EQ(binary.get(dev("D0")), 0x1234u);
    EXPECT_EQ(binary.get(dev("Y20")), 1u);
    EXPECT_EQ(binary.get(dev("Y21")), 1u);
    EXPECT_EQ(binary.get(dev("Y22")), 0u);

    // The same examples in ASCII, on a separate PLC that only reads. Words come back as hex text,
    // high digit first, so E2 ends 12340005ABCD. Its length 0010H counts 16 characters: the 4 of
    // the end code plus 12 of data.
    const Exchange asciiCases[] = {
        {"E2", "500000FF03FF000018000004010000D*0001000003", "D00000FF03FF000010000012340005ABCD"},
        {"E4", "54001234000000FF03FF000018000004010001M*0000000008",
         "D4001234000000FF03FF00000C000010110001"},
        {"E7", "500000FF03FF00000C000001010000", "D00000FF03FF0000180000FX5U-32MR/DS    4A41"},
        {"E8", "500000FF03FF000018000004010000D*00000003C1",
         "D00000FF03FF000016C05200FF03FF0004010000"},
    };
    for (const Exchange& x : asciiCases) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(ascii.respond(x.request, session).reply, x.reply);
    }
}

TEST(SlmpServer, RefusesWithTheEndCodeOfTheFault) {
    const sl::FamilyProfile& fx5u = *sl::familyByName("fx5u");
    Fx5Plc plc(fx5u, sl::Code::kBinary);
    Fx5Plc::Session session;
    // 3E binary header up to the length, then the rest.
    const auto req = [](std::string_view rest) {
        const std::string r = bin(rest);
        std::string len;
        len += static_cast<char>(r.size() & 0xFF);
        len += static_cast<char>(r.size() >> 8);
        return bin("50 00 00 FF FF 03 00") + len + r;
    };
    struct Case {
        const char* name;
        std::string request;
        uint16_t end;
    };
    // Counts and addresses are little-endian fields: 01 0E is 0E01H = 3585 bit points, BD is 189,
    // C1 is 193, and 3F 1F with 2 points is D7999-D8000.
    const Case cases[] = {
        {"3585 bits", req("00 00 01 04 01 00 00 00 00 90 01 0E"), 0xC051},
        {"189 random bits", req("00 00 02 14 01 00 BD"), 0xC053},
        {"193 random words", req("00 00 03 04 00 00 C1 00"), 0xC054},
        {"161 random write words", req("00 00 02 14 00 00 A1 00"), 0xC054},
        {"138 random write dwords", req("00 00 02 14 00 00 00 8A"), 0xC054},
        {"past D7999", req("00 00 01 04 00 00 3F 1F 00 A8 02 00"), 0xC056},
        {"LCN in batch", req("00 00 01 04 00 00 00 00 00 56 01 00"), 0xC05C},
        {"bit units on D", req("00 00 01 04 01 00 00 00 00 A8 01 00"), 0xC05C},
        {"monitor 0801", req("00 00 01 08 00 00"), 0xC059},
        {"unknown device code", req("00 00 01 04 00 00 00 00 00 B0 01 00"), 0xC05C},
        {"bytes after the data", req("00 00 01 04 00 00 00 00 00 A8 01 00 FF"), 0xC061},
        {"bit data 2", req("00 00 02 14 01 00 01 00 00 00 90 02"), 0xC060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal has to decode as a complete reply, and respond must also report it as
        // Refused.
        const Action a = plc.respond(c.request, session);
        const sl::Parsed p = sl::parseReply(sl::Code::kBinary, a.reply);
        ASSERT_EQ(p.state, sl::Parsed::State::kDone) << p.why;
        EXPECT_EQ(p.end, c.end) << std::hex << p.end;
        EXPECT_EQ(a.kind, RequestKind::Refused);
    }
    // LCN is read with 0403 dword access.
    plc.set(dev("LCN3"), 100000);
    const Action a = plc.respond(req("00 00 03 04 00 00 00 01 03 00 00 56"), session);
    EXPECT_EQ(a.reply, bin("D0 00 00 FF FF 03 00 06 00 00 00 A0 86 01 00"));
}

TEST(SlmpServer, PasswordLocksEveryConnectionUntilItUnlocks) {
    Fx5Plc plc(*sl::familyByName("fx5u"), sl::Code::kBinary, "1234");
    const std::string read = bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 64 00 00 A8 01 00");
    const std::string unlock =
        bin("50 00 00 FF FF 03 00 0C 00 00 00 30 16 00 00 04 00 31 32 33 34");
    const std::string wrong = bin("50 00 00 FF FF 03 00 0C 00 00 00 30 16 00 00 04 00 31 32 33 35");
    const std::string lock = bin("50 00 00 FF FF 03 00 06 00 00 00 31 16 00 00");
    const std::string ok = bin("D0 00 00 FF FF 03 00 02 00 00 00");
    // Gives the end code of the reply that the given session gets.
    const auto end = [&](Fx5Plc::Session& s, const std::string& r) {
        return sl::parseReply(sl::Code::kBinary, plc.respond(r, s).reply).end;
    };
    // Each Session stands for one connection: unlocking is kept in the session, not in the PLC, so
    // `second` stays locked.
    Fx5Plc::Session first;
    Fx5Plc::Session second;
    EXPECT_EQ(end(first, read), sl::kEndLocked);
    EXPECT_EQ(end(first, wrong), sl::kEndWrongPassword);
    EXPECT_EQ(plc.respond(unlock, first).reply, ok);  // E11
    EXPECT_EQ(end(first, read), 0);
    EXPECT_EQ(end(second, read), sl::kEndLocked);  // another connection is still locked
    EXPECT_EQ(plc.respond(lock, first).reply, ok);
    EXPECT_EQ(end(first, read), sl::kEndLocked);
}

TEST(SlmpServer, StreamCutsFramesByTheirLength) {
    Fx5Plc plc(*sl::familyByName("fx5u"), sl::Code::kBinary);
    fill(plc);
    // The 500 is compared with the times passed to feed and expire.
    SlmpStream stream(plc, 500);
    const std::string e1 = bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 64 00 00 A8 03 00");
    // Split across reads, then two frames in one read.
    EXPECT_TRUE(stream.feed(e1.substr(0, 5), 0).empty());
    EXPECT_TRUE(stream.feed(e1.substr(5, 6), 1).empty());
    EXPECT_EQ(stream.feed(e1.substr(11), 2).size(), 1u);
    EXPECT_EQ(stream.feed(e1 + e1, 3).size(), 2u);
    // A partial frame left past the character time-out is dropped.
    EXPECT_TRUE(stream.feed(e1.substr(0, 9), 10).empty());
    stream.expire(600);
    const auto after = stream.feed(e1, 601);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].kind, RequestKind::Read);
    // Bytes that start no frame are dropped, not answered.
    EXPECT_TRUE(stream.feed(bin("12 34 56 78 9A BC DE F0 11 22 33 44"), 700).empty());
    EXPECT_EQ(stream.feed(e1, 701).size(), 1u);
}

}  // namespace
}  // namespace fxsim

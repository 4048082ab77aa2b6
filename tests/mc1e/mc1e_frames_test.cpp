// 1E frames byte for byte: the worked examples of the adapters' manuals and
// frames built from their layout, in both codes and both directions.
#include <gtest/gtest.h>

#include <string>

#include "protocols/mc1e/mc1e.h"

namespace fxclient::mc1e {
namespace {

// Turns spaced hex text into bytes, two digits per byte, so "81 00" becomes the bytes 0x81 and
// 0x00. Spaces between pairs are skipped, and each pair must be complete.
std::string bin(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out += static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1]));
        i += 2;
    }
    return out;
}

// Builds a batch request with monitoring timer 0x0A, the value every vector here uses. The write
// vectors then add their words or bits.
Request batch(Command c, DeviceKind k, uint32_t head, uint32_t points) {
    Request r;
    r.command = c;
    r.timer = 0x0A;
    r.kind = k;
    r.head = head;
    r.points = points;
    return r;
}

// One worked example in both codes. The binary fields are spaced hex that goes through bin, and
// the ASCII fields are the frame text itself.
struct Vector {
    const char* name;
    Request request;
    std::string binaryRequest;  // hex
    std::string asciiRequest;
    Reply reply;
    std::string binaryReply;  // hex
    std::string asciiReply;
};

std::vector<Vector> vectors() {
    std::vector<Vector> v;
    // Batch read of M100-M107, M100, M102, M105 and M106 on.
    v.push_back({"BitReadM100", batch(Command::kBitRead, DeviceKind::kM, 100, 8),
                 "00 FF 0A 00 64 00 00 00 20 4D 08 00", "00FF000A4D20000000640800",
                 Reply{0x80, 0, 0, {}, {1, 0, 1, 0, 0, 1, 1, 0}, {}}, "80 00 10 10 01 10",
                 "800010100110"});
    v.push_back({"WordReadD100", batch(Command::kWordRead, DeviceKind::kD, 100, 3),
                 "01 FF 0A 00 64 00 00 00 20 44 03 00", "01FF000A4420000000640300",
                 Reply{0x81, 0, 0, {0x1234, 0x0005, 0xABCD}, {}, {}}, "81 00 34 12 05 00 CD AB",
                 "810012340005ABCD"});
    Request write = batch(Command::kWordWrite, DeviceKind::kD, 0, 2);
    write.words = {0x1234, 0xABCD};
    v.push_back({"WordWriteD0", write, "03 FF 0A 00 00 00 00 00 20 44 02 00 34 12 CD AB",
                 "03FF000A44200000000002001234ABCD", Reply{0x83, 0, 0, {}, {}, {}}, "83 00",
                 "8300"});
    // Inputs X020-X057 as two words: the octal head 20 is 10H.
    v.push_back({"WordReadX020", batch(Command::kWordRead, DeviceKind::kX, 020, 2),
                 "01 FF 0A 00 10 00 00 00 20 58 02 00", "01FF000A5820000000100200",
                 Reply{0x81, 0, 0, {0x0005, 0x8000}, {}, {}}, "81 00 05 00 00 80", "810000058000"});
    // A random word write has no head or points of its own: each entry names a device and the word
    // written to it, with Y numbered in octal as 020.
    Request random;
    random.command = Command::kWordTest;
    random.timer = 0x0A;
    random.entries = {{Device{DeviceKind::kY, 020, -1}, 0x7B29},
                      {Device{DeviceKind::kR, 26, -1}, 0x1234},
                      {Device{DeviceKind::kCN, 18, -1}, 0x0050}};
    v.push_back({"RandomWordWrite", random,
                 "05 FF 0A 00 03 00 10 00 00 00 20 59 29 7B 1A 00 00 00 20 52 34 12 12 00 00 00 "
                 "4E 43 50 00",
                 "05FF000A03005920000000107B2952200000001A1234434E000000120050",
                 Reply{0x85, 0, 0, {}, {}, {}}, "85 00", "8500"});
    // Five bits from M903, an odd count.
    Request bits = batch(Command::kBitWrite, DeviceKind::kM, 903, 5);
    bits.bits = {0, 1, 1, 0, 1};
    v.push_back({"BitWriteOdd", bits, "02 FF 0A 00 87 03 00 00 20 4D 05 00 01 10 10",
                 "02FF000A4D20000003870500011010", Reply{0x82, 0, 0, {}, {}, {}}, "82 00", "8200"});
    Request test;
    test.command = Command::kBitTest;
    test.timer = 0x0A;
    test.entries = {{Device{DeviceKind::kM, 100, -1}, 1}, {Device{DeviceKind::kY, 017, -1}, 0}};
    v.push_back({"RandomBitWrite", test,
                 "04 FF 0A 00 02 00 64 00 00 00 20 4D 01 0F 00 00 00 20 59 00",
                 "04FF000A02004D20000000640159200000000F00", Reply{0x84, 0, 0, {}, {}, {}}, "84 00",
                 "8400"});
    Request run;
    run.command = Command::kRun;
    run.timer = 0x0A;
    v.push_back({"RemoteRun", run, "13 FF 0A 00", "13FF000A", Reply{0x93, 0, 0, {}, {}, {}},
                 "93 00", "9300"});
    run.command = Command::kStop;
    v.push_back({"RemoteStop", run, "14 FF 0A 00", "14FF000A", Reply{0x94, 0, 0, {}, {}, {}},
                 "94 00", "9400"});
    run.command = Command::kModel;
    v.push_back({"ModelRead", run, "15 FF 0A 00", "15FF000A", Reply{0x95, 0, 0, {}, {}, {0xF3, 0}},
                 "95 00 F3 00", "9500F300"});
    Request loop;
    loop.command = Command::kLoopback;
    loop.timer = 0x0A;
    loop.data = {0x12, 0x34, 0xAB};
    v.push_back({"Loopback", loop, "16 FF 0A 00 03 12 34 AB", "16FF000A031234AB",
                 Reply{0x96, 0, 0, {}, {}, {0x12, 0x34, 0xAB}}, "96 00 03 12 34 AB",
                 "9600031234AB"});
    return v;
}

// Runs both codes for each vector. The client encoding must match the expected frame. The server
// must parse it back using every byte and re-encode the same frame. The server's reply must match
// too. The client then parses that reply against its request. A reply one byte short must come
// back kIncomplete.
TEST(Mc1eFrames, WorkedExamplesBothWays) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.name);
        for (const Code code : {Code::kBinary, Code::kAscii}) {
            const bool ascii = code == Code::kAscii;
            const std::string request = ascii ? v.asciiRequest : bin(v.binaryRequest);
            const std::string reply = ascii ? v.asciiReply : bin(v.binaryReply);
            EXPECT_EQ(encodeRequest(code, v.request), request) << (ascii ? "ascii" : "binary");
            // The server reads the request back and builds the same reply.
            const RequestParse rp = parseRequest(code, request);
            ASSERT_EQ(rp.state, RequestParse::State::kDone) << rp.why;
            EXPECT_EQ(rp.used, request.size());
            EXPECT_EQ(encodeRequest(code, rp.request), request);
            EXPECT_EQ(encodeReply(code, v.request, v.reply), reply);
            const ReplyParse p = parseReply(code, v.request, reply);
            ASSERT_EQ(p.state, ReplyParse::State::kDone) << p.why;
            EXPECT_EQ(p.used, reply.size());
            EXPECT_EQ(p.reply.words, v.reply.words);
            EXPECT_EQ(p.reply.bits, v.reply.bits);
            EXPECT_EQ(p.reply.data, v.reply.data);
            // One byte short is not yet a reply.
            EXPECT_EQ(parseReply(code, v.request, reply.substr(0, reply.size() - 1)).state,
                      ReplyParse::State::kIncomplete);
        }
    }
}

TEST(Mc1eFrames, ThirtyTwoBitCountersGoLowWordFirst) {
    // 32 counters from CN220 as 64 words: 12345678 is 00BC614EH.
    Request r = batch(Command::kWordWrite, DeviceKind::kCN, 220, 0x40);
    // The request names 0x40 points, 64 words for 32 counters, so all 64 words are given; only the
    // first four are set.
    r.words.assign(64, 0);
    r.words[0] = 0x614E;
    r.words[1] = 0x00BC;
    // Words 2 and 3 hold a second value, 02B90140H, also low word first.
    r.words[2] = 0x0140;
    r.words[3] = 0x02B9;
    const std::string frame = encodeRequest(Code::kAscii, r);
    // The ASCII header takes 24 characters and each word 4 more, so the first four words end at 40
    // characters and 64 words make 24 + 256.
    EXPECT_EQ(frame.substr(0, 24 + 16), "03FF000A434E000000DC4000614E00BC014002B9");
    EXPECT_EQ(frame.size(), 24u + 256u);
}

// A reply with end code 5BH carries an abnormal code after it and is four bytes in binary, while a
// 56H reply stops after the end code. encodeError must build the same frames that the parser
// takes.
TEST(Mc1eFrames, ErrorRepliesCarryTheirCodes) {
    const Request r = batch(Command::kWordRead, DeviceKind::kD, 100, 3);
    struct Case {
        Code code;
        std::string reply;
        uint8_t end;
        uint8_t abnormal;
    };
    for (const Case& c :
         {Case{Code::kBinary, bin("81 5B 10 00"), 0x5B, 0x10},
          Case{Code::kAscii, "815B1000", 0x5B, 0x10}, Case{Code::kBinary, bin("81 56"), 0x56, 0},
          Case{Code::kAscii, "8156", 0x56, 0}}) {
        const ReplyParse p = parseReply(c.code, r, c.reply);
        ASSERT_EQ(p.state, ReplyParse::State::kDone);
        EXPECT_EQ(p.used, c.reply.size());
        EXPECT_EQ(p.reply.end, c.end);
        EXPECT_EQ(p.reply.abnormal, c.abnormal);
        EXPECT_EQ(encodeError(c.code, 0x01, c.end, c.abnormal), c.reply);
    }
    EXPECT_EQ(endCodeText(0x5B, 0x10),
              "5BH/10H (the adapter cannot reach the PLC; abnormal code 10H: PC number)");
}

// A write reply (83) to a word read, and ASCII with a character that is not hex, must come back
// kBad rather than kIncomplete.
TEST(Mc1eFrames, RepliesToAnotherRequestOrNotHexAreRefused) {
    const Request r = batch(Command::kWordRead, DeviceKind::kD, 100, 1);
    for (const auto& [code, reply] :
         std::vector<std::pair<Code, std::string>>{{Code::kBinary, bin("83 00")},
                                                   {Code::kAscii, "8300"},
                                                   {Code::kAscii, "81001G34"},
                                                   {Code::kAscii, "8x00"}}) {
        EXPECT_EQ(parseReply(code, r, reply).state, ReplyParse::State::kBad) << reply;
    }
    // Bit data holds nibbles 0 and 1 only.
    const Request bits = batch(Command::kBitRead, DeviceKind::kM, 0, 2);
    // The nibble 2 in "80 00 12" is neither 0 nor 1.
    EXPECT_EQ(parseReply(Code::kBinary, bits, bin("80 00 12")).state, ReplyParse::State::kBad);
    EXPECT_EQ(parseReply(Code::kAscii, bits, "800012").state, ReplyParse::State::kBad);
}

TEST(Mc1eFrames, ServerTakesLowerCaseAndAnswersUpperCase) {
    // Lower-case hex is accepted and gives head 100; the reply comes out upper case even for a
    // word given as 0xabcd.
    const RequestParse p = parseRequest(Code::kAscii, "01ff000a4420000000640300");
    ASSERT_EQ(p.state, RequestParse::State::kDone);
    EXPECT_EQ(p.request.head, 100u);
    EXPECT_EQ(encodeReply(Code::kAscii, p.request, Reply{0x81, 0, 0, {0xabcd, 1, 2}, {}, {}}),
              "8100ABCD00010002");
}

// A request the server cannot take parses as kBad. p.end carries the end code the server should
// send back, and it is checked for each case.
TEST(Mc1eFrames, ServerSaysWhatToAnswerForBadRequests) {
    struct Case {
        Code code;
        std::string request;
        uint8_t end;
    };
    for (const Case& c :
         {Case{Code::kBinary, bin("06 FF 0A 00"), 0x50}, Case{Code::kAscii, "06FF000A", 0x50},
          Case{Code::kBinary, bin("15 00 0A 00"), 0x5B},
          Case{Code::kAscii, "01FF000AZZ20000000640300", 0x54},
          Case{Code::kBinary, bin("01 FF 0A 00 64 00 00 00 20 41 03 00"), 0x56}}) {
        const RequestParse p = parseRequest(c.code, c.request);
        EXPECT_EQ(p.state, RequestParse::State::kBad) << c.request;
        EXPECT_EQ(p.end, c.end) << c.request;
    }
    // A request cut short is waited for.
    EXPECT_EQ(parseRequest(Code::kBinary, bin("01 FF 0A 00 64 00")).state,
              RequestParse::State::kIncomplete);
}

// maxPoints gives 0 for a pairing the command refuses, such as a bit read of D. The head matters
// too: CN from 200 gives 0 for the random word write, yet the RandomWordWrite vector writes CN18.
TEST(Mc1eFrames, LimitsAreTheCommandsOwn) {
    EXPECT_EQ(maxPoints(Command::kBitRead, DeviceKind::kM, 0), 256u);
    EXPECT_EQ(maxPoints(Command::kBitRead, DeviceKind::kD, 0), 0u);
    EXPECT_EQ(maxPoints(Command::kWordRead, DeviceKind::kM, 0), 32u);
    EXPECT_EQ(maxPoints(Command::kWordRead, DeviceKind::kD, 0), 64u);
    EXPECT_EQ(maxPoints(Command::kWordWrite, DeviceKind::kY, 0), 10u);
    EXPECT_EQ(maxPoints(Command::kWordTest, DeviceKind::kCN, 200), 0u);
    EXPECT_EQ(maxPoints(Command::kBitWrite, DeviceKind::kS, 0), 160u);
    EXPECT_EQ(maxPoints(Command::kBitTest, DeviceKind::kX, 0), 80u);
    // Half the client's time-out, so the adapter's own error comes first.
    EXPECT_EQ(monitoringTimer(std::chrono::milliseconds(1000)), 2);
    EXPECT_EQ(monitoringTimer(std::chrono::milliseconds(500)), 1);
    EXPECT_EQ(monitoringTimer(std::chrono::milliseconds(3000)), 6);
}

}  // namespace
}  // namespace fxclient::mc1e

// SLMP frames byte for byte: worked examples built field by field from the
// frame layout (3E/4E, binary/ASCII), both directions.
#include <gtest/gtest.h>

#include <string>

#include "protocols/slmp/slmp.h"
#include "slmp_bytes.h"

namespace fxclient::slmp {
namespace {

using slmptest::bin;

// Parses a device name and, on failure, records the parser's reason as a test failure but still
// returns a default Address, so one bad name fails its example instead of stopping the whole
// table.
Address dev(std::string_view text) {
    std::string why;
    const auto a = parseDevice(text, &why);
    EXPECT_TRUE(a) << why;
    return a.value_or(Address{});
}

// Only the frame kind and serial are set; the 3E examples pass a default-built `{}` header
// instead.
Header h4(uint16_t serial) {
    Header h;
    h.frame = Frame::k4E;
    h.serial = serial;
    return h;
}

// `request` is built when the table is constructed, so a wrong encoder shows up as a mismatch with
// `expectRequest`. `expectData` is what the reply parser should return after the end code, and is
// empty for replies that carry only the end code.
struct Example {
    const char* name;
    Code code;
    std::string request;  // built by the code under test
    std::string expectRequest;
    std::string reply;  // a reply as a PLC sends it
    std::string expectData;
};

TEST(SlmpFrames, WorkedExamplesBuildTheirRequestsAndReadTheirReplies) {
    const Code B = Code::kBinary;
    const Code A = Code::kAscii;
    // X17 is octal, so it goes out as number 0x0F with device code 9C in E6, and D200 is the
    // single dword point; the `02 01` there counts two word points and one dword point.
    const Address randomWords[] = {dev("D100"), dev("X17")};
    const Address randomDwords[] = {dev("D200")};
    // Y20 is octal 16, which is why E9 carries `10 00 00 9D` before its value `03 00`.
    const WordEntry writeWords[] = {{dev("D0"), 5}, {dev("Y20"), 3}};
    // One word, sent low byte first as `34 12` in E5.
    const uint16_t d0[] = {0x1234};
    const Example examples[] = {
        {"E1 3E binary batch read D100x3", B,
         encodeRequest(B, {}, 0x0401, 0, batchReadBody(B, dev("D100"), 3)),
         bin("50 00 | 00 | FF | FF 03 | 00 | 0C 00 | 00 00 | 01 04 | 00 00 | 64 00 00 | A8 | 03 "
             "00"),
         bin("D0 00 | 00 | FF | FF 03 | 00 | 08 00 | 00 00 | 34 12 05 00 CD AB"),
         bin("34 12 05 00 CD AB")},
        {"E2 3E ASCII batch read D100x3", A,
         encodeRequest(A, {}, 0x0401, 0, batchReadBody(A, dev("D100"), 3)),
         "500000FF03FF000018000004010000D*0001000003",
         "D00000FF03FF00001000001234"
         "0005"
         "ABCD",
         "12340005ABCD"},
        {"E3 4E binary bit read M0x8", B,
         encodeRequest(B, h4(0x1234), 0x0401, 1, batchReadBody(B, dev("M0"), 8)),
         bin("54 00 34 12 00 00 | 00 FF FF 03 00 | 0C 00 | 00 00 | 01 04 01 00 | 00 00 00 | 90 | "
             "08 "
             "00"),
         bin("D4 00 34 12 00 00 | 00 FF FF 03 00 | 06 00 | 00 00 | 10 11 00 01"),
         bin("10 11 00 01")},
        {"E4 4E ASCII bit read M0x8", A,
         encodeRequest(A, h4(0x1234), 0x0401, 1, batchReadBody(A, dev("M0"), 8)),
         "54001234000000FF03FF000018000004010001M*0000000008",
         "D4001234000000FF03FF00000C000010110001", "10110001"},
        {"E5 3E binary write D0", B,
         encodeRequest(B, {}, 0x1401, 0, batchWriteWordsBody(B, dev("D0"), d0)),
         bin("50 00 00 FF FF 03 00 0E 00 00 00 01 14 00 00 00 00 00 A8 01 00 34 12"),
         bin("D0 00 00 FF FF 03 00 02 00 00 00"), ""},
        {"E6 3E binary random read", B,
         encodeRequest(B, {}, 0x0403, 0, randomReadBody(B, randomWords, randomDwords)),
         bin("50 00 00 FF FF 03 00 14 00 00 00 03 04 00 00 | 02 01 | 64 00 00 A8 | 0F 00 00 9C | "
             "C8 00 00 A8"),
         bin("D0 00 00 FF FF 03 00 0A 00 00 00 | 34 12 | 01 00 | A0 86 01 00"),
         bin("34 12 01 00 A0 86 01 00")},
        {"E7 type name binary", B, encodeRequest(B, {}, 0x0101, 0, ""),
         bin("50 00 00 FF FF 03 00 06 00 00 00 01 01 00 00"),
         bin("D0 00 00 FF FF 03 00 14 00 00 00 46 58 35 55 2D 33 32 4D 52 2F 44 53 20 20 20 20 41 "
             "4A"),
         "FX5U-32MR/DS    " + bin("41 4A")},
        {"E7 type name ASCII", A, encodeRequest(A, {}, 0x0101, 0, ""),
         "500000FF03FF00000C000001010000", "D00000FF03FF0000180000FX5U-32MR/DS    4A41",
         "FX5U-32MR/DS    4A41"},
        {"E9 4E binary random write", B,
         encodeRequest(B, h4(1), 0x1402, 0, randomWriteBody(B, writeWords, {})),
         bin("54 00 01 00 00 00 00 FF FF 03 00 14 00 00 00 02 14 00 00 | 02 00 | 00 00 00 A8 05 00 "
             "| 10 00 00 9D 03 00"),
         bin("D4 00 01 00 00 00 00 FF FF 03 00 02 00 00 00"), ""},
        {"E10 loopback", B, encodeRequest(B, {}, 0x0619, 0, loopbackBody(B, "ABCDE")),
         bin("50 00 00 FF FF 03 00 0D 00 00 00 19 06 00 00 05 00 41 42 43 44 45"),
         bin("D0 00 00 FF FF 03 00 09 00 00 00 05 00 41 42 43 44 45"), bin("05 00 41 42 43 44 45")},
        {"E11 unlock", B, encodeRequest(B, {}, 0x1630, 0, passwordBody(B, "1234")),
         bin("50 00 00 FF FF 03 00 0C 00 00 00 30 16 00 00 04 00 31 32 33 34"),
         bin("D0 00 00 FF FF 03 00 02 00 00 00"), ""},
        {"E11 lock", B, encodeRequest(B, {}, 0x1631, 0, ""),
         bin("50 00 00 FF FF 03 00 06 00 00 00 31 16 00 00"),
         bin("D0 00 00 FF FF 03 00 02 00 00 00"), ""},
    };
    // Each example is checked in both directions: the client builds and parses frames, and the
    // server reads requests back and rebuilds replies.
    for (const Example& e : examples) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.request, e.expectRequest);
        // The server side reads the request back to the same command.
        const Parsed req = parseRequest(e.code, e.request);
        ASSERT_EQ(req.state, Parsed::State::kDone) << req.why;
        EXPECT_EQ(req.used, e.request.size());
        // Whole replies are whole; one byte short is not.
        EXPECT_EQ(frameLength(e.code, e.reply), e.reply.size());
        // A reply one byte short is `kIncomplete` rather than `kBad`, so a reader keeps waiting
        // for more bytes instead of rejecting the frame.
        EXPECT_EQ(parseReply(e.code, e.reply.substr(0, e.reply.size() - 1)).state,
                  Parsed::State::kIncomplete);
        // Trailing bytes are appended to prove that `used` stops at the frame's end and leaves the
        // following bytes for the next parse.
        const Parsed rsp = parseReply(e.code, e.reply + "junk");
        ASSERT_EQ(rsp.state, Parsed::State::kDone) << rsp.why;
        EXPECT_EQ(rsp.used, e.reply.size());
        EXPECT_EQ(rsp.end, 0);
        EXPECT_EQ(rsp.body, e.expectData);
        // For 4E the serial must come back as sent; for 3E both sides keep the default header
        // values.
        EXPECT_EQ(rsp.header.frame, req.header.frame);
        EXPECT_EQ(rsp.header.serial, req.header.serial);
        // And the server builds the same reply from the data.
        EXPECT_EQ(encodeReply(e.code, req.header, rsp.body), e.reply);
    }
}

// Decodes the data parts of the examples by hand.
TEST(SlmpFrames, DataDecodesAsTheExamplesSay) {
    // E1/E2: three words; E6: two words then a dword, low word first.
    EXPECT_EQ(readWords(Code::kBinary, bin("34 12 05 00 CD AB"), 3),
              (std::vector<uint32_t>{0x1234, 0x0005, 0xABCD}));
    EXPECT_EQ(readWords(Code::kAscii, "12340005ABCD", 3),
              (std::vector<uint32_t>{0x1234, 0x0005, 0xABCD}));
    // With a 4-byte unit, `A0 86 01 00` is read low byte first as 0x000186A0 = 100000.
    EXPECT_EQ(readWords(Code::kBinary, bin("A0 86 01 00"), 1, 4), (std::vector<uint32_t>{100000}));
    // Three bytes cannot fill two binary words, so the result is empty.
    EXPECT_FALSE(readWords(Code::kBinary, bin("34 12 05"), 2));
    // E3/E4: bit units, first point in the high nibble.
    for (const auto& [code, data] : {std::pair{Code::kBinary, bin("10 11 00 01")},
                                     std::pair{Code::kAscii, std::string("10110001")}}) {
        // Each byte holds two points, high nibble first: 0x10 gives 1,0; 0x11 gives 1,1; 0x00
        // gives 0,0; 0x01 gives 0,1.
        Reader r(code, data);
        EXPECT_EQ(r.bits(8), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 1}));
    }
    // An odd count leaves a trailing 0 nibble; written the same way.
    const uint8_t three[] = {1, 1, 0};
    // Three bits {1,1,0} pack to 0x11, then 0x00, where the low nibble is padding.
    Writer w(Code::kBinary);
    w.bits(three);
    EXPECT_EQ(w.out(), bin("11 00"));
    // E7 in both codes.
    for (const auto& [code, data] :
         {std::pair{Code::kBinary, "FX5U-32MR/DS    " + bin("41 4A")},
          std::pair{Code::kAscii, std::string("FX5U-32MR/DS    4A41")}}) {
        // The model comes back with its padding spaces trimmed. The code is 0x4A41 in both codes:
        // in binary the bytes `41 4A` are read low first, and in ASCII it is the hex text "4A41".
        const auto t = readTypeName(code, data);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->model, "FX5U-32MR/DS");
        EXPECT_EQ(t->code, 0x4A41);
        // Writing the trimmed model back restores the padding, so the data round-trips.
        EXPECT_EQ(typeNameData(code, t->model, t->code), data);
    }
}

TEST(SlmpFrames, AbnormalEndCarriesTheErrorBlockInBothCodes) {
    // E8: 961 words from D0 -> C052 with the route, command and subcommand.
    const std::string binReq =
        encodeRequest(Code::kBinary, {}, 0x0401, 0, batchReadBody(Code::kBinary, dev("D0"), 961));
    EXPECT_EQ(binReq, bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 00 00 00 A8 C1 03"));
    EXPECT_EQ(
        encodeRequest(Code::kAscii, {}, 0x0401, 0, batchReadBody(Code::kAscii, dev("D0"), 961)),
        "500000FF03FF000018000004010000D*00000003C1");
    // The length 0x0B = 11 covers the end code (2), the echoed route (5), the command (2) and the
    // subcommand (2). In ASCII these double to 0x16 = 22.
    const std::string binRsp =
        bin("D0 00 00 FF FF 03 00 0B 00 | 52 C0 | 00 FF FF 03 00 | 01 04 | 00 00");
    const std::string ascRsp = "D00000FF03FF000016C05200FF03FF0004010000";
    EXPECT_EQ(encodeError(Code::kBinary, {}, 0xC052, 0x0401, 0), binRsp);
    EXPECT_EQ(encodeError(Code::kAscii, {}, 0xC052, 0x0401, 0), ascRsp);
    for (const auto& [code, rsp] :
         {std::pair{Code::kBinary, binRsp}, std::pair{Code::kAscii, ascRsp}}) {
        // Both codes must parse to a complete reply whose end code, command and subcommand come
        // from the error block.
        const Parsed p = parseReply(code, rsp);
        ASSERT_EQ(p.state, Parsed::State::kDone) << p.why;
        EXPECT_EQ(p.end, 0xC052);
        EXPECT_EQ(p.command, 0x0401);
        EXPECT_EQ(p.sub, 0);
    }
    // The text is the end code in four hex digits, then ": ", then its meaning.
    EXPECT_EQ(endCodeText(0xC05B), "C05B: the CPU cannot read or write this device");
    EXPECT_EQ(endCodeText(0x4031).substr(0, 6), "4031: ");
    // Every end code of the table has its own meaning.
    for (const EndCode& e : kEndCodes) {
        EXPECT_EQ(endCodeText(e.code).find("not known"), std::string::npos) << e.code;
    }
}

TEST(SlmpFrames, BadRepliesSayWhatIsWrong) {
    struct Case {
        const char* name;
        Code code;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"request subheader in a reply", Code::kBinary, bin("50 00 00 FF FF 03 00 02 00 00 00"),
         "subheader 0050H"},
        {"unknown subheader", Code::kBinary, bin("D1 00 00 FF"), "subheader 00D1H"},
        {"not hex", Code::kAscii, "D00000FF03FF0000040G00", "not a hex digit"},
        {"length shorter than the end code", Code::kBinary, bin("D0 00 00 FF FF 03 00 01 00 00"),
         "ends inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each malformed reply has to come back as `kBad` with a reason naming what is wrong. The
        // last case declares a length of one, which is less than the two-byte end code.
        const Parsed p = parseReply(c.code, c.bytes);
        ASSERT_EQ(p.state, Parsed::State::kBad);
        EXPECT_NE(p.why.find(c.why), std::string::npos) << p.why;
    }
}

TEST(SlmpDevices, NamesFollowTheFx5NumberBases) {
    struct Case {
        const char* text;
        const char* type;
        uint32_t number;
    };
    // X and Y numbers are octal; B, W, SB and SW are hex; the rest are decimal. LC, T, C and ST
    // are read as LCN, TN, CN and STN. D8000 parses here because the range check against a family
    // is separate.
    const Case good[] = {
        {"X17", "X", 15},     {"y20", "Y", 16},         {"B1F", "B", 0x1F},   {"BA", "B", 0xA},
        {"SB10", "SB", 0x10}, {"SW7FFF", "SW", 0x7FFF}, {"SM400", "SM", 400}, {"LCN0", "LCN", 0},
        {"LC5", "LCN", 5},    {"T5", "TN", 5},          {"C7", "CN", 7},      {"ST3", "STN", 3},
        {"STS3", "STS", 3},   {"LZ1", "LZ", 1},         {"W10", "W", 0x10},   {"D8000", "D", 8000},
    };
    for (const Case& c : good) {
        std::string why;
        const auto a = parseDevice(c.text, &why);
        ASSERT_TRUE(a) << c.text << ": " << why;
        EXPECT_EQ(a->type->name, c.type) << c.text;
        EXPECT_EQ(a->number, c.number) << c.text;
    }
    // Names are written back in upper case, in each device's own number base.
    EXPECT_EQ(deviceText(*parseDevice("x17", nullptr)), "X17");
    EXPECT_EQ(deviceText(*parseDevice("b1f", nullptr)), "B1F");
    // Each rejected name has a message containing its word: the wrong base, "refused" for known
    // but unsupported types, or "not an FX5 device".
    const std::pair<const char*, const char*> bad[] = {
        {"X18", "octal"},
        {"D1A", "decimal"},
        {"ZR10", "refused"},
        {"DX0", "refused"},
        {"LT0", "refused"},
        {"V0", "refused"},
        {"Q5", "not an FX5 device"},
        {"", "not an FX5 device"},
    };
    for (const auto& [text, why] : bad) {
        std::string got;
        EXPECT_FALSE(parseDevice(text, &got)) << text;
        EXPECT_NE(got.find(why), std::string::npos) << text << ": " << got;
    }
    // ASCII numbers are written in the device's own notation (octal X/Y).
    Writer w(Code::kAscii);
    w.device(dev("X17"));
    w.device(dev("B1F"));
    EXPECT_EQ(w.out(), "X*000017B*00001F");
    // "    17" is read as octal 17, which is 15.
    Reader r(Code::kAscii, "X*    17");  // leading zeros may be spaces
    EXPECT_EQ(r.device()->number, 15u);
}

TEST(SlmpLimits, FamiliesCarryTheCommandLimitsAsData) {
    const FamilyProfile* f = familyByName("FX5U");
    ASSERT_TRUE(f);
    // ASCII halves the binary batch limits, because each value takes twice the characters.
    EXPECT_EQ(limitsOf(*f, Code::kBinary).batchWords, 960u);
    EXPECT_EQ(limitsOf(*f, Code::kBinary).batchBits, 3584u);
    EXPECT_EQ(limitsOf(*f, Code::kAscii).batchWords, 480u);
    EXPECT_EQ(limitsOf(*f, Code::kAscii).batchBits, 1792u);
    const Limits& l = f->binary;
    EXPECT_TRUE(randomWriteFits(l, 160, 0));
    EXPECT_FALSE(randomWriteFits(l, 161, 0));
    // 137 dwords at 14 each is 1918, which stays within 1920.
    EXPECT_TRUE(randomWriteFits(l, 0, 137));
    EXPECT_FALSE(randomWriteFits(l, 0, 138));  // 14 x 138 > 1920
    // The model string selects the family profile; name lookup ignores case, and a model that is
    // not FX5 gives nullptr.
    EXPECT_EQ(familyOfTypeName("FX5UC-32MT/D"), familyByName("fx5uc"));
    EXPECT_EQ(familyOfTypeName("FX5U-32MR/DS"), familyByName("fx5u"));
    EXPECT_EQ(familyOfTypeName("Q03UDE"), nullptr);
    // FX5U's last X is octal 01777, which is 1023.
    EXPECT_EQ(lastOf(*f, *deviceByName("X")), 01777u);
}

}  // namespace
}  // namespace fxclient::slmp

// Typed values, the read planner, and the client end to end over the
// in-memory transport: what goes out for each device, typed round trips,
// detection, and the faults a line can have.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_plc.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace fxclient;
using namespace std::chrono_literals;
using fxtest::FakePlc;

// Parses a type name; a failure is recorded in the test and a default TypeSpec returned so the
// loop can go on.
TypeSpec type(const char* text) {
    auto t = parseType(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : TypeSpec{};
}

// ---- Values ------------------------------------------------------------------

TEST(Values, EncodeDecodeRoundTrip) {
    // One case follows a value from text through words and back to printed text; words are listed
    // as the PLC stores them.
    struct Case {
        const char* type;
        const char* text;
        std::vector<uint16_t> words;
        const char* printed;
    };
    // 32-bit values go low word first (0x12345678 becomes 0x5678, 0x1234); strings put the first
    // character in the low byte ("AB" gives 0x4241) unless /swap is given, and are padded with
    // zero words; bool arrays pack into one word from bit 0 up, so 1,0,1 gives 0x0005; raw prints
    // in decimal.
    const Case cases[] = {
        {"int16", "-2", {0xFFFE}, "-2"},
        {"uint16", "65535", {0xFFFF}, "65535"},
        {"raw", "0xBEEF", {0xBEEF}, "48879"},
        {"int32", "-2", {0xFFFE, 0xFFFF}, "-2"},
        {"uint32", "0x12345678", {0x5678, 0x1234}, "305419896"},
        {"float32", "3.25", {0x0000, 0x4050}, "3.25"},
        {"float", "-1.5", {0x0000, 0xBFC0}, "-1.5"},
        {"float32", "0.1", {0xCCCD, 0x3DCC}, "0.1"},
        {"string:3", "ABC", {0x4241, 0x0043, 0x0000}, "\"ABC\""},
        {"string:2/swap", "AB", {0x4142, 0x0000}, "\"AB\""},
        {"bool", "on", {0x0001}, "1"},
        {"bool[3]", "1,0,1", {0x0005}, "[1, 0, 1]"},
        {"int16[3]", "[1, -1, 2]", {0x0001, 0xFFFF, 0x0002}, "[1, -1, 2]"},
        {"float32[1]", "2", {0x0000, 0x4000}, "[2]"},
    };
    // Each case checks parse, encode, decode and format in turn, so a failure points at the step
    // that broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        const TypeSpec t = type(c.type);
        auto v = parseValue(t, c.text);
        ASSERT_TRUE(v) << v.error().message;
        auto words = encodeWords(t, *v);
        ASSERT_TRUE(words) << words.error().message;
        EXPECT_EQ(*words, c.words);
        auto back = decodeWords(t, *words);
        ASSERT_TRUE(back);
        EXPECT_EQ(formatValue(*back), c.printed);
    }
}

TEST(Values, RefusalsSayWhy) {
    struct Case {
        const char* type;
        const char* text;
        const char* says;
    };
    // Each refusal must be kBadValue and its message must contain the reason text, which is how
    // users learn why.
    const Case cases[] = {
        {"int16", "40000", "outside -32768..32767"},
        {"uint16", "-1", "outside 0..65535"},
        {"int16", "1.5", "not an integer"},
        {"string:1", "ABC", "string:1 holds 2"},
        {"float32", "1e39", "beyond the float32 range"},
        // What a float32 cannot hold as asked is refused, not stored as 0 or inf.
        {"float32", "1e-50", "too small for a float32 (it would be stored as 0"},
        {"float32", "-1e-40", "too small for a float32"},
        {"float32", "nan", "NaN"},
        {"float32", "inf", "infinity"},
        {"float32[2]", "1, 3.5e38", "beyond the float32 range"},
        {"bool", "2", "not on/off"},
        {"int16[2]", "1", "takes 2 values, got 1"},
        {"uint32", "abc", "not an integer"},
    };
    for (const Case& c : cases) {
        auto v = parseValue(type(c.type), c.text);
        ASSERT_FALSE(v) << c.type << " " << c.text;
        EXPECT_EQ(v.error().code, ErrorCode::kBadValue);
        EXPECT_NE(v.error().message.find(c.says), std::string::npos) << v.error().message;
    }
    // A 32-bit integer that a float32 cannot hold exactly is refused.
    Value big{type("float32"), {Scalar{int64_t{16777217}}}};
    EXPECT_FALSE(coerceValue(type("float32"), big));
    // Numbers convert only where nothing is lost: 1.0 is a bit, 0.5 is not;
    // 2.0 is an int16, 2.5 is not.
    const TypeSpec bit = type("bool");
    EXPECT_TRUE(coerceValue(bit, Value{bit, {Scalar{1.0}}}));
    EXPECT_FALSE(coerceValue(bit, Value{bit, {Scalar{0.5}}}));
    EXPECT_TRUE(coerceValue(type("int16"), Value{type("int16"), {Scalar{2.0}}}));
    EXPECT_FALSE(coerceValue(type("int16"), Value{type("int16"), {Scalar{2.5}}}));
    // The smallest normal float32 and the largest are stored as asked.
    EXPECT_TRUE(parseValue(type("float32"), "1.1754944e-38"));
    EXPECT_TRUE(parseValue(type("float32"), "-3.4028235e38"));  // as FLT_MAX prints
    EXPECT_FALSE(parseValue(type("float32"), "3.4028236e38"));
}

TEST(Values, TypeNames) {
    // Unknown widths, a string or array of size 0, arrays of strings, a size on a number and an
    // unclosed bracket are all type errors.
    for (const char* bad :
         {"int8", "string", "string:0", "int16[0]", "string:2[3]", "int16:2", "int16[2"}) {
        auto t = parseType(bad);
        ASSERT_FALSE(t) << bad;
        EXPECT_EQ(t.error().code, ErrorCode::kBadType);
    }
    // Type names are matched without regard to case and printed back in lower case.
    EXPECT_EQ(typeName(type("FLOAT32[4]")), "float32[4]");
    EXPECT_EQ(typeName(type("string:8/swap")), "string:8/swap");
    EXPECT_EQ(type("string:8").wordsPerElement(), 8u);
    auto tag = parseTag("D200:string:4");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->type.type, ValueType::kString);
    // A tag with no type takes its device's: 32-bit for CN200, a bit for M5.
    EXPECT_EQ(parseTag("CN200")->type.type, ValueType::kInt32);
    EXPECT_EQ(parseTag("M5")->type.type, ValueType::kBool);
}

// ---- The client over the in-memory transport ------------------------------------

struct Fixture {
    // The force origin is handed to FakePlc, 0x8000 for FX3U and 0 for the older families in these
    // tests; the family given here overrides any in the options, and the 30 ms time-out keeps the
    // silence cases quick.
    explicit Fixture(Family f, uint32_t forceOrigin = 0x8000, Options o = {}) : plc(forceOrigin) {
        o.family = f;
        o.timeout = 30ms;
        auto c = Client::create(o, makeMemoryTransport(plc.responder()));
        EXPECT_TRUE(c);
        client = std::move(*c);
    }
    FakePlc plc;
    std::unique_ptr<Client> client;
};

TEST(ClientFrames, DevicesBecomeTheseFrames) {
    struct Case {
        Family family;
        // Bodies are what the fake PLC saw, e.g. FX1N "r D123 int32" gives "010F604": command 0,
        // address 0x1000 + 2*123 = 0x10F6, 4 bytes; FX3U reads use "E00" and addresses from
        // 0x4000.
        const char* action;  // "r DEV TYPE", "w DEV TYPE VALUE", "s DEV", "c DEV"
        std::vector<std::string> bodies;
    };
    const Case cases[] = {
        {Family::kFX1N, "r D123 int32", {"010F604"}},
        {Family::kFX1N, "w D123 raw[2] 0x1234,0xABCD", {"110F6043412CDAB"}},
        {Family::kFX1N, "r M8000 bool", {"001E001"}},
        {Family::kFX1N, "r Y0 bool", {"000A001"}},
        {Family::kFX1N, "s Y0", {"70005"}},
        {Family::kFX1N, "c Y0", {"80005"}},
        {Family::kFX1N, "s M0", {"70008"}},
        {Family::kFX1N, "s M8000", {"7000F"}},
        {Family::kFX1N, "s S0", {"70000"}},
        {Family::kFX1N, "s TS0", {"70006"}},
        {Family::kFX1N, "s CS0", {"7000E"}},
        {Family::kFX1N, "r D600 int16", {"E0044B002"}},
        {Family::kFX1N, "s M1024", {"E70004"}},
        {Family::kFX3U, "r D0 int16", {"E00400002"}},
        {Family::kFX3U, "w D0 int16 0x1234", {"E104000023412"}},
        {Family::kFX3U, "r TN0 int16", {"E00100002"}},
        {Family::kFX3U, "r M0 bool", {"E00880001"}},
        {Family::kFX3U, "s M0", {"E70040"}},
        {Family::kFX3U, "c Y0", {"E8005E"}},
        {Family::kFX3U, "s S0", {"E70067"}},
        {Family::kFX3U, "s M8000", {"7000F"}},
        {Family::kFX3U, "r D8003 int16", {"00E0602"}},
        {Family::kFX3U, "r CN200 int32", {"E000C0004"}},
        // Bit of a register: read the word; setting it writes the word back.
        {Family::kFX3U, "r D20.3 bool", {"E00402802"}},
        {Family::kFX3U, "s D20.3", {"E00402802", "E104028020800"}},
        // Packed bits are written with one force each.
        {Family::kFX3U, "w M0 bool[2] 1,0", {"E70040", "E80140"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(familyName(c.family)) + " " + c.action);
        // A fresh PLC and client for each case, so bodies() holds only that case's frames.
        Fixture fx(c.family, c.family == Family::kFX3U ? 0x8000 : 0);
        std::istringstream in(c.action);
        std::string op, dev, ty, value;
        in >> op >> dev >> ty >> value;
        if (op == "r") {
            auto v = fx.client->read(dev, ty);
            EXPECT_TRUE(v) << v.error().message;
        } else if (op == "w") {
            auto s = fx.client->write(dev, ty, value);
            EXPECT_TRUE(s) << s.error().message;
        } else {
            // "s" sets the bit and "c" clears it through setBit.
            auto s = fx.client->setBit(*parseDevice(dev), op == "s");
            EXPECT_TRUE(s) << s.error().message;
        }
        // Comparing the exact bodies pins down command, address and byte count for each device.
        EXPECT_EQ(fx.plc.bodies(), c.bodies);
    }
}

TEST(ClientValues, TypedRoundTripsOverTheLine) {
    const char* cases[][3] = {
        {"D7000", "float32", "-12.5"},
        {"D100", "int32", "-100000"},
        {"D102", "uint32", "4000000000"},
        {"D200", "string:4", "HELLO"},
        {"D300", "int16[5]", "[1, -2, 3, -4, 5]"},
        {"D7990", "raw[10]", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
        {"CN200", "int32", "-7"},
        {"M100", "bool[12]", "[1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1]"},
        {"D8300", "uint16", "777"},
        {"D40.F", "bool", "1"},
        {"D0", "float32[40]", ""},  // over two frames
    };
    Fixture fx(Family::kFX3U);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " " + c[1]);
        std::string text = c[2];
        // The empty case builds 40 values "0.5,1.5,...,39.5" at run time instead of writing them
        // out.
        if (text.empty()) {
            for (int i = 0; i < 40; ++i) {
                text += (i ? "," : "") + std::to_string(i) + ".5";
            }
        }
        auto s = fx.client->write(c[0], c[1], text);
        ASSERT_TRUE(s) << s.error().message;
        auto v = fx.client->read(c[0], c[1]);
        ASSERT_TRUE(v) << v.error().message;
        auto expected = parseValue(*parseType(c[1]), text);
        // Comparing formatted text checks the value as the type prints it, not as it was typed.
        EXPECT_EQ(formatValue(*v), formatValue(*expected));
    }
    EXPECT_EQ(fx.plc.word(true, 0x4000 + 2 * 200), 0x4548);  // "HE", low byte first
    // -7 as an int32 has 0xFFF9 as its low word, stored at C200's extended address 0x0C00.
    EXPECT_EQ(fx.plc.word(true, 0x0C00), 0xFFF9);            // C200 low word
}

TEST(ClientWrites, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* device;
        const char* type;
        const char* value;
        ErrorCode code;
    };
    // D8511 int32 would run past the last register and D7999 int32 would reach into D8000, a
    // separate range; both are refused as out of range.
    const Case cases[] = {
        {"X0", "bool", "1", ErrorCode::kReadOnly},
        {"X0", "", "1", ErrorCode::kReadOnly},
        {"D8600", "int16", "1", ErrorCode::kOutOfRange},
        {"D8511", "int32", "1", ErrorCode::kOutOfRange},  // runs past the last register
        {"D7999", "int32", "1", ErrorCode::kOutOfRange},  // would join D8000
        {"D7998", "raw[3]", "1,2,3", ErrorCode::kOutOfRange},
        {"M7680", "bool", "1", ErrorCode::kOutOfRange},
        {"D100", "bool", "1", ErrorCode::kBadType},
        {"CN200", "int16", "1", ErrorCode::kBadType},
        {"D100", "int16", "70000", ErrorCode::kBadValue},
        {"Q1", "int16", "1", ErrorCode::kBadName},
        {"D1", "int7", "1", ErrorCode::kBadType},
    };
    Fixture fx(Family::kFX3U);
    for (const Case& c : cases) {
        auto s = fx.client->write(c.device, c.type, c.value);
        ASSERT_FALSE(s) << c.device;
        EXPECT_EQ(s.error().code, c.code) << s.error().message;
    }
    auto s = fx.client->setBit(*parseDevice("X3"), true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, ErrorCode::kReadOnly);
    // Every refusal, setBit included, happened in the client: the fake PLC received no request.
    EXPECT_TRUE(fx.plc.requests.empty());
}

// ---- Detection -------------------------------------------------------------------

TEST(Detection, PicksTheFamilyFromTheModelCode) {
    struct Case {
        uint16_t d8101;
        uint16_t d8001;
        Family family;
    };
    // Detection reads D8101 and then D8001; the cases list which pair of codes maps to which
    // family, including a zero D8101 that leaves the choice to D8001.
    const Case cases[] = {
        {16100, 24100, Family::kFX3U}, {28100, 24100, Family::kFX3G}, {0, 26100, Family::kFX1N},
        {0, 22210, Family::kFX1S},     {0, 24100, Family::kFX2N},
    };
    for (const Case& c : cases) {
        Fixture fx(Family::kAuto);
        // The two codes sit in the classic space at 0x0E00 + 2*101 = 0x0ECA and 0x0E00 + 2*1 =
        // 0x0E02.
        fx.plc.setWord(false, 0x0ECA, c.d8101);
        fx.plc.setWord(false, 0x0E02, c.d8001);
        auto f = fx.client->family();
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(*f, c.family);
        ASSERT_TRUE(fx.client->detection());
        EXPECT_EQ(fx.client->detection()->d8001, c.d8001);
        EXPECT_EQ(fx.plc.bodies(), (std::vector<std::string>{"00ECA02", "00E0202"}));
    }
}

TEST(Detection, AnUnknownCodeAsksForTheFamily) {
    // D8101 stays 0 and D8001 holds a code no family matches; detection runs on the first read and
    // fails it.
    Fixture fx(Family::kAuto);
    fx.plc.setWord(false, 0x0E02, 31000);
    auto v = fx.client->read("D0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, ErrorCode::kUnsupported);
    EXPECT_NE(v.error().message.find("D8001=31000"), std::string::npos) << v.error().message;
    EXPECT_NE(v.error().message.find("name the family"), std::string::npos);
}

// ---- Plans ---------------------------------------------------------------------

std::vector<TagRef> tags(std::initializer_list<const char*> texts) {
    // Parsed tags keep the order given, so a plan's slot i matches texts[i].
    std::vector<TagRef> out;
    for (const char* t : texts) {
        auto r = parseTag(t);
        EXPECT_TRUE(r) << t;
        out.push_back(*r);
    }
    return out;
}

TEST(Plans, MergeCloseTagsAndSplitAtTheFrameLimit) {
    Fixture fx(Family::kFX3U);
    // D0, D1 and D5 lie within the gap (8 bytes); D100 is far; D0-D31 fill
    // one 64-byte frame and D32 starts the next; M0 and M8 share the bit
    // space; M8000 is classic.
    auto p = fx.client->plan(tags({"D0", "D1", "D5", "D100", "M0", "M8", "M8000", "D9000"}));
    ASSERT_TRUE(p);
    // Four blocks: M8000 in the classic space, D0-D5 (12 bytes, D1 and D5 merged), D100 at 0x4000
    // + 200 = 0x40C8, and M0 with M8 in 2 bytes at 0x8800; D9000 gets no block.
    ASSERT_EQ(p->transactions(), 4u);
    EXPECT_FALSE(p->blocks[0].extended);  // M8000: the classic space sorts first
    EXPECT_EQ(p->blocks[0].address, 0x01E0u);
    EXPECT_EQ(p->blocks[1].address, 0x4000u);
    EXPECT_EQ(p->blocks[1].bytes, 12u);
    EXPECT_EQ(p->blocks[2].address, 0x40C8u);
    EXPECT_EQ(p->blocks[3].address, 0x8800u);
    EXPECT_EQ(p->blocks[3].bytes, 2u);
    // Slot 2 is D5, 5 words into the block starting at D0: offset 10 bytes.
    EXPECT_EQ(p->slots[2].offset, 10u);
    ASSERT_TRUE(p->slots[7].error);
    EXPECT_EQ(p->slots[7].error->code, ErrorCode::kOutOfRange);

    // int16[32] is exactly 64 bytes, so D32 cannot join it and opens a second transaction.
    auto full = fx.client->plan(tags({"D0:int16[32]", "D32"}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->transactions(), 2u);
    EXPECT_EQ(full->blocks[0].bytes, 64u);

    // A tag bigger than a frame takes a chain of frames and comes back whole.
    fx.plc.setWord(true, 0x4000 + 2 * 99, 0xABCD);
    auto big = fx.client->plan(tags({"D0:raw[100]", "D50", "D101"}));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->transactions(), 4u);  // 64 + 64 + 64 + 8 bytes; D101 joins the last
    auto values = fx.client->execute(*big);
    ASSERT_TRUE(values[0]);
    EXPECT_EQ(std::get<int64_t>(values[0]->items[99]), 0xABCD);
    EXPECT_TRUE(values[1] && values[2]);

    // A 32-bit value is never torn over two frames.
    auto torn = fx.client->plan(tags({"D0:int16[31]", "D31:int32"}));
    ASSERT_TRUE(torn);
    EXPECT_EQ(torn->blocks[1].address, 0x4000u + 62);
    EXPECT_EQ(torn->slots[1].offset, 0u);
}

TEST(Plans, LineTimeOfRequestsAndReplies) {
    Fixture fx(Family::kFX3U);
    auto p = fx.client->plan(tags({"D0", "M8000"}));
    ASSERT_TRUE(p);
    // E00 request 13 + reply 2*2+4; '0' request 11 + reply 2*1+4.
    EXPECT_EQ(p->lineBytes(), 13u + 8 + 11 + 6);
    // 7E1 costs 10 bits a character, so 38 characters take 380 bits, 380000000 / 9600 = 39583.3
    // microseconds, rounded up to 39584; 8E1 costs 11 bits, rounded up the same way.
    EXPECT_EQ(p->lineTime(Line{9600, 7, 'E', 1}).count(), 38 * 10 * 1000000 / 9600 + 1);
    EXPECT_EQ(p->lineTime(Line{9600, 8, 'E', 1}).count(), (38 * 11 * 1000000 + 9599) / 9600);
}

TEST(Plans, TagsThatSpanTwoPlacesAreRefusedWithTheReason) {
    // On FX1N, D511 is the last classic register at 0x13FE and D512 lies in the extended space at
    // 0x4400, so a 32-bit value at D511 would need two different commands.
    Fixture fx(Family::kFX1N, 0);
    auto p = fx.client->plan(tags({"D511:int32", "D510"}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->slots[0].error);
    EXPECT_NE(p->slots[0].error->message.find("D511 and D512"), std::string::npos)
        << p->slots[0].error->message;
    // read() and write() refuse a value that two places (two frames with two
    // commands) would tear, before anything is sent; whole elements on both
    // sides go out in one frame each.
    struct Case {
        Family family;
        const char* device;
        const char* type;
        const char* says;
    };
    const Case refused[] = {
        {Family::kFX1N, "D511", "uint32", "D511 and D512"},
        {Family::kFX2N, "D509", "int32[2]", "D511 and D512"},
        {Family::kFX3U, "D8255", "int32", "D8255 and D8256"},
        {Family::kFX3U, "D8253", "float32[2]", "D8255 and D8256"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.device) + " " + c.type);
        Fixture f(c.family, c.family == Family::kFX3U ? 0x8000 : 0);
        auto v = f.client->read(c.device, c.type);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().code, ErrorCode::kUnsupported);
        EXPECT_NE(v.error().message.find(c.says), std::string::npos) << v.error().message;
        auto w =
            f.client->write(c.device, c.type, std::string(c.type).ends_with(']') ? "1,2" : "1");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().code, ErrorCode::kUnsupported) << w.error().message;
        // Refused before sending: the fake PLC saw nothing.
        EXPECT_TRUE(f.plc.requests.empty());
    }
    fx.plc.setWord(false, 0x13FE, 0x5678);
    fx.plc.setWord(true, 0x4400, 0x1234);
    // raw[2] has 16-bit elements, so it may cross the boundary: one classic read for D511, one
    // extended read for D512.
    auto v = fx.client->read("D511", "raw[2]");
    ASSERT_TRUE(v) << v.error().message;
    // 22136 is 0x5678 and 4660 is 0x1234, the words set at D511 and D512.
    EXPECT_EQ(formatValue(*v), "[22136, 4660]");
    ASSERT_TRUE(fx.client->write("D510", "int32[2]", "1,2"));
    // The int32[2] write at D510 goes out as D510-D511 in a classic '1' write and D512-D513 in an
    // extended E10 write, each element whole on its own side.
    EXPECT_EQ(fx.plc.bodies(), (std::vector<std::string>{"013FE02", "E00440002", "113FC0401000000",
                                                         "E104400040200"
                                                         "0000"}));
}

TEST(Plans, BlocksStayInOneRowAndOneRange) {
    struct Case {
        Family family;
        std::vector<const char*> tags;
        size_t blocks;
    };
    const Case cases[] = {
        // The classic D8000 row ends where D0 begins (0x0FFE, 0x1000).
        {Family::kFX1N, {"D8255", "D0"}, 2},
        // M7679 is the last byte of the M row; Y0 starts the next one.
        {Family::kFX3U, {"M7679", "Y0"}, 2},
        // One row, but FX1S has no CS32-CS234: the hole is not read.
        {Family::kFX1S, {"CS31", "CS235"}, 2},
        {Family::kFX1S, {"CS0", "CS31"}, 1},
        {Family::kFX3U, {"D0", "D3"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags[0]);
        Fixture fx(c.family, c.family == Family::kFX3U ? 0x8000 : 0);
        std::vector<TagRef> refs;
        for (const char* t : c.tags) {
            refs.push_back(*parseTag(t));
        }
        // Each case is planned and then executed, so a block that crosses a row or a hole would
        // show as a failed read.
        auto p = fx.client->plan(refs);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->transactions(), c.blocks);
        for (const auto& r : fx.client->execute(*p)) {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
}

TEST(Plans, NoFrameCutsAnElement) {
    Options o;
    // A 30-byte frame limit makes the splitting visible with small tags.
    o.maxFrameBytes = 30;
    Fixture fx(Family::kFX3U, 0x8000, o);
    for (uint16_t i = 0; i < 40; ++i) {
        // Each Di holds i, so a 32-bit value at Di reads back as i + ((i+1) << 16).
        fx.plc.setWord(true, 0x4000 + 2u * i, i);
    }
    // A chain for a long tag ends its frames between its elements (28 bytes,
    // not 30); a 32-bit tag that a chain of 16-bit values would cut gets a
    // block of its own.
    auto p = fx.client->plan(tags({"D0:int32[10]", "D20:int16[20]", "D34:int32"}));
    ASSERT_TRUE(p);
    std::vector<uint32_t> sizes;
    for (const auto& b : p->blocks) {
        sizes.push_back(b.bytes);
    }
    // int32[10] is 40 bytes: 28 (seven whole elements) then 12; int16[20] is 30 then 10; D34:int32
    // would sit across that 30-byte cut, so it gets its own 4-byte block, the fifth.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{28, 12, 30, 10, 4}));
    auto r = fx.client->execute(*p);
    ASSERT_TRUE(r[2]) << r[2].error().message;
    EXPECT_EQ(std::get<int64_t>(r[2]->scalar()), 34 + (35 << 16));
    ASSERT_TRUE(r[0]);
    // Element 9 of D0:int32[10] is D18 and D19, from the second frame of the chain.
    EXPECT_EQ(std::get<int64_t>(r[0]->items[9]), 18 + (19 << 16));
    EXPECT_EQ(p->slots[2].block, 4);
    // A string bigger than a frame is refused, in plans and in reads.
    auto big = fx.client->plan(tags({"D100:string:16"}));
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->slots[0].error);
    EXPECT_NE(big->slots[0].error->message.find("more than a frame carries (30)"),
              std::string::npos)
        << big->slots[0].error->message;
    // string:16 takes 32 bytes, past the 30-byte limit, while string:15 takes exactly 30.
    EXPECT_FALSE(fx.client->read("D100", "string:16"));
    EXPECT_TRUE(fx.client->read("D100", "string:15"));
    // 32-bit counters read as raw words stay whole too (28 bytes, not 30).
    auto counters = fx.client->plan(tags({"CN200:raw[20]"}));
    ASSERT_TRUE(counters);
    // CN200 holds 32-bit counters, so even raw words are cut only between counters: 28 bytes, not
    // 30.
    EXPECT_EQ(counters->blocks[0].bytes, 28u);
}

TEST(Limits, FamilyDefaultsAndOptions) {
    EXPECT_EQ(familyFrameLimits(Family::kFX1N).classicWriteBytes, 32u);
    EXPECT_EQ(familyFrameLimits(Family::kFX3U).classicWriteBytes, 64u);
    // Without a detected family the smaller classic write limit is used.
    EXPECT_EQ(familyFrameLimits(Family::kAuto).classicWriteBytes, 32u);
    EXPECT_EQ(familyFrameLimits(Family::kAuto).frameBytes, 64u);
    struct Case {
        Family family;
        uint32_t classicLimit;  // 0: the family's
        const char* device;
        std::vector<size_t> frames;  // data bytes of each write
    };
    const Case cases[] = {
        {Family::kFX2N, 0, "D0", {32, 8}},          // old models: 32-byte '1' writes
        {Family::kFX3U, 0, "D8000", {40}},          // FX3: 64
        {Family::kFX3U, 16, "D8000", {16, 16, 8}},  // named in the options
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Options o;
        o.maxClassicWriteBytes = c.classicLimit;
        Fixture fx(c.family, c.family == Family::kFX3U ? 0x8000 : 0, o);
        ASSERT_TRUE(
            fx.client->write(c.device, "int16[20]", "1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10"));
        std::vector<size_t> frames;
        for (const auto& b : fx.plc.bodies()) {
            // Characters 5-6 of a body are the byte count in hex, after the one-character command
            // and four-character address, e.g. "04" in "113FC04".
            frames.push_back(std::stoul(b.substr(5, 2), nullptr, 16));
        }
        // 20 int16 values make 40 bytes: 32 + 8 for FX2N, one frame for FX3U, and 16 + 16 + 8 with
        // a 16-byte limit from the options.
        EXPECT_EQ(frames, c.frames);
        auto limits = fx.client->frameLimits();
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->classicWriteBytes,
                  c.classicLimit ? c.classicLimit : familyFrameLimits(c.family).classicWriteBytes);
    }
}

// ---- Faults ----------------------------------------------------------------------

TEST(Faults, EachFaultHasItsErrorAndCounters) {
    // A framed reply holding the bytes 34 12, which raw decodes as 0x1234 (low byte first).
    const std::string ok = fxtest::frame("3412");
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> script;
        ErrorCode code;  // kNone-like: the read succeeds when code is kUnsupported
        bool succeeds;
        uint64_t Counters::*counter;
        uint64_t count;
    };
    // Changing the last character of a good reply breaks its sum check without changing its
    // length.
    std::string badSum = ok;
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    const Case cases[] = {
        // A refusal is the PLC's answer: not asked again.
        {"NAK", {"\x15", "\x15", "\x15"}, ErrorCode::kNak, false, &Counters::naks, 1},
        {"NAK then data", {"\x15", ok}, ErrorCode::kNak, false, &Counters::retries, 0},
        {"silence", {"", "", ""}, ErrorCode::kTimeout, false, &Counters::timeouts, 3},
        {"bad sum",
         {badSum, badSum, badSum},
         ErrorCode::kChecksum,
         false,
         &Counters::checksumErrors,
         3},
        {"short",
         {ok.substr(0, 5), ok.substr(0, 5), ok.substr(0, 5)},
         ErrorCode::kInvalidReply,
         false,
         &Counters::invalidReplies,
         3},
        {"garbage",
         {"\x06\x06\x06\x06\x06\x06\x06\x06", "", ok},
         ErrorCode::kInvalidReply,
         true,
         &Counters::invalidReplies,
         1},
        // A broken link is reopened once and the read carried out there.
        {"drop, drop",
         {std::nullopt, std::nullopt},
         ErrorCode::kTransportDown,
         false,
         &Counters::transportErrors,
         2},
        {"drop then data",
         {std::nullopt, ok},
         ErrorCode::kTransportDown,
         true,
         &Counters::reconnects,
         1},
    };
    // A fresh fixture per case, so each counter starts at zero and counts only that case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx(Family::kFX3U);
        fx.plc.script = c.script;
        auto v = fx.client->read("D0", "raw");
        // The member pointer picks the one counter each case is about.
        EXPECT_EQ(fx.client->counters().*c.counter, c.count);
        if (c.succeeds) {
            ASSERT_TRUE(v) << v.error().message;
            EXPECT_EQ(std::get<int64_t>(v->scalar()), 0x1234);
            continue;
        }
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().code, c.code);
        // The message names the device, the frame and the port.
        EXPECT_NE(v.error().message.find("D0"), std::string::npos) << v.error().message;
        EXPECT_NE(v.error().message.find("memory"), std::string::npos) << v.error().message;
    }
}

TEST(Faults, ADropMidPlanFailsOnlyThatBlockAndTheNextRequestReconnects) {
    Fixture fx(Family::kFX3U);
    fx.plc.setWord(true, 0x4000, 11);
    fx.plc.setWord(true, 0x4000 + 2000, 22);
    fx.plc.setWord(true, 0x4000 + 4000, 33);
    auto p = fx.client->plan(tags({"D0", "D1000", "D2000"}));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->transactions(), 3u);
    // The first block is answered, the line drops on the second, and again
    // on its new link.
    fx.plc.script = {fxtest::frame("0B00"), std::nullopt, std::nullopt};
    auto r = fx.client->execute(*p);
    ASSERT_TRUE(r[0]);
    EXPECT_EQ(std::get<int64_t>(r[0]->scalar()), 11);
    ASSERT_FALSE(r[1]);
    EXPECT_EQ(r[1].error().code, ErrorCode::kTransportDown);
    EXPECT_NE(r[1].error().message.find("D1000"), std::string::npos) << r[1].error().message;
    ASSERT_TRUE(r[2]) << r[2].error().message;  // reopened for the third block
    EXPECT_EQ(std::get<int64_t>(r[2]->scalar()), 33);
    // One reconnect for D1000's retry and one more before the third block.
    EXPECT_EQ(fx.client->counters().reconnects, 2u);
}

TEST(Faults, AWriteSaysWhenItsOutcomeIsUnknown) {
    const std::string ack = "\x06";
    const std::string nak = "\x15";
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> script;
        ErrorCode code;
        size_t requests;
    };
    const Case cases[] = {
        // Refused: the PLC took it not, and is not asked again.
        {"NAK", {nak, nak, nak}, ErrorCode::kNak, 1},
        // No answer: any copy may have been carried out.
        {"silence", {"", "", ""}, ErrorCode::kOutcomeUnknown, 3},
        {"silence, then NAK", {"", nak, nak}, ErrorCode::kOutcomeUnknown, 2},
        {"a character that is not ACK", {"X", "X", "X"}, ErrorCode::kOutcomeUnknown, 3},
        // The line dropped while the request went out: not sent again.
        {"drop while sending", {std::nullopt}, ErrorCode::kOutcomeUnknown, 1},
        {"silence, then ACK", {"", ack}, ErrorCode::kBadName, 2},  // succeeds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx(Family::kFX3U);
        fx.plc.script = c.script;
        auto s = fx.client->write("D0", "int16", "5");
        EXPECT_EQ(fx.plc.requests.size(), c.requests);
        // kBadName in the table marks the case that succeeds.
        if (c.code == ErrorCode::kBadName) {
            EXPECT_TRUE(s) << s.error().message;
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, c.code) << s.error().message;
        // Only an unknown outcome warns that the write may have reached the PLC.
        const bool unknown = c.code == ErrorCode::kOutcomeUnknown;
        EXPECT_EQ(s.error().message.find("may have reached the PLC") != std::string::npos, unknown)
            << s.error().message;
    }
    EXPECT_EQ(errorCodeName(ErrorCode::kOutcomeUnknown), "outcome unknown");
}

TEST(Faults, AWriteOfSeveralFramesSaysWhatWasWritten) {
    Fixture fx(Family::kFX3U);
    // 80 bytes: D0-D31 in the first frame, D32-D39 in the second.
    fx.plc.script = {std::string("\x06"), std::string("\x15"), std::string("\x15"),
                     std::string("\x15")};
    std::string forty = "0";
    for (int i = 1; i < 40; ++i) {
        forty += "," + std::to_string(i);
    }
    auto s = fx.client->write("D0", "int16[40]", forty);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, ErrorCode::kNak);
    EXPECT_NE(s.error().message.find("writing D32-D39"), std::string::npos) << s.error().message;
    EXPECT_NE(s.error().message.find("D0-D31 was written and acknowledged"), std::string::npos)
        << s.error().message;
    // Bits: each force its own frame.
    Fixture bits(Family::kFX3U);
    // The first force is acknowledged and the second refused, so only M0 is reported as written.
    bits.plc.script = {std::string("\x06"), std::string("\x15"), std::string("\x15"),
                       std::string("\x15")};
    auto b = bits.client->write("M0", "bool[3]", "1,1,1");
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message.find("M0 was written"), std::string::npos) << b.error().message;
}

// The in-memory line, as a port whose name may lead to another PLC.
class MovablePort final : public Transport {
  public:
    // Passes everything to the memory transport but reports a port whose PLC may change, which
    // makes the client check the PLC on each open.
    explicit MovablePort(Responder r) : inner_(makeMemoryTransport(std::move(r))) {}
    Status open() override { return inner_->open(); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    Status write(std::span<const uint8_t> b, Clock::time_point d) override {
        return inner_->write(b, d);
    }
    Result<size_t> read(std::span<uint8_t> b, Clock::time_point d) override {
        return inner_->read(b, d);
    }
    void discardInput() override { inner_->discardInput(); }
    bool mayChangePlc() const override { return true; }
    std::string describe() const override { return "movable"; }

  private:
    std::unique_ptr<Transport> inner_;
};

TEST(Faults, AReopenedPortMustHoldTheSamePlc) {
    FakePlc plc;
    plc.setWord(false, 0x0E02, 26210);
    Options o;
    o.family = Family::kFX1N;
    o.timeout = 20ms;
    auto c = Client::create(o, std::make_unique<MovablePort>(plc.responder()));
    ASSERT_TRUE(c);
    // No answer to the check at the first open: each attempt checks again.
    plc.script = {"", "", ""};
    auto v = (*c)->read("D0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, ErrorCode::kTimeout) << v.error().message;
    EXPECT_EQ(plc.bodies(), (std::vector<std::string>(3, "00E0202")));
    // The code is noted when it comes, and compared at every reopen.
    ASSERT_TRUE((*c)->read("D0"));
    (*c)->close();
    ASSERT_TRUE((*c)->read("D0"));
    // D8001 now differs from the code noted at the first successful open.
    plc.setWord(false, 0x0E02, 24100);
    (*c)->close();
    plc.requests.clear();
    auto w = (*c)->write("D0", "int16", "5");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, ErrorCode::kTransportDown);
    EXPECT_NE(w.error().message.find("D8001=24100, where the PLC first seen on it had "
                                     "D8001=26210"),
              std::string::npos)
        << w.error().message;
    // After the reopen only the D8001 check went out; the write was stopped by the mismatch.
    EXPECT_EQ(plc.bodies(), (std::vector<std::string>{"00E0202"}));  // no write went out
}

TEST(Faults, EnqCheckOnEveryOpen) {
    Options o;
    o.enqCheck = true;
    Fixture fx(Family::kFX3U, 0x8000, o);
    ASSERT_TRUE(fx.client->read("D0"));
    ASSERT_TRUE(fx.client->ping());
    // With enqCheck, each open is preceded by ENQ, and ping is itself an ENQ.
    EXPECT_EQ(fx.plc.bodies(), (std::vector<std::string>{"ENQ", "E00400002", "ENQ"}));
}

TEST(Options, BadOptionsAreRefused) {
    Options o;
    // Zero attempts and a 300-byte frame limit are both refused when the client is created.
    o.attempts = 0;
    EXPECT_FALSE(
        Client::create(o, makeMemoryTransport([](std::string_view) { return std::string(); })));
    o = {};
    o.maxFrameBytes = 300;
    EXPECT_FALSE(
        Client::create(o, makeMemoryTransport([](std::string_view) { return std::string(); })));
    o = {};
    // A tcp port with no port number is a bad name.
    o.port = "tcp://nohostport";
    auto c = Client::create(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, ErrorCode::kBadName);
    // A serial port name longer than 11 characters is refused, and the message states the limit.
    o.port = "a/very/long/name";
    c = Client::create(o);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("at most 11"), std::string::npos);
    // A link that leads nowhere yet is followed when the port opens.
    o.port = "/dev/a/very/long/path/that/does/not/exist";
    c = Client::create(o);
    ASSERT_TRUE(c);
    auto v = (*c)->read("D0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, ErrorCode::kTransportDown);
    EXPECT_NE(v.error().message.find("leads to no device"), std::string::npos) << v.error().message;
}

}  // namespace

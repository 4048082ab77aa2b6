// Frames of every command byte for byte (sums worked by hand), device names,
// and where each family's devices lie: the first, a middle and the last
// device of every range, and the first one past it.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_plc.h"
#include "internal.h"
#include "layout.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace fxclient;
namespace d = fxclient::detail;

// Text between STX and ETX, then the sum, as protocol notes write frames.
std::string shown(const std::string& f) {
    // Checks that the frame starts with STX and that ETX sits just before the two sum characters,
    // then returns the body, a space and the sum. For example, STX "010F604" ETX "74" becomes
    // "010F604 74". It uses EXPECT, so a bad frame is reported but the text is still built.
    EXPECT_EQ(f.front(), '\x02');
    EXPECT_EQ(f[f.size() - 3], '\x03');
    return f.substr(1, f.size() - 4) + " " + f.substr(f.size() - 2);
}

// Narrows each int to uint8_t, so byte lists can be written as plain hex literals without casts; a
// value above 255 would wrap modulo 256.
std::vector<uint8_t> bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> out;
    for (int x : b) {
        out.push_back(static_cast<uint8_t>(x));
    }
    return out;
}

// Each expected string is the body followed by the two-hex-digit sum of the body plus ETX. As a
// worked example, for "E7760E" the bytes 0x45+0x37+0x37+0x36+0x30+0x45+0x03 add up to 0x161, whose
// low byte gives "61".
TEST(Frames, EveryCommandByteForByte) {
    struct Case {
        std::string frame;
        const char* expected;
    };
    // Reads and writes send the address as four hex digits, high first, then a two-digit byte
    // count: 0x10F6, 4 gives "0" "10F6" "04". A write then adds each byte in the given order.
    // Forces send the address low byte first: 0x0500 gives "7" "0005", and 0x0E76 gives "E7"
    // "760E".
    const Case cases[] = {
        // Seen on a wire.
        {d::readFrame(false, 0x10F6, 4), "010F604 74"},
        {d::writeFrame(false, 0x10F6, bytes({0x34, 0x12, 0xCD, 0xAB})), "110F6043412CDAB 49"},
        {d::readFrame(false, 0x01E0, 1), "001E001 6A"},
        {d::readFrame(false, 0x0E02, 2), "00E0202 6C"},
        {d::readFrame(true, 0x01C0, 1), "E0001C001 DD"},
        {d::readFrame(true, 0x0E06, 2), "E000E0602 E5"},
        {d::forceFrame(true, true, 0x0E76), "E7760E 61"},
        {d::forceFrame(true, false, 0x0E76), "E8760E 62"},
        {d::readFrame(false, 0x00A0, 1), "000A001 65"},
        {d::forceFrame(false, true, 0x0500), "70005 FF"},
        // Constructed from the maps.
        {d::forceFrame(false, true, 0x0800), "70008 02"},
        {d::forceFrame(false, false, 0x0500), "80005 00"},
        {d::forceFrame(false, true, 0x0F00), "7000F 10"},
        {d::readFrame(true, 0x4000, 2), "E00400002 CE"},
        {d::writeFrame(true, 0x4000, bytes({0x34, 0x12})), "E104000023412 99"},
        {d::readFrame(true, 0x1000, 2), "E00100002 CB"},
        {d::readFrame(true, 0x8800, 1), "E00880001 D9"},
        {d::forceFrame(true, true, 0x4000), "E70040 43"},
        {d::forceFrame(true, false, 0x5E00), "E8005E 5A"},
    };
    // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
    for (const Case& c : cases) {
        EXPECT_EQ(shown(c.frame), c.expected);
    }
    // ENQ is the bare 0x05 byte with no STX, ETX or sum, so it cannot go through shown().
    EXPECT_EQ(d::enqFrame(), "\x05");
}

// replyData turns each pair of hex digits into one byte, in the order they appear, with no
// swapping inside words. For example, "C256" gives {0xC2, 0x56}, not {0x56, 0xC2}.
TEST(Frames, RepliesDecodeInMemoryOrder) {
    // Replies from the notes, with their sums: D8001 of an FX1S and an
    // FX1N, M8000-M8007, D8003, Y0-Y7.
    struct Case {
        const char* data;
        const char* sum;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {{"C256", "E3", bytes({0xC2, 0x56})},
                          {"6266", "D7", bytes({0x62, 0x66})},
                          {"0A", "74", bytes({0x0A})},
                          {"1000", "C4", bytes({0x10, 0x00})},
                          {"3F", "7C", bytes({0x3F})}};
    // Builds each reply with the fake PLC's framing. The first check confirms that sumHex agrees
    // with the hand-worked sum: for "0A", 0x30+0x41+0x03 = 0x74.
    for (const Case& c : cases) {
        const std::string reply = fxtest::frame(c.data);
        EXPECT_EQ(reply.substr(reply.size() - 2), c.sum) << c.data;
        EXPECT_EQ(d::replyData(reply), c.bytes) << c.data;
    }
}

// ---- Device names -------------------------------------------------------------

TEST(Devices, NamesParseCaseInsensitively) {
    // A bit of -1 means the name had no ".bit" suffix. The canonical value is what name() must
    // print back.
    struct Case {
        const char* text;
        DeviceKind kind;
        uint32_t number;
        int bit;
        const char* canonical;
    };
    // X and Y numbers are octal, so X17 is 15 and Y377 is 255. A bare T or C becomes TN or CN. The
    // bit suffix takes a decimal value up to 15 or a hex letter, and name() always prints it as
    // one hex digit (D20.15 prints as D20.F).
    const Case cases[] = {
        {"D100", DeviceKind::kD, 100, -1, "D100"},    {" d100 ", DeviceKind::kD, 100, -1, "D100"},
        {"m8000", DeviceKind::kM, 8000, -1, "M8000"}, {"X17", DeviceKind::kX, 15, -1, "X17"},
        {"y377", DeviceKind::kY, 255, -1, "Y377"},    {"T5", DeviceKind::kTN, 5, -1, "TN5"},
        {"TN5", DeviceKind::kTN, 5, -1, "TN5"},       {"ts5", DeviceKind::kTS, 5, -1, "TS5"},
        {"C200", DeviceKind::kCN, 200, -1, "CN200"},  {"CS3", DeviceKind::kCS, 3, -1, "CS3"},
        {"S10", DeviceKind::kS, 10, -1, "S10"},       {"D20.3", DeviceKind::kD, 20, 3, "D20.3"},
        {"d20.a", DeviceKind::kD, 20, 10, "D20.A"},   {"D20.15", DeviceKind::kD, 20, 15, "D20.F"},
        {"TN7.1", DeviceKind::kTN, 7, 1, "TN7.1"},
    };
    // ASSERT_TRUE stops at the first name that fails to parse, so the later lines never
    // dereference an error result.
    for (const Case& c : cases) {
        auto r = parseDevice(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->kind, c.kind) << c.text;
        EXPECT_EQ(r->number, c.number) << c.text;
        EXPECT_EQ(r->bit, c.bit) << c.text;
        EXPECT_EQ(r->name(), c.canonical) << c.text;
    }
    // The counter numbering switches to 32-bit between C199 and C200.
    EXPECT_TRUE(parseDevice("C200")->is32Bit());
    EXPECT_FALSE(parseDevice("C199")->is32Bit());
    EXPECT_TRUE(parseDevice("D20.3")->isBit());
}

// Each case names a phrase that the error message must contain, not the whole message, so wording
// around the reason may change freely.
TEST(Devices, BadNamesSayWhy) {
    struct Case {
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"X18", "octal"},
        {"Y9", "octal"},
        {"D20.16", "0-15"},
        {"D20.G", "0-15"},
        {"M1.2", "only D and TN"},
        {"Q1", "not a device name"},
        {"", "no device name"},
        {"D", "not a device name"},
        {"D1x", "not a device number"},
        {"D-1", "not a device name"},
        {"D123456", "not a device number"},
    };
    // Every rejection, whatever its cause, must carry ErrorCode::kBadName; only the message tells
    // the causes apart.
    for (const Case& c : cases) {
        auto r = parseDevice(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code, ErrorCode::kBadName) << c.text;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
}

// Family names parse case-insensitively, and "fx5" on its own is no family. checkDevice returns an
// error only when the device lies outside the family. Its message lists every range that family
// has for that kind.
TEST(Families, NamesAndRangeMessages) {
    EXPECT_EQ(parseFamily("fx3u"), Family::kFX3U);
    EXPECT_EQ(parseFamily("FX1s"), Family::kFX1S);
    EXPECT_EQ(parseFamily("AUTO"), Family::kAuto);
    EXPECT_EQ(parseFamily("fx5uc"), Family::kFX5UC);
    EXPECT_FALSE(parseFamily("fx5"));
    EXPECT_EQ(familyName(Family::kFX2N), "FX2N");
    auto e = checkDevice(Family::kFX3U, *parseDevice("D8600"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ErrorCode::kOutOfRange);
    EXPECT_EQ(e->message, "D8600: outside FX3U's D0-D7999, D8000-D8511");
    e = checkDevice(Family::kFX1S, *parseDevice("X20"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "X20: outside FX1S's X0-X17");
}

// ---- Address maps ----------------------------------------------------------------
//
// "DEVICE C:ADDR[.BIT]" (classic map) or "DEVICE E:ADDR[.BIT]" (the 'E'
// commands' map), addresses in hex; "DEVICE !" when the family does not have
// the device. First, middle and last of every range, and one past it.

struct MapCase {
    // The rows field holds whitespace-separated name and place pairs, in the format described
    // above.
    Family family;
    const char* rows;
};

// A worked example, FX1S X17: octal 17 is 15, so the byte is 0x80 + 15/8 = 0x81 and the bit is
// 15%8 = 7, giving "C:0081.7". Word devices take two bytes each: D127 is 0x1000 + 2*127 = 0x10FE,
// and FX3U D4000 is 0x4000 + 8000 = 0x5F40.
const MapCase kMaps[] = {
    {Family::kFX1S,
     "X0 C:0080.0  X7 C:0080.7  X17 C:0081.7  X20 !  "
     "Y0 C:00A0.0  Y6 C:00A0.6  Y15 C:00A1.5  Y16 !  "
     "M0 C:0100.0  M255 C:011F.7  M511 C:013F.7  M512 !  "
     "M8000 C:01E0.0  M8127 C:01EF.7  M8255 C:01FF.7  M8256 !  "
     "S0 C:0000.0  S63 C:0007.7  S127 C:000F.7  S128 !  "
     "TS0 C:00C0.0  TS31 C:00C3.7  TS63 C:00C7.7  TS64 !  "
     "TN0 C:0800  TN31 C:083E  TN63 C:087E  TN64 !  "
     "CS0 C:01C0.0  CS15 C:01C1.7  CS31 C:01C3.7  CS32 !  "
     "CS234 !  CS235 C:01DD.3  CS245 C:01DE.5  CS255 C:01DF.7  CS256 !  "
     "CN0 C:0A00  CN15 C:0A1E  CN31 C:0A3E  CN32 !  "
     "CN235 C:0C8C  CN245 C:0CB4  CN255 C:0CDC  "
     "D0 C:1000  D127 C:10FE  D255 C:11FE  D256 !  "
     "D8000 C:0E00  D8127 C:0EFE  D8255 C:0FFE  D8256 !"},
    {Family::kFX1N,
     "X0 C:0080.0  X77 C:0087.7  X177 C:008F.7  X200 !  "
     "Y0 C:00A0.0  Y77 C:00A7.7  Y177 C:00AF.7  Y200 !  "
     "M0 C:0100.0  M767 C:015F.7  M1023 C:017F.7  M1024 E:0080.0  M1535 E:00BF.7  M1536 !  "
     "M8000 C:01E0.0  M8255 C:01FF.7  M8256 !  "
     "S0 C:0000.0  S500 C:003E.4  S999 C:007C.7  S1000 !  "
     "TS0 C:00C0.0  TS128 C:00D0.0  TS255 C:00DF.7  TS256 !  "
     "TN0 C:0800  TN128 C:0900  TN255 C:09FE  TN256 !  "
     "CS0 C:01C0.0  CS128 C:01D0.0  CS255 C:01DF.7  CS256 !  "
     "CN0 C:0A00  CN100 C:0AC8  CN199 C:0B8E  CN200 C:0C00  CN227 C:0C6C  CN255 C:0CDC  CN256 !  "
     "D0 C:1000  D511 C:13FE  D512 E:4400  D4000 E:5F40  D7999 E:7E7E  "
     "D8000 C:0E00  D8255 C:0FFE  D8256 !"},
    {Family::kFX2N,
     "X0 C:0080.0  X177 C:008F.7  X200 E:0250.0  X377 E:025F.7  X400 !  "
     "Y0 C:00A0.0  Y200 E:0190.0  Y377 E:019F.7  Y400 !  "
     "M0 C:0100.0  M1024 E:0080.0  M2048 E:0100.0  M3071 E:017F.7  M3072 !  "
     "M8000 C:01E0.0  M8255 C:01FF.7  M8256 !  "
     "S0 C:0000.0  S999 C:007C.7  S1000 !  "
     "TS255 C:00DF.7  TS256 !  TN255 C:09FE  TN256 !  "
     "CS255 C:01DF.7  CN199 C:0B8E  CN255 C:0CDC  CN256 !  "
     "D0 C:1000  D512 E:4400  D7999 E:7E7E  D8000 C:0E00  D8255 C:0FFE  D8256 !"},
    {Family::kFX3G,
     "X0 E:8CA0.0  X77 E:8CA7.7  X177 E:8CAF.7  X200 !  "
     "Y0 E:8BC0.0  Y177 E:8BCF.7  Y200 !  "
     "M0 E:8800.0  M3840 E:89E0.0  M7679 E:8BBF.7  M7680 !  "
     "M8000 C:01E0.0  M8255 C:01FF.7  M8256 E:8C20.0  M8511 E:8C3F.7  M8512 !  "
     "S0 E:8CE0.0  S2048 E:8DE0.0  S4095 E:8EDF.7  S4096 !  "
     "TS0 E:9360.0  TS160 E:9374.0  TS319 E:9387.7  TS320 !  "
     "TN0 E:1000  TN160 E:1140  TN319 E:127E  TN320 !  "
     "CS0 E:9340.0  CS255 E:935F.7  CS256 !  "
     "CN0 E:0A00  CN199 E:0B8E  CN200 E:0C00  CN255 E:0CDC  CN256 !  "
     "D0 E:4000  D4000 E:5F40  D7999 E:7E7E  D8000 C:0E00  D8255 C:0FFE  "
     "D8256 E:8200  D8511 E:83FE  D8512 !"},
    {Family::kFX3U,
     "X0 E:8CA0.0  X177 E:8CAF.7  X377 E:8CBF.7  X400 !  "
     "Y0 E:8BC0.0  Y200 E:8BD0.0  Y377 E:8BDF.7  Y400 !  "
     "M0 E:8800.0  M3840 E:89E0.0  M7679 E:8BBF.7  M7680 !  "
     "M8000 C:01E0.0  M8255 C:01FF.7  M8256 E:8C20.0  M8511 E:8C3F.7  M8512 !  "
     "S0 E:8CE0.0  S2048 E:8DE0.0  S4095 E:8EDF.7  S4096 !  "
     "TS0 E:9360.0  TS256 E:9380.0  TS511 E:939F.7  TS512 !  "
     "TN0 E:1000  TN256 E:1200  TN511 E:13FE  TN512 !  "
     "CS0 E:9340.0  CS128 E:9350.0  CS255 E:935F.7  CS256 !  "
     "CN0 E:0A00  CN100 E:0AC8  CN199 E:0B8E  CN200 E:0C00  CN255 E:0CDC  CN256 !  "
     "D0 E:4000  D4000 E:5F40  D7999 E:7E7E  D8000 C:0E00  D8255 C:0FFE  "
     "D8256 E:8200  D8511 E:83FE  D8512 !"},
};

// Each row is laid out with the device's default type. A "!" row must fail with kOutOfRange; any
// other row must give exactly one region, whose space and address match the row.
TEST(AddressMaps, FirstMiddleAndLastOfEveryRange) {
    for (const MapCase& m : kMaps) {
        std::istringstream in(m.rows);
        std::string name;
        std::string where;
        // Reading stops at the end of the text, or if a name is left without its place token.
        while (in >> name >> where) {
            SCOPED_TRACE(std::string(familyName(m.family)) + " " + name);
            auto dev = parseDevice(name);
            ASSERT_TRUE(dev);
            auto l = d::layOut(m.family, *dev, defaultType(*dev));
            if (where == "!") {
                ASSERT_FALSE(l);
                EXPECT_EQ(l.error().code, ErrorCode::kOutOfRange) << l.error().message;
                continue;
            }
            ASSERT_TRUE(l) << l.error().message;
            ASSERT_EQ(l->regions.size(), 1u);
            const d::Region& r = l->regions[0];
            // The first character of the place, 'C' or 'E', picks the expected address space.
            EXPECT_EQ(r.space == map::Space::kExtended ? 'E' : 'C', where[0]);
            // Characters 2 to 5 of the place hold the four hex digits of the address.
            EXPECT_EQ(r.address, std::stoul(where.substr(2, 4), nullptr, 16));
            // Only bit devices carry ".N", which makes the place longer than six characters. Word
            // rows leave firstBit unchecked.
            if (where.size() > 6) {
                // Subtracting '0' reads a single decimal digit, so this handles only the bits 0-7
                // that the rows use.
                EXPECT_EQ(r.firstBit, static_cast<uint32_t>(where[7] - '0'));
            }
        }
    }
}

// This cross-checks familyRanges against checkDevice, so the two data tables cannot drift apart at
// the ends of any range.
TEST(AddressMaps, EveryRangeOfEveryFamilyHasAPlace) {
    // The ranges and the rows are both data: every device a family has must
    // have a row, at both ends of each range (R registers have none: MC
    // protocol alone reaches them).
    for (Family f : {Family::kFX1S, Family::kFX1N, Family::kFX2N, Family::kFX3G, Family::kFX3U}) {
        // R ranges are skipped, because they have no row in the address maps.
        for (const DeviceRange& r : familyRanges(f)) {
            if (r.kind == DeviceKind::kR) {
                continue;
            }
            for (uint32_t n : {r.first, r.last}) {
                // A bit of -1 gives the plain device, with no bit suffix.
                const Device dev{r.kind, n, -1};
                // checkDevice returns nothing for a device that lies inside the family's ranges,
                // so any returned error fails the test.
                EXPECT_FALSE(checkDevice(f, dev)) << familyName(f) << " " << dev.name();
            }
        }
    }
}

}  // namespace

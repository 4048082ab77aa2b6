// Device names and the JSON memory image.
#include "image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fxsim {
namespace {

using nlohmann::json;

// One row of the name table: the spelling, the device it parses to, and the byte that the classic
// map gives that device.
struct NameCase {
    const char* name;
    Device device;
    uint32_t byte;  // PLC byte address of the device in the classic profile
};

// Each row is checked three ways: name to device, device back to the same name, and device to its
// classic byte. The bytes are a base plus an offset. X17 is octal, so it is device 15, and 15 / 8
// = 1 puts it at 0x080 + 1 = 0x081. C199 is a 16-bit word at 0xA00 + 2 × 199 = 0xB8E, and C200
// begins the 32-bit counters at 0xC00.
TEST(DeviceNames, NameEveryRowAndLandOnTheMapsBytes) {
    const NameCase cases[] = {
        {"S999", {DeviceKind::kS, 999}, 0x07C},   {"X17", {DeviceKind::kX, 15}, 0x081},
        {"Y177", {DeviceKind::kY, 127}, 0x0AF},   {"TS5", {DeviceKind::kTS, 5}, 0x0C0},
        {"M1023", {DeviceKind::kM, 1023}, 0x17F}, {"CS255", {DeviceKind::kCS, 255}, 0x1DF},
        {"M8255", {DeviceKind::kM, 8255}, 0x1FF}, {"T5", {DeviceKind::kTN, 5}, 0x80A},
        {"C199", {DeviceKind::kCN, 199}, 0xB8E},  {"C200", {DeviceKind::kCN, 200}, 0xC00},
        {"D100", {DeviceKind::kD, 100}, 0x10C8},  {"D8255", {DeviceKind::kD, 8255}, 0xFFE},
    };
    const Memory classic;
    for (const auto& c : cases) {
        // Tags any failure in this iteration with the row's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseDevice(c.name), c.device);
        EXPECT_EQ(deviceName(c.device), c.name);
        // homeByte answers a (space, byte) pair, and in a default Memory every device here lies in
        // the classic space.
        EXPECT_EQ(classic.homeByte(c.device), std::pair(Space::kClassic, c.byte));
    }
    // Parsing ignores case and takes leading zeros in the number. TN and CN parse to the same
    // devices that print as T and C.
    EXPECT_EQ(parseDevice("d100"), (Device{DeviceKind::kD, 100}));
    EXPECT_EQ(parseDevice("ts005"), (Device{DeviceKind::kTS, 5}));
    EXPECT_EQ(parseDevice("TN5"), (Device{DeviceKind::kTN, 5}));
    EXPECT_EQ(parseDevice("cn210"), (Device{DeviceKind::kCN, 210}));
    // With Naming::kClient the names use the TN/CN spelling, and X numbers print in octal, so 0377
    // comes out as 377.
    EXPECT_EQ(deviceName({DeviceKind::kCN, 210}, Naming::kClient), "CN210");
    EXPECT_EQ(deviceName({DeviceKind::kX, 0377}, Naming::kClient), "X377");
    // The rejected spellings are: empty, a letter with no number, an unknown letter, a non-octal X
    // digit (X18), a sign, trailing text, D000100, an unknown two-letter prefix, and a number
    // before the letter.
    for (const char* bad : {"", "D", "Q1", "X18", "D-1", "D1x", "D000100", "TX1", "5D"}) {
        EXPECT_FALSE(parseDevice(bad).has_value()) << bad;
    }
    // Names of devices that the classic map does not hold.
    for (const char* other :
         {"X200", "M1024", "M7999", "D512", "D7999", "D8256", "C256", "T256", "TS256", "S1000"}) {
        // Each of these names parses, so value() does not throw; the classic map is what lacks
        // them.
        EXPECT_FALSE(classic.has(parseDevice(other).value())) << other;
    }
}

TEST(Image, RoundTripsThroughJsonInMapOrder) {
    const json in = json::parse(R"({"D100": 4660, "M10": 1, "C200": 70000, "X17": true,
        "TS5": 1, "T5": 300, "D8000": -1, "C201": -2, "Y0": 0, "M8000": false})");
    Memory m;
    // The input gives bits as 1, true and false, gives negative words, and gives a value for a
    // 32-bit counter.
    imageFromJson(m, in);
    // Bits share bytes with their neighbours; values are little-endian.
    uint8_t bytes[3] = {};
    // X17 is bit 7 of byte 0x081, so with only that bit set the byte reads 0x80.
    m.read(Space::kClassic, 0x081, 1, bytes);
    EXPECT_EQ(bytes[0], 0x80);
    // C200 = 70000 = 0x00011170, stored low byte first from 0xC00 as 0x70, 0x11, 0x01.
    m.read(Space::kClassic, 0xC00, 3, bytes);
    EXPECT_EQ(bytes[0], 0x70);
    EXPECT_EQ(bytes[2], 0x01);
    // Keys come out in map address order, not input order. The zero entries Y0 and M8000 are
    // absent. Negatives read back unsigned in the device's width: D8000 -1 becomes 65535 and C201
    // -2 becomes 4294967294.
    const auto out = imageToJson(m);
    EXPECT_EQ(out.dump(), R"({"X17":1,"TS5":1,"M10":1,"T5":300,"C200":70000,"C201":4294967294,)"
                          R"("D100":4660,"D8000":65535})");
    // Loading the dump into a fresh Memory and saving it again gives the same JSON.
    Memory again;
    imageFromJson(again, json::parse(out.dump()));
    EXPECT_EQ(imageToJson(again), out);
}

// The family profiles take their whole device set, old keys (T5, C5) too,
// and save values under the client's names (TN5, CN5), the profile's model
// codes with them.
TEST(Image, FamilyProfilesRoundTripTheirWholeDeviceSet) {
    const json in = json::parse(R"({"D7000": 4660, "X377": 1, "M5000": 1, "M8500": true,
        "S3000": 1, "TS500": 1, "TN300": 5, "CN210": 70000, "D8500": 7, "T5": 300, "C5": 9})");
    // The lookup result is dereferenced unchecked, so "fx3u" must be a known profile.
    Memory m(*findProfile("fx3u"));
    imageFromJson(m, in);
    const auto out = imageToJson(m);
    // T5 and C5 return as TN5 and CN5 in address order. D8001 and D8101 appear although the input
    // has neither: they are the profile's model codes.
    EXPECT_EQ(out.dump(), R"({"X377":1,"M5000":1,"M8500":1,"S3000":1,"TS500":1,"TN5":300,)"
                          R"("TN300":5,"CN5":9,"CN210":70000,"D7000":4660,"D8001":24100,)"
                          R"("D8101":16100,"D8500":7})");
    Memory again(*findProfile("fx3u"));
    imageFromJson(again, json::parse(out.dump()));
    EXPECT_EQ(imageToJson(again), out);

    // Each profile must refuse one key outside its device set, with an error that quotes the key
    // and names the profile.
    for (const auto& [profile, key] :
         {std::pair{"classic", "D7000"}, {"fx1s", "D256"}, {"fx3g", "X200"}, {"fx2n", "M3072"}}) {
        Memory other(*findProfile(profile));
        try {
            imageFromJson(other, json::object({{key, 1}}));
            // Reached only when imageFromJson returns instead of throwing.
            ADD_FAILURE() << profile << " took " << key;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(key) + "' is not a device of the " +
                                                 profile + " profile"),
                      std::string::npos)
                << e.what();
        }
    }
}

// Each input must throw. The cases are a non-object, an unknown name, and a value out of range
// either way: 65536 or -32769 for D, 2 or -1 for a bit, and 2^32 or below -2^31 for C200. A
// fraction, a string, a bool for a word and null must also throw.
TEST(Image, RefusesBadKeysAndValues) {
    for (const char* bad :
         {R"([1, 2])", R"({"Q5": 1})", R"({"D0": 65536})", R"({"D0": -32769})", R"({"M0": 2})",
          R"({"M0": -1})", R"({"C200": 4294967296})", R"({"C200": -2147483649})", R"({"D0": 1.5})",
          R"({"D0": "7"})", R"({"D0": true})", R"({"D0": null})"}) {
        Memory m;
        EXPECT_THROW(imageFromJson(m, json::parse(bad)), std::runtime_error) << bad;
    }
}

TEST(Image, FilesRoundTripAndBadFilesThrow) {
    char dir[] = "/tmp/fxsim-image-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory; it returns null on failure.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/plc.json";
    Memory m;
    // 0xBEEF has two distinct bytes, so the round trip shows both bytes of D511 survive.
    m.set({DeviceKind::kD, 511}, 0xBEEF);
    m.set({DeviceKind::kM, 7}, 1);
    saveImage(m, path);
    Memory back;
    loadImage(back, path);
    EXPECT_EQ(imageToJson(back), imageToJson(m));

    // Overwrites the file with an object that never closes, so the parse fails and must surface as
    // runtime_error.
    std::ofstream(path) << "{\"D0\": ";
    EXPECT_THROW(loadImage(back, path), std::runtime_error);
    EXPECT_THROW(loadImage(back, std::string(dir) + "/missing.json"), std::runtime_error);
    // The parent directory does not exist, so opening the file for writing fails.
    EXPECT_THROW(saveImage(m, std::string(dir) + "/no/such/dir.json"), std::runtime_error);
    // The file goes first because rmdir removes only empty directories.
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace fxsim

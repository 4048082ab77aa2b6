// The profiles: the classic and extended commands, force commands, the
// devices each family has, and one storage per device whichever command
// reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frames.h"
#include "image.h"
#include "plc.h"

namespace fxsim {
namespace {

using fxsim_test::frame;
using fxsim_test::respond;
using fxsim_test::wire;

// String forms of the one-byte replies, for comparison with respond()'s output.
const std::string kAck = "\x06";
const std::string kNak = "\x15";

// The lookup is dereferenced unchecked, so the name must be a known profile.
Plc plcOf(const char* profile) {
    return Plc(*findProfile(profile));
}

// value() throws on an unparsable name, which fails the test instead of passing a bad device on.
Device dev(const char* name) {
    return parseDevice(name).value();
}

// Frames as the protocol notes give them, with their sums worked by hand.
struct VectorCase {
    const char* name;
    const char* profile;
    // Device values set before the request is sent.
    std::vector<std::pair<const char*, uint32_t>> before;
    std::string request;  // STX body ETX sum
    std::string reply;
    // Device values expected after the reply.
    std::vector<std::pair<const char*, uint32_t>> after;
};

class Vectors : public ::testing::TestWithParam<VectorCase> {};

// Seeds memory, checks the reply byte for byte, then checks the devices that the request should
// have changed.
TEST_P(Vectors, AnswerByteForByte) {
    const auto& c = GetParam();
    Plc plc = plcOf(c.profile);
    for (const auto& [name, v] : c.before) {
        plc.memory().set(dev(name), v);
    }
    EXPECT_EQ(respond(plc, c.request), c.reply);
    for (const auto& [name, v] : c.after) {
        EXPECT_EQ(plc.memory().get(dev(name)), v) << name;
    }
}

// ReadD123 reads 4 bytes at 0x10F6 = 0x1000 + 2 × 123, so D123 and then D124 come back low byte
// first. ReadM8000Byte reads byte 0x1E0, which holds M8000-M8007; M8001 and M8003 set bits 1 and
// 3, giving 0x0A. Force bodies carry the bit address low byte first, so "0005" is 0x0500 (Y0). The
// E7 field "760E" is 0x0E76 = 0x0E00 + 118, which is M8118 on fx1n.
INSTANTIATE_TEST_SUITE_P(
    Notes, Vectors,
    ::testing::Values(
        VectorCase{"ReadD123",
                   "classic",
                   {{"D123", 0x1234}, {"D124", 0xABCD}},
                   wire("010F604", "74"),
                   wire("3412CDAB", "D7"),
                   {}},
        VectorCase{"WriteD123",
                   "classic",
                   {},
                   wire("110F6043412CDAB", "49"),
                   kAck,
                   {{"D123", 0x1234}, {"D124", 0xABCD}}},
        VectorCase{"ReadM8000Byte",
                   "classic",
                   {{"M8001", 1}, {"M8003", 1}},
                   wire("001E001", "6A"),
                   wire("0A", "74"),
                   {}},
        VectorCase{"ModelCodeFx1s", "fx1s", {}, wire("00E0202", "6C"), wire("C256", "E3"), {}},
        VectorCase{"ModelCodeFx1n", "fx1n", {}, wire("00E0202", "6C"), wire("6266", "D7"), {}},
        VectorCase{"E00M8000ByteFx1n",
                   "fx1n",
                   {{"M8001", 1}, {"M8003", 1}},
                   wire("E0001C001", "DD"),
                   wire("0A", "74"),
                   {}},
        VectorCase{"E00D8003Fx1n",
                   "fx1n",
                   {{"D8003", 0x0010}},
                   wire("E000E0602", "E5"),
                   wire("1000", "C4"),
                   {}},
        VectorCase{"E7Bit0E76", "fx1n", {}, wire("E7760E", "61"), kAck, {{"M8118", 1}}},
        VectorCase{"E8Bit0E76", "fx1n", {{"M8118", 1}}, wire("E8760E", "62"), kAck, {{"M8118", 0}}},
        VectorCase{"ReadY0Byte",
                   "classic",
                   {{"Y0", 1}, {"Y1", 1}, {"Y2", 1}, {"Y3", 1}, {"Y4", 1}, {"Y5", 1}},
                   wire("000A001", "65"),
                   wire("3F", "7C"),
                   {}},
        VectorCase{"ForceOnY0", "classic", {}, wire("70005", "FF"), kAck, {{"Y0", 1}}},
        VectorCase{"ForceOnM0", "fx2n", {}, wire("70008", "02"), kAck, {{"M0", 1}}},
        VectorCase{"ForceOffY0", "classic", {{"Y0", 1}}, wire("80005", "00"), kAck, {{"Y0", 0}}},
        VectorCase{"ForceOnM8000", "fx3u", {}, wire("7000F", "10"), kAck, {{"M8000", 1}}},
        VectorCase{
            "E00D0", "fx3u", {{"D0", 0x1234}}, wire("E00400002", "CE"), wire("3412", "CD"), {}},
        VectorCase{"E10D0", "fx3u", {}, wire("E104000023412", "99"), kAck, {{"D0", 0x1234}}},
        VectorCase{"E00T0", "fx3u", {{"TN0", 5}}, wire("E00100002", "CB"), wire("0500", "C8"), {}},
        VectorCase{"E00M0Byte",
                   "fx3u",
                   {{"M0", 1}, {"M2", 1}},
                   wire("E00880001", "D9"),
                   wire("05", "68"),
                   {}},
        VectorCase{"E7M0", "fx3u", {}, wire("E70040", "43"), kAck, {{"M0", 1}}},
        VectorCase{"E8Y0", "fx3u", {{"Y0", 1}}, wire("E8005E", "5A"), kAck, {{"Y0", 0}}},
        VectorCase{"SpeedSwitchNotServed", "fx3u", {}, wire("A1", "75"), kNak, {}}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// One device, every command that reaches it. Addresses from the protocol
// notes (not from the device map under test); -1 where a command does not
// reach the device.

struct StorageCase {
    const char* profile;
    const char* device;
    // Byte address for the classic read/write commands '0'/'1', or -1 when they do not reach the
    // device.
    int classicByte;
    // Byte address for the E00/E10 commands, or -1.
    int extendedByte;
    int classicForce;   // bit address of '7'/'8'
    int extendedForce;  // bit address of E7/E8
};

// Zero-padded upper-case hex of v in the given number of digits, with the width held to 1-15 so
// the text fits the 16-byte buffer.
std::string hex(uint32_t v, int digits) {
    // The width held to what fits: g++ 12 at -O3 reports truncation for an
    // unbounded one.
    char out[16];
    std::snprintf(out, sizeof out, "%0*X", std::clamp(digits, 1, 15), v);
    return out;
}

class Storage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(Storage, IsOneWhicheverCommandReachesIt) {
    const auto& c = GetParam();
    Plc plc = plcOf(c.profile);
    Memory& mem = plc.memory();
    const Device d = dev(c.device);
    ASSERT_TRUE(mem.has(d));
    // A device one bit wide is a bit device. Each access moves n bytes: 1 for a bit, otherwise
    // bits / 8, which is 2 for a 16-bit device and 4 for a 32-bit one.
    const bool isBit = mem.bits(d) == 1;
    const uint32_t n = isBit ? 1 : mem.bits(d) / 8;
    // The device's bit within its byte: for M100, 100 % 8 = 4, so the mask is 0x10.
    const uint32_t mask = isBit ? 1u << (d.number % 8) : 0;

    struct Access {
        std::string read, write;
    };
    std::vector<Access> places;
    // Builds a read and a write prefix for each command that reaches the device: a command, four
    // address digits and two count digits. fx3u D100 gives "010C802"/"110C802" and
    // "E0040C802"/"E1040C802".
    for (const auto& [addr, r, w] :
         {std::tuple{c.classicByte, "0", "1"}, std::tuple{c.extendedByte, "E00", "E10"}}) {
        if (addr >= 0) {
            const std::string fields = hex(static_cast<uint32_t>(addr), 4) + hex(n, 2);
            places.push_back({r + fields, w + fields});
        }
    }
    ASSERT_FALSE(places.empty());

    // Written through one command, read back through every one.
    uint32_t seed = 0x11;
    for (const Access& w : places) {
        std::string data;
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; ++i, seed += 0x22) {
            // For a bit device only its own bit is set; its neighbours in the byte are written as
            // 0.
            const uint32_t byte = isBit ? mask : seed & 0xFF;
            data += hex(byte, 2);
            value |= byte << (8 * i);
        }
        ASSERT_EQ(respond(plc, frame(w.write + data)), kAck) << w.write;
        EXPECT_EQ(mem.get(d), isBit ? 1u : value) << w.write;
        for (const Access& r : places) {
            // Every command's read must return the same bytes, which shows that the commands share
            // one storage.
            EXPECT_EQ(respond(plc, frame(r.read)), frame(data)) << w.write << " then " << r.read;
        }
    }

    // Forced through either command: the bit changes, its neighbours in the
    // same byte stay as they were.
    for (const auto& [bitAddress, on, off] :
         {std::tuple{c.classicForce, "7", "8"}, std::tuple{c.extendedForce, "E7", "E8"}}) {
        if (bitAddress < 0) {
            continue;
        }
        ASSERT_TRUE(isBit);
        const auto b = static_cast<uint32_t>(bitAddress);
        // The address goes out low byte first: classic M100 at 0x0864 is sent as "6408".
        const std::string field = hex(b & 0xFF, 2) + hex(b >> 8, 2);  // low byte first
        // The whole byte is set to FF first, so force-off must clear only the device's bit; for
        // M100 the byte then reads 0xFF & ~0x10 = 0xEF.
        ASSERT_EQ(respond(plc, frame(places[0].write + "FF")), kAck);
        EXPECT_EQ(respond(plc, frame(off + field)), kAck) << off << field;
        EXPECT_EQ(mem.get(d), 0u);
        for (const Access& r : places) {
            EXPECT_EQ(respond(plc, frame(r.read)), frame(hex(0xFF & ~mask, 2))) << off << field;
        }
        // The byte is cleared first, so force-on must set only the device's bit.
        ASSERT_EQ(respond(plc, frame(places[0].write + "00")), kAck);
        EXPECT_EQ(respond(plc, frame(on + field)), kAck) << on << field;
        EXPECT_EQ(mem.get(d), 1u);
        for (const Access& r : places) {
            EXPECT_EQ(respond(plc, frame(r.read)), frame(hex(mask, 2))) << on << field;
        }
    }
}

// -1 marks a command that does not reach the device. Extended force addresses are a base plus the
// number, so fx3u M100 is 0x4000 + 100 = 0x4064. Each test is named profile_device.
INSTANTIATE_TEST_SUITE_P(
    Devices, Storage,
    ::testing::Values(StorageCase{"fx3u", "D100", 0x10C8, 0x40C8, -1, -1},
                      StorageCase{"fx3u", "D7999", -1, 0x7E7E, -1, -1},
                      StorageCase{"fx3u", "D8000", 0x0E00, 0x8000, -1, -1},
                      StorageCase{"fx3u", "D8511", -1, 0x83FE, -1, -1},
                      StorageCase{"fx3u", "TN5", 0x080A, 0x100A, -1, -1},
                      StorageCase{"fx3u", "TN511", -1, 0x13FE, -1, -1},
                      StorageCase{"fx3u", "CN5", 0x0A0A, 0x0A0A, -1, -1},
                      StorageCase{"fx3u", "CN255", 0x0CDC, 0x0CDC, -1, -1},
                      StorageCase{"fx3u", "M100", 0x010C, 0x880C, 0x0864, 0x4064},
                      StorageCase{"fx3u", "M7679", -1, 0x8BBF, -1, 0x5DFF},
                      StorageCase{"fx3u", "M8000", 0x01E0, 0x8C00, 0x0F00, 0x6000},
                      StorageCase{"fx3u", "M8511", -1, 0x8C3F, -1, 0x61FF},
                      StorageCase{"fx3u", "Y0", 0x00A0, 0x8BC0, 0x0500, 0x5E00},
                      StorageCase{"fx3u", "X377", -1, 0x8CBF, -1, 0x65FF},
                      StorageCase{"fx3u", "S10", 0x0001, 0x8CE1, 0x000A, 0x670A},
                      StorageCase{"fx3u", "S4095", -1, 0x8EDF, -1, 0x76FF},
                      StorageCase{"fx3u", "TS511", -1, 0x939F, -1, 0x9CFF},
                      StorageCase{"fx3u", "CS255", 0x01DF, 0x935F, 0x0EFF, 0x9AFF},
                      StorageCase{"fx3g", "TN319", -1, 0x127E, -1, -1},
                      StorageCase{"fx2n", "M3071", -1, 0x017F, -1, 0x0BFF},
                      StorageCase{"fx2n", "X377", -1, 0x025F, -1, 0x12FF},
                      StorageCase{"fx1n", "D100", 0x10C8, 0x40C8, -1, -1},
                      StorageCase{"fx1n", "D7999", -1, 0x7E7E, -1, -1},
                      StorageCase{"fx1n", "D8000", 0x0E00, 0x0E00, -1, -1},
                      StorageCase{"fx1n", "TN0", 0x0800, 0x1000, -1, -1},
                      StorageCase{"fx1n", "M1535", 0x01BF, 0x00BF, 0x0DFF, 0x05FF},
                      StorageCase{"fx1n", "M8000", 0x01E0, 0x01C0, 0x0F00, 0x0E00},
                      StorageCase{"fx1n", "X0", 0x0080, 0x0240, 0x0400, 0x1200},
                      StorageCase{"fx1n", "Y0", 0x00A0, 0x0180, 0x0500, 0x0C00},
                      StorageCase{"fx1n", "S0", 0x0000, 0x0280, 0x0000, 0x1400},
                      StorageCase{"fx1s", "D255", 0x11FE, 0x41FE, -1, -1},
                      StorageCase{"classic", "M100", 0x010C, -1, 0x0864, -1},
                      StorageCase{"classic", "C200", 0x0C00, -1, -1, -1}),
    [](const auto& p) { return std::string(p.param.profile) + "_" + p.param.device; });

// Requests that reach no device of the profile, or a command it does not
// serve.
TEST(Profiles, RefuseWhatTheyDoNotHave) {
    // Each body lands just past what the profile has. D7999 ends at extended 0x7E7F, so
    // "E007E8002" starts past it. D511 ends at classic 0x13FF, so "0140002" reads from 0x1400.
    const std::pair<const char*, std::string> cases[] = {
        {"fx3u", "E007E8002"},  // past D7999
        {"fx3u", "E008BE001"},  // past Y377
        {"fx3u", "0140002"},    // past D511 on the classic map
        {"fx3u", "E00000001"},  // nothing at extended 0
        {"fx3u", "E70000"},     // D8000 is no bit
        {"fx3u", "E0140002"},   // program memory is not served
        {"fx3g", "E00128002"},  // TN320
        {"fx1n", "E00025001"},  // X200-X207
        {"fx1s", "0120002"},    // D256 on the classic map
        {"fx1s", "E00420002"},  // D256 on the extended map
        {"fx1s", "7000A"},      // M512
        {"classic", "E00400002"}, {"classic", "E70040"},
    };
    // Each body must get a lone NAK.
    for (const auto& [profile, body] : cases) {
        Plc plc = plcOf(profile);
        EXPECT_EQ(respond(plc, frame(body)), kNak) << profile << " " << body;
    }
}

// The model code a profile puts in D8001/D8101 picks the profile's family
// from the detection table, in the table's order.
TEST(Profiles, ModelCodesNameTheirFamily) {
    // The classic profile (kAuto) leaves D8001 at zero.
    for (const Profile& p : kProfiles) {
        if (p.family == Family::kAuto) {
            EXPECT_EQ(Plc(p).memory().get(dev("D8001")), 0u) << "classic stays as it was";
            continue;
        }
        Plc plc(p);
        std::optional<Family> detected;
        // Walks the detection table in order. A row applies when the profile holds its register
        // and that value divided by 1000 equals the row's prefix; for example a value of 24100
        // gives 24 to compare.
        for (const auto& code : fxclient::map::kModelCodes) {
            const Device reg{DeviceKind::kD, code.register_};
            // !detected keeps the first row that matches, so later rows cannot override it.
            if (!detected && plc.memory().has(reg) && plc.memory().get(reg) / 1000 == code.prefix) {
                detected = code.family;
            }
        }
        EXPECT_EQ(detected, p.family) << p.name;
    }
}

// Every row that a profile serves holds the devices' own values: no two
// devices share storage, and no row reads another row's devices.
TEST(Profiles, EveryRowReadsTheDevicesStoredValues) {
    for (const Profile& p : kProfiles) {
        SCOPED_TRACE(p.name);
        const auto* fam = fxclient::map::familyMap(p.family);
        // Profiles without a family map have no rows to check and are skipped.
        if (!fam) {
            continue;
        }
        Memory mem(p);
        // Mixes the number and the kind, so neighbouring devices and same-numbered devices of
        // different kinds get different values.
        auto pattern = [](const Device& d) {
            return (d.number * 2654435761u + static_cast<uint32_t>(d.kind) * 40503u) >> 7;
        };
        const auto devices = mem.devices();
        for (const Device& d : devices) {
            // Values are cut to the device's width. 32-bit devices skip the mask because 1u << 32
            // is undefined.
            mem.set(d, mem.bits(d) == 32 ? pattern(d) : pattern(d) & ((1u << mem.bits(d)) - 1));
        }
        // Checks the family map's rows plus the extra rows the profile also answers.
        std::vector<fxclient::map::Row> rows(fam->rows.begin(), fam->rows.end());
        const auto also = fxclient::map::alsoAnswered(p.family);
        rows.insert(rows.end(), also.begin(), also.end());
        size_t checked = 0;
        for (const auto& r : rows) {
            for (uint32_t n = r.first; n <= r.last; ++n) {
                const Device d{r.kind, n};
                // A row may cover numbers that the profile lacks; those numbers are skipped.
                if (!mem.has(d)) {
                    continue;
                }
                const uint32_t i = n - r.first;
                const uint32_t width = r.width == 0 ? 1 : r.width;
                // Bit rows (width 0) pack eight devices per byte at base + i / 8, and word rows
                // take width bytes each at base + i × width. For example i = 100 with width 2
                // gives base + 200.
                const uint32_t addr = r.base + (r.width == 0 ? i / 8 : i * width);
                uint8_t bytes[4] = {};
                ASSERT_TRUE(mem.served(r.space, addr, width)) << deviceName(d);
                mem.read(r.space, addr, width, bytes);
                uint32_t value = 0;
                // Assembles the bytes from the highest down, which reads them as little-endian.
                for (uint32_t b = width; b-- > 0;) {
                    value = value << 8 | bytes[b];
                }
                // In a bit row, the device is bit i % 8 of its byte.
                const uint32_t v = r.width == 0 ? (value >> (i % 8)) & 1u : value;
                ASSERT_EQ(v, mem.get(d)) << deviceName(d) << " at " << addr;
                ++checked;
            }
        }
        // Every device the programming port reaches (R registers: MC protocol only).
        const auto reached = std::count_if(devices.begin(), devices.end(), [&](const Device& d) {
            return mem.homeByte(d).has_value();
        });
        EXPECT_GE(checked, static_cast<size_t>(reached));
    }
}

}  // namespace
}  // namespace fxsim

// The mapping and the request handler against a PLC memory: request PDUs
// in, response PDUs out.
#include "modbus/handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "memory_backend.h"
#include "modbus/mapping.h"

namespace fxgate::modbus {
namespace {

using fxclient::Device;
using fxclient::DeviceKind;
using fxclient::Family;
using Bytes = std::vector<uint8_t>;

// Fills only the placement fields; the rest of Segment, including words, keeps its defaults, and
// Mapping::make is expected to settle those.
Segment seg(Table t, uint32_t address, DeviceKind k, uint32_t first, uint32_t count) {
    Segment s;
    s.table = t;
    s.address = address;
    s.kind = k;
    s.first = first;
    s.count = count;
    return s;
}

// On a refused mapping this records a test failure with the reason and returns an empty Mapping,
// so the calling test keeps running and its lookups print "-".
Mapping make(MappingOptions o) {
    auto m = Mapping::make(o);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
    return m.ok() ? *m : Mapping{};
}

// Renders where a register or bit lands, as a device name, or "-" when unmapped. Bit -1 asks for
// the whole word. Two-word segments add the word index, so FX3U input register 1201 prints
// "CN200/1".
std::string where(const Mapping& m, Table t, uint32_t a) {
    const auto s = m.locate(t, a);
    if (!s) {
        return "-";
    }
    const Segment& g = m.segments()[s->segment];
    return Device{g.kind, s->device, -1}.name() +
           (g.words == 2 ? "/" + std::to_string(s->word) : "");
}

// Worked numbers for the FX3U layout: coils 10000 and up are Y in octal, so 10015 is Y17 (15 =
// 017). Input registers from 1200 hold CN200-CN255 at two registers each, so CN255/1 is 1200 +
// 2·55 + 1 = 1311. The same formula puts FX1S's CN235/0 at 1270. kAuto answers D8511 like FX3U.
TEST(ModbusMapping, DefaultLayoutFollowsTheFamily) {
    struct Case {
        Family family;
        Table table;
        uint32_t address;
        const char* device;
    };
    const Case cases[] = {
        {Family::kFX3U, Table::kHoldingRegisters, 0, "D0"},
        {Family::kFX3U, Table::kHoldingRegisters, 7999, "D7999"},
        {Family::kFX3U, Table::kHoldingRegisters, 8000, "D8000"},
        {Family::kFX3U, Table::kHoldingRegisters, 8511, "D8511"},
        {Family::kFX3U, Table::kHoldingRegisters, 8512, "-"},
        {Family::kFX3U, Table::kCoils, 7679, "M7679"},
        {Family::kFX3U, Table::kCoils, 7680, "-"},
        {Family::kFX3U, Table::kCoils, 8000, "M8000"},
        {Family::kFX3U, Table::kCoils, 10015, "Y17"},
        {Family::kFX3U, Table::kCoils, 10256, "-"},
        {Family::kFX3U, Table::kCoils, 20000, "S0"},
        {Family::kFX3U, Table::kDiscreteInputs, 15, "X17"},
        {Family::kFX3U, Table::kDiscreteInputs, 10000, "TS0"},
        {Family::kFX3U, Table::kDiscreteInputs, 20255, "CS255"},
        {Family::kFX3U, Table::kInputRegisters, 511, "TN511"},
        {Family::kFX3U, Table::kInputRegisters, 1199, "CN199"},
        {Family::kFX3U, Table::kInputRegisters, 1200, "CN200/0"},
        {Family::kFX3U, Table::kInputRegisters, 1201, "CN200/1"},
        {Family::kFX3U, Table::kInputRegisters, 1311, "CN255/1"},
        {Family::kFX3U, Table::kInputRegisters, 1312, "-"},
        {Family::kAuto, Table::kHoldingRegisters, 8511, "D8511"},
        {Family::kFX1S, Table::kHoldingRegisters, 255, "D255"},
        {Family::kFX1S, Table::kHoldingRegisters, 256, "-"},
        {Family::kFX1S, Table::kHoldingRegisters, 8255, "D8255"},
        {Family::kFX1S, Table::kHoldingRegisters, 8256, "-"},
        {Family::kFX1S, Table::kCoils, 10014, "-"},  // Y16: FX1S has Y0-Y15
        {Family::kFX1S, Table::kInputRegisters, 1032, "-"},
        {Family::kFX1S, Table::kInputRegisters, 1270, "CN235/0"},
        {Family::kFX2N, Table::kCoils, 3072, "-"},
    };
    for (const Case& c : cases) {
        MappingOptions o;
        o.family = c.family;
        EXPECT_EQ(where(make(o), c.table, c.address), c.device)
            << fxclient::familyName(c.family) << " " << tableName(c.table) << " " << c.address;
    }
}

// CN200 with count 2 takes four holding registers, 100-103, and covers D100-D103 only there, so 99
// and 104 still reach the default D segment. A segment at 30000 and coils at 7000 override the
// same way.
TEST(ModbusMapping, ConfiguredSegmentsTakeThePlaceOfDefaults) {
    MappingOptions o;
    o.family = Family::kFX3U;
    o.segments = {seg(Table::kHoldingRegisters, 100, DeviceKind::kCN, 200, 2),
                  seg(Table::kHoldingRegisters, 30000, DeviceKind::kTN, 0, 10),
                  seg(Table::kCoils, 7000, DeviceKind::kY, 0, 8)};
    const Mapping m = make(o);
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 99), "D99");
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 100), "CN200/0");
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 103), "CN201/1");
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 104), "D104");
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 30009), "TN9");
    EXPECT_EQ(where(m, Table::kCoils, 7007), "Y7");
    EXPECT_EQ(where(m, Table::kCoils, 7008), "M7008");

    // With defaults off, only the configured segments answer, so holding register 0 no longer
    // maps.
    o.defaults = false;
    const Mapping only = make(o);
    EXPECT_EQ(where(only, Table::kHoldingRegisters, 0), "-");
    EXPECT_EQ(where(only, Table::kCoils, 7000), "Y0");
}

// Expected reasons: X is an input and cannot be a coil, and M is a bit device in a register table.
// CN190 with count 20 crosses from 16-bit to 32-bit counters at CN200. D8500 with count 20 passes
// FX3U's last D8511. Address 65530 plus 10 passes 65535, and count 0 is refused.
TEST(ModbusMapping, BadSegmentsAreRefusedWithTheReason) {
    struct Case {
        Segment s;
        const char* says;
    };
    const Case cases[] = {
        {seg(Table::kCoils, 0, DeviceKind::kX, 0, 8), "cannot appear in coils"},
        {seg(Table::kHoldingRegisters, 0, DeviceKind::kM, 0, 8), "cannot appear"},
        {seg(Table::kInputRegisters, 0, DeviceKind::kCN, 190, 20), "separate segments"},
        {seg(Table::kHoldingRegisters, 0, DeviceKind::kD, 8500, 20), "D8512"},
        {seg(Table::kHoldingRegisters, 65530, DeviceKind::kD, 0, 10), "past 65535"},
        {seg(Table::kHoldingRegisters, 0, DeviceKind::kD, 0, 0), "at least 1"},
    };
    for (const Case& c : cases) {
        MappingOptions o;
        o.family = Family::kFX3U;
        o.segments = {c.s};
        const auto m = Mapping::make(o);
        ASSERT_FALSE(m.ok()) << c.says;
        EXPECT_NE(m.error().message.find(c.says), std::string::npos) << m.error().message;
    }
    // Coils 100-109 and 105-114 share 105-109, so the second segment is refused as overlapping,
    // even with the family left at its default.
    MappingOptions o;
    o.segments = {seg(Table::kCoils, 100, DeviceKind::kM, 0, 10),
                  seg(Table::kCoils, 105, DeviceKind::kY, 0, 10)};
    const auto m = Mapping::make(o);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message.find("overlaps"), std::string::npos) << m.error().message;
}

// The pair D100 swaps registers 100 and 101, while the unpaired D102 keeps its place. The 32-bit
// counters at 1200 swap too, because highWordFirst applies to every two-word value.
TEST(ModbusMapping, HighWordFirstSwapsEachTwoRegisterValue) {
    MappingOptions o;
    o.family = Family::kFX3U;
    o.highWordFirst = true;
    o.pairs = {Device{DeviceKind::kD, 100, -1}};
    const Mapping m = make(o);
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 100), "D101");
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 101), "D100");
    EXPECT_EQ(where(m, Table::kHoldingRegisters, 102), "D102");
    EXPECT_EQ(where(m, Table::kInputRegisters, 1200), "CN200/1");
    EXPECT_EQ(where(m, Table::kInputRegisters, 1201), "CN200/0");
}

// ---------------------------------------------------------------------------

class ModbusHandler : public ::testing::Test {
  protected:
    // Unit 1 on FX3U with D200 paired for the float tag. Raw writes are allowed only to D0-D99,
    // M0-M15 and CN200-CN201. Tags marked writable, speed at D200 and run at M100, are written
    // even though they lie outside those ranges, while total at D300 is read-only.
    ModbusHandler() {
        MappingOptions o;
        o.family = Family::kFX3U;
        o.pairs = {Device{DeviceKind::kD, 200, -1}};
        Unit u;
        u.id = 1;
        u.plcName = "press1";
        u.mapping = make(o);
        u.writable = {
            {DeviceKind::kD, 0, 99}, {DeviceKind::kM, 0, 15}, {DeviceKind::kCN, 200, 201}};
        fxclient::TypeSpec f32;
        f32.type = fxclient::ValueType::kFloat32;
        fxclient::TypeSpec b;
        b.type = fxclient::ValueType::kBool;
        u.tags = {{0, "speed", Device{DeviceKind::kD, 200, -1}, f32, true},
                  {1, "total", Device{DeviceKind::kD, 300, -1}, f32, false},
                  {2, "run", Device{DeviceKind::kM, 100, -1}, b, true}};
        std::vector<Unit> units{u};
        handler = std::make_unique<Handler>(std::move(units), mem);
    }
    // Unit 1 is the only unit the fixture's handler knows, so it is the default.
    Reply ask(Bytes pdu, uint8_t unit = 1) { return handler->handle(unit, pdu); }
    // The exception code of the reply, or 0 for a normal reply.
    int code(Bytes pdu, uint8_t unit = 1) {
        // Every request these tests send is well formed, so a kMalformed reply is itself a
        // failure.
        const Reply r = ask(std::move(pdu), unit);
        EXPECT_NE(r.kind, Reply::Kind::kMalformed) << r.why;
        return r.kind == Reply::Kind::kException ? static_cast<int>(r.exception()) : 0;
    }

    // mem is declared before handler, so it is destroyed after the handler that was given it at
    // construction.
    testing::MemoryBackend mem;
    std::unique_ptr<Handler> handler;
};

TEST_F(ModbusHandler, ReadsEachTable) {
    mem.set(DeviceKind::kD, 10, 0x1234);
    mem.set(DeviceKind::kD, 11, 0xBEEF);
    mem.set(DeviceKind::kM, 3, 1);
    mem.set(DeviceKind::kM, 9, 1);
    mem.set(DeviceKind::kX, 017, 1);
    mem.set(DeviceKind::kCN, 200, 0x00012345);
    mem.set(DeviceKind::kTN, 5, 77);
    // FC3 at register 10, count 2, returns D10 and D11 big-endian on the wire.
    EXPECT_EQ(ask({3, 0, 10, 0, 2}).pdu, (Bytes{3, 4, 0x12, 0x34, 0xBE, 0xEF}));
    // Coils 0-9 with M3 and M9 on pack into bit 3 of the first byte (0x08) and bit 1 of the second
    // byte (0x02).
    EXPECT_EQ(ask({1, 0, 0, 0, 10}).pdu, (Bytes{1, 2, 0x08, 0x02}));
    // Discrete input 15 is X17, because X numbers are octal and 017 is 15.
    EXPECT_EQ(ask({2, 0, 15, 0, 1}).pdu, (Bytes{2, 1, 0x01}));
    // 0x04B0 is 1200, which maps to CN200. Its 32-bit value 0x00012345 comes back low word first:
    // 0x2345, then 0x0001.
    EXPECT_EQ(ask({4, 0x04, 0xB0, 0, 2}).pdu, (Bytes{4, 4, 0x23, 0x45, 0x00, 0x01}));  // 1200
    EXPECT_EQ(ask({4, 0, 5, 0, 1}).pdu, (Bytes{4, 2, 0, 77}));
    // Across the end of one segment into the next: D7999, then 8000 is D8000.
    mem.set(DeviceKind::kD, 8000, 5);
    // 0x1F3F is 7999, so a count of 2 spans the D0-D7999 segment and the D8000 segment in one
    // reply.
    EXPECT_EQ(ask({3, 0x1F, 0x3F, 0, 2}).pdu, (Bytes{3, 4, 0, 0, 0, 5}));
}

TEST_F(ModbusHandler, WritesReachThePlcOnlyWhereAllowed) {
    EXPECT_EQ(ask({6, 0, 5, 0x12, 0x34}).pdu, (Bytes{6, 0, 5, 0x12, 0x34}));
    EXPECT_EQ(mem.get(DeviceKind::kD, 5), 0x1234u);
    EXPECT_EQ(ask({16, 0, 98, 0, 2, 4, 0, 1, 0, 2}).pdu, (Bytes{16, 0, 98, 0, 2}));
    EXPECT_EQ(mem.get(DeviceKind::kD, 99), 2u);
    EXPECT_EQ(ask({5, 0, 3, 0xFF, 0}).pdu, (Bytes{5, 0, 3, 0xFF, 0}));
    EXPECT_EQ(mem.get(DeviceKind::kM, 3), 1u);
    // 0xA5 is 10100101, so coils 8-15 set M8, M10, M13 and M15 and clear M9, M11, M12 and M14.
    EXPECT_EQ(ask({15, 0, 8, 0, 8, 1, 0xA5}).pdu, (Bytes{15, 0, 8, 0, 8}));
    EXPECT_EQ(mem.get(DeviceKind::kM, 15), 1u);
    EXPECT_EQ(mem.get(DeviceKind::kM, 9), 0u);

    // mem.calls() counts backend calls, so an unchanged count proves the refusals below were
    // decided before anything reached the PLC.
    const size_t before = mem.calls();
    EXPECT_EQ(code({16, 0, 99, 0, 2, 4, 0, 1, 0, 2}), 2);  // D100 is not writable
    EXPECT_EQ(code({5, 0, 16, 0xFF, 0}), 2);               // M16 is not
    // 0x2710 is coil 10000, which is Y0. It is mapped, but not in the writable ranges.
    EXPECT_EQ(code({5, 0x27, 0x10, 0xFF, 0}), 2);          // Y0 is not
    EXPECT_EQ(mem.calls(), before) << "a refused write sends nothing";
}

TEST_F(ModbusHandler, TagsAreWrittenWholeThroughTheirChecks) {
    // float32 3.0 at D200: low word first.
    EXPECT_EQ(code({16, 0, 200, 0, 2, 4, 0x00, 0x00, 0x40, 0x40}), 0);
    const auto writes = mem.tagWrites();
    ASSERT_EQ(writes.size(), 1u);
    const auto& [plc, tag, v] = writes[0];
    EXPECT_EQ(tag, 0u);
    EXPECT_DOUBLE_EQ(std::get<double>(v.scalar()), 3.0);
    // A single-register write covers only half of the float at D200, so it is refused with code 3
    // instead of being written raw.
    EXPECT_EQ(code({6, 0, 200, 0, 0}), 3) << "half a float";
    // 0x012C is 300, which is D300.
    EXPECT_EQ(code({16, 0x01, 0x2C, 0, 2, 4, 0, 0, 0x40, 0x40}), 2) << "D300's tag is read-only";
    EXPECT_EQ(code({5, 0, 100, 0xFF, 0}), 0) << "a writable bool tag on M100";
    EXPECT_EQ(mem.tagWrites().size(), 2u);
    // From here on the backend fails every tag write with kBadValue, and the handler reports that
    // as illegal data value.
    mem.refuseTags(fxclient::ErrorCode::kBadValue);
    EXPECT_EQ(code({16, 0, 200, 0, 2, 4, 0, 0, 0x40, 0x40}), 3) << "the tag's check refused it";
}

TEST_F(ModbusHandler, ThirtyTwoBitCountersAreWrittenWhole) {
    MappingOptions o;
    o.family = Family::kFX3U;
    o.segments = {seg(Table::kHoldingRegisters, 20000, DeviceKind::kCN, 200, 2)};
    Unit u;
    u.id = 2;
    u.mapping = make(o);
    u.writable = {{DeviceKind::kCN, 200, 201}};
    Handler h({u}, mem);
    // 0x4E20 is 20000, the configured CN200. Registers 0x5678 and 0x1234 arrive low word first,
    // making 0x12345678.
    EXPECT_EQ(h.handle(2, Bytes{16, 0x4E, 0x20, 0, 2, 4, 0x56, 0x78, 0x12, 0x34}).kind,
              Reply::Kind::kNormal);
    EXPECT_EQ(mem.get(DeviceKind::kCN, 200), 0x12345678u);
    // 20001 is the high half of CN200 alone, and a 32-bit counter is written only whole.
    EXPECT_EQ(h.handle(2, Bytes{6, 0x4E, 0x21, 0, 1}).exception(), Exception::kIllegalDataValue);
}

TEST_F(ModbusHandler, HighWordFirstReadsAndWritesFloatTagsSwapped) {
    MappingOptions o;
    o.family = Family::kFX3U;
    o.highWordFirst = true;
    o.pairs = {Device{DeviceKind::kD, 200, -1}};
    // Copies the fixture's unit, including its tags and writable ranges, and swaps in a mapping
    // with highWordFirst.
    Unit u = handler->units()[0];
    u.id = 3;
    u.mapping = make(o);
    Handler h({u}, mem);
    mem.set(DeviceKind::kD, 200, 0x0000);  // 3.0f: low word 0x0000, high word 0x4040
    mem.set(DeviceKind::kD, 201, 0x4040);
    // The PLC holds 3.0f low word first, as 0x0000 then 0x4040, and the reply gives the high word
    // first.
    EXPECT_EQ(h.handle(3, Bytes{3, 0, 200, 0, 2}).pdu, (Bytes{3, 4, 0x40, 0x40, 0, 0}));
    // 5.0f = 0x40A00000, high word first on the wire.
    ASSERT_EQ(h.handle(3, Bytes{16, 0, 200, 0, 2, 4, 0x40, 0xA0, 0, 0}).kind, Reply::Kind::kNormal);
    const auto writes = mem.tagWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_DOUBLE_EQ(std::get<double>(std::get<2>(writes[0]).scalar()), 5.0);
}

TEST_F(ModbusHandler, ExceptionsSayWhatIsWrong) {
    struct Case {
        Bytes pdu;
        uint8_t unit;
        int code;
    };
    const Case cases[] = {
        {{3, 0, 0, 0, 1}, 9, 0x0A},            // no such unit
        {{8, 0, 0, 0x12, 0x34}, 1, 0x01},      // diagnostics: not supported
        {{0x2B, 0x0E, 1, 0}, 1, 0x01},         // device identification
        {{3, 0, 0, 0, 0}, 1, 0x03},            // quantity 0
        {{3, 0, 0, 0, 126}, 1, 0x03},          // 126 registers
        {{1, 0, 0, 0x07, 0xD1}, 1, 0x03},      // 2001 coils
        {{3, 0x21, 0x40, 0, 1}, 1, 0x02},      // 8512: unmapped
        {{3, 0x21, 0x3F, 0, 2}, 1, 0x02},      // 8511 and 8512
        {{3, 0xFF, 0xFF, 0, 2}, 1, 0x02},      // past 65535
        {{5, 0, 3, 0x12, 0x34}, 1, 0x03},      // a coil is FF00 or 0000
        {{15, 0, 0, 0, 9, 1, 0xFF}, 1, 0x03},  // 9 coils in one byte
        {{16, 0, 0, 0, 124, 0}, 1, 0x03},      // 124 registers, and the count disagrees
        {{4, 0x20, 0, 0, 1}, 1, 0x02},         // input register 8192
    };
    // Each case must give an exception reply, not a malformed one, with the code shown; the
    // function code is printed on failure.
    for (const Case& c : cases) {
        EXPECT_EQ(code(c.pdu, c.unit), c.code) << "function " << int(c.pdu[0]);
    }
    // A read that timed out: the target failed. A write: 0B only when
    // nothing was sent; a time-out after sending may have reached the PLC.
    const struct {
        fxclient::ErrorCode error;
        int read;
        int write;
    } failures[] = {
        {fxclient::ErrorCode::kTimeout, 0x0B, 0x04},
        {fxclient::ErrorCode::kTransportDown, 0x0B, 0x0B},
        {fxclient::ErrorCode::kOutcomeUnknown, 0x04, 0x04},
        {fxclient::ErrorCode::kNak, 0x04, 0x04},
    };
    // failWith makes the backend fail the next calls with that error. FC6 to D0 is inside the
    // writable range, so the write actually reaches the backend. The read and write columns differ
    // only for kTimeout.
    for (const auto& f : failures) {
        mem.failWith(f.error);
        EXPECT_EQ(code({3, 0, 0, 0, 1}), f.read) << static_cast<int>(f.error);
        EXPECT_EQ(code({6, 0, 0, 0, 1}), f.write) << static_cast<int>(f.error);
    }
}

TEST_F(ModbusHandler, FunctionCodesWithTheHighBitAreAnsweredAsSent) {
    // The exception reply echoes these function codes unchanged with code 01, rather than setting
    // a high bit that is already set.
    for (const uint8_t fc : Bytes{0x80, 0x83, 0x90, 0xFF}) {
        const Reply r = ask({fc, 0, 0, 0, 1});
        ASSERT_EQ(r.kind, Reply::Kind::kException) << int(fc);
        EXPECT_EQ(r.pdu, (Bytes{fc, 0x01})) << int(fc);
    }
}

// Tags of every size inside and next to writable ranges: each request is
// checked whole before anything is sent, and sent as one job.
class ModbusTagLayout : public ::testing::Test {
  protected:
    // Every word tag here lies inside D0-D499 and every bit tag inside M0-M99, so read-only tags
    // can be refused only by the tag checks, not by the ranges. Flag is bit 3 of D440, so it is a
    // bit tag. parseType is dereferenced unchecked, so every type text must parse.
    ModbusTagLayout() {
        const auto type = [](std::string_view text) { return *fxclient::parseType(text); };
        u.id = 1;
        u.plcName = "press1";
        u.writable = {{DeviceKind::kD, 0, 499}, {DeviceKind::kM, 0, 99}};
        u.tags = {{0, "name", Device{DeviceKind::kD, 400, -1}, type("string:2"), true},
                  {1, "total", Device{DeviceKind::kD, 402, -1}, type("int16"), false},
                  {2, "count", Device{DeviceKind::kD, 403, -1}, type("int16"), false},
                  {3, "label", Device{DeviceKind::kD, 410, -1}, type("string:12"), true},
                  {4, "limit", Device{DeviceKind::kD, 430, -1}, type("int32"), true},
                  {5, "alarm", Device{DeviceKind::kM, 50, -1}, type("bool"), false},
                  {6, "flag", Device{DeviceKind::kD, 440, 3}, type("bool"), false}};
    }
    // Adds one pair for each two-register group that tagSpan reports for a word tag, and skips bit
    // tags. The word-order test shows the int32 at D430 swapped while the string at D400 keeps its
    // order.
    Handler handler(bool highFirst) {
        MappingOptions o;
        o.family = Family::kFX3U;
        o.highWordFirst = highFirst;
        for (const TagInfo& t : u.tags) {
            for (uint32_t k = 0; t.device.bit < 0 && k < tagSpan(t.type).pairs; ++k) {
                o.pairs.push_back(Device{t.device.kind, t.device.number + 2 * k, -1});
            }
        }
        Unit unit = u;
        unit.mapping = make(o);
        return Handler({unit}, mem);
    }
    // The quantity's high byte is always 0 and the byte count is one byte, so at most 127 words
    // fit. For example, fc16(400, four words) starts 16, 0x01, 0x90, 0, 4, 8.
    static Bytes fc16(uint16_t address, std::vector<uint16_t> words) {
        Bytes pdu{16, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                  0,  static_cast<uint8_t>(words.size()), static_cast<uint8_t>(2 * words.size())};
        for (const uint16_t w : words) {
            pdu.push_back(static_cast<uint8_t>(w >> 8));
            pdu.push_back(static_cast<uint8_t>(w));
        }
        return pdu;
    }
    Unit u;
    testing::MemoryBackend mem;
};

TEST_F(ModbusTagLayout, StringTagsAreTheirOwnRegistersAndNothingIsSentForARefusal) {
    Handler h = handler(false);
    // "ABCD" in string:2 (low byte first), then the two read-only tags.
    const Reply r = h.handle(1, fc16(400, {0x4241, 0x4443, 7, 8}));
    ASSERT_EQ(r.kind, Reply::Kind::kException);
    EXPECT_EQ(r.exception(), Exception::kIllegalDataAddress) << r.why;
    EXPECT_NE(r.why.find("'total'"), std::string::npos) << r.why;
    EXPECT_EQ(mem.writeJobs(), 0u) << "refused before the first frame";
    EXPECT_EQ(mem.get(DeviceKind::kD, 400), 0u);

    EXPECT_EQ(h.handle(1, fc16(400, {0x4241, 0x4443})).kind, Reply::Kind::kNormal);
    EXPECT_EQ(mem.get(DeviceKind::kD, 401), 0x4443u);
    // Twelve words fill D410-D421 exactly, so D422 must stay 0. Eleven words would cover only part
    // of the string and are refused with illegal data value.
    std::vector<uint16_t> twelve(12, 0x4141);
    EXPECT_EQ(h.handle(1, fc16(410, twelve)).kind, Reply::Kind::kNormal) << "string:12";
    EXPECT_EQ(mem.get(DeviceKind::kD, 421), 0x4141u);
    EXPECT_EQ(mem.get(DeviceKind::kD, 422), 0u);
    twelve.pop_back();
    EXPECT_EQ(h.handle(1, fc16(410, twelve)).exception(), Exception::kIllegalDataValue)
        << "part of a string";
}

TEST_F(ModbusTagLayout, ReadOnlyTagsInsideWritableRangesAreRefused) {
    Handler h = handler(false);
    const size_t jobs = mem.writeJobs();
    // 0x0192 is 402, the read-only int16 total.
    EXPECT_EQ(h.handle(1, Bytes{6, 0x01, 0x92, 0, 5}).exception(),  // D402
              Exception::kIllegalDataAddress);
    EXPECT_EQ(h.handle(1, Bytes{5, 0, 50, 0xFF, 0}).exception(),  // M50
              Exception::kIllegalDataAddress);
    // Coils 48-51 with mask 0x0F include M50, the read-only alarm, so the whole request is
    // refused.
    EXPECT_EQ(h.handle(1, Bytes{15, 0, 48, 0, 4, 1, 0x0F}).exception(),  // M48-M51
              Exception::kIllegalDataAddress);
    // 0x01B8 is D440. A word write would also change the read-only bit tag D440.3.
    EXPECT_EQ(h.handle(1, Bytes{6, 0x01, 0xB8, 0, 1}).exception(),  // D440 holds D440.3
              Exception::kIllegalDataAddress);
    EXPECT_EQ(mem.writeJobs(), jobs);
    EXPECT_EQ(mem.get(DeviceKind::kM, 50), 0u);
    // 0x0194 is D404, which no tag covers, so the write is allowed by the range D0-D499.
    EXPECT_EQ(h.handle(1, Bytes{6, 0x01, 0x94, 0, 5}).kind, Reply::Kind::kNormal);  // D404
}

TEST_F(ModbusTagLayout, WordOrderSwapsOnlyTwoRegisterNumbers) {
    Handler h = handler(true);
    mem.set(DeviceKind::kD, 400, 0x4241);
    mem.set(DeviceKind::kD, 401, 0x4443);
    mem.set(DeviceKind::kD, 402, 7);
    mem.set(DeviceKind::kD, 403, 8);
    mem.set(DeviceKind::kD, 430, 0x5678);  // int32 0x12345678, low word first in the PLC
    mem.set(DeviceKind::kD, 431, 0x1234);
    // 0x0190 is 400. Count 4 returns the string words and both int16 tags in PLC order, because
    // none of them is paired.
    EXPECT_EQ(h.handle(1, Bytes{3, 0x01, 0x90, 0, 4}).pdu,
              (Bytes{3, 8, 0x42, 0x41, 0x44, 0x43, 0, 7, 0, 8}))
        << "the string and the tags after it keep their order";
    // 0x01AE is 430. The int32 at D430 is paired, so its high word 0x1234 comes first.
    EXPECT_EQ(h.handle(1, Bytes{3, 0x01, 0xAE, 0, 2}).pdu, (Bytes{3, 4, 0x12, 0x34, 0x56, 0x78}));
    ASSERT_EQ(h.handle(1, fc16(400, {0x3231, 0x3433})).kind, Reply::Kind::kNormal);
    EXPECT_EQ(mem.get(DeviceKind::kD, 400), 0x3231u);
    EXPECT_EQ(mem.get(DeviceKind::kD, 401), 0x3433u);
    // With high word first on the wire, 0x0001 becomes D431 and 0x0002 becomes D430.
    ASSERT_EQ(h.handle(1, fc16(430, {0x0001, 0x0002})).kind, Reply::Kind::kNormal);
    EXPECT_EQ(mem.get(DeviceKind::kD, 430), 2u);
    EXPECT_EQ(mem.get(DeviceKind::kD, 431), 1u);
}

TEST_F(ModbusTagLayout, ARefusedTagLeavesTheWholeRequestUnsent) {
    Handler h = handler(false);
    mem.refuseTags(fxclient::ErrorCode::kBadValue);  // e.g. above the tag's max
    // D428-D429 raw first, then the int32 tag at D430 that its check refuses.
    const Reply r = h.handle(1, fc16(428, {50, 51, 1, 0}));
    EXPECT_EQ(r.exception(), Exception::kIllegalDataValue) << r.why;
    EXPECT_EQ(mem.writeJobs(), 0u);
    EXPECT_EQ(mem.get(DeviceKind::kD, 428), 0u);
    // nullopt lets tag writes through again.
    mem.refuseTags(std::nullopt);
    EXPECT_EQ(h.handle(1, fc16(428, {50, 51, 1, 0})).kind, Reply::Kind::kNormal);
    EXPECT_EQ(mem.writeJobs(), 1u) << "one job for the whole request";
    EXPECT_EQ(mem.get(DeviceKind::kD, 428), 50u);
    EXPECT_EQ(mem.get(DeviceKind::kD, 430), 1u);
}

TEST_F(ModbusHandler, MalformedRequestsAreNotAnswered) {
    // Each PDU is cut short or has extra bytes: a bare FC3, a short or trailing FC3, a short FC6,
    // an FC16 whose byte count of 2 is followed by only one byte, and an FC15 whose byte count of
    // 1 is followed by no data.
    for (const Bytes& pdu :
         {Bytes{}, Bytes{3}, Bytes{3, 0, 0, 0}, Bytes{3, 0, 0, 0, 1, 0}, Bytes{6, 0, 0, 0},
          Bytes{16, 0, 0, 0, 1, 2, 0}, Bytes{15, 0, 0, 0, 8, 1}}) {
        EXPECT_EQ(ask(pdu).kind, Reply::Kind::kMalformed) << pdu.size() << " bytes";
    }
}

}  // namespace
}  // namespace fxgate::modbus

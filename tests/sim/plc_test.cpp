// The responder as a function of bytes in and bytes out.
#include "plc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "frames.h"

namespace fxsim {
namespace {

using namespace std::string_literals;

using fxsim_test::frame;
using fxsim_test::respond;
using fxsim_test::wire;

// D100, which the worked frames address at classic byte 0x10C8.
constexpr Device kD100{DeviceKind::kD, 100};

// Body "110C8023412" means write (1), address 10C8, count 02, data 34 12. Its sum is the low byte
// of its characters plus ETX: 0x23C gives 3C. D100 then holds 0x1234 because the low byte comes
// first. The read "010C802" returns the same two bytes in a framed reply, and a lone ENQ is
// answered with ACK.
TEST(Responder, WorkedExampleFramesByteForByte) {
    Plc plc;
    EXPECT_EQ(respond(plc, wire("110C8023412", "3C")), "\x06");
    EXPECT_EQ(plc.memory().get(kD100), 0x1234u);
    EXPECT_EQ(respond(plc, wire("010C802", "71")), wire("3412", "CD"));
    EXPECT_EQ(respond(plc, "\x05"), "\x06");
}

// Lower-case hex digits are accepted in both the body and the sum, while the reply's digits are
// upper case (ABCD, sum 0D).
TEST(Responder, AcceptsLowerCaseHexAndRepliesUpperCase) {
    Plc plc;
    EXPECT_EQ(respond(plc, wire("110C802abcd", "fc")),
              "\x06");  // sum 0xFC
    EXPECT_EQ(plc.memory().get(kD100), 0xCDABu);
    EXPECT_EQ(respond(plc, frame("010c802")), wire("ABCD", "0D"));
}

// A count of 00 is served. The read returns an empty data field whose sum is ETX alone, 0x03. The
// write is acknowledged and leaves D100 unchanged.
TEST(Responder, ServesByteCountZero) {
    Plc plc;
    plc.memory().set(kD100, 0x1234);
    EXPECT_EQ(respond(plc, frame("010C800")), wire("", "03"));
    EXPECT_EQ(respond(plc, frame("110C800")), "\x06");
    EXPECT_EQ(plc.memory().get(kD100), 0x1234u);
}

TEST(Responder, ReadsAndWritesWholeBlocksAcrossAdjacentSpaces) {
    Plc plc;
    // D8255 runs straight into D0: one write of 4 bytes spans both.
    EXPECT_EQ(respond(plc, frame("10FFE0411223344")), "\x06");
    EXPECT_EQ(plc.memory().get({DeviceKind::kD, 8255}), 0x2211u);
    EXPECT_EQ(plc.memory().get({DeviceKind::kD, 0}), 0x4433u);
    // Count FF at address 0 reads 255 bytes. The reply is STX, two hex digits per byte, ETX and a
    // two-digit sum: 2 × 255 + 4 = 514.
    const std::string max = frame("00000FF");  // the whole bit space from S0
    EXPECT_EQ(respond(plc, max).size(), 2u * 255 + 4);
}

// A frame that must be refused, and the Refusal slot that must count it.
struct RefusalCase {
    const char* name;
    std::string request;
    Refusal why;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// The request must get a single NAK, and exactly one refusal of the expected kind must be counted.
// All of classic memory, 0 to 0x13FF, must still read zero.
TEST_P(Refusals, AnswerNakAndStoreNothing) {
    Plc plc;
    EXPECT_EQ(respond(plc, GetParam().request), "\x15");
    EXPECT_EQ(plc.stats().refused.at(static_cast<size_t>(GetParam().why)), 1u);
    // The buffer is prefilled with 0xEE, so a full count of zeros shows that read overwrote every
    // byte.
    std::vector<uint8_t> bytes(0x1400, 0xEE);
    plc.memory().read(Space::kClassic, 0, 0x1400, bytes.data());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 0x1400);
}

// Range cases step just past a device's end. C199 occupies 0xB8E-0xB8F, so two bytes from 0xB8F
// run into the gap. D511 ends at 0x13FF, so two bytes from 0x13FF pass the last D. Force addresses
// are read low byte first, so "0080" is bit address 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Frames, Refusals,
    ::testing::Values(RefusalCase{"WrongChecksum", wire("110C8023412", "3D"), Refusal::Checksum},
                      RefusalCase{"ChecksumNotHex", wire("010C802", "7G"), Refusal::Checksum},
                      RefusalCase{"UnknownCommand", frame("910C802"), Refusal::Command},
                      RefusalCase{"ExtendedInClassic", frame("E0040C802"), Refusal::Command},
                      RefusalCase{"ForceWithCount", frame("710C802"), Refusal::Malformed},
                      RefusalCase{"ForceOfAWord", frame("70080"), Refusal::Range},
                      RefusalCase{"EmptyBody", frame(""), Refusal::Malformed},
                      RefusalCase{"ShortBody", frame("010C8"), Refusal::Malformed},
                      RefusalCase{"ReadWithData", frame("010C80212"), Refusal::Malformed},
                      RefusalCase{"WriteDataShort", frame("110C80212"), Refusal::Malformed},
                      RefusalCase{"WriteDataLong", frame("110C8011234"), Refusal::Malformed},
                      RefusalCase{"AddressNotHex", frame("110X8021234"), Refusal::Malformed},
                      RefusalCase{"DataNotHex", frame("110C8021G34"), Refusal::Malformed},
                      RefusalCase{"GapAfterBits", frame("1020001FF"), Refusal::Range},
                      RefusalCase{"PastTheLastD", frame("113FF021234"), Refusal::Range},
                      RefusalCase{"C16IntoGap", frame("10B8F021234"), Refusal::Range},
                      RefusalCase{"EmptyOutside", frame("0200000"), Refusal::Range},
                      RefusalCase{"BeyondFourDigitsOfMemory", frame("0FFFF01"), Refusal::Range}),
    [](const auto& p) { return p.param.name; });

TEST(Framing, SkipsGarbageAndCollectsFramesAcrossReads) {
    Plc plc;
    plc.memory().set(kD100, 0x1234);
    Link link(plc);
    const std::string req = wire("010C802", "71");
    // The 7 bytes before the STX, stray ACK and NAK included, are counted as skipped. The first
    // five characters of the request stay buffered and produce no action yet.
    EXPECT_TRUE(link.feed("\x00\xFFxyz\x06\x15"s + req.substr(0, 5), 0).empty());
    // One chunk finishes the read and then carries an ENQ and a whole second read, giving three
    // actions in arrival order.
    const auto acts = link.feed(req.substr(5) + "\x05" + req, 10);
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(acts[0].reply, wire("3412", "CD"));
    EXPECT_EQ(acts[0].request, req);
    EXPECT_EQ(acts[1].kind, RequestKind::Enq);
    EXPECT_EQ(acts[2].kind, RequestKind::Read);
    EXPECT_EQ(plc.stats().skipped, 7u);
    EXPECT_EQ(plc.stats().requests, 3u);
}

TEST(Framing, NewStxOrEnqAbandonsAPartialFrameSilently) {
    Plc plc;
    Link link(plc);
    const std::string stx(1, kStx);
    // The STX that opens the wire() frame abandons the unfinished write with no reply and counts
    // one drop; the read after it is served.
    auto acts = link.feed(stx + "110C80234" + wire("010C802", "71"), 0);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].kind, RequestKind::Read);
    // ENQ also abandons a partial write, which is the second drop. Neither write completed, so
    // D100 stays 0.
    acts = link.feed(stx + "110C802" + kEnq, 0);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].kind, RequestKind::Enq);
    EXPECT_EQ(plc.stats().dropped, 2u);
    EXPECT_EQ(plc.memory().get(kD100), 0u);
}

TEST(Framing, InterCharacterTimeoutDropsTheFrame) {
    Plc plc;
    // The second argument is the inter-character timeout in ms; feed and expire take the current
    // time in ms.
    Link link(plc, 500);
    const std::string req = frame("010C802");
    EXPECT_TRUE(link.feed(req.substr(0, 4), 1000).empty());
    // The deadline is the last byte's time plus the timeout: 1000 + 500 = 1500.
    EXPECT_EQ(link.deadline(), 1500u);
    EXPECT_EQ(link.feed(req.substr(4, 4), 1499).size(), 0u);  // in time: still one frame
    // The bytes at 1499 moved the deadline to 1999, so the tail at 1998 still completes the frame.
    EXPECT_EQ(link.feed(req.substr(8), 1998).size(), 1u);

    EXPECT_TRUE(link.feed(req.substr(0, 4), 3000).empty());
    // A partial frame is dropped only once the time reaches the deadline: 3499 keeps it, and 3500
    // = 3000 + 500 drops it and clears the deadline.
    link.expire(3499);
    EXPECT_TRUE(link.deadline().has_value());
    link.expire(3500);
    EXPECT_FALSE(link.deadline().has_value());
    // Without an STX the remaining bytes are skipped, not answered.
    EXPECT_TRUE(link.feed(req.substr(4), 3600).empty());  // the tail alone is garbage
    EXPECT_EQ(plc.stats().dropped, 1u);

    EXPECT_TRUE(link.feed(req.substr(0, 4), 5000).empty());
    // No expire call comes between the two feeds: feed itself finds 5600 past the 5500 deadline
    // and drops the partial frame before scanning the tail.
    EXPECT_TRUE(link.feed(req.substr(4), 5600).empty());  // late tail after a silent gap
    EXPECT_EQ(plc.stats().dropped, 2u);
}

TEST(Framing, OverlongFrameIsRefused) {
    Plc plc;
    Link link(plc);
    // A command digit plus kMaxBody zeros is one character over the body limit, so the link
    // answers NAK as Malformed without waiting for ETX.
    const auto acts = link.feed(std::string(1, kStx) + "1" + std::string(kMaxBody, '0'), 0);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].reply, "\x15");
    EXPECT_EQ(acts[0].refusal, Refusal::Malformed);
    EXPECT_EQ(link.feed(frame("010C802"), 0).size(), 1u);  // back in step
}

// ---------------------------------------------------------------------------
// Faults

bool isControl(char c) {
    // Masks off the eighth bit, so a byte that a 7-bit receiver would read as STX, ETX, ENQ, ACK
    // or NAK also counts.
    const char low = static_cast<char>(c & 0x7F);
    return low == kStx || low == kEtx || low == kEnq || low == kAck || low == kNak;
}

// One fault applied to a read of D100, a write of D101 and an ENQ, with the replies expected and
// whether the write reaches memory.
struct FaultCase {
    const char* name;
    Fault fault;
    std::string readReply;  // "" with `junk`: any junk of the length of a good reply
    std::string writeReply;
    std::string enqReply;
    bool stored;
    bool junk = false;  // replies are (or end in) junk, checked by shape
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ShapeTheReplyAndDecideTheStore) {
    const auto& c = GetParam();
    // The script holds three copies of the fault, the random rate is 0 and the seed is 7, so each
    // of the three requests below takes c.fault.
    Plc plc(FaultPlan({c.fault, c.fault, c.fault}, 0, 7));
    plc.memory().set(kD100, 0x1234);
    Link link(plc);
    const auto read = link.feed(frame("010C802"), 0).at(0);
    // Address 0x10CA is D101 (0x10C8 + 2), and data 56 78 stored low byte first gives 0x7856.
    const auto write = link.feed(frame("110CA025678"), 0).at(0);
    const auto enq = link.feed("\x05", 0).at(0);
    EXPECT_EQ(write.stored, c.stored);
    EXPECT_EQ(plc.memory().get({DeviceKind::kD, 101}), c.stored ? 0x7856u : 0u);
    EXPECT_EQ(read.delayMs, c.fault.delayMs);
    if (!c.junk) {
        EXPECT_EQ(read.reply, c.readReply);
        EXPECT_EQ(write.reply, c.writeReply);
        EXPECT_EQ(enq.reply, c.enqReply);
        return;
    }
    // Junk never holds a control character, so it can't pass for a reply.
    auto junkAfter = [](const std::string& reply, const std::string& head) {
        EXPECT_EQ(reply.substr(0, head.size()), head);
        // min keeps substr's position in range when the reply is shorter than head.
        const std::string tail = reply.substr(std::min(head.size(), reply.size()));
        EXPECT_FALSE(tail.empty());
        EXPECT_TRUE(std::none_of(tail.begin(), tail.end(), isControl)) << tail;
    };
    junkAfter(read.reply, c.readReply);
    junkAfter(write.reply, c.writeReply);
    junkAfter(enq.reply, c.enqReply);
    if (c.readReply.empty()) {  // garbage in place of the reply: same length
        // A good read reply is 8 bytes (STX, four hex digits, ETX, two sum digits), and a write
        // reply is one ACK.
        EXPECT_EQ(read.reply.size(), 8u);
        EXPECT_EQ(write.reply.size(), 1u);
    }
}

// BadSum turns the read sum CD into CE and turns the one-byte ACK 0x06 into 0x46, 'F'. Short drops
// the last character, which leaves the one-byte replies empty. Only Ok, Delay and Extra let the
// write store.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"Ok", {}, wire("3412", "CD"), "\x06", "\x06", true},
        FaultCase{"Nak", {FaultKind::Nak, 0}, "\x15", "\x15", "\x15", false},
        FaultCase{"Silent", {FaultKind::Silent, 0}, "", "", "", false},
        FaultCase{"BadSum", {FaultKind::BadSum, 0}, wire("3412", "CE"), "F", "F", false},
        FaultCase{"Short", {FaultKind::Short, 0}, wire("3412", "C"), "", "", false},
        FaultCase{"Delay", {FaultKind::Delay, 250}, wire("3412", "CD"), "\x06", "\x06", true},
        FaultCase{"Extra", {FaultKind::Extra, 0}, wire("3412", "CD"), "\x06", "\x06", true, true},
        FaultCase{"Garbage", {FaultKind::Garbage, 0}, "", "", "", false, true}),
    [](const auto& p) { return p.param.name; });

// "7000000" is a force with surplus digits, refused as Malformed, so the faults shape the NAK
// itself.
TEST(Faults, RefusedRequestsTakeFaultsToo) {
    Plc plc(FaultPlan({{FaultKind::Silent, 0}, {FaultKind::BadSum, 0}}, 0, 1));
    EXPECT_EQ(respond(plc, frame("7000000")), "");
    // NAK 0x15 with bit 0x40 flipped is 0x55, 'U'.
    EXPECT_EQ(respond(plc, frame("7000000")), "U");  // NAK with a flipped bit
    // The script is spent and the rate is 0, so the third NAK comes through plain.
    EXPECT_EQ(respond(plc, frame("7000000")), "\x15");
    EXPECT_EQ(plc.stats().faults.at(static_cast<size_t>(FaultKind::Silent)), 1u);
}

// Whatever the faults, a write is in memory whenever its reply begins with
// ACK, and a reply that does not begin with ACK holds no ACK at all, even
// with the eighth bit stripped.
TEST(Faults, AckMeansStoredUnderRandomFaults) {
    // No script, a fault rate of 0.6 and a fixed seed, so every run makes the same draws.
    Plc plc(FaultPlan({}, 0.6, 12345));
    Link link(plc);
    uint32_t acked = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t reg = i % 512;
        // Multiplying by 0x9E3779B1 spreads the values: i = 1 gives 0x9E3779B1 & 0xFFFF = 0x79B1.
        const uint32_t value = (i * 2654435761u) & 0xFFFF;
        char body[16];
        // The body is write, D address 0x1000 + 2 × reg, count 02, then low and high byte. For i =
        // 1 that is "1100202B179".
        std::snprintf(body, sizeof body, "1%04X02%02X%02X", 0x1000 + 2 * reg, value & 0xFF,
                      value >> 8);
        const auto a = link.feed(frame(body), i).at(0);
        // A reply led by ACK must coincide with a stored write, in both directions.
        const bool ack = !a.reply.empty() && a.reply[0] == kAck;
        ASSERT_EQ(ack, a.stored) << i;
        if (ack) {
            ++acked;
            ASSERT_EQ(plc.memory().get({DeviceKind::kD, reg}), value) << i;
        } else {
            // Even with bit 7 masked, as a parity-stripping receiver would read them, no byte of a
            // non-ACK reply may be ACK.
            ASSERT_TRUE(std::none_of(a.reply.begin(), a.reply.end(), [](char c) {
                return (c & 0x7F) == kAck;
            })) << i;
        }
    }
    // The bounds ask only for a mix: some writes acknowledged, and not all of them.
    EXPECT_GT(acked, 400u);
    EXPECT_LT(acked, 2000u);
}

TEST(FaultPlan, ScriptFirstThenReproducibleRandomDraws) {
    // The plan is taken by value, so each draw starts from a fresh copy.
    auto draw = [](FaultPlan p, int n) {
        std::vector<Fault> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(p.next());
        }
        return out;
    };
    const std::vector<Fault> script{{FaultKind::Nak, 0}, {FaultKind::Delay, 20}};
    const auto a = draw(FaultPlan(script, 0.25, 99), 4000);
    // The scripted faults come first, in order.
    EXPECT_EQ(std::vector<Fault>(a.begin(), a.begin() + 2), script);
    EXPECT_EQ(a, draw(FaultPlan(script, 0.25, 99), 4000));
    // The same seed repeats the sequence exactly, and another seed changes it.
    EXPECT_NE(a, draw(FaultPlan(script, 0.25, 100), 4000));
    // The 3998 random draws at rate 0.25 should give about 1000 faults; the bounds allow 200
    // either side.
    const auto faulty = std::count_if(a.begin() + 2, a.end(),
                                      [](const Fault& f) { return f.kind != FaultKind::Ok; });
    EXPECT_GT(faulty, 800);
    EXPECT_LT(faulty, 1200);

    // At rate 0 every draw is the default Fault.
    const auto never = draw(FaultPlan({}, 0, 5), 1000);
    EXPECT_TRUE(
        std::all_of(never.begin(), never.end(), [](const Fault& f) { return f == Fault{}; }));
    const std::vector<Fault> pool{{FaultKind::Silent, 0}};
    // At rate 1 with a one-entry pool, every draw is that pool entry.
    const auto always = draw(FaultPlan({}, 1, 5, pool), 1000);
    EXPECT_TRUE(
        std::all_of(always.begin(), always.end(), [&](const Fault& f) { return f == pool[0]; }));
}

TEST(FaultPlan, ParsesLists) {
    // Names are lower case and comma-separated; delay takes its milliseconds after "=".
    const auto all = parseFaultList("ok,nak,silent,badsum,short,extra,garbage,delay=1500");
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 8u);
    EXPECT_EQ(all->back(), (Fault{FaultKind::Delay, 1500}));
    // An empty string parses to an empty list, not a failure.
    EXPECT_EQ(parseFaultList("")->size(), 0u);
    // The rejected lists are: empty items, delay with no or a non-numeric value, a negative delay,
    // upper case, a delay that is too large, and an unknown name.
    for (const char* bad : {"nak,", ",nak", "delay", "delay=", "delay=x", "delay=-1", "NAK",
                            "delay=99999999", "ok,,nak", "slow"}) {
        EXPECT_FALSE(parseFaultList(bad).has_value()) << bad;
    }
}

TEST(Pacing, LineTimeFollowsTheCharacterFormat) {
    // Each character costs 10 bits by default: 12 × 10 / 9600 s = 12500 µs.
    EXPECT_EQ(lineTimeUs(12, 9600), 12500u);
    // 10 / 300 s = 33333.3 µs, which is 33333 whole microseconds.
    EXPECT_EQ(lineTimeUs(1, 300), 33333u);
    // 12 × 11 / 19200 s = 6875 µs.
    EXPECT_EQ(lineTimeUs(12, 19200, 11), 6875u);
    // Bits are start + data + parity (none for N) + stop: 7E1 gives 1+7+1+1 = 10, and 7O2 gives
    // 1+7+1+2 = 11. The parity letter may be either case.
    EXPECT_EQ(bitsPerChar("7E1"), 10u);
    EXPECT_EQ(bitsPerChar("8N1"), 10u);
    EXPECT_EQ(bitsPerChar("8e1"), 11u);
    EXPECT_EQ(bitsPerChar("7O2"), 11u);
    // The rejected formats are: empty, missing stop bits, an unknown parity, 9 data bits, 3 stop
    // bits, and a trailing space.
    for (const char* bad : {"", "7E", "7X1", "9N1", "7E3", "7E1 "}) {
        EXPECT_FALSE(bitsPerChar(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace fxsim

// The computer link's blocks byte for byte (the sums worked by hand below),
// and fxclient speaking it to one station over an in-memory line.
#include "protocols/computer_link/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol.h"
#include "zelfx/fxclient.hpp"

namespace {

namespace link = fxclient::link;
using fxclient::ErrorCode;
using link::Command;

// The first field is the format (1 or 4) and the second says whether a sum is sent. The cases
// below show format 4 adding CR LF and false dropping the two sum characters.
constexpr link::Framing kF1{1, true};
constexpr link::Framing kF4{4, true};
constexpr link::Framing kF1NoSum{1, false};

// Sums by hand (characters after ENQ/STX, ETX counted in replies):
//  "05FFBRAX004005": 30+35+46+46+42+52+41+58+30+30+34+30+30+35 = 0x347 -> "47"
//  "05FFWR0X004002": ... = 0x348 -> "48"
//  "05FFQR0X00004002": 0x348 + 2*30 (two more zeros) + 51-57 = 0x3A2 -> "A2"
//  "00FFBW0M09030501101": = 0x526 -> "26"
//  "00FFWW0M0640022347AB96": = 0x605 -> "05"
//  "05FFBT003M00501S01000Y00011": = 0x5EC -> "EC"
//  "05FFWT003D05001234Y0100BCA9CN1000064": = 0x907 -> "07"
//  "05FFRR0" = 30+35+46+46+52+52+30 = 0x1C5 -> "C5"; "00FFRS0" = 0x1C1 -> "C1"
//  "0FFFPC0" = 30+46+46+46+50+43+30 = 0x1C5 -> "C5"
//  "00FFTT005ABCDE" = 0x378 -> "78"
//  "01FFWW0D05000104D2" = 0x40F -> "0F" (format 4: then CR LF)
//  "00FFWR0D000001" = 0x32A -> "2A"
TEST(LinkFrames, RequestsMatchTheManualsExamples) {
    // wait is the message-wait digit written just after the command; the first case passes 0xA and
    // gets "A". area is the text that follows it.
    struct Case {
        link::Framing f;
        uint32_t station;
        Command c;
        uint32_t wait;
        std::string area;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {kF1, 5, Command::kBR, 0xA, "X004005",
         "\x05"
         "05FFBRAX004005"
         "47"},
        {kF1, 5, Command::kWR, 0, "X004002",
         "\x05"
         "05FFWR0X004002"
         "48"},
        {kF1, 5, Command::kQR, 0, "X00004002",
         "\x05"
         "05FFQR0X00004002"
         "A2"},
        {kF1, 0, Command::kBW, 0, "M09030501101",
         "\x05"
         "00FFBW0M09030501101"
         "26"},
        {kF1, 0, Command::kWW, 0, "M0640022347AB96",
         "\x05"
         "00FFWW0M0640022347AB96"
         "05"},
        {kF1, 5, Command::kBT, 0, "03M00501S01000Y00011",
         "\x05"
         "05FFBT003M00501S01000Y00011"
         "EC"},
        {kF1, 5, Command::kWT, 0, "03D05001234Y0100BCA9CN1000064",
         "\x05"
         "05FFWT003D05001234Y0100BCA9CN1000064"
         "07"},
        {kF1, 5, Command::kRR, 0, "",
         "\x05"
         "05FFRR0"
         "C5"},
        {kF1, 0, Command::kRS, 0, "",
         "\x05"
         "00FFRS0"
         "C1"},
        {kF1, 15, Command::kPC, 0, "",
         "\x05"
         "0FFFPC0"
         "C5"},
        {kF1, 0, Command::kTT, 0, "05ABCDE",
         "\x05"
         "00FFTT005ABCDE"
         "78"},
        {kF4, 1, Command::kWW, 0, "D05000104D2",
         "\x05"
         "01FFWW0D05000104D2"
         "0F\r\n"},
        {kF4, 0, Command::kWR, 0, "D000001",
         "\x05"
         "00FFWR0D000001"
         "2A\r\n"},
        {kF1NoSum, 5, Command::kWR, 0, "X004002",
         "\x05"
         "05FFWR0X004002"},
        {link::Framing{4, false}, 5, Command::kRR, 0, "",
         "\x05"
         "05FFRR0\r\n"},
    };
    // Every request is compared in full. Streaming c.bytes shows which case failed, since the
    // inputs themselves print poorly.
    for (const Case& c : cases) {
        EXPECT_EQ(link::request(c.f, c.station, c.c, c.wait, c.area), c.bytes) << c.bytes;
    }
}

// Reply sums take ETX: "05FF01101"+ETX = 0x1E7 -> "E7"; "0FFF8D"+ETX = 0x181 -> "81";
// "00FF05ABCDE"+ETX = 0x3A3 -> "A3"; "05FF1234ABCD"+ETX = 0x4C8 -> "C8";
// "00FF0064"+ETX = 0x1B9 -> "B9".
TEST(LinkFrames, RepliesAcksAndRefusals) {
    // A data reply is STX, the station in two hex digits, "FF", the data, ETX and the sum. Station
    // 15 in the next case appears as "0F".
    EXPECT_EQ(link::dataReply(kF1, 5, "01101"),
              "\x02"
              "05FF01101\x03"
              "E7");
    EXPECT_EQ(link::dataReply(kF1, 15, "8D"),
              "\x02"
              "0FFF8D\x03"
              "81");
    EXPECT_EQ(link::dataReply(kF1, 0, "05ABCDE"),
              "\x02"
              "00FF05ABCDE\x03"
              "A3");
    EXPECT_EQ(link::dataReply(kF1, 5, "1234ABCD"),
              "\x02"
              "05FF1234ABCD\x03"
              "C8");
    EXPECT_EQ(link::dataReply(kF4, 0, "0064"),
              "\x02"
              "00FF0064\x03"
              "B9\r\n");
    // Without a sum the block ends at ETX.
    EXPECT_EQ(link::dataReply(kF1NoSum, 0, "0064"),
              "\x02"
              "00FF0064\x03");
    // An ACK block carries only the station and "FF", with no sum even when sums are on. Format 4
    // adds CR LF (next case).
    EXPECT_EQ(link::ackBlock(kF1, 5),
              "\x06"
              "05FF");
    EXPECT_EQ(link::ackBlock(kF4, 1),
              "\x06"
              "01FF\r\n");
    // A NAK block appends the error code as two hex digits, so 0x18 gives "18" and station 12
    // gives "0C".
    EXPECT_EQ(link::nakBlock(kF4, 1, 0x02),
              "\x15"
              "01FF02\r\n");
    EXPECT_EQ(link::nakBlock(kF1, 12, 0x18),
              "\x15"
              "0CFF18");
}

// headText writes X and Y numbers in octal and every other kind in decimal. width counts the whole
// head, letters included. For example, X 040 (32 decimal) gives "X0040", and CN 200 at width 7
// gives "CN" plus five digits, "CN00200".
TEST(LinkFrames, HeadsAreDecimalExceptInputsAndOutputs) {
    using fxclient::DeviceKind;
    struct Case {
        DeviceKind kind;
        uint32_t number;
        size_t width;
        const char* text;
    };
    const Case cases[] = {
        {DeviceKind::kX, 040, 5, "X0040"},   {DeviceKind::kY, 0100, 5, "Y0100"},
        {DeviceKind::kM, 8000, 5, "M8000"},  {DeviceKind::kD, 500, 5, "D0500"},
        {DeviceKind::kTN, 5, 5, "TN005"},    {DeviceKind::kCN, 200, 7, "CN00200"},
        {DeviceKind::kX, 040, 7, "X000040"}, {DeviceKind::kS, 4095, 5, "S4095"},
    };
    for (const Case& c : cases) {
        // value_or("-") turns a missing text into a plain mismatch instead of dereferencing an
        // empty optional.
        EXPECT_EQ(link::headText(c.kind, c.number, c.width).value_or("-"), c.text);
        // Each head must parse back to the same kind and number it was written from.
        const auto back = link::parseHead(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->kind, c.kind);
        EXPECT_EQ(back->number, c.number);
    }
    // D10000 needs five digits, but width 5 leaves four after the letter, so no text is produced.
    EXPECT_FALSE(link::headText(fxclient::DeviceKind::kD, 10000, 5));
    EXPECT_FALSE(link::parseHead("X0080"));  // 8 is no octal digit
}

// ---- fxclient over an in-memory line -----------------------------------------

struct Wire {
    // Every request the client sent, in order, including its closing ACK.
    std::vector<std::string> sent;
    // Each request other than an ACK consumes one entry here.
    std::vector<std::string> replies;  // one per request, in order
    // Index of the next unused reply.
    size_t next = 0;
};

// Builds a client over an in-memory transport whose responder logs each request into w.sent. A
// closing ACK gets an empty answer without using a scripted reply. Once the script runs out, the
// answer is empty, which the client reports as a timeout (see the "" case below).
// ComputerLinkOptions are given below as station, format, sum flag and message wait in
// milliseconds.
std::unique_ptr<fxclient::Client> linkClient(Wire& w, fxclient::ComputerLinkOptions o,
                                             fxclient::Family f = fxclient::Family::kFX3U) {
    fxclient::Options opt;
    opt.protocol = fxclient::Protocol::kComputerLink;
    opt.link = o;
    opt.family = f;
    opt.attempts = 1;
    opt.timeout = std::chrono::milliseconds(50);
    auto t =
        fxclient::makeMemoryTransport([&w](std::string_view req) -> std::optional<std::string> {
            w.sent.emplace_back(req);
            // The client begins its closing block with the ACK byte; all other requests begin with
            // ENQ.
            if (req[0] == link::kAck) {
                return std::string();  // the closing ACK gets no answer
            }
            return w.next < w.replies.size() ? w.replies[w.next++] : std::string();
        });
    auto c = fxclient::Client::create(opt, std::move(t));
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
}

TEST(LinkClient, ReadsInputsAsWordsAndClosesTheExchange) {
    Wire w;
    w.replies = {
        "\x02"
        "05FF1234ABCD\x03"
        "C8"};
    auto c = linkClient(w, {5, 1, true, 0});
    // X40 is requested as two words: WR with head X0040 and count 02. The reply data "1234ABCD"
    // gives 0x1234 = 4660 and 0xABCD = 43981.
    auto v = c->read("X40", "uint16[2]");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(fxclient::formatValue(*v), "[4660, 43981]");
    // After a data reply the client sends one ACK block to close the exchange, which makes two
    // sends.
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[0],
              "\x05"
              "05FFWR0X004002"
              "48");
    EXPECT_EQ(w.sent[1],
              "\x06"
              "05FF");
}

TEST(LinkClient, FormatFourWritesAndSetsBits) {
    Wire w;
    w.replies = {
        "\x06"
        "01FF\r\n",
        "\x06"
        "01FF\r\n"};
    auto c = linkClient(w, {1, 4, true, 0});
    // 1234 is 0x04D2, so the request carries head D0500, count 01 and data "04D2".
    ASSERT_TRUE(c->write("D500", "int16", "1234"));
    EXPECT_EQ(w.sent[0],
              "\x05"
              "01FFWW0D05000104D2"
              "0F\r\n");
    // sent[1] is the BT request, not an ACK. A request answered by an ACK block is not followed by
    // a closing ACK.
    ASSERT_TRUE(c->setBit(*fxclient::parseDevice("M100"), true));
    // "01FFBT001M01001" = 0x353 -> "53"
    EXPECT_EQ(w.sent[1],
              "\x05"
              "01FFBT001M01001"
              "53\r\n");
}

TEST(LinkClient, MessageWaitRoundsUpToTenMilliseconds) {
    Wire w;
    w.replies = {
        "\x02"
        "00FF0064\x03"
        "B9"};
    // The wait is given in milliseconds and rounded up to tens: 41 ms becomes 50 ms, which is
    // digit 5.
    auto c = linkClient(w, {0, 1, true, 41});
    ASSERT_TRUE(c->read("D0"));
    // wait digit 5 (50 ms): "00FFWR5D000001" = 0x32F -> "2F"
    EXPECT_EQ(w.sent[0],
              "\x05"
              "00FFWR5D000001"
              "2F");
}

TEST(LinkClient, RefusalsAndBadRepliesAreTypedErrors) {
    struct Case {
        std::string reply;
        ErrorCode code;
        std::vector<std::string> says;
    };
    // The truncated reply has STX plus six characters, 7 bytes, where a one-word reply needs 12:
    // STX, station 2, "FF" 2, four data, ETX and sum 2. That is where "stopped after 7 of 12"
    // comes from.
    const std::vector<Case> cases = {
        {"\x15"
         "02FF06",
         ErrorCode::kNak,
         {"D100", "station 2", "06H", "character area error"}},
        {"\x15"
         "02FF02",
         ErrorCode::kNak,
         {"sum check error"}},
        {"\x02"
         "02FF0064\x03"
         "00",
         ErrorCode::kChecksum,
         {"D100", "sum check"}},
        {"\x02"
         "03FF0064\x03"
         "BC",
         ErrorCode::kInvalidReply,
         {"station 03"}},
        {"\x02"
         "02FF00",
         ErrorCode::kInvalidReply,
         {"stopped after 7 of 12"}},
        {"\x02"
         "02FF00G4\x03"
         "CC",
         ErrorCode::kInvalidReply,
         {"not hex"}},
        {"", ErrorCode::kTimeout, {"no reply"}},
    };
    for (const Case& k : cases) {
        // A fresh Wire and client per case, so one case's script cannot feed the next.
        Wire w;
        w.replies = {k.reply};
        auto c = linkClient(w, {2, 1, true, 0});
        auto v = c->read("D100");
        ASSERT_FALSE(v) << k.reply;
        EXPECT_EQ(v.error().code, k.code) << v.error().message;
        for (const std::string& s : k.says) {
            EXPECT_NE(v.error().message.find(s), std::string::npos) << v.error().message;
        }
    }
}

TEST(LinkClient, ModelReadPicksTheFamilyAndRunStopAreCommands) {
    Wire w;
    w.replies = {
        "\x02"
        "03FFF4\x03"
        "6C",
        "\x06"
        "03FF"};
    // kAuto leaves the family to the PC model read. The test expects model code "F4" to select
    // FX3G.
    auto c = linkClient(w, {3, 1, true, 0}, fxclient::Family::kAuto);
    auto f = c->family();
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(*f, fxclient::Family::kFX3G);
    EXPECT_EQ(w.sent[0],
              "\x05"
              "03FFPC0"
              "B2");  // "03FFPC0" = 0x1B2
    ASSERT_TRUE(c->runStop(false));
    // The RS request is the last thing sent; its ACK reply needs no closing ACK.
    EXPECT_EQ(w.sent.back(),
              "\x05"
              "03FFRS0"
              "C4");  // "03FFRS0" = 0x1C4
}

TEST(LinkClient, PlansKeepToEachFamilysPointLimits) {
    Wire w;
    // FX1S limits: 40 words at 13 per WR frame need 4 frames, and 100 relays at 48 points per BR
    // frame need 3, giving 7 blocks.
    auto c = linkClient(w, {0, 1, true, 0}, fxclient::Family::kFX1S);
    std::vector<fxclient::TagRef> tags = {*fxclient::parseTag("D0:raw[40]"),
                                          *fxclient::parseTag("M0:bool[100]")};
    auto p = c->plan(tags);
    ASSERT_TRUE(p);
    // FX1S: WR 13 words (26 bytes) -> 40 words in 4 frames; BR 54 points,
    // kept to whole bytes (48 points) -> 100 relays in 3 frames.
    ASSERT_EQ(p->blocks.size(), 7u);
    // 48 points / 8 = 6 bytes, so block 0 is a relay block; blocks 0..2 are bits and 3..6 are
    // words.
    EXPECT_EQ(p->blocks[0].bytes, 6u);  // the bit rows lie first in the link's map
    EXPECT_EQ(p->blocks[3].bytes, 26u);
    auto big = linkClient(w, {0, 1, true, 0}, fxclient::Family::kFX3U);
    auto q = big->plan(tags);
    ASSERT_TRUE(q);
    // On FX3U each tag fits in one frame, giving one block per tag.
    EXPECT_EQ(q->blocks.size(), 1u + 1u);
}

TEST(LinkClient, OptionsOutsideTheProtocolAreRefused) {
    // Each option is refused on its own, with the other three valid. A 151 ms wait would round up
    // to 160 ms, which is digit 16 and does not fit one hex digit.
    for (const fxclient::ComputerLinkOptions& o :
         {fxclient::ComputerLinkOptions{16, 1, true, 0},
          fxclient::ComputerLinkOptions{0, 2, true, 0},
          fxclient::ComputerLinkOptions{0, 1, true, 151}}) {
        fxclient::Options opt;
        opt.protocol = fxclient::Protocol::kComputerLink;
        opt.link = o;
        auto c = fxclient::Client::create(
            opt, fxclient::makeMemoryTransport([](std::string_view) { return std::string(); }));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().code, ErrorCode::kBadValue);
    }
}

}  // namespace

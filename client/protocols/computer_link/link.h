// The computer link's dedicated protocol (formats 1 and 4): its facts in one
// place, for fxclient (which sends them) and fxsim (which answers them).
//
//   request  ENQ st pc CMD w area [sum] [CR LF]
//   data     STX st pc area ETX [sum] [CR LF]       closed by the host: ACK st pc [CR LF]
//   ack      ACK st pc [CR LF]
//   refusal  NAK st pc err [CR LF]
//
// st: station (2 hex), pc: PLC number (always "FF"), w: message wait (one
// hex digit, 10 ms steps). The sum is the low byte of the characters from
// the station through the area (requests) or through ETX (data replies),
// as two upper-case hex digits. ACK and NAK blocks carry no sum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devmap.h"
#include "zelfx/fxclient.hpp"

namespace fxclient::link {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEot = 0x04;
inline constexpr char kEnq = 0x05;
inline constexpr char kAck = 0x06;
inline constexpr char kCl = 0x0C;
inline constexpr char kNak = 0x15;
inline constexpr std::string_view kPcNumber = "FF";
inline constexpr uint32_t kLastStation = 0x0F;   // 16 stations (inferred: no page states it)
inline constexpr uint32_t kWaitStepMs = 10;      // the message-wait digit counts 10 ms steps
inline constexpr uint32_t kLongestWaitMs = 150;  // digit F

// How a line is set up; one per line, the same on every station.
struct Framing {
    uint32_t format = 1;  // 1, or 4 (CR LF after every block)
    bool sum = true;
};

enum class Command : uint8_t { kBR, kWR, kQR, kBW, kWW, kQW, kBT, kWT, kRR, kRS, kPC, kTT };
std::string_view commandText(Command c);
std::optional<Command> parseCommand(std::string_view text);

// The sum of a run of characters, as two hex digits.
std::string sumText(std::string_view chars);
void putHex(std::string& out, uint32_t value, int digits);
// The value of `digits` hex characters, or nullopt.
std::optional<uint32_t> hexValue(std::string_view text);

// ---- Blocks ----------------------------------------------------------------
// Each whole, with the sum when the framing has it and CR LF in format 4.
std::string request(const Framing& f, uint32_t station, Command c, uint32_t waitDigit,
                    std::string_view area);
std::string dataReply(const Framing& f, uint32_t station, std::string_view area);
std::string ackBlock(const Framing& f, uint32_t station);
std::string nakBlock(const Framing& f, uint32_t station, uint8_t code);

// Characters of a request with `area` characters of area, and of a data
// reply with `area` characters of data (line time estimates).
uint32_t requestChars(const Framing& f, uint32_t area);
uint32_t dataReplyChars(const Framing& f, uint32_t area);
uint32_t ackChars(const Framing& f);
uint32_t nakChars(const Framing& f);

// ---- Device heads ------------------------------------------------------------
// "X0040", "M8000", "D0500", "TN100", "CN200" (5 characters); 7 characters
// ("X000040", "CN00200") for the Q commands. X and Y numbers are octal.
// Nullopt when the number does not fit the width.
std::optional<std::string> headText(DeviceKind kind, uint32_t number, size_t width);
// A head back into a device (width 5 or 7), or nullopt.
std::optional<Device> parseHead(std::string_view head);

// ---- Errors ------------------------------------------------------------------
// The meaning of a NAK code: "character area error (...)"; "unknown code".
std::string_view nakMeaning(uint8_t code);
inline constexpr uint8_t kNakSum = 0x02;
inline constexpr uint8_t kNakProtocol = 0x03;
inline constexpr uint8_t kNakArea = 0x06;
inline constexpr uint8_t kNakCharacter = 0x07;
inline constexpr uint8_t kNakPcNumber = 0x0A;
inline constexpr uint8_t kNakRemote = 0x18;

// ---- Limits and model codes --------------------------------------------------
// Points one command carries on a family. Rows marked other than sure rest
// on inference (FX1N is taken to have the FX2N figures; the BW/WW figures of
// FX1S are not known and taken as its WR figures).
struct Limits {
    Family family;
    uint32_t brPoints;    // BR: bit devices, one point each
    uint32_t wrWords;     // WR/QR: words of word devices
    uint32_t wrBitWords;  // WR/QR: words of bit devices (16 points each)
    uint32_t counter32;   // WR/QR: CN200-CN255 points (two words each)
    uint32_t bwPoints;    // BW
    uint32_t wwWords;     // WW/QW: words of word devices
    uint32_t wwBitWords;  // WW/QW: words of bit devices
    uint32_t btPoints;    // BT entries
    uint32_t wtPoints;    // WT entries
    uint32_t ttChars;     // TT loopback characters
    bool qCommands;       // QR/QW/QT (7-character heads)
    map::Mark mark;
};
inline constexpr Limits kLimits[] = {
    {Family::kFX1S, 54, 13, 13, 6, 54, 13, 13, 10, 6, 254, false, map::Mark::kInferred},
    {Family::kFX1N, 256, 64, 32, 32, 160, 64, 10, 20, 10, 254, false, map::Mark::kInferred},
    {Family::kFX2N, 256, 64, 32, 32, 160, 64, 10, 20, 10, 254, false, map::Mark::kSure},
    {Family::kFX3G, 256, 64, 32, 32, 160, 64, 10, 20, 10, 254, true, map::Mark::kSure},
    {Family::kFX3U, 256, 64, 32, 32, 160, 64, 10, 20, 10, 254, true, map::Mark::kSure},
};
// A family's limits; for kAuto the smallest of all.
Limits limitsOf(Family f);

// The two words of a CN200-CN255 value in a WR/WW area: no page says their
// order; the low word goes first, as the MC protocol sends them.
inline constexpr bool kCounterLowWordFirst = true;

// PC command replies: the model code (one byte as two hex digits).
struct ModelCode {
    uint8_t code;
    Family family;  // kAuto: a PLC fxclient does not serve
    std::string_view name;
    map::Mark mark;
};
inline constexpr ModelCode kModelCodes[] = {
    {0xF2, Family::kFX1S, "FX1S", map::Mark::kSure},
    {0x9E, Family::kFX1N, "FX1N/FX1NC", map::Mark::kSure},
    {0x9D, Family::kFX2N, "FX2N/FX2NC", map::Mark::kSure},
    {0xF3, Family::kFX3U, "FX3U/FX3UC", map::Mark::kSure},
    {0xF4, Family::kFX3G, "FX3G", map::Mark::kOneSource},
    {0x8E, Family::kAuto, "FX0N", map::Mark::kSure},
    {0x8D, Family::kAuto, "FX2/FX2C", map::Mark::kSure},
};
// The code fxsim answers for a family.
uint8_t modelCodeOf(Family f);

// The rows through which the computer link names devices: one row per kind
// and range at addresses of its own (not the programming port's), the same
// for every family (the family's ranges say what it has).
const map::FamilyMap& deviceMap(Family f);

}  // namespace fxclient::link

// SLMP: MC protocol 3E and 4E frames, binary or ASCII, as the FX5 (iQ-F)
// built-in Ethernet port speaks them. The one place of the frame layout,
// the FX5 device set, the per-family limits and the end codes: fxclient
// builds requests and reads replies with it, fxsim reads requests and builds
// replies with the same tables.
//
// Facts that rest on inference or on one source carry their mark
// (map::Mark), so that a correction is a change of data, not of code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devmap.h"

namespace fxclient::slmp {

using map::Mark;

// Binary or ASCII: a parameter of the PLC's connection, not per request.
enum class Code : uint8_t { kBinary, kAscii };
// 3E: one request at a time per connection. 4E: a serial number the
// reply echoes, so that a reply is matched to its request.
enum class Frame : uint8_t { k3E, k4E };

inline constexpr uint16_t kSub3E = 0x0050;
inline constexpr uint16_t kSub4E = 0x0054;
inline constexpr uint16_t kReplySub3E = 0x00D0;
inline constexpr uint16_t kReplySub4E = 0x00D4;

// ---- Commands ---------------------------------------------------------------

enum class Command : uint16_t {
    kBatchRead = 0x0401,
    kBatchWrite = 0x1401,
    kRandomRead = 0x0403,
    kRandomWrite = 0x1402,
    kBlockRead = 0x0406,
    kBlockWrite = 0x1406,
    kTypeName = 0x0101,
    kRun = 0x1001,
    kStop = 0x1002,
    kLoopback = 0x0619,
    kUnlock = 0x1630,
    kLock = 0x1631,
};
inline constexpr uint16_t kSubWords = 0x0000;
inline constexpr uint16_t kSubBits = 0x0001;
// "batch read (0401)".
std::string commandName(uint16_t command);

// ---- Devices ----------------------------------------------------------------

enum class Unit : uint8_t { kBit, kWord, kDword };
enum class Base : uint8_t { kDecimal, kOctal, kHex };

// One device type: binary code (1 byte), ASCII code (2 characters, '*'
// pads one-letter names; empty where no source gives it), unit and the
// number base users write on FX5.
struct DeviceType {
    std::string_view name;  // "D", "LCN"
    uint8_t code;
    std::string_view ascii;
    Unit unit;
    Base base;
    Mark mark;
    DeviceKind kind;  // fxclient's name of the device
};
// Longer names first: the parser takes the first that matches.
inline constexpr DeviceType kDevices[] = {
    {"LCS", 0x55, "", Unit::kBit, Base::kDecimal, Mark::kNoSource, DeviceKind::kLCS},
    {"LCC", 0x54, "", Unit::kBit, Base::kDecimal, Mark::kNoSource, DeviceKind::kLCC},
    {"LCN", 0x56, "", Unit::kDword, Base::kDecimal, Mark::kNoSource, DeviceKind::kLCN},
    {"STS", 0xC7, "SS", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kSTS},
    {"STC", 0xC6, "SC", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kSTC},
    {"STN", 0xC8, "SN", Unit::kWord, Base::kDecimal, Mark::kSure, DeviceKind::kSTN},
    {"SM", 0x91, "SM", Unit::kBit, Base::kDecimal, Mark::kOneSource, DeviceKind::kSM},
    {"SB", 0xA1, "SB", Unit::kBit, Base::kHex, Mark::kSure, DeviceKind::kSB},
    {"SD", 0xA9, "SD", Unit::kWord, Base::kDecimal, Mark::kOneSource, DeviceKind::kSD},
    {"SW", 0xB5, "SW", Unit::kWord, Base::kHex, Mark::kSure, DeviceKind::kSW},
    {"TS", 0xC1, "TS", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kTS},
    {"TC", 0xC0, "TC", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kTC},
    {"TN", 0xC2, "TN", Unit::kWord, Base::kDecimal, Mark::kSure, DeviceKind::kTN},
    {"CS", 0xC4, "CS", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kCS},
    {"CC", 0xC3, "CC", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kCC},
    {"CN", 0xC5, "CN", Unit::kWord, Base::kDecimal, Mark::kSure, DeviceKind::kCN},
    {"LZ", 0x62, "", Unit::kDword, Base::kDecimal, Mark::kNoSource, DeviceKind::kLZ},
    {"X", 0x9C, "X*", Unit::kBit, Base::kOctal, Mark::kSure, DeviceKind::kX},
    {"Y", 0x9D, "Y*", Unit::kBit, Base::kOctal, Mark::kSure, DeviceKind::kY},
    {"M", 0x90, "M*", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kM},
    {"L", 0x92, "L*", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kL},
    {"F", 0x93, "F*", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kF},
    {"B", 0xA0, "B*", Unit::kBit, Base::kHex, Mark::kSure, DeviceKind::kB},
    {"S", 0x98, "S*", Unit::kBit, Base::kDecimal, Mark::kSure, DeviceKind::kS},
    {"D", 0xA8, "D*", Unit::kWord, Base::kDecimal, Mark::kSure, DeviceKind::kD},
    {"W", 0xB4, "W*", Unit::kWord, Base::kHex, Mark::kSure, DeviceKind::kW},
    {"R", 0xAF, "R*", Unit::kWord, Base::kDecimal, Mark::kSure, DeviceKind::kR},
    {"Z", 0xCC, "Z*", Unit::kWord, Base::kDecimal, Mark::kSure, DeviceKind::kZ},
};
const DeviceType* deviceByName(std::string_view name);  // exact, upper case
const DeviceType* deviceByCode(uint8_t code);
const DeviceType* deviceByAscii(std::string_view two);
const DeviceType* deviceByKind(DeviceKind kind);

// Devices of other MELSEC CPUs that FX5 refuses, with the end code it
// answers and why; refused before anything is sent.
struct RefusedDevice {
    std::string_view name;
    uint16_t end;
    std::string_view why;
};
inline constexpr RefusedDevice kRefused[] = {
    {"ZR", 0xC05C, "FX5 has no ZR file register (use R)"},
    {"LST", 0xC05C, "FX5 has no long retentive timers"},
    {"LT", 0xC05C, "FX5 has no long timers"},
    {"RD", 0xC05C, "FX5 has no refresh data register"},
    {"DX", 0xC05C, "direct access inputs are not valid on FX5 (use X)"},
    {"DY", 0xC05C, "direct access outputs are not valid on FX5 (use Y)"},
    {"V", 0xC05C, "FX5 has no edge relay V over SLMP"},
    {"J", 0xC05B, "FX5 cannot reach link direct devices (J\\) over SLMP"},
    {"U", 0xC060, "module buffer memory (U\\G) is not served"},
};

struct Address {
    const DeviceType* type = nullptr;
    uint32_t number = 0;
};
// "D100", "X17" (octal), "B1F" (hex), "LCN0"; lower case taken. nullopt
// with `why` set ("LT is refused: FX5 has no long timers") otherwise.
std::optional<Address> parseDevice(std::string_view text, std::string* why);
// "X17", "B1F", "D100".
std::string deviceText(const Address& a);

// ---- Families and their limits ----------------------------------------------

// Points one request may carry, by command (ASCII halves the batch ones).
struct Limits {
    uint32_t batchWords;         // 0401/1401 word units
    uint32_t batchBits;          // 0401/1401 bit units
    uint32_t randomRead;         // 0403: words + dwords
    uint32_t randomWriteWords;   // 1402/0000: words + dwords
    uint32_t randomWriteWeight;  // 1402/0000: wordWeight * words + dwordWeight * dwords
    uint32_t wordWeight;
    uint32_t dwordWeight;
    uint32_t randomWriteBits;  // 1402/0001
    uint32_t blockPoints;      // 0406/1406: all blocks' points
    uint32_t blocks;           // 0406/1406: word blocks + bit blocks
    uint32_t loopbackBytes;    // 0619
};
// Default points of each device type; the PLC's own are parameters.
struct Range {
    std::string_view device;
    uint32_t last;  // first is 0
};
struct FamilyProfile {
    Family family;
    std::string_view name;   // "fx5u"
    std::string_view model;  // "FX5U" (the type name starts so)
    Limits binary;
    Limits ascii;
    std::span<const Range> ranges;
    Mark rangesMark;
    bool loopback;  // whether 0619 is answered
};
// Ranges: common FX5U defaults (inferred; the PLC's parameters decide).
inline constexpr Range kFx5Ranges[] = {
    {"X", 01777},   {"Y", 01777},  {"M", 32767},  {"L", 32767}, {"F", 32767},  {"B", 0x7FFF},
    {"SB", 0x7FFF}, {"S", 4095},   {"SM", 9999},  {"TS", 1023}, {"TC", 1023},  {"TN", 1023},
    {"STS", 1023},  {"STC", 1023}, {"STN", 1023}, {"CS", 1023}, {"CC", 1023},  {"CN", 1023},
    {"LCS", 1023},  {"LCC", 1023}, {"LCN", 1023}, {"D", 7999},  {"W", 0x7FFF}, {"SW", 0x7FFF},
    {"SD", 11999},  {"R", 32767},  {"Z", 19},     {"LZ", 1},
};
// Blocks per multi-block request: no FX5 source; 120 as on the Q series.
inline constexpr Limits kFx5Binary{960, 3584, 192, 160, 1920, 12, 14, 188, 960, 120, 960};
// ASCII: the batch limits halve; the others are not documented and the
// binary ones are used.
inline constexpr Limits kFx5Ascii{480, 1792, 192, 160, 1920, 12, 14, 188, 960, 120, 960};
inline constexpr FamilyProfile kFamilies[] = {
    {Family::kFX5U, "fx5u", "FX5U-", kFx5Binary, kFx5Ascii, kFx5Ranges, Mark::kInferred, false},
    {Family::kFX5UC, "fx5uc", "FX5UC", kFx5Binary, kFx5Ascii, kFx5Ranges, Mark::kInferred, false},
    {Family::kFX5UJ, "fx5uj", "FX5UJ", kFx5Binary, kFx5Ascii, kFx5Ranges, Mark::kInferred, false},
    {Family::kFX5S, "fx5s", "FX5S", kFx5Binary, kFx5Ascii, kFx5Ranges, Mark::kInferred, false},
};
const FamilyProfile* familyByName(std::string_view name);
const FamilyProfile* familyProfile(Family f);  // nullptr: not an FX5
// The family a type name ("FX5U-32MR/DS") names; the longest model prefix
// wins (FX5UC before FX5U).
const FamilyProfile* familyOfTypeName(std::string_view typeName);
const Limits& limitsOf(const FamilyProfile& f, Code code);
// The last device number of a type in a family; nullopt when it has none.
std::optional<uint32_t> lastOf(const FamilyProfile& f, const DeviceType& t);
// Whether a random write of `words` words and `dwords` dwords fits.
bool randomWriteFits(const Limits& l, uint32_t words, uint32_t dwords);

// ---- End codes --------------------------------------------------------------

struct EndCode {
    uint16_t code;
    std::string_view text;
    Mark mark;
};
inline constexpr EndCode kEndCodes[] = {
    {0x0050, "subheader is not a defined value", Mark::kSure},
    {0x0055, "online change is disabled but a write to a running CPU was requested", Mark::kSure},
    {0xC050, "ASCII data that cannot be converted to binary", Mark::kSure},
    {0xC051, "too many bit points for a batch read or write", Mark::kSure},
    {0xC052, "too many word points for a batch read or write", Mark::kSure},
    {0xC053, "too many points for a random bit write", Mark::kSure},
    {0xC054, "too many points for a random or multi-block access", Mark::kSure},
    {0xC056, "the request exceeds the last device address", Mark::kSure},
    {0xC058, "the request data length does not match the data", Mark::kSure},
    {0xC059, "the command or subcommand is wrong or not supported by the CPU", Mark::kSure},
    {0xC05B, "the CPU cannot read or write this device", Mark::kSure},
    {0xC05C, "the request data is wrong (e.g. bit access to a word device)", Mark::kSure},
    {0xC05D, "no monitor registration", Mark::kSure},
    {0xC05F, "the request cannot be executed by the CPU", Mark::kSure},
    {0xC060, "the request data is wrong (e.g. bit data other than 0 or 1)", Mark::kSure},
    {0xC061, "the request data length does not match the number of data", Mark::kSure},
    {0xC06F, "the request's code (ASCII or binary) differs from the PLC's setting", Mark::kSure},
    {0xC200, "the remote password is wrong", Mark::kNoSource},
    {0xC201, "the PLC is locked by its remote password", Mark::kNoSource},
};
// The end codes this build gives a meaning of wrong or missing password.
inline constexpr uint16_t kEndWrongPassword = 0xC200;
inline constexpr uint16_t kEndLocked = 0xC201;
// "C05B: the CPU cannot read or write this device"; 4000-4FFF "4031: an
// error detected by the CPU module (see the CPU's manual)"; others
// "C0FF: end code not known".
std::string endCodeText(uint16_t code);

// ---- Frames -----------------------------------------------------------------

// The access route and, in 4E, the serial number. Defaults: own network,
// connected station, own CPU.
struct Header {
    Frame frame = Frame::k3E;
    uint16_t serial = 0;
    uint8_t network = 0x00;
    uint8_t station = 0xFF;
    uint16_t io = 0x03FF;
    uint8_t drop = 0x00;
};

// Fields in the request's code: binary little-endian, ASCII upper-case hex
// with the high digit first.
class Writer {
  public:
    explicit Writer(Code code) : code_(code) {}
    Code code() const { return code_; }
    void number(uint32_t value, unsigned bytes);
    void device(const Address& a);
    // 0/1 per point: nibbles (first point high) or one character each.
    void bits(std::span<const uint8_t> points);
    // Characters as they are (type names, passwords, loopback data).
    void text(std::string_view s);
    const std::string& out() const { return out_; }

  private:
    Code code_;
    std::string out_;
};

// Reads fields in the same code; after a failure every read fails and
// why() says what and where.
class Reader {
  public:
    Reader(Code code, std::string_view in) : code_(code), in_(in) {}
    std::optional<uint32_t> number(unsigned bytes);
    std::optional<Address> device();
    std::optional<std::vector<uint8_t>> bits(uint32_t points);
    std::optional<std::string> text(size_t chars);
    size_t left() const { return in_.size() - at_; }
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // The end code a server answers for the failure: C050 (not hex), C061
    // (too short), C05C (an unknown device code).
    uint16_t end() const { return end_; }

  private:
    bool fail(std::string why, uint16_t end);
    Code code_;
    std::string_view in_;
    size_t at_ = 0;
    std::string why_;
    uint16_t end_ = 0;
};

// A request frame: header, length, the reserved timer field (0000H on
// FX5), command, subcommand and body (already in the frame's code).
std::string encodeRequest(Code code, const Header& h, uint16_t command, uint16_t sub,
                          std::string_view body, uint16_t timer = 0);
// A normal reply (end code 0000) with its data, or an abnormal one with the
// error block (the route of the answering station, command, subcommand).
std::string encodeReply(Code code, const Header& h, std::string_view data);
std::string encodeError(Code code, const Header& h, uint16_t end, uint16_t command, uint16_t sub);

struct Parsed {
    enum class State : uint8_t { kIncomplete, kDone, kBad };
    State state = State::kIncomplete;
    size_t used = 0;  // wire bytes of the whole frame (kDone, and kBad when known)
    Header header;
    uint16_t timer = 0;    // requests
    uint16_t command = 0;  // requests; replies: the error block's
    uint16_t sub = 0;
    uint16_t end = 0;     // replies
    std::string body;     // requests: after the subcommand; replies: the data
    std::string why;      // kBad: what is wrong, for messages and traces
    uint16_t badEnd = 0;  // kBad requests: the end code to answer (0: none)
};
// Wire bytes of the whole frame whose start is `got` (its header holds the
// length); 0 while the header is not complete.
size_t frameLength(Code code, std::string_view got);
Parsed parseRequest(Code code, std::string_view bytes);
Parsed parseReply(Code code, std::string_view bytes);

// ---- Request bodies ---------------------------------------------------------

std::string batchReadBody(Code code, const Address& head, uint32_t points);
std::string batchWriteWordsBody(Code code, const Address& head, std::span<const uint16_t> words);
std::string batchWriteBitsBody(Code code, const Address& head, std::span<const uint8_t> bits);
std::string randomReadBody(Code code, std::span<const Address> words,
                           std::span<const Address> dwords);
// 0406: word blocks (word devices, points in words) then bit blocks (bit
// devices, points in words of 16).
struct Block {
    Address head;
    uint32_t words;
};
std::string blockReadBody(Code code, std::span<const Block> wordBlocks,
                          std::span<const Block> bitBlocks);
struct WordEntry {
    Address device;
    uint32_t value;
};
std::string randomWriteBody(Code code, std::span<const WordEntry> words,
                            std::span<const WordEntry> dwords);
std::string randomWriteBitsBody(Code code, std::span<const WordEntry> bits);
// 1001: mode 0001 (not forced) or 0003 (forced), clear mode 00.
std::string runBody(Code code, bool force);
std::string stopBody(Code code);
std::string passwordBody(Code code, std::string_view password);
std::string loopbackBody(Code code, std::string_view data);

// Reply data: n words (or dwords) in the frame's code.
std::optional<std::vector<uint32_t>> readWords(Code code, std::string_view data, uint32_t count,
                                               unsigned bytes = 2);
struct TypeName {
    std::string model;  // trailing spaces removed
    uint16_t code = 0;
};
std::optional<TypeName> readTypeName(Code code, std::string_view data);
std::string typeNameData(Code code, std::string_view model, uint16_t modelCode);

// "0401/0000 D100 x3": a request as a person reads it (traces).
std::string describeRequest(Code code, const Parsed& p);

}  // namespace fxclient::slmp

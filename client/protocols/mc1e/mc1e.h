// MC protocol, A-compatible 1E frames, as the FX3 Ethernet adapters speak
// it: the one place of its frame layout, device codes, completion codes and
// per-command limits. fxclient builds requests and reads replies with it;
// fxsim reads requests and builds replies with the same tables.
//
// Facts that rest on inference carry their mark (map::Mark), so that a
// correction is a change of data (docs/fxclient.md, "MC protocol 1E").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devmap.h"
#include "zelfx/fxclient.hpp"

namespace fxclient::mc1e {

using map::Mark;

// Binary or ASCII: fixed per adapter, not per request.
enum class Code : uint8_t { kBinary, kAscii };

// The subheaders a request may carry; the reply's is the request's + 80H.
enum class Command : uint8_t {
    kBitRead = 0x00,    // batch read, bit units
    kWordRead = 0x01,   // batch read, word units
    kBitWrite = 0x02,   // batch write, bit units
    kWordWrite = 0x03,  // batch write, word units
    kBitTest = 0x04,    // random write, bit units
    kWordTest = 0x05,   // random write, word units
    kRun = 0x13,        // remote RUN
    kStop = 0x14,       // remote STOP
    kModel = 0x15,      // PLC model name read
    kLoopback = 0x16,   // loop-back
};
inline constexpr uint8_t kReplyBit = 0x80;
inline constexpr uint8_t kPcNumber = 0xFF;

bool isCommand(uint8_t subheader);
// A hexadecimal digit's value, either case; -1 for anything else.
int hexDigit(char c);
std::string_view commandName(Command c);  // "batch read (bits)"

// ---- Devices ----------------------------------------------------------------

// The device code of each kind: binary low byte first (D = 20 44), ASCII as
// four hex digits ("4420").
struct DeviceCode {
    DeviceKind kind;
    uint16_t code;
    bool bitDevice;         // X, Y, M, S, TS, CS
    std::string_view name;  // for traces
    Mark mark;
};
inline constexpr DeviceCode kDeviceCodes[] = {
    {DeviceKind::kD, 0x4420, false, "D", Mark::kSure},
    {DeviceKind::kR, 0x5220, false, "R", Mark::kSure},
    {DeviceKind::kTN, 0x544E, false, "TN", Mark::kSure},
    {DeviceKind::kTS, 0x5453, true, "TS", Mark::kSure},
    {DeviceKind::kCN, 0x434E, false, "CN", Mark::kSure},
    {DeviceKind::kCS, 0x4353, true, "CS", Mark::kSure},
    {DeviceKind::kX, 0x5820, true, "X", Mark::kSure},
    {DeviceKind::kY, 0x5920, true, "Y", Mark::kSure},
    {DeviceKind::kM, 0x4D20, true, "M", Mark::kSure},
    {DeviceKind::kS, 0x5320, true, "S", Mark::kSure},
};
const DeviceCode* deviceCode(DeviceKind k);
const DeviceCode* deviceByCode(uint16_t code);

// ---- Limits -----------------------------------------------------------------

// Points one request of a command may carry. Bit-device word access counts
// words of 16 points; 32-bit counters count words, two per counter.
struct CommandLimit {
    Command command;
    uint32_t bitPoints;       // bit devices in bit units (0: not allowed)
    uint32_t bitWords;        // bit devices in word units, words (0: not allowed)
    uint32_t wordPoints;      // word devices, points (0: not allowed)
    uint32_t counter32Words;  // C200-C255 values, words (0: not allowed)
    Mark mark;
};
// 01H: "32 points when C200 or more" is read as 32 counters, 64 words, as
// the manual's 03H example writes 32 counters with a count of 64 (inferred).
// 03H takes the same 64 words for them (the manual's example).
inline constexpr CommandLimit kLimits[] = {
    {Command::kBitRead, 256, 0, 0, 0, Mark::kSure},
    {Command::kWordRead, 0, 32, 64, 64, Mark::kInferred},
    {Command::kBitWrite, 160, 0, 0, 0, Mark::kSure},
    {Command::kWordWrite, 0, 10, 64, 64, Mark::kSure},
    {Command::kBitTest, 80, 0, 0, 0, Mark::kSure},
    {Command::kWordTest, 0, 10, 10, 0, Mark::kSure},
};
const CommandLimit& limitOf(Command c);
// Points of one request of `c` on `kind` starting at `number`, in the
// request's count unit (see CommandLimit); 0 when the command does not take
// the device.
uint32_t maxPoints(Command c, DeviceKind kind, uint32_t number);

// Loop-back data: 254 is read as characters by one manual and as bytes by
// another; 127 bytes satisfy both.
inline constexpr uint32_t kMaxLoopbackBytes = 127;
// Odd point counts of an ASCII bit read: whether the reply carries a dummy
// '0' is not documented. The client asks for even counts only; fxsim pads
// (as writes are padded), and the parser takes the padded form.
inline constexpr bool kAsciiOddBitReadPadded = true;  // inferred

// The monitoring timer (250 ms units) for a client time-out: half the
// time-out in whole steps, so that the adapter gives up on the PLC, and its
// own error reply is back, well before the client gives up on the adapter
// (a reply that came after the client's time-out would be taken for the
// answer to its next request).
inline constexpr std::chrono::milliseconds kTimerStep{250};
inline constexpr std::chrono::milliseconds kShortestTimeout{2 * kTimerStep};
uint16_t monitoringTimer(std::chrono::milliseconds timeout);

// The model read's (15H) first byte, per family; the second byte is 00.
struct ModelName {
    Family family;
    uint8_t code;
    Mark mark;
};
inline constexpr ModelName kModelNames[] = {
    {Family::kFX3U, 0xF3, Mark::kSure},  // FX3U, FX3UC
    {Family::kFX3G, 0xF4, Mark::kSure},  // FX3G; FX3GE by inference
};
std::optional<Family> familyOfModel(uint8_t code);
std::optional<uint8_t> modelOfFamily(Family f);

// ---- Completion codes -------------------------------------------------------

struct EndCode {
    uint8_t code;
    std::string_view text;
    Mark mark;
};
inline constexpr uint8_t kEndAbnormal = 0x5B;  // followed by an abnormal code and 00
inline constexpr EndCode kEndCodes[] = {
    {0x50, "command not accepted", Mark::kSure},
    {0x54, "ASCII that is not hexadecimal", Mark::kSure},
    {0x56, "device designation wrong", Mark::kSure},
    {0x57, "too many points, or past the last device, or data count wrong", Mark::kSure},
    {0x58, "head device out of range, or not on a multiple of 16", Mark::kSure},
    {0x5B, "the adapter cannot reach the PLC", Mark::kSure},
    {0x60, "the monitoring timer expired", Mark::kInferred},
};
// "56H (device designation wrong)"; "5BH/10H (the adapter cannot reach the
// PLC; abnormal code 10H: PC number)".
std::string endCodeText(uint8_t end, uint8_t abnormal = 0);

// ---- Requests ---------------------------------------------------------------

struct Entry {  // one point of a random write
    Device device;
    uint16_t value = 0;  // word, or 0/1 for a bit
};

struct Request {
    Command command = Command::kWordRead;
    uint16_t timer = 4;
    // Batch commands: head device and points in the count unit. For a bit
    // device in word units (01H/03H) the count is words.
    DeviceKind kind = DeviceKind::kD;
    uint32_t head = 0;
    uint32_t points = 0;
    std::vector<uint16_t> words;  // 03H data: words (two per 32-bit counter, low first)
    std::vector<uint8_t> bits;    // 02H data: 0/1 per point
    std::vector<Entry> entries;   // 04H/05H
    std::vector<uint8_t> data;    // 16H

    // Bit units (00H/02H) on a bit device, or word units.
    bool bitUnits() const;
};

// The frame of a request, as it goes on the wire. The request must hold what
// its command needs (the client checks points and devices first).
std::string encodeRequest(Code code, const Request& r);

// ---- Replies ----------------------------------------------------------------

struct Reply {
    uint8_t subheader = 0;
    uint8_t end = 0;
    uint8_t abnormal = 0;         // after 5BH
    std::vector<uint16_t> words;  // 81H
    std::vector<uint8_t> bits;    // 80H: 0/1 per point asked
    std::vector<uint8_t> data;    // 95H (model code and 00), 96H (echoed bytes)
};

struct ReplyParse {
    enum class State : uint8_t { kIncomplete, kDone, kBad };
    State state = State::kIncomplete;
    size_t used = 0;  // bytes of the reply (kDone)
    Reply reply;
    std::string why;  // kBad: what is wrong, e.g. "subheader 82H, expected 81H"
};

// Reads the reply to `r` from the start of `bytes`. No length field exists:
// the size follows from the request and the completion code. Lower-case hex
// digits are taken in ASCII replies.
ReplyParse parseReply(Code code, const Request& r, std::string_view bytes);
// Wire bytes of the whole reply to `r` as far as the start `got` tells: the
// header first, then (once the completion code is there) all of it.
size_t replyLength(Code code, const Request& r, std::string_view got);

// ---- The server side (fxsim) ------------------------------------------------

struct RequestParse {
    enum class State : uint8_t { kIncomplete, kDone, kBad };
    State state = State::kIncomplete;
    size_t used = 0;
    Request request;
    uint8_t subheader = 0;
    uint8_t end = 0;  // kBad: the completion code to answer (0: no answer possible)
    std::string why;  // kBad: for traces
};
// Reads one request from the start of `bytes`; lower-case hex digits are
// taken. Checks the frame's form only; devices and ranges are the server's.
RequestParse parseRequest(Code code, std::string_view bytes);

// A reply frame: the subheader of the request + 80H, the end code (and the
// abnormal code after 5BH), then, on normal completion, the data.
std::string encodeReply(Code code, const Request& r, const Reply& reply);
std::string encodeError(Code code, uint8_t subheader, uint8_t end, uint8_t abnormal = 0);

// "01 D100 x3", "13 RUN": a request as a person reads it.
std::string describeRequest(const Request& r);

}  // namespace fxclient::mc1e

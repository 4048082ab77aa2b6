// The seam between the client and the protocols it speaks.
//
// The client owns everything that is the same for every protocol: the
// transport and its (re)opening, attempts and retries, the error model and
// counters, devices, typed values, layouts and the read planner. A protocol
// owns what differs: how devices are addressed, the frames of each request,
// when a reply is complete, what it means, and its limits (as data).
//
// How a protocol plugs in:
//  - deviceMap(f): the rows through which it reaches the family's devices,
//    as map::Row data (devmap.h). The planner and the layouts work on the
//    rows' byte addresses; a protocol that addresses devices by name (the
//    computer link, MC) gives each device kind a row of its own at an
//    address of its choosing and turns a run of bytes back into devices
//    in read() and write().
//  - limits(f, row, write): data bytes one frame carries for a run in that
//    row (the per-command point limits turned into bytes); the planner and
//    the write path never build a larger run.
//  - read(), write(), force(), modelRead(), loopback(), runStop(): one
//    request each, ready to send. kUnsupported when the protocol has no
//    such command.
//  - replyNeeds() / takeReply(): the client reads until replyNeeds() says 0
//    (or the time-out passes) and hands the bytes to takeReply(), which
//    checks them (sum, form, station) and returns the data bytes, in the
//    memory order of the run that was asked for, or a typed error
//    (kNak with the code's meaning, kChecksum, kInvalidReply).
//  - afterReply(): bytes sent once a data reply was accepted (computer
//    link's closing ACK); empty for most protocols.
//  - turnaround(): the longest a PLC may take to start its reply once a
//    request is in; after a time-out or a reply of the wrong form the line
//    must stay quiet this long (and a margin) before the next request, so
//    that a late reply is never taken for the answer to another request.
//  - repliesEndWithLink(): the peer at the far end of a network link is
//    the PLC's own interface (an MC adapter), so a reply sent late on one
//    connection never reaches the next; a device server in front of a
//    serial line forwards whatever the line brings to whichever connection
//    is open.
//  - joinReads(): several reads in one request (SLMP's multi-block and
//    random reads); the planner marks the blocks it joins.
//  - onOpen(): a request to make on every (re)opened link before any
//    other (SLMP's remote password unlock), or nothing; onClose(): one to
//    make before the client closes its link (SLMP's lock).
// A protocol object holds no state that changes beyond a request counter
// (SLMP 4E serial numbers): one may serve many clients.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devmap.h"
#include "zelfx/fxclient.hpp"

namespace fxclient::detail {

// The longest scan an FX PLC runs before its watchdog stops it (D8000's
// default): a request that is in is answered at the end of the scan it
// came in, or of the next one at the latest.
constexpr std::chrono::milliseconds kScanAllowance{200};
// Added to a protocol's turnaround when the line must fall quiet.
constexpr std::chrono::milliseconds kQuietMargin{50};

// What a request expects back.
enum class ReplyKind : uint8_t {
    kAck,   // an acknowledgement only (writes, forces, RUN/STOP, link checks)
    kData,  // data (reads, model read, loopback)
    kNone,  // nothing (broadcasts)
};

// One request, ready for the line.
struct Request {
    std::string frame;  // the bytes to send
    ReplyKind reply = ReplyKind::kAck;
    uint32_t dataBytes = 0;  // kData: data bytes takeReply() returns
    std::string text;        // the request as a person reads it: "WR D0100 02"
    std::string device;      // the device(s) it concerns, for messages: "D100-D101"
    // Protocol-private facts takeReply() needs to decode the reply (the
    // command, points, how bits map to bytes).
    uint32_t command = 0;
    uint32_t points = 0;
    uint32_t skip = 0;
    uint32_t serial = 0;         // a serial number the reply must echo (SLMP 4E)
    std::vector<Request> parts;  // the reads a joined read carries (joinReads())
};

// How a protocol is reached: the options of the one in use.
class ProtocolImpl {
  public:
    virtual ~ProtocolImpl() = default;

    virtual Protocol id() const = 0;
    // "programming port", "computer link station 5 (format 4, sum on)".
    virtual std::string describe() const = 0;

    // The rows the protocol reaches the family's devices through.
    virtual const map::FamilyMap& deviceMap(Family f) const = 0;
    // Data bytes one frame carries for a run of `row` (reads, or writes).
    virtual uint32_t limit(Family f, const map::Row& row, bool write,
                           const Options& options) const = 0;

    virtual Result<Request> read(Family f, map::Space space, uint32_t address,
                                 uint32_t bytes) const = 0;
    virtual Result<Request> write(Family f, map::Space space, uint32_t address,
                                  std::span<const uint8_t> data) const = 0;
    // One bit device on or off.
    virtual Result<Request> force(Family f, const Device& d, bool on) const = 0;
    // A link check (programming port: ENQ; computer link: a short loopback).
    virtual Request linkCheck() const = 0;
    // The PLC's model code in one request; kUnsupported where the model is
    // read from registers instead (the client then reads D8001/D8101).
    virtual Result<Request> modelRead() const = 0;
    // The family a model code names (kAuto: none), with a note.
    virtual Family familyOfModel(std::span<const uint8_t> code, std::string* note) const = 0;
    virtual Result<Request> loopback(std::string_view text) const = 0;
    virtual Result<Request> runStop(bool run) const = 0;

    // Bytes still needed before `got` is a whole reply to `r`; 0 when it is
    // (or when more could not help: a refusal, a reply of the wrong form).
    virtual size_t replyNeeds(const Request& r, std::string_view got) const = 0;
    // The data of a whole reply, or its error. `where` starts messages.
    virtual Result<std::vector<uint8_t>> takeReply(const Request& r, std::string_view reply,
                                                   const std::string& where) const = 0;
    virtual std::string afterReply(const Request&) const { return {}; }
    virtual std::optional<Request> onOpen() const { return std::nullopt; }
    virtual std::optional<Request> onClose() const { return std::nullopt; }
    // Reads made by read() in one request, where the protocol has a command
    // for that and its limits allow; takeReply() then returns each part's
    // data, one after the other. Nothing where they cannot be joined.
    virtual std::optional<Request> joinReads(Family, std::span<const Request>) const {
        return std::nullopt;
    }

    // See above: how long the line must be quiet after a failed exchange.
    virtual std::chrono::milliseconds turnaround() const { return kScanAllowance; }
    virtual bool repliesEndWithLink() const { return false; }

    // Request and reply characters of a read of `bytes` at `address`, for
    // line time estimates.
    virtual uint32_t readLineChars(Family f, map::Space space, uint32_t address,
                                   uint32_t bytes) const = 0;
};

// A protocol's bytes per frame for a row, under the options' frame limit
// when one is named (never below one value of the row).
inline uint32_t cappedLimit(uint32_t bytes, const map::Row& row, const Options& options) {
    const uint32_t cap = options.maxFrameBytes;
    const uint32_t least = row.width == 0 ? 2u : row.width + 0u;
    return cap != 0 ? std::min(bytes, std::max(cap, least)) : bytes;
}

// The protocol the options name, or why not.
Result<std::unique_ptr<ProtocolImpl>> makeProtocol(const Options& options);

std::unique_ptr<ProtocolImpl> makeProgrammingProtocol();
// A run of devices that a read or write of `bytes` at `address` of a map's
// space covers: the row, the first device and its points (bits are cut at
// the end of the family's range of that kind). The protocols that name
// devices rather than addresses (computer link, MC protocol 1E) start here.
struct DeviceRun {
    const map::Row* row;
    uint32_t first;
    uint32_t points;
    std::string text() const;  // "D100-D103"
};
// kUnsupported "no device of <protocol> lies there" when no row holds it.
Result<DeviceRun> deviceRunAt(std::span<const map::Row> rows, Family f, uint32_t address,
                              uint32_t bytes, std::string_view protocol);

Result<std::unique_ptr<ProtocolImpl>> makeComputerLinkProtocol(const ComputerLinkOptions& o);
std::unique_ptr<ProtocolImpl> makeMc1eProtocol(const McOptions& o,
                                               std::chrono::milliseconds timeout);
// SLMP; kBadValue when the password file cannot be read.
Result<std::unique_ptr<ProtocolImpl>> makeSlmpProtocol(const SlmpOptions& o, Family family);

}  // namespace fxclient::detail

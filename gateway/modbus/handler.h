// Modbus requests to PLC reads and writes: a request PDU and its unit id in,
// a response PDU (or an exception, or "malformed") out. No sockets and no
// framing here: the server hands in what libmodbus received, and the fuzz
// target hands in anything at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modbus/mapping.h"
#include "zelfx/fxclient.hpp"

namespace fxgate::modbus {

// Exception codes.
enum class Exception : uint8_t {
    kIllegalFunction = 0x01,
    kIllegalDataAddress = 0x02,
    kIllegalDataValue = 0x03,
    kServerDeviceFailure = 0x04,
    kGatewayPathUnavailable = 0x0A,
    kGatewayTargetFailed = 0x0B,
};

// Largest quantities of one request.
inline constexpr uint32_t kMaxReadBits = 2000;
inline constexpr uint32_t kMaxReadRegisters = 125;
inline constexpr uint32_t kMaxWriteBits = 1968;
inline constexpr uint32_t kMaxWriteRegisters = 123;

// One part of a checked write request: a value for consecutive devices
// from `device` on (a tag's value, or the raw words or bits of a writable
// range), as the PLC will hold it.
struct PlannedWrite {
    fxclient::Device device;
    fxclient::Value value;            // with its type
    std::optional<size_t> tag;        // the tag written, in the PLC's tag list
    std::string what;                 // "tag 'speed' (D200)", "D10-D12", for messages
    std::vector<uint16_t> requested;  // the registers (or 0/1 per coil) as the client sent them
};

// What the handler reads and writes through. Implementations serialise
// access per PLC themselves; the handler calls from any thread.
class Backend {
  public:
    virtual ~Backend() = default;
    // `count` consecutive word devices from `first` (D, TN, CN): one word
    // each, two for CN200-CN255 (low word first).
    virtual fxclient::Result<std::vector<uint16_t>> readRegisters(size_t plc,
                                                                  const fxclient::Device& first,
                                                                  uint32_t count) = 0;
    // `count` consecutive bit devices from `first`, 0 or 1 each.
    virtual fxclient::Result<std::vector<uint8_t>> readBits(size_t plc,
                                                            const fxclient::Device& first,
                                                            uint32_t count) = 0;
    // A write of tag `tag` with `raw` (the value as the PLC holds it, before
    // scale and offset), through the tag's own checks (writable, type,
    // limits): the value to write, or why not. Sends nothing.
    virtual fxclient::Result<fxclient::Value> checkTag(size_t plc, size_t tag,
                                                       const fxclient::Value& raw) = 0;
    // Writes every item, in order, as one job on the PLC's line; stops at
    // the first failure. Done only when the PLC acknowledged all of them.
    // The error says whether anything may have been sent: kTransportDown
    // when nothing was (the line was busy, stopped, or the job's deadline
    // passed before it started); kOutcomeUnknown when a part may have
    // reached the PLC without an acknowledgement.
    // `client` names who asked, for the log.
    virtual fxclient::Status write(size_t plc, std::vector<PlannedWrite> items,
                                   std::string_view client) = 0;
};

// A tag of the gateway's configuration, as far as Modbus cares.
struct TagInfo {
    size_t index = 0;  // in the PLC's tag list
    std::string name;
    fxclient::Device device;
    fxclient::TypeSpec type;
    bool writable = false;
};

// Devices first..last of one kind that Modbus may write.
struct WritableRange {
    fxclient::DeviceKind kind = fxclient::DeviceKind::kD;
    uint32_t first = 0;
    uint32_t last = 0;
};

struct Unit {
    uint8_t id = 1;
    size_t plc = 0;  // the PLC's index in the configuration
    std::string plcName;
    Mapping mapping;
    std::vector<WritableRange> writable;
    std::vector<TagInfo> tags;
};

struct Reply {
    enum class Kind { kNormal, kException, kMalformed };
    Kind kind = Kind::kNormal;
    std::vector<uint8_t> pdu;  // function code first; empty when malformed
    std::string why;           // for exceptions and malformed requests: what and where

    Exception exception() const { return static_cast<Exception>(pdu.size() > 1 ? pdu[1] : 0); }
};

class Handler {
  public:
    Handler(std::vector<Unit> units, Backend& backend);

    // Answers one request. Never throws for any input; a request whose
    // length does not fit its function comes back as kMalformed.
    // `client` (the peer's address) goes into the log of every write.
    Reply handle(uint8_t unitId, std::span<const uint8_t> pdu, std::string_view client = {}) const;

    const std::vector<Unit>& units() const { return units_; }

  private:
    struct Request;
    const Unit* findUnit(uint8_t id) const;
    Reply read(const Unit& u, const Request& r) const;
    Reply write(const Unit& u, const Request& r, std::string_view client) const;

    std::vector<Unit> units_;
    Backend& backend_;
};

// An exception reply to `function` (the code as sent, 0x80 set).
Reply exceptionReply(uint8_t function, Exception code, std::string why);

// Whether a function code is one the server answers other than with 01.
bool isSupportedFunction(uint8_t function);

}  // namespace fxgate::modbus

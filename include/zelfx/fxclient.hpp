// fxclient: reads and writes FX-series PLCs in their own device names
// (D100, M8000, X17, TN5, C200, D20.3; on FX5 also W1F, SD100, LCN0) over
// the programming port, the computer link, MC protocol 1E and (FX5) SLMP,
// on local serial ports, serial device servers (raw TCP), TCP and UDP.
//
// The C++ interface. A plain C interface over it is in fxclient.h.
//
// Threads: a Client is used by one thread at a time (one Client per line);
// clients on different lines share nothing mutable and may run on as many
// threads as there are lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fxclient {

// ---------------------------------------------------------------------------
// Errors and results

enum class ErrorCode {
    kBadName,         // the text names no device, type or port
    kOutOfRange,      // the device exists, but not on this PLC family
    kBadType,         // the type does not fit the device (a float on a bit)
    kBadValue,        // the value does not fit the type
    kReadOnly,        // inputs (X) and other devices that cannot be written
    kTimeout,         // the PLC did not answer within the time-out
    kNak,             // the PLC refused the request
    kChecksum,        // a reply arrived with a wrong checksum
    kInvalidReply,    // a reply of the wrong length or form
    kTransportDown,   // the port or the connection could not be opened or broke
    kUnsupported,     // the family cannot do what was asked
    kOutcomeUnknown,  // a write's request may have reached the PLC, but no answer
                      // said whether it took effect
};

// "bad name", "out of range", ..., "transport down".
std::string_view errorCodeName(ErrorCode code);

struct Error {
    ErrorCode code;
    std::string message;  // what and where, e.g. "D8600: outside FX3U's D8000-D8511"
};

// A value or the reason there is none.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

struct Done {};
using Status = Result<Done>;
inline Status ok() {
    return Done{};
}

// ---------------------------------------------------------------------------
// PLC families

enum class Family { kAuto, kFX1S, kFX1N, kFX2N, kFX3G, kFX3U, kFX5U, kFX5UC, kFX5UJ, kFX5S };

// "auto", "fx1s", "fx1n", "fx2n", "fx3g", "fx3u", "fx5u", "fx5uc", "fx5uj",
// "fx5s" (parse is case-insensitive; the name printed is upper case, "FX3U",
// except "auto").
std::string_view familyName(Family f);
std::optional<Family> parseFamily(std::string_view text);

// ---------------------------------------------------------------------------
// Devices

enum class DeviceKind {
    kX,   // inputs, octal numbers
    kY,   // outputs, octal numbers
    kM,   // auxiliary relays (M8000 and up: special relays)
    kS,   // states
    kTS,  // timer contacts
    kCS,  // counter contacts
    kTN,  // timer current values (16-bit)
    kCN,  // counter current values (16-bit; C200-C255 32-bit)
    kD,   // data registers (D8000 and up: special registers)
    kR,   // extension registers (FX3G/FX3U over MC protocol; FX5 file registers)
    // The FX5 generation's own devices (reached over SLMP only).
    kL,    // latch relays
    kF,    // annunciators
    kB,    // link relays, hex numbers
    kSB,   // link special relays, hex numbers
    kSM,   // special relays
    kSD,   // special registers
    kW,    // link registers, hex numbers
    kSW,   // link special registers, hex numbers
    kZ,    // index registers (16-bit)
    kLZ,   // long index registers (32-bit)
    kTC,   // timer coils
    kCC,   // counter coils
    kSTS,  // retentive timer contacts
    kSTC,  // retentive timer coils
    kSTN,  // retentive timer current values
    kLCS,  // long counter contacts
    kLCC,  // long counter coils
    kLCN,  // long counter current values (32-bit)
};

struct Device {
    DeviceKind kind = DeviceKind::kD;
    uint32_t number = 0;  // X/Y: the value of the octal text (X17 is 15)
    int bit = -1;         // 0-15 for a bit of a word (D20.3), else -1

    bool isBit() const;        // a relay/contact or a bit of a word
    bool is32Bit() const;      // C200-C255, LCN and LZ current values
    std::string name() const;  // canonical text: "D20.3", "X17", "TN5", "CN200"
    friend bool operator==(const Device&, const Device&) = default;
};

// Device names, case-insensitive: D100, d100, M8000, X17 (octal), Y0, S10,
// TS5/TN5 (T5 alone is the current value), CS3/CN3 (C3 alone is the current
// value), D20.3 (bit 3 of D20; bits 0-F, written decimal or hex); the FX5
// devices L, F, B (hex), SB (hex), SM, SD, W (hex), SW (hex), Z, LZ, TC,
// CC, STS/STC/STN (ST5 alone is STN5), LCS/LCC/LCN (LC5 alone is LCN5).
// Checks the name only; whether the PLC has the device is the family's
// question.
Result<Device> parseDevice(std::string_view text);

// One range of devices that a family has, e.g. D0-D7999.
struct DeviceRange {
    DeviceKind kind;
    uint32_t first;
    uint32_t last;
};

// The ranges of a family (not kAuto), as data. FX5: the default points of
// the family (the PLC's own parameters may differ).
std::span<const DeviceRange> familyRanges(Family f);

// Null when the family has the device; otherwise the reason, e.g.
// "D8600: outside FX3U's D0-D7999, D8000-D8511".
std::optional<Error> checkDevice(Family f, const Device& d);

// ---------------------------------------------------------------------------
// Values

enum class ValueType { kBool, kInt16, kUInt16, kInt32, kUInt32, kFloat32, kString, kRaw };

struct TypeSpec {
    ValueType type = ValueType::kInt16;
    uint32_t count = 1;      // elements of an array; for kString the registers (2 chars each)
    bool array = false;      // true for "int16[4]": the value is a list even when count is 1
    bool swapChars = false;  // kString: high byte first in each register

    // Registers (16-bit words) one element occupies; bits for kBool.
    uint32_t wordsPerElement() const;
    friend bool operator==(const TypeSpec&, const TypeSpec&) = default;
};

// "bool", "int16", "uint16", "int32", "uint32", "float32", "string:N",
// "raw" (a word), optionally followed by "[N]" for an array ("raw[8]",
// "float32[2]"); "string:N/swap" swaps the two characters of a register.
Result<TypeSpec> parseType(std::string_view text);
std::string typeName(const TypeSpec& t);

// One element's value: bool for kBool; int64_t for the integer types and raw
// words; double for float32; std::string for strings.
using Scalar = std::variant<bool, int64_t, double, std::string>;

struct Value {
    TypeSpec type;
    std::vector<Scalar> items;  // one for a scalar, count for an array

    bool isArray() const { return type.array; }
    const Scalar& scalar() const { return items.at(0); }
};

// Checks that `v` holds what `t` needs (kind and range of each element,
// string length) and converts numbers where that loses nothing (the integer
// 5 for a float32). kBadValue with the reason otherwise.
Result<Value> coerceValue(const TypeSpec& t, const Value& v);

// Values from and to the 16-bit registers they occupy, low word first.
Result<Value> decodeWords(const TypeSpec& t, std::span<const uint16_t> words);
Result<std::vector<uint16_t>> encodeWords(const TypeSpec& t, const Value& v);

// Text of a value, as the command line prints it: "1", "3.25", "\"AB\"",
// "[1, 2, 3]".
std::string formatValue(const Value& v);
// A value of type t from text: "on"/"off"/"1"/"0"/"true"/"false" for bool,
// decimal or 0x hex integers, floats, strings as they are, and
// comma-separated lists for arrays.
Result<Value> parseValue(const TypeSpec& t, std::string_view text);

// The type a device is read as when none is named: bool for bits (M100,
// D20.3), int32 for C200-C255, int16 for other registers.
TypeSpec defaultType(const Device& d);

// ---------------------------------------------------------------------------
// Transports

// A byte pipe to one PLC. Every wait is bounded by the deadline passed in.
class Transport {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~Transport() = default;

    // Opens (or reopens after a drop) the port or connection.
    virtual Status open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Sends every byte or fails; the transport is closed on failure, and
    // reopened by the next open(). kTransportDown when none of the bytes
    // left; kOutcomeUnknown when some may have left before the failure.
    virtual Status write(std::span<const uint8_t> bytes, Clock::time_point deadline) = 0;
    // Reads at most buffer.size() bytes; returns as soon as some bytes are
    // there, or 0 when the deadline passes with none. kTransportDown when
    // the peer went away.
    virtual Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) = 0;
    // Discards input that arrived and was not read (a bounded amount; a
    // line that keeps talking is left to the reply's checks).
    virtual void discardInput() = 0;
    // True when bytes written may still be delivered long after the
    // writer gave up on them (a TCP link through a device server): the
    // client then drops and reopens the link before it retries a write.
    virtual bool deliversLate() const { return false; }
    // True when the same name may lead to another PLC after a reopen (a
    // serial port named by a link that can move): the client then checks
    // the PLC's model code (D8001) on every reopen.
    virtual bool mayChangePlc() const { return false; }
    // "tcp://127.0.0.1:5020", "/dev/ttyUSB0 38400 7E1".
    virtual std::string describe() const = 0;
    // Brackets one exchange (a request, its reply and what closes it): a
    // transport shared by several clients (SharedLine) lets one exchange
    // at a time onto the line.
    virtual void beginExchange() {}
    virtual void endExchange() {}
    // After an exchange that ended without a whole reply of the right form
    // (a time-out, a garbled or cut reply) the reply may still be on its
    // way. The client marks the line with how long it must stay quiet, and
    // the next exchange on it, of this client or of another on a shared
    // line, first waits for that quiet (draining what comes). A line that
    // cannot hold a late reply (in memory) ignores the mark.
    virtual void markUnsettled(std::chrono::milliseconds quiet) { (void)quiet; }
    virtual std::chrono::milliseconds unsettled() const { return std::chrono::milliseconds{0}; }
    // True when a new link never receives what was sent on the one before
    // (a TCP connection, a UDP socket on a new local port). A serial line,
    // or a UDP socket bound to a fixed local port, keeps what comes.
    virtual bool reopenDropsLate() const { return false; }
};

// Line settings of a serial port.
struct Line {
    uint32_t baud = 9600;
    uint8_t dataBits = 7;
    char parity = 'E';  // 'N', 'E', 'O'
    uint8_t stopBits = 1;
};

struct TransportOptions {
    Line line;                                       // serial ports
    std::chrono::milliseconds connectTimeout{3000};  // TCP
    bool keepalive = true;                           // TCP keepalive on
    // UDP: the local port every request leaves from (an adapter whose open
    // setting names the PC's port); 0 takes a new port for each exchange.
    uint16_t localPort = 0;
};

// "tcp://HOST:PORT" makes a TCP transport; anything else names a serial
// port as the driver does (COM3, ttyUSB0, pts/3, /dev/ttyS0).
Result<std::unique_ptr<Transport>> makeTransport(std::string_view port,
                                                 const TransportOptions& options);

// An in-memory PLC line for tests: every complete write is handed to the
// responder, whose answer (possibly empty) becomes readable input.
// The script may also report a drop (return std::nullopt): the transport is
// then down until reopened.
using Responder = std::function<std::optional<std::string>(std::string_view request)>;
std::unique_ptr<Transport> makeMemoryTransport(Responder responder);

// One line (a serial port or a device server) shared by several clients,
// each talking to its own station: the line's one owner. Every exchange of
// every attached client goes onto the line whole and alone, in the order
// the clients ask; clients may run on different threads.
class SharedLine {
  public:
    static Result<std::shared_ptr<SharedLine>> open(std::string_view port,
                                                    const TransportOptions& options);
    static std::shared_ptr<SharedLine> adopt(std::unique_ptr<Transport> transport);
    virtual ~SharedLine() = default;

    // A transport for one client (Client::create takes it).
    virtual std::unique_ptr<Transport> attach() = 0;
    // Time the line spent in exchanges, and since it was made.
    struct Usage {
        uint64_t exchanges = 0;
        std::chrono::nanoseconds busy{0};
        std::chrono::nanoseconds age{0};
        double share() const {
            return age.count() > 0
                       ? static_cast<double>(busy.count()) / static_cast<double>(age.count())
                       : 0.0;
        }
    };
    virtual Usage usage() const = 0;
    virtual std::string describe() const = 0;
};

// ---------------------------------------------------------------------------
// The client

// The protocol a client speaks on its line.
enum class Protocol {
    kProgramming,   // the programming port (one PLC on the line)
    kComputerLink,  // the computer link's dedicated protocol, formats 1 and 4 (stations 0-15)
    kMc1e,          // MC protocol, 1E frames (Ethernet adapters)
    kSlmp,          // SLMP (MC protocol 3E/4E frames): the FX5's built-in Ethernet port
};
// "programming", "computer-link", "mc1e", "slmp" (parse is case-insensitive).
// The family whose ranges stand for a protocol's PLCs while the family is
// not known: the widest it reaches (FX3U; FX5U for SLMP).
Family widestFamily(Protocol p);
std::string_view protocolName(Protocol p);
std::optional<Protocol> parseProtocol(std::string_view text);
// Why a reply time-out is too short for a protocol, or nothing (MC
// protocol 1E: the adapter's monitoring timer must run out first).
std::optional<std::string> timeoutProblem(Protocol p, std::chrono::milliseconds timeout);
// Null when the protocol reaches PLCs of family f (kAuto: any of its
// families); otherwise why not (MC protocol 1E: FX3 only).
std::optional<Error> checkProtocolFamily(Protocol p, Family f);
// checkDevice() for the devices a protocol reaches (R registers: MC
// protocol only).
std::optional<Error> checkDevice(Family f, const Device& d, Protocol protocol);

// Computer link: which station and how the line is set up (the PLC's
// communication format: D8120 or the FX3 parameters).
struct ComputerLinkOptions {
    uint32_t station = 0;  // 0-15
    uint32_t format = 1;   // 1, or 4 (CR LF after every block)
    bool sum = true;       // sum check on
    uint32_t waitMs = 0;   // message wait, 0-150 ms, rounded up to 10 ms steps
};

// MC protocol 1E.
struct McOptions {
    bool ascii = false;  // ASCII codes rather than binary
};

// SLMP (FX5).
struct SlmpOptions {
    bool frame4e = false;  // 4E frames (serial numbers) rather than 3E
    bool ascii = false;    // ASCII codes rather than binary
    // A file holding the PLC's remote password (its first line); empty:
    // none. Read when the client is made, sent on every (re)connect, never
    // put in a message.
    std::string passwordFile;
};

struct Options {
    std::string port;  // as makeTransport takes it
    TransportOptions transport;
    Protocol protocol = Protocol::kProgramming;
    ComputerLinkOptions link;  // kComputerLink
    McOptions mc;              // kMc1e
    SlmpOptions slmp;          // kSlmp
    Family family = Family::kAuto;
    std::chrono::milliseconds timeout{1000};  // for each reply
    int attempts = 3;                         // for each exchange
    bool enqCheck = false;                    // ENQ/ACK link check when the line (re)opens
    // Frame limits in data bytes; 0 takes the family's default
    // (familyFrameLimits()), 2-255 names the limit.
    uint32_t maxFrameBytes = 0;         // one read or E10 write frame
    uint32_t maxClassicWriteBytes = 0;  // one classic '1' write
    uint32_t gapBytes = 8;              // read plans merge tags this many bytes apart or closer
};

// How long the line must stay quiet after an exchange that got no whole
// reply of the right form, before the next request goes out (0 where a new
// connection or socket is enough): what a failed exchange costs beyond its
// time-out. docs/protocol.md has the rule.
std::chrono::milliseconds quietAfterFailure(const Options& options);

// One line of advice for an error, naming the usual causes on the options'
// link (the station number, 7E1, binary or ASCII codes); empty when none is
// usual.
std::string errorHint(const Options& options, const Error& e);

// Data bytes a family's PLC takes in one frame: reads and E10 writes, and
// classic '1' writes. For kAuto, the smallest of all families (what is safe
// before the family is known).
struct FrameLimits {
    uint32_t frameBytes = 0;
    uint32_t classicWriteBytes = 0;
};
FrameLimits familyFrameLimits(Family f);

// The model code read at D8001 (and D8101) and the family picked from it.
struct Detection {
    std::optional<uint16_t> d8001;
    std::optional<uint16_t> d8101;
    Family family = Family::kAuto;  // kAuto when nothing matched
    std::string note;               // "D8001=26xxx: FX1N" or why nothing was picked
};

// Counters of one client, for status pages and metrics.
struct Counters {
    uint64_t transactions = 0;  // exchanges completed with a good reply
    uint64_t attempts = 0;      // frames sent
    uint64_t retries = 0;
    uint64_t naks = 0;
    uint64_t timeouts = 0;
    uint64_t checksumErrors = 0;
    uint64_t invalidReplies = 0;
    uint64_t transportErrors = 0;
    uint64_t reconnects = 0;
    uint64_t lateBytes = 0;  // bytes thrown away while a line fell quiet after a failure
};

// One tag of a read plan.
struct TagRef {
    Device device;
    TypeSpec type;
};

// "D7000:float32", "M8000", "D200:string:8", "CN200:int32": a device and,
// after the first ':', its type (the device's default type without one).
Result<TagRef> parseTag(std::string_view text);

// How a set of tags is read: the frames, and which tag comes from where.
struct ReadPlan {
    struct Block {
        bool extended = false;   // E00 rather than '0'
        uint32_t address = 0;    // first byte address
        uint32_t bytes = 0;      // data bytes
        uint32_t lineChars = 0;  // request and reply characters on the line
        // Read in one request with the block before it (a protocol that
        // reads several runs in one request: SLMP's multi-block and random
        // reads).
        bool joined = false;
    };
    struct Slot {
        int block = -1;              // index into blocks, -1 when the tag has an error
        uint32_t offset = 0;         // byte offset inside the block
        std::optional<Error> error;  // refused before anything is sent
        uint32_t bytes = 0;          // bytes the tag takes from offset on (into the next
                                     // blocks when it is bigger than one frame)
        uint32_t firstBit = 0;       // bit of the tag's first byte where its value starts
        uint32_t bits = 0;           // bits of the value (16 a register)
    };
    std::vector<Block> blocks;
    std::vector<TagRef> tags;
    std::vector<Slot> slots;  // one per tag

    size_t transactions() const;  // requests: blocks not joined to the one before
    uint64_t lineBytes() const;   // request and reply characters of all frames
    // Time the frames take on the line at `line` (10 or 11 bits a character).
    std::chrono::microseconds lineTime(const Line& line) const;
};

class Client {
  public:
    // Makes a client; the port is opened on the first request (and again on
    // the first request after a drop). Fails only on bad options.
    static Result<std::unique_ptr<Client>> create(Options options);
    // The same over a transport made by the caller (tests, other pipes).
    static Result<std::unique_ptr<Client>> create(Options options,
                                                  std::unique_ptr<Transport> transport);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The family in use; with kAuto, detected on the first request.
    Result<Family> family();
    const std::optional<Detection>& detection() const;
    // Reads D8001 and D8101 and picks the family (kept when it matched).
    Result<Detection> detect();

    // ENQ, ACK.
    Status ping();
    // Remote RUN (true) or STOP; kUnsupported where the protocol has no
    // such command (the programming port).
    Status runStop(bool run);
    // Sends text and expects it back (computer link TT).
    Result<std::string> loopback(std::string_view text);

    Result<Value> read(const Device& d, const TypeSpec& t);
    // An empty type reads the device's default type (defaultType()).
    Result<Value> read(std::string_view device, std::string_view type = "");
    // Words of consecutive registers (D, TN, CN16) or packed bits.
    Result<std::vector<uint16_t>> readWords(const Device& first, uint32_t count);

    // Writes a typed value; bits go with the force commands one by one,
    // words with '1' or E10. Done only when the PLC acknowledged.
    Status write(const Device& d, const TypeSpec& t, const Value& v);
    Status write(std::string_view device, std::string_view type, std::string_view text);
    Status writeWords(const Device& first, std::span<const uint16_t> words);
    // Force a bit on or off ('7'/'8', E7/E8).
    Status setBit(const Device& d, bool on);

    // The plan for a set of tags under this client's family and limits.
    Result<ReadPlan> plan(std::span<const TagRef> tags);
    // Runs a plan: one result per tag, in the plan's order. A failed block
    // fails only its own tags.
    std::vector<Result<Value>> execute(const ReadPlan& plan);

    const Counters& counters() const;
    const Options& options() const;
    // Attempts per exchange from now on (1 to 100; others are ignored): a
    // gateway probing a station that does not answer asks once a turn.
    void setAttempts(int attempts);
    // The limits in use: the options', or the family's default where they
    // are 0 (the family is detected if need be).
    Result<FrameLimits> frameLimits();
    std::string describe() const;  // the transport's description
    void close();                  // closes the transport (reopened on demand)

  private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fxclient

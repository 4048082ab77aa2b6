// fxsim core: the memory of a simulated FX PLC and the programming-port
// responder, as plain functions of the bytes received and the clock value
// passed in. Nothing here touches a file descriptor, so the program, the
// tests and in-process harnesses all drive the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocols/mc1e/mc1e.h"
#include "profile.h"

namespace fxsim {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEnq = 0x05;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;

// Longest request: an E10 write of 255 bytes, STX + 9 + 510 digits + ETX +
// 2 (a classic '1' write has two characters less).
inline constexpr size_t kMaxBody = 9 + 2 * 255;

// ---------------------------------------------------------------------------
// Memory

// The memory of one profile. Every device is stored once; the bytes that
// '0'/'1' (the classic space) and E00/E10 (the extended space) read and
// write, and the bits that '7'/'8' and E7/E8 force, are views of it through
// the profile's rows, so that D100 at classic 0x10C8 and at extended
// 0x40C8 is the same register. The classic profile also serves the bytes
// between its rows, as the driver's memory map is one plain byte space.
class Memory {
  public:
    // Byte addresses of a space: four hexadecimal digits.
    static constexpr uint32_t kSpaceSize = 0x10000;

    explicit Memory(const Profile& profile = classicProfile());

    const Profile& profile() const { return *profile_; }
    // The force commands' bit address of extended byte 0 is -forceOrigin * 8.
    uint32_t forceOrigin() const { return forceOrigin_; }
    bool hasExtended() const { return !raw_; }

    // True when every byte of [addr, addr + n) holds (part of) a device of
    // the profile. n = 0 asks for addr.
    bool served(Space s, uint32_t addr, uint32_t n) const;
    // Served bytes only.
    void read(Space s, uint32_t addr, uint32_t n, uint8_t* out) const;
    void write(Space s, uint32_t addr, const uint8_t* in, uint32_t n);

    // True when bit `bit` of byte `addr` is a bit device of the profile (in
    // the classic profile: any bit of the bit images).
    bool forceable(Space s, uint32_t addr, uint32_t bit) const;
    void force(Space s, uint32_t addr, uint32_t bit, bool on);

    // The device at a byte (for bit bytes: at its bit `bit`), for traces.
    std::optional<Device> deviceAt(Space s, uint32_t addr, uint32_t bit = 0) const;

    // Devices of the profile.
    bool has(const Device& d) const;
    uint32_t bits(const Device& d) const;  // 1, 16 or 32; has(d) only
    uint32_t get(const Device& d) const;   // has(d) only
    void set(const Device& d, uint32_t value);
    // Every device, in the profile's order (the memory map's, or the
    // family's ranges').
    std::vector<Device> devices() const;
    // The first byte of a device in the space where it is stored.
    std::optional<std::pair<Space, uint32_t>> homeByte(const Device& d) const;
    Naming naming() const { return raw_ ? Naming::kClassic : Naming::kClient; }

    // Puts the profile's model codes into D8001 and D8101.
    void setModelCodes();

  private:
    struct Place {
        Space space;
        uint32_t byte;
        uint32_t bit;
        uint32_t width;  // 0 for a bit
    };
    // The devices of the profile in one byte: up to eight bits at their
    // bit numbers, or one value at the shift of the byte in it.
    struct Slot {
        Device device;
        uint32_t shift;
    };
    struct ByteDevices {
        std::array<Slot, 8> slots{};
        uint32_t count = 0;
        bool value = false;
    };
    std::optional<ByteDevices> devicesAt(Space s, uint32_t addr) const;
    std::optional<Place> home(const Device& d) const;
    bool inRange(const Device& d) const;
    std::optional<uint8_t> load(Space s, uint32_t addr) const;
    void store(Space s, uint32_t addr, uint8_t value);
    std::vector<uint8_t>& space(Space s) { return s == Space::kClassic ? classic_ : extended_; }
    const std::vector<uint8_t>& space(Space s) const {
        return s == Space::kClassic ? classic_ : extended_;
    }

    const Profile* profile_;
    bool raw_ = false;  // the classic profile: bytes as they are
    uint32_t forceOrigin_ = 0;
    std::vector<fxclient::map::Row> rows_;       // a device's first row is where it is stored
    std::vector<fxclient::DeviceRange> ranges_;  // the devices the profile has
    std::vector<uint8_t> classic_;
    std::vector<uint8_t> extended_;
    std::vector<uint16_t> registers_;  // R: no programming-port address reaches them
};

// ---------------------------------------------------------------------------
// Faults

// Dup sends the reply twice (on a stream: back to back; over UDP: two
// datagrams); it is not in the default pool.
enum class FaultKind : uint8_t { Ok, Nak, Silent, BadSum, Short, Extra, Garbage, Delay, Dup };
inline constexpr size_t kFaultKinds = 9;

struct Fault {
    FaultKind kind = FaultKind::Ok;
    uint32_t delayMs = 0;  // for Delay
    friend bool operator==(const Fault&, const Fault&) = default;
};

std::string_view faultName(FaultKind k);
// A write is stored exactly when its acknowledgement goes out intact.
bool storesWrite(FaultKind k);
// "ok", "nak", "silent", "badsum", "short", "extra", "garbage", "delay=MS",
// "dup".
std::optional<Fault> parseFault(std::string_view text);
// A comma-separated list of the above; nullopt when any item is bad.
std::optional<std::vector<Fault>> parseFaultList(std::string_view text);

// The faults for successive requests: first the scripted list, one item per
// request; after it, each request draws a fault with probability `rate`
// from `pool` using a PRNG seeded by `seed` (the same seed gives the same
// sequence on every platform).
class FaultPlan {
  public:
    FaultPlan() = default;
    FaultPlan(std::vector<Fault> script, double rate, uint64_t seed, std::vector<Fault> pool = {});

    Fault next();
    uint64_t random();  // the plan's PRNG; also feeds garbage bytes

    // The pool used when none is given: every fault kind but ok, with a
    // delay of 300 ms.
    static std::vector<Fault> defaultPool();

  private:
    std::vector<Fault> script_;
    size_t used_ = 0;
    double rate_ = 0;
    uint64_t state_ = 0;
    std::vector<Fault> pool_;
};

// ---------------------------------------------------------------------------
// Requests and replies

enum class RequestKind : uint8_t { Enq, Read, Write, Force, Refused };

// Why a frame was answered NAK.
enum class Refusal : uint8_t { None, Checksum, Malformed, Command, Range };
inline constexpr size_t kRefusals = 5;

struct Stats {
    uint64_t requests = 0;
    uint64_t enq = 0;
    uint64_t reads = 0;
    uint64_t writes = 0;                         // valid write requests (stored or not)
    uint64_t forces = 0;                         // valid force requests (stored or not)
    uint64_t stored = 0;                         // writes and forces carried out (ACK intact)
    std::array<uint64_t, kRefusals> refused{};   // by Refusal; [0] unused
    uint64_t replies = 0;                        // non-empty replies produced
    std::array<uint64_t, kFaultKinds> faults{};  // by FaultKind; [0] unused
    uint64_t skipped = 0;                        // bytes skipped while hunting for a frame
    uint64_t dropped = 0;                        // partial frames dropped (timeout or restart)
    uint64_t cancelled = 0;                      // replies not sent (set by the caller)
};
// Adds every counter of `b` to `a` (the counters of several PLCs).
Stats& operator+=(Stats& a, const Stats& b);

// What one request got.
struct Action {
    RequestKind kind = RequestKind::Enq;
    Refusal refusal = Refusal::None;
    Fault fault;
    bool stored = false;      // a write or force that was carried out
    std::string request;      // the request's bytes as received
    std::string what;         // the request in words: "force on M100 (E7 4064)"
    std::string reply;        // the bytes to send (may be empty)
    uint32_t delayMs = 0;     // send the reply this much later (delay fault)
    uint32_t copies = 1;      // times the reply is sent (dup fault: 2)
    uint32_t heardChars = 0;  // characters of blocks before the request that got no answer
                              // (a computer link's closing ACK), for line pacing
};

// Memory, fault plan and counters shared by every connection.
class Plc {
  public:
    explicit Plc(const Profile& profile = classicProfile(), FaultPlan plan = {})
        : memory_(profile), plan_(std::move(plan)) {}
    explicit Plc(FaultPlan plan) : Plc(classicProfile(), std::move(plan)) {}

    Memory& memory() { return memory_; }
    const Memory& memory() const { return memory_; }
    Stats& stats() { return stats_; }
    const Stats& stats() const { return stats_; }
    FaultPlan& plan() { return plan_; }
    // The longest request body the profile's commands allow.
    size_t maxBody() const { return memory_.hasExtended() ? kMaxBody : kMaxBody - 2; }

    // Answers one complete request: ENQ alone, or STX body ETX s1 s2.
    Action respond(std::string_view request);
    // Answers one MC protocol 1E request (mc1e_server.cpp). The request is
    // framed by the caller: parse it with mc1e::parseRequest first.
    Action respondMc1e(fxclient::mc1e::Code code, const fxclient::mc1e::RequestParse& request,
                       std::string_view bytes);
    // Remote RUN/STOP (1E 13H/14H); the demo program runs only in RUN.
    bool running() const { return running_; }

  private:
    // What a valid write or force changes once its fault allows it.
    struct WriteData {
        Space space = Space::kClassic;
        uint32_t addr = 0;
        uint32_t n = 0;  // bytes; for a force 1, with the bit in bit/on
        uint32_t bit = 0;
        bool on = false;
        std::array<uint8_t, 255> bytes{};
    };
    Action evaluate(std::string_view request, WriteData& write);
    void applyFault(Action& a);
    void count(const Action& a);
    std::string junk(size_t n);

    Memory memory_;
    FaultPlan plan_;
    Stats stats_;
    bool running_ = true;
};

// What a connection feeds its bytes to: the framing of one protocol.
class Framer {
  public:
    virtual ~Framer() = default;
    // Feeds bytes received at `nowMs`; returns one Action per request
    // completed by them, in order.
    virtual std::vector<Action> feed(std::string_view bytes, uint64_t nowMs) = 0;
    // Drops a partial frame whose time-out has run out by `nowMs`.
    virtual void expire(uint64_t nowMs) = 0;
    // When a partial frame will time out, if one is being collected.
    virtual std::optional<uint64_t> deadline() const = 0;
    // Forgets any partial frame (the client went away).
    virtual void reset() = 0;
};

// Framing state of one programming-port connection: hunts for ENQ or STX,
// skipping anything else, and collects a frame up to ETX and its two
// checksum characters. A frame left incomplete for longer than the
// inter-character time-out, or interrupted by a new STX or ENQ, is dropped
// without an answer.
class Link : public Framer {
  public:
    explicit Link(Plc& plc, uint32_t charTimeoutMs = 500) : plc_(plc), timeoutMs_(charTimeoutMs) {}

    std::vector<Action> feed(std::string_view bytes, uint64_t nowMs) override;
    void expire(uint64_t nowMs) override;
    std::optional<uint64_t> deadline() const override;
    void reset() override;

  private:
    enum class State : uint8_t { Hunt, Body, Sum };
    void drop();

    Plc& plc_;
    uint32_t timeoutMs_;
    State state_ = State::Hunt;
    std::string frame_;
    uint64_t lastMs_ = 0;
};

// The counters as three "fxsim stats: key=value ..." lines.
std::string formatStats(const Stats& s);

// Time on the line of `chars` characters at `baud`, `bitsPerChar` bits a
// character (7E1: start, 7 data, parity, stop: 10), in microseconds.
uint64_t lineTimeUs(size_t chars, uint32_t baud, uint32_t bitsPerChar = 10);
// Bits a character takes on the line of a format such as "7E1" or "8N1":
// a start bit, the data bits, a parity bit unless N, the stop bits.
// nullopt for a bad format.
std::optional<uint32_t> bitsPerChar(std::string_view format);

// The checksum of a frame body: the sum of its bytes and ETX, modulo 256.
uint8_t frameSum(std::string_view body);

}  // namespace fxsim

// fxsim's SLMP server: an FX5 PLC's device memory and the answers to 3E
// and 4E requests (binary or ASCII), framed for a TCP stream or a UDP
// datagram. Nothing here touches a descriptor; serve_slmp.cpp does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plc.h"
#include "protocols/slmp/slmp.h"

namespace fxsim {

// An FX5 PLC: one value per device point (bits 0/1, words 16-bit, LCN and
// LZ 32-bit) for the family's default ranges, RUN/STOP, the remote
// password, the fault plan and the counters.
class Fx5Plc {
  public:
    Fx5Plc(const fxclient::slmp::FamilyProfile& family, fxclient::slmp::Code code,
           std::string password = {}, FaultPlan plan = {});

    const fxclient::slmp::FamilyProfile& family() const { return *family_; }
    fxclient::slmp::Code code() const { return code_; }
    bool has(const fxclient::slmp::Address& a, uint32_t points = 1) const;
    uint32_t get(const fxclient::slmp::Address& a) const;
    void set(const fxclient::slmp::Address& a, uint32_t value);
    bool running() const { return running_; }
    Stats& stats() { return stats_; }
    const Stats& stats() const { return stats_; }
    bool locked() const { return !password_.empty(); }

    // One connection's view: whether it has unlocked the password.
    struct Session {
        bool unlocked = false;
    };
    // Answers one request (the whole frame, as framed by the caller).
    Action respond(std::string_view frame, Session& session);

  private:
    struct Eval;
    Eval evaluate(const fxclient::slmp::Parsed& p, Session& session);

    const fxclient::slmp::FamilyProfile* family_;
    fxclient::slmp::Code code_;
    std::string password_;
    FaultPlan plan_;
    Stats stats_;
    bool running_ = true;
    std::map<uint8_t, std::vector<uint32_t>> memory_;  // by device code
};

// One TCP connection: frames cut by their length field; a partial frame
// older than the character time-out is dropped; a frame whose header
// cannot be read drops what was buffered.
class SlmpStream {
  public:
    SlmpStream(Fx5Plc& plc, uint32_t charTimeoutMs = 500) : plc_(plc), timeoutMs_(charTimeoutMs) {}
    std::vector<Action> feed(std::string_view bytes, uint64_t nowMs);
    void expire(uint64_t nowMs);
    std::optional<uint64_t> deadline() const;

  private:
    Fx5Plc& plc_;
    Fx5Plc::Session session_;
    uint32_t timeoutMs_;
    std::string buffer_;
    uint64_t lastMs_ = 0;
};

// One UDP datagram holds one request. UDP has no connection to unlock: a
// datagram's session is its sender's, kept by the caller.
Action answerSlmpDatagram(Fx5Plc& plc, Fx5Plc::Session& session, std::string_view datagram);

}  // namespace fxsim

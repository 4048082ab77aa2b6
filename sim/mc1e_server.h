// fxsim's MC protocol 1E server: the framing of a TCP stream and of UDP
// datagrams over Plc::respondMc1e, which answers through the same memory,
// fault plan and counters as the programming port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/mc1e/mc1e.h"
#include "plc.h"

namespace fxsim {

// One TCP connection. 1E frames carry no length: a request is complete when
// its fields say so. A partial request left for longer than the character
// time-out is dropped; bytes that cannot start a request (an unknown
// subheader, or no hex digits in ASCII) are answered once, if they can be,
// and the rest of what was buffered is dropped.
class Mc1eStream {
  public:
    Mc1eStream(Plc& plc, fxclient::mc1e::Code code, uint32_t charTimeoutMs = 500)
        : plc_(plc), code_(code), timeoutMs_(charTimeoutMs) {}

    std::vector<Action> feed(std::string_view bytes, uint64_t nowMs);
    void expire(uint64_t nowMs);
    std::optional<uint64_t> deadline() const;
    void reset();

  private:
    Plc& plc_;
    fxclient::mc1e::Code code_;
    uint32_t timeoutMs_;
    std::string buffer_;
    uint64_t lastMs_ = 0;
};

// One UDP datagram holds one request; a short or overlong one is answered
// 57H (the command's byte length is wrong).
Action answerDatagram(Plc& plc, fxclient::mc1e::Code code, std::string_view datagram);

}  // namespace fxsim

// One Modbus TCP connection: libmodbus receives each request (it does the
// framing), the handler answers it, and libmodbus sends the reply with the
// request's transaction id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "modbus/handler.h"

namespace fxgate::modbus {

struct SessionLimits {
    // A connection with no request for this long is closed.
    std::chrono::milliseconds idle{60000};
    // How long the rest of a frame may take once its first byte is there.
    std::chrono::milliseconds byteTimeout{500};
};

struct SessionEnd {
    enum class Reason { kClosed, kIdle, kMalformed, kError };
    Reason reason = Reason::kClosed;
    std::string why;
    uint64_t requests = 0;  // answered, exceptions included
    uint64_t exceptions = 0;
};

std::string_view reasonName(SessionEnd::Reason r);

// Serves requests on the connected socket `fd` until the peer closes it,
// it stays idle past the limit, a malformed frame arrives, or the socket
// is shut down from another thread (the server's stop). Does not close fd.
// `onException`, when set, hears every exception answered, with its reason.
using ExceptionListener = std::function<void(uint8_t unit, const Reply& reply)>;
SessionEnd serveConnection(int fd, const Handler& handler, const SessionLimits& limits,
                           const ExceptionListener& onException = {});

}  // namespace fxgate::modbus

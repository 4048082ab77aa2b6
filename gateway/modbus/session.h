// One Modbus TCP connection: libmodbus receives each request (it does the
// framing), the handler answers it, and libmodbus sends the reply with the
// request's transaction id.
#pragma once

#include <atomic>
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
    // How long a reply may wait for room in the socket (a client that sends
    // and never reads): the connection is closed after that.
    std::chrono::milliseconds sendTimeout{5000};
};

// What the server knows of a connection while it is served: whether a
// request is in hand, and when the last one ended (steady clock ticks). A
// server that takes the connection back moves kIdle to kTaken; a request
// that arrives after that is not handled.
struct SessionActivity {
    enum State : int { kIdle, kBusy, kTaken };
    std::atomic<int> state{kIdle};
    std::atomic<int64_t> lastAt{0};
    // kIdle to kTaken: true when the connection was idle and is now the
    // server's to close.
    bool take() {
        int idle = kIdle;
        return state.compare_exchange_strong(idle, kTaken);
    }
};

struct SessionEnd {
    enum class Reason { kClosed, kIdle, kMalformed, kTaken, kError };
    Reason reason = Reason::kClosed;
    std::string why;
    uint64_t requests = 0;  // answered, exceptions included
    uint64_t exceptions = 0;
};

std::string_view reasonName(SessionEnd::Reason r);

// Serves requests on the connected socket `fd` until the peer closes it,
// it stays idle past the limit, a malformed frame arrives, or the socket
// is shut down from another thread (the server's stop). Does not close fd.
// `onException`, when set, hears every exception answered, with its reason;
// `client` (the peer) goes into the log of writes.
using ExceptionListener = std::function<void(uint8_t unit, const Reply& reply)>;
SessionEnd serveConnection(int fd, const Handler& handler, const SessionLimits& limits,
                           const ExceptionListener& onException = {}, std::string_view client = {},
                           SessionActivity* activity = nullptr);

}  // namespace fxgate::modbus

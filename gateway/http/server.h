// fxgate's HTTP server: one thread running every connection asynchronously
// (Boost.Beast's parser on Boost.Asio), made for networks nobody audits.
//
// - A whole request (from its first byte, or from the end of the previous
//   answer on a kept-alive connection, to its last) must arrive within the
//   request deadline; a slow sender is cut off, however it trickles.
// - The header and the body have byte limits that hold for chunked bodies
//   too; past them the answer is 431 or 413 and the connection closes
//   without the rest being read.
// - At most maxConnections connections are kept. At the limit, or when the
//   process is short of descriptors, the connection that has waited
//   longest for its request yields to the newcomer: a crowd of slow or
//   silent clients cannot lock out a normal one.
// - Event streams are held apart from that limit (at most maxStreams, in
//   the EventHub), and a stream that cannot take its events is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/fd_budget.h"
#include "event_hub.h"
#include "request.h"

namespace fxgate::http {

struct ServerLimits {
    size_t maxConnections = 128;
    size_t headerBytes = 16 * 1024;
    size_t bodyBytes = 4096;
    size_t maxTarget = 8192;
    std::chrono::milliseconds requestTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
    std::chrono::milliseconds streamKeepAlive{15000};
    size_t descriptorReserve = kDescriptorReserve;
};

struct ServerStats {
    uint64_t connections = 0;  // accepted
    uint64_t evicted = 0;      // gave way to a newcomer
    uint64_t refused = 0;      // closed at once: no room
    uint64_t timedOut = 0;     // cut off at the request deadline
    uint64_t open = 0;
    uint64_t streams = 0;
};

// Answers one request; any thread, once. A handler may answer later (a write
// waits for its PLC): answerBy() arms a fallback sent unless answer() comes
// first.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void answer(Response r) = 0;
    virtual void answerBy(std::chrono::milliseconds deadline, Response fallback) = 0;
};

class Server {
  public:
    // Checks a request once its header is in; an answer refuses it before
    // its body is read.
    using HeadCheck = std::function<std::optional<Response>(Request&)>;
    // Runs on the server's thread; must not block.
    using Handler = std::function<void(const Request&, std::shared_ptr<Responder>)>;
    // The text an event stream starts (and starts over) with.
    using Snapshot = std::function<std::string()>;

    Server(ServerLimits limits, EventHub& hub, HeadCheck check, Handler handler, Snapshot snapshot);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens (port 0: any free one); false with the reason.
    bool listen(const std::string& host, uint16_t port, std::string& why);
    uint16_t port() const;
    void start();
    // Closes every connection and joins the thread.
    void stop();

    ServerStats stats() const;

    struct Impl;  // the connections' side reaches it too

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace fxgate::http

// The Modbus TCP listener: accepts connections up to a limit and serves each
// on its own thread (serveConnection). At the limit the connection idle for
// longest is closed for the newcomer (a newcomer is refused only when every
// connection has a request in hand); accept errors (descriptors short) make
// the listener rest, up to a second, instead of retrying at once. Stopping shuts every connection
// down and joins its thread; nothing outlives stop().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "modbus/handler.h"
#include "modbus/session.h"

namespace fxgate::modbus {

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 1502;  // 0: any free port (tests); port() tells which
    uint32_t maxConnections = 16;
    SessionLimits limits;
};

class Server {
  public:
    Server(ServerOptions options, std::shared_ptr<const Handler> handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts accepting; false with `why` when the address cannot
    // be bound.
    bool start(std::string& why);
    void stop();

    uint16_t port() const { return boundPort_; }
    size_t connections() const;

  private:
    struct Connection {
        int fd = -1;
        std::string who;  // the peer's address
        std::thread thread;
        SessionActivity activity;
        std::atomic<bool> done{false};
    };
    // A burst of refusals or accept errors is one warning; the rest go to
    // the debug log until the quiet period passes.
    static constexpr std::chrono::seconds kQuietPeriod{10};
    void noteTrouble(const std::string& what);  // acceptor thread only
    void acceptLoop();
    void reap(bool all);
    size_t liveConnections() const;  // under mutex_

    ServerOptions options_;
    std::shared_ptr<const Handler> handler_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t boundPort_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::list<Connection> connections_;
    uint64_t troubleCount_ = 0;  // in the current burst
    std::chrono::steady_clock::time_point lastTrouble_;
};

}  // namespace fxgate::modbus

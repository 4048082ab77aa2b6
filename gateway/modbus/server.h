// The Modbus TCP listener: accepts connections up to a limit and serves each
// on its own thread (serveConnection). Stopping shuts every connection down
// and joins its thread; nothing outlives stop().
#pragma once

#include <atomic>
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
        std::thread thread;
        std::atomic<bool> done{false};
    };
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
};

}  // namespace fxgate::modbus

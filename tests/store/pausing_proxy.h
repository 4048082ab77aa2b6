// A TCP proxy on a free loopback port in front of a broker that can pause
// the way from its clients to the broker: a broker that is up but takes
// nothing (no PUBACK comes back), as a slow or congested one does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zeltest {

class PausingProxy {
  public:
    explicit PausingProxy(uint16_t target) : target_(target) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_, 8) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("proxy: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~PausingProxy() {
        stop_ = true;
        thread_.join();
        for (const auto& p : pairs_) {
            close(p.client);
            close(p.broker);
        }
        close(listen_);
    }
    PausingProxy(const PausingProxy&) = delete;
    PausingProxy& operator=(const PausingProxy&) = delete;

    uint16_t port() const { return port_; }
    void pause(bool on) { paused_ = on; }

  private:
    struct Pair {
        int client;
        int broker;
    };

    void run() {
        char buf[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.client, static_cast<short>(paused_ ? 0 : POLLIN), 0});
                fds.push_back({p.broker, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            // The pairs polled; one accepted now is polled from the next turn.
            const size_t polled = pairs_.size();
            if (fds[0].revents & POLLIN) {
                accept1();
            }
            for (size_t i = 0; i < polled; ++i) {
                const Pair p = pairs_[i];
                for (const auto& [from, to, ev] :
                     {std::tuple{p.client, p.broker, fds[1 + 2 * i].revents},
                      std::tuple{p.broker, p.client, fds[2 + 2 * i].revents}}) {
                    if (ev == 0) {
                        continue;
                    }
                    const ssize_t n = read(from, buf, sizeof buf);
                    if (n <= 0 || write(to, buf, static_cast<size_t>(n)) != n) {
                        shutdown(p.client, SHUT_RDWR);
                        shutdown(p.broker, SHUT_RDWR);
                    }
                }
            }
        }
    }

    void accept1() {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (c < 0 || b < 0 || connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            close(b);
            return;
        }
        pairs_.push_back({c, b});
    }

    uint16_t target_;
    uint16_t port_ = 0;
    int listen_ = -1;
    std::vector<Pair> pairs_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zeltest

// A TCP proxy on a free loopback port in front of a broker that can pause
// the way from its clients to the broker: a broker that is up but takes
// nothing (no PUBACK comes back), as a slow or congested one does; or
// throttle that way to a number of bytes a second (a broker slower than
// the plant).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    // At most this many bytes a second from the clients to the broker; 0: no limit.
    void limit(uint64_t bytesPerSecond) { rate_ = bytesPerSecond; }
    // Bytes passed from the clients to the broker so far.
    uint64_t forwarded() const { return forwarded_; }

  private:
    struct Pair {
        int client;
        int broker;
    };

    void run() {
        char buf[65536];
        // The throttle: a budget of bytes, refilled at the rate, at most a
        // fifth of a second's worth.
        double budget = 0;
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const uint64_t rate = rate_;
            budget = std::min(static_cast<double>(rate) / 5,
                              budget + static_cast<double>(rate) *
                                           std::chrono::duration<double>(now - last).count());
            last = now;
            const bool take = !paused_ && (rate == 0 || budget >= 1);
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.client, static_cast<short>(take ? POLLIN : 0), 0});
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
                    const bool up = from == p.client;
                    const size_t most = up && rate != 0
                                            ? std::min(sizeof buf, static_cast<size_t>(budget))
                                            : sizeof buf;
                    const ssize_t n = read(from, buf, std::max<size_t>(most, 1));
                    if (n <= 0 || write(to, buf, static_cast<size_t>(n)) != n) {
                        shutdown(p.client, SHUT_RDWR);
                        shutdown(p.broker, SHUT_RDWR);
                    } else if (up) {
                        forwarded_ += static_cast<uint64_t>(n);
                        budget -= static_cast<double>(n);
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
    std::atomic<uint64_t> rate_{0};
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zeltest

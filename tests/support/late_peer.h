// A PLC that answers late, for tests and benchmarks of the rule that a
// reply answers only its own request: fxsim's protocol engines (the
// programming port, a computer-link station, MC protocol 1E) behind a
// pseudo-terminal, a TCP port or a UDP port, on a thread of its own. Every
// request is answered, in order, `delayOf(n)` after the n-th request came
// in (each when its time comes), and a reply is never taken back: a busy station or adapter, unlike
// fxsim, which drops a held reply when the client moves on.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link_line.h"
#include "mc1e_server.h"
#include "plc.h"
#include "profile.h"
#include "zelfx/fxclient.hpp"

namespace zeltest {

using namespace std::chrono_literals;
using fxclient::Protocol;

enum class Wire { kPty, kTcp, kUdp };

// The PLC's side of one connection: bytes in, the replies they complete.
using Brain = std::function<std::vector<fxsim::Action>(std::string_view)>;

// An FX3U; D100 holds 111 and D300 333.
class LatePeer {
  public:
    LatePeer(Protocol protocol, Wire wire, std::function<std::chrono::milliseconds(size_t)> delayOf,
             std::string_view faults = "")
        : protocol_(protocol), wire_(wire), delayOf_(std::move(delayOf)) {
        const fxsim::Profile& fx3u = *fxsim::findProfile("fx3u");
        const fxsim::FaultPlan plan(*fxsim::parseFaultList(faults), 0, 1);
        plc_ = std::make_unique<fxsim::Plc>(fx3u, plan);
        plc_->memory().setModelCodes();
        if (protocol == Protocol::kComputerLink) {
            line_ = std::make_unique<fxsim::LinkLine>(std::vector<uint32_t>{0}, fx3u,
                                                      fxclient::link::Framing{}, plan);
        }
        set("D100", 111);
        set("D300", 333);
        open();
        thread_ = std::thread([this] { run(); });
    }
    ~LatePeer() {
        stop_ = true;
        thread_.join();
        for (int fd : {listen_, conn_, master_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    std::string port() const { return port_; }
    // The requests received so far, as received.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    fxsim::Memory& memory() { return line_ ? line_->station(0)->memory() : plc_->memory(); }
    uint32_t get(const char* device) {
        std::lock_guard lock(mutex_);
        return memory().get(*fxsim::parseDevice(device));
    }
    void set(const char* device, uint32_t v) {
        std::lock_guard lock(mutex_);
        memory().set(*fxsim::parseDevice(device), v);
    }

  private:
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
        int fd;
        sockaddr_storage to;
        socklen_t toLen;
    };

    void open() {
        if (wire_ == Wire::kPty) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            grantpt(master_);
            unlockpt(master_);
            port_ = ptsname(master_);
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        listen_ =
            socket(AF_INET, (wire_ == Wire::kTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        if (wire_ == Wire::kTcp) {
            listen(listen_, 4);
        }
        port_ = std::string(wire_ == Wire::kTcp ? "tcp://" : "udp://") +
                "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }

    // A new connection's framing (the computer link's stations keep theirs).
    Brain brain() {
        if (protocol_ == Protocol::kProgramming) {
            auto link = std::make_shared<fxsim::Link>(*plc_);
            return [link](std::string_view b) { return link->feed(b, 0); };
        }
        if (protocol_ == Protocol::kComputerLink) {
            return [this](std::string_view b) { return line_->feed(b, 0); };
        }
        if (wire_ == Wire::kUdp) {
            return [this](std::string_view b) -> std::vector<fxsim::Action> {
                return {fxsim::answerDatagram(*plc_, fxclient::mc1e::Code::kBinary, b)};
            };
        }
        auto stream = std::make_shared<fxsim::Mc1eStream>(*plc_, fxclient::mc1e::Code::kBinary);
        return [stream](std::string_view b) { return stream->feed(b, 0); };
    }

    void take(int fd, const sockaddr_storage* from, socklen_t fromLen) {
        char buf[2048];
        ssize_t n = 0;
        sockaddr_storage src{};
        socklen_t srcLen = sizeof src;
        if (wire_ == Wire::kUdp) {
            n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
        } else {
            n = ::read(fd, buf, sizeof buf);
            if (from) {
                src = *from;
                srcLen = fromLen;
            }
        }
        if (n <= 0) {
            if (fd == conn_ && wire_ == Wire::kTcp) {
                // The client went away: what it was still owed goes with it.
                ::close(conn_);
                std::erase_if(due_, [&](const Due& d) { return d.fd == conn_; });
                conn_ = -1;
            }
            return;
        }
        std::vector<fxsim::Action> out;
        {
            std::lock_guard lock(mutex_);
            out = current_(std::string_view(buf, static_cast<size_t>(n)));
            for (const auto& a : out) {
                heard_.push_back(a.request);
            }
        }
        for (auto& a : out) {
            if (!a.reply.empty()) {
                due_.push_back({std::chrono::steady_clock::now() + delayOf_(requests_),
                                std::move(a.reply), fd, src, srcLen});
            }
            ++requests_;
        }
    }

    void run() {
        if (wire_ != Wire::kTcp) {
            current_ = brain();
        }
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            // Each reply when its time comes (a quick one may pass a late one).
            for (auto it = due_.begin(); it != due_.end();) {
                if (it->at > now) {
                    ++it;
                    continue;
                }
                if (wire_ == Wire::kUdp) {
                    sendto(it->fd, it->bytes.data(), it->bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&it->to), it->toLen);
                } else {
                    [[maybe_unused]] auto w = ::write(it->fd, it->bytes.data(), it->bytes.size());
                }
                it = due_.erase(it);
            }
            pollfd fds[2];
            int n = 0;
            const int in = wire_ == Wire::kPty ? master_ : wire_ == Wire::kUdp ? listen_ : conn_;
            if (wire_ == Wire::kTcp) {
                fds[n++] = {listen_, POLLIN, 0};
            }
            if (in >= 0) {
                fds[n++] = {in, POLLIN, 0};
            }
            poll(fds, static_cast<nfds_t>(n), 5);
            for (int i = 0; i < n; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                if (wire_ == Wire::kTcp && fds[i].fd == listen_) {
                    if (conn_ >= 0) {
                        ::close(conn_);
                        std::erase_if(due_, [&](const Due& d) { return d.fd == conn_; });
                    }
                    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                    current_ = brain();
                } else if ((fds[i].revents & POLLIN) != 0) {
                    take(fds[i].fd, nullptr, 0);
                } else if (wire_ == Wire::kPty) {
                    std::this_thread::sleep_for(2ms);  // no client on the pty yet
                }
            }
        }
    }

    Protocol protocol_;
    Wire wire_;
    std::function<std::chrono::milliseconds(size_t)> delayOf_;
    std::unique_ptr<fxsim::Plc> plc_;
    std::unique_ptr<fxsim::LinkLine> line_;
    std::string port_;
    int master_ = -1, listen_ = -1, conn_ = -1;
    Brain current_;
    std::deque<Due> due_;
    size_t requests_ = 0;
    std::vector<std::string> heard_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A protocol on a wire, and the reply time-out the tests give it (1E's
// shortest: its monitoring timer runs out first).
struct LateCase {
    const char* name;
    Protocol protocol;
    Wire wire;
    uint16_t localPort = 0;  // UDP: a fixed local port
};

inline std::ostream& operator<<(std::ostream& os, const LateCase& c) {
    return os << c.name;
}

inline std::chrono::milliseconds timeoutOf(const LateCase& c) {
    return c.protocol == Protocol::kMc1e ? 500ms : 200ms;
}

}  // namespace zeltest

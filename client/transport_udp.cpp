// UDP to an MC protocol adapter: one request goes out as one datagram and
// its reply comes back as one. The socket is connected to the adapter, so
// datagrams from anyone else never arrive. A reply is taken from the first
// datagram after the request alone: a second datagram never completes it.
// 1E replies carry nothing that names their request, so every exchange
// gets a socket of its own (a new local port): a duplicate or a late reply
// to an earlier request lands on a closed port and is lost there, never
// taken for the answer to a later one.
#include <algorithm>
#include <string>

#include "internal.h"
#include "transports.h"

#if !defined(_WIN32)
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace fxclient::detail {

#if defined(_WIN32)

Result<std::unique_ptr<Transport>> makeUdpTransport(std::string_view hostPort,
                                                    const TransportOptions&) {
    return Error{ErrorCode::kUnsupported,
                 "port 'udp://" + std::string(hostPort) + "': UDP is not built for Windows"};
}

#else

addrinfo* resolveHost(const std::string& host, const std::string& port,
                      Transport::Clock::time_point deadline, std::string* why);

namespace {

using Clock = Transport::Clock;

constexpr size_t kDatagramBytes = 2048;  // the longest 1E reply is 518 bytes

int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return left.count() <= 0
               ? 0
               : static_cast<int>(std::min<int64_t>((left.count() + 999) / 1000, 0x7FFFFFFF));
}

class UdpTransport final : public Transport {
  public:
    UdpTransport(std::string host, std::string port, const TransportOptions& o)
        : host_(std::move(host)), port_(std::move(port)), options_(o) {}
    ~UdpTransport() override { close(); }

    Status open() override {
        if (sock_ >= 0) {
            return ok();
        }
        std::string why = "no address";
        addrinfo* found = resolveHost(host_, port_, Clock::now() + options_.connectTimeout, &why);
        if (found == nullptr) {
            return down(why);
        }
        for (addrinfo* a = found; a != nullptr && sock_ < 0; a = a->ai_next) {
            const int s = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) {
                why = std::strerror(errno);
                continue;
            }
            if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
                why = std::strerror(errno);
                ::close(s);
                continue;
            }
            sock_ = s;
        }
        freeaddrinfo(found);
        return sock_ >= 0 ? ok() : down(why);
    }

    void close() override {
        if (sock_ >= 0) {
            ::close(sock_);
            sock_ = -1;
        }
        datagram_.clear();
        taken_ = false;
    }

    bool isOpen() const override { return sock_ >= 0; }

    Status write(std::span<const uint8_t> bytes, Clock::time_point) override {
        if (sock_ < 0) {
            return down("not open");
        }
        const ssize_t n = send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(bytes.size())) {
            const std::string why = n < 0 ? std::strerror(errno) : "a short send";
            close();
            return down(why);
        }
        return ok();
    }

    Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
        if (sock_ < 0) {
            return down("not open");
        }
        if (!taken_) {
            for (;;) {
                pollfd p{sock_, POLLIN, 0};
                const int ready = poll(&p, 1, msUntil(deadline));
                if (ready < 0 && errno == EINTR) {
                    continue;
                }
                if (ready <= 0) {
                    return size_t{0};
                }
                char buf[kDatagramBytes];
                const ssize_t n = recv(sock_, buf, sizeof buf, 0);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) {
                        continue;
                    }
                    const std::string why = std::strerror(errno);  // ICMP: nobody listens
                    close();
                    return down(why);
                }
                datagram_.assign(buf, static_cast<size_t>(n));
                taken_ = true;
                break;
            }
        }
        const size_t n = std::min(buffer.size(), datagram_.size());
        std::copy_n(datagram_.begin(), n, buffer.begin());
        datagram_.erase(0, n);
        return n;
    }

    // Called before every request: the exchange's own socket.
    void discardInput() override {
        if (sock_ >= 0) {
            close();
            [[maybe_unused]] auto reopened = open();
        }
    }

    bool deliversLate() const override { return true; }

    std::string describe() const override {
        return "udp://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
               port_;
    }

  private:
    Error down(const std::string& why) const {
        return Error{ErrorCode::kTransportDown, describe() + ": " + why};
    }

    std::string host_;
    std::string port_;
    TransportOptions options_;
    int sock_ = -1;
    std::string datagram_;  // the rest of the reply's datagram
    bool taken_ = false;    // the reply's datagram arrived
};

}  // namespace

Result<std::unique_ptr<Transport>> makeUdpTransport(std::string_view hostPort,
                                                    const TransportOptions& options) {
    auto where = splitHostPort("udp://", hostPort);
    if (!where) {
        return where.error();
    }
    return std::unique_ptr<Transport>(
        std::make_unique<UdpTransport>(where->first, where->second, options));
}

#endif

}  // namespace fxclient::detail

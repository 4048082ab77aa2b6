// UDP to an MC protocol adapter: one request goes out as one datagram and
// its reply comes back as one. The socket is connected to the adapter, so
// datagrams from anyone else never arrive. A reply is taken from the first
// datagram after the request alone: a second datagram never completes it.
// 1E replies carry nothing that names their request, so by default every
// exchange gets a socket of its own (a new local port): a duplicate or a
// late reply to an earlier request lands on a closed port and is lost
// there, never taken for the answer to a later one. An adapter whose open
// setting names the PC's port is reached from that fixed local port
// instead (TransportOptions::localPort): one socket for every exchange,
// whose stray datagrams are thrown away before each request, and after a
// failed exchange the client waits for the socket to fall quiet before
// the next request (reopenDropsLate() is false).
#include <algorithm>
#include <string>

#include "internal.h"
#include "transports/sockets.h"
#include "transports/transports.h"

namespace fxclient::detail {
namespace {

using Clock = Transport::Clock;

constexpr size_t kDatagramBytes = 2048;  // the longest 1E reply is 518 bytes
// Stray datagrams thrown away before a request on a fixed port, at most.
constexpr int kDrainDatagrams = 64;

// A non-blocking datagram socket, not inherited by child processes.
Socket openDatagramSocket(int family) {
#if defined(_WIN32)
    const Socket s = socket(family, SOCK_DGRAM, 0);
    if (s != kNoSocket && !setNonBlocking(s)) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
#else
    return socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
}

class UdpTransport final : public LineTransport {
  public:
    UdpTransport(std::string host, std::string port, const TransportOptions& o)
        : host_(std::move(host)), port_(std::move(port)), options_(o) {}
    ~UdpTransport() override { close(); }

    Status open() override {
        if (sock_ != kNoSocket) {
            return ok();
        }
        if (!startSockets()) {
            return down("the socket library did not start");
        }
        std::string why = "no address";
        addrinfo* found = resolveHost(host_, port_, Clock::now() + options_.connectTimeout, &why);
        if (found == nullptr) {
            return down(why);
        }
        for (addrinfo* a = found; a != nullptr && sock_ == kNoSocket; a = a->ai_next) {
            const Socket s = openDatagramSocket(a->ai_family);
            if (s == kNoSocket) {
                why = lastSocketError();
                continue;
            }
            if (options_.localPort != 0 && !bindLocal(s, a->ai_family, &why)) {
                closeSocket(s);
                continue;
            }
            if (::connect(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0) {
                why = lastSocketError();
                closeSocket(s);
                continue;
            }
            sock_ = s;
        }
        freeaddrinfo(found);
        return sock_ != kNoSocket ? ok() : down(why);
    }

    void close() override {
        if (sock_ != kNoSocket) {
            closeSocket(sock_);
            sock_ = kNoSocket;
        }
        datagram_.clear();
        taken_ = false;
    }

    bool isOpen() const override { return sock_ != kNoSocket; }

    Status write(std::span<const uint8_t> bytes, Clock::time_point) override {
        if (sock_ == kNoSocket) {
            return down("not open");
        }
        const long n = sendSome(sock_, bytes.data(), bytes.size());
        if (n != static_cast<long>(bytes.size())) {
            const std::string why = n < 0 ? lastSocketError() : "a short send";
            close();
            return down(why);
        }
        return ok();
    }

    Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
        if (sock_ == kNoSocket) {
            return down("not open");
        }
        if (!taken_) {
            for (;;) {
                short events = 0;
                if (pollOne(sock_, POLLIN, msUntil(deadline), &events) <= 0) {
                    return size_t{0};
                }
                uint8_t buf[kDatagramBytes];
                const long n = recvSome(sock_, buf, sizeof buf);
                if (n < 0) {
                    if (wouldBlock()) {
                        continue;
                    }
                    const std::string why = lastSocketError();  // ICMP: nobody listens
                    close();
                    return down(why);
                }
                datagram_.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
                taken_ = true;
                break;
            }
        }
        const size_t n = std::min(buffer.size(), datagram_.size());
        std::copy_n(datagram_.begin(), n, buffer.begin());
        datagram_.erase(0, n);
        return n;
    }

    // Called before every request: the exchange's own socket, or on a
    // fixed port the socket emptied of what came before.
    void discardInput() override {
        if (sock_ == kNoSocket) {
            return;
        }
        if (options_.localPort == 0) {
            close();
            [[maybe_unused]] auto reopened = open();
            return;
        }
        uint8_t buf[kDatagramBytes];
        for (int i = 0; i < kDrainDatagrams && recvSome(sock_, buf, sizeof buf) >= 0; ++i) {
        }
        datagram_.clear();
        taken_ = false;
    }

    bool deliversLate() const override { return options_.localPort == 0; }
    bool reopenDropsLate() const override { return options_.localPort == 0; }

    std::string describe() const override {
        return "udp://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
               port_;
    }

  private:
    Error down(const std::string& why) const {
        return Error{ErrorCode::kTransportDown, describe() + ": " + why};
    }

    bool bindLocal(Socket s, int family, std::string* why) const {
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_storage local{};
        socklen_t size = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&local);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = htons(options_.localPort);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&local);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            a->sin_port = htons(options_.localPort);
            size = sizeof *a;
        }
        if (::bind(s, reinterpret_cast<const sockaddr*>(&local), size) != 0) {
            *why = "cannot use local port " + std::to_string(options_.localPort) + ": " +
                   lastSocketError();
            return false;
        }
        return true;
    }

    std::string host_;
    std::string port_;
    TransportOptions options_;
    Socket sock_ = kNoSocket;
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

}  // namespace fxclient::detail

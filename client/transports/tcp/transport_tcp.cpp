// Raw TCP to a serial device server (ser2net and its commercial cousins):
// the bytes of the line, nothing else. Connects without blocking past the
// connect time-out, sets TCP_NODELAY and keepalive, and reports a dropped
// connection as kTransportDown so that the client reconnects on its next
// request.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal.h"
#include "transports/sockets.h"
#include "transports/transports.h"

namespace fxclient::detail {
namespace {

using Clock = Transport::Clock;

// Keepalive: first probe after this many idle seconds, then every few
// seconds, the connection declared dead after a few unanswered probes.
constexpr int kKeepIdleS = 10;
// Only the POSIX branch passes kKeepCount; with 10 idle seconds, 5 between probes and 3 probes, a
// silent peer is declared dead about 10 + 3 × 5 = 25 seconds after the last traffic.
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
// Reads that drain stale input before a request, at most (a peer that keeps
// sending is left to the reply's checks).
constexpr int kDrainReads = 16;

// ---- TCP's own socket options ------------------------------------------------

#if defined(_WIN32)
void setKeepalive(Socket s) {
    // The fields are on/off, idle time and probe interval, all in milliseconds, hence the × 1000;
    // no probe count is given on this platform.
    tcp_keepalive k{1, kKeepIdleS * 1000, kKeepIntervalS * 1000};
    DWORD out = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &out, nullptr, nullptr);
}
void setNoDelay(Socket s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
#else
// Unlike the Windows call, these options take seconds.
void setKeepalive(Socket s) {
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}
// Turns off Nagle's algorithm so a short request frame goes out at once instead of waiting for the
// acknowledgement of earlier data.
void setNoDelay(Socket s) {
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
#endif

// ---- Names, within the connect time-out -------------------------------------

// One name lookup on a thread of its own. The thread and the waiter share
// this; a waiter whose time ran out leaves, and the thread frees what it
// found when it ends.
struct Lookup {
    // Guards every field below; the decision between handing the result over and freeing it is
    // made under it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Set by the waiter when its deadline passes; from then on the lookup thread frees what it
    // found.
    bool abandoned = false;
    int status = 0;
    // Handed to the waiter only if done is set; the waiter then owns it.
    addrinfo* found = nullptr;
};

// The addresses of host:port, or nullptr with the reason. A numeric address
// is taken as it is; a name is looked up with a wait that ends at the
// deadline (the system resolver itself has no such bound).
}  // namespace

addrinfo* resolveHost(const std::string& host, const std::string& port, Clock::time_point deadline,
                      std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric-only first, so a literal address resolves without the network and starts no thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 && found != nullptr) {
        return found;
    }
    // Shared so the state outlives whichever side finishes first; the waiter may return before the
    // thread ends.
    auto lookup = std::make_shared<Lookup>();
    try {
        // Host and port are copied into the detached thread because the caller's strings may be
        // gone when it runs.
        std::thread([lookup, host, port] {
            // These hints drop the numeric-only flags so the resolver may look the name up.
            addrinfo byName{};
            byName.ai_family = AF_UNSPEC;
            byName.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            const int status = getaddrinfo(host.c_str(), port.c_str(), &byName, &res);
            // Checking abandoned under the lock makes it atomic with the waiter's time-out, so the
            // result is either handed over or freed, never both.
            std::lock_guard lock(lookup->m);
            if (lookup->abandoned) {
                if (res != nullptr) {
                    freeaddrinfo(res);
                }
                return;
            }
            lookup->status = status;
            lookup->found = res;
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        *why = "cannot resolve host '" + host + "' (no thread for the lookup)";
        return nullptr;
    }
    std::unique_lock lock(lookup->m);
    // The predicate covers spurious wake-ups; false means done was still unset at the deadline,
    // and a deadline already past returns at once.
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        *why = "cannot resolve host '" + host + "' within the connect time-out";
        return nullptr;
    }
    if (lookup->status != 0 || lookup->found == nullptr) {
        *why = "cannot resolve host '" + host + "'";
        return nullptr;
    }
    // The caller owns the list and must free it with freeaddrinfo, as open() does.
    return lookup->found;
}

namespace {

// sock_ is kNoSocket whenever the connection is down; each broken read or write closes it so that
// the next open() reconnects.
class TcpTransport final : public LineTransport {
  public:
    TcpTransport(std::string host, std::string port, const TransportOptions& o)
        : host_(std::move(host)), port_(std::move(port)), options_(o) {}
    ~TcpTransport() override { close(); }

    Status open() override {
        // A second open() on a live connection does nothing.
        if (sock_ != kNoSocket) {
            return ok();
        }
        if (!startSockets()) {
            return down("the socket library did not start");
        }
        // One time-out for the name and the connection.
        const Clock::time_point deadline = Clock::now() + options_.connectTimeout;
        std::string why = "no address";
        addrinfo* found = resolveHost(host_, port_, deadline, &why);
        if (found == nullptr) {
            return down(why);
        }
        // Each address is tried in order with the same deadline, so a slow first address can leave
        // none for the rest; why keeps the last failure.
        for (addrinfo* a = found; a != nullptr && sock_ == kNoSocket; a = a->ai_next) {
            why = connectTo(a, deadline);
        }
        freeaddrinfo(found);
        if (sock_ == kNoSocket) {
            return down("cannot connect: " + why);
        }
        return ok();
    }

    void close() override {
        if (sock_ != kNoSocket) {
            closeSocket(sock_);
            sock_ = kNoSocket;
        }
    }

    bool isOpen() const override { return sock_ != kNoSocket; }

    Status write(std::span<const uint8_t> bytes, Clock::time_point deadline) override {
        if (sock_ == kNoSocket) {
            return down("not connected");
        }
        // Bytes the socket took may reach the device server: a failure after
        // the first of them is kOutcomeUnknown.
        size_t done = 0;
        // Closes before reporting so the next request reconnects. Example: send takes 4 of a
        // 10-byte frame, then fails; done is 4, so the error is kOutcomeUnknown.
        auto broke = [&](const std::string& why) {
            close();
            return Error{done == 0 ? ErrorCode::kTransportDown : ErrorCode::kOutcomeUnknown,
                         describe() + ": " + why};
        };
        while (done < bytes.size()) {
            // A non-blocking send may take only part of what is left.
            const long n = sendSome(sock_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // A zero return or a would-block error waits for room instead of failing.
            if (n < 0 && !wouldBlock()) {
                return broke("the connection broke while sending (" + lastSocketError() + ")");
            }
            short ev = 0;
            // Zero is the time-out and a negative value a poll failure; both end the write. A
            // passed deadline gives 0 ms, so poll returns at once.
            if (pollOne(sock_, POLLOUT, msUntil(deadline), &ev) <= 0) {
                return broke("the device server took no data within the time-out");
            }
        }
        return ok();
    }

    // Returns 0 bytes on a time-out, which is not an error; a lost connection comes back as
    // kTransportDown instead.
    Result<size_t> read(std::span<uint8_t> buffer, Clock::time_point deadline) override {
        if (sock_ == kNoSocket) {
            return down("not connected");
        }
        while (true) {
            const long n = recvSome(sock_, buffer.data(), buffer.size());
            if (n > 0) {
                return static_cast<size_t>(n);
            }
            // Zero from recv is the peer's orderly shutdown.
            if (n == 0) {
                close();
                return down("the device server closed the connection");
            }
            if (!wouldBlock()) {
                // The error text is taken before close(), which could change errno.
                const std::string why = lastSocketError();
                close();
                return down("the connection broke (" + why + ")");
            }
            const int ms = msUntil(deadline);
            short ev = 0;
            // A ready or failed poll goes back to recv, which reports the socket's state.
            if (ms == 0 || pollOne(sock_, POLLIN, ms, &ev) == 0) {
                return size_t{0};
            }
        }
    }

    // Never waits: each poll uses 0 ms, and at most 16 × 512 = 8192 bytes are drained.
    void discardInput() override {
        uint8_t scratch[512];
        for (int i = 0; i < kDrainReads && sock_ != kNoSocket; ++i) {
            short ev = 0;
            if (pollOne(sock_, POLLIN, 0, &ev) <= 0) {
                return;
            }
            const long n = recvSome(sock_, scratch, sizeof scratch);
            if (n == 0 || (n < 0 && !wouldBlock())) {
                close();  // gone: the next request reconnects
                return;
            }
            // Nothing more is waiting.
            if (n < 0) {
                return;
            }
        }
    }

    // A reply that missed its time-out stays in the stream and can be read by the next exchange.
    bool deliversLate() const override { return true; }
    // A new connection starts a new stream, so reopening leaves no late bytes behind.
    bool reopenDropsLate() const override { return true; }

    std::string describe() const override {
        const bool v6 = host_.find(':') != std::string::npos;
        return "tcp://" + (v6 ? "[" + host_ + "]" : host_) + ":" + port_;
    }

  private:
    Error down(const std::string& why) const {
        return Error{ErrorCode::kTransportDown, describe() + ": " + why};
    }

    // Connects to one address, or says why not.
    std::string connectTo(const addrinfo* a, Clock::time_point deadline) {
        Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == kNoSocket) {
            return lastSocketError();
        }
#if !defined(_WIN32)
        // Keeps the socket out of programs started by exec.
        fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
        if (!setNonBlocking(s)) {
            closeSocket(s);
            return lastSocketError();
        }
        // A non-blocking connect normally reports in progress, which wouldBlock() counts as
        // waiting.
        if (::connect(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0) {
            if (!wouldBlock()) {
                const std::string why = lastSocketError();
                closeSocket(s);
                return why;
            }
            short ev = 0;
            // Writable means the connect finished either way; pendingError() tells which.
            const int ready = pollOne(s, POLLOUT, msUntil(deadline), &ev);
            if (ready <= 0) {
                closeSocket(s);
                // Names the whole configured time-out even when the lookup or earlier addresses
                // used part of it.
                return "no answer within " + std::to_string(options_.connectTimeout.count()) +
                       " ms";
            }
            if (const int e = pendingError(s); e != 0) {
                closeSocket(s);
                return errorText(e);
            }
        }
        setNoDelay(s);
        if (options_.keepalive) {
            setKeepalive(s);
        }
        sock_ = s;
        // An empty reason means success; open() tests sock_ rather than this text.
        return {};
    }

    std::string host_;
    std::string port_;
    TransportOptions options_;
    Socket sock_ = kNoSocket;
};

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view scheme,
                                                          std::string_view hostPort) {
    const std::string text(hostPort);
    auto bad = [&](const std::string& why) {
        return Error{ErrorCode::kBadName, "port '" + std::string(scheme) + text + "': " + why};
    };
    std::string host;
    std::string_view rest;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return bad("an IPv6 address is written [ADDRESS]:PORT");
        }
        host = text.substr(1, close - 1);
        rest = std::string_view(text).substr(close + 1);
    } else {
        // The last colon splits host from port.
        const size_t colon = text.rfind(':');
        host = text.substr(0, colon == std::string::npos ? text.size() : colon);
        rest =
            colon == std::string::npos ? std::string_view() : std::string_view(text).substr(colon);
    }
    uint32_t port = 0;
    // from_chars must consume the whole rest, so 4001x is refused. An overflowing value such as
    // 99999999999 leaves port at 0, which the range check then refuses.
    const bool portOk = rest.starts_with(':') && rest.size() > 1 &&
                        std::from_chars(rest.data() + 1, rest.data() + rest.size(), port).ptr ==
                            rest.data() + rest.size() &&
                        port >= 1 && port <= 65535;
    if (host.empty() || !portOk) {
        return bad("write " + std::string(scheme) + "HOST:PORT with a port from 1 to 65535, e.g. " +
                   std::string(scheme) + "192.168.1.20:4001");
    }
    // The port is rewritten from its number, so 04001 becomes 4001.
    return std::pair{host, std::to_string(port)};
}

Result<std::unique_ptr<Transport>> makeTcpTransport(std::string_view hostPort,
                                                    const TransportOptions& options) {
    auto where = splitHostPort("tcp://", hostPort);
    if (!where) {
        return where.error();
    }
    // With no time-out the deadline would already have passed and every connect would fail, so the
    // name is refused here.
    if (options.connectTimeout.count() <= 0) {
        return Error{ErrorCode::kBadName, "port 'tcp://" + std::string(hostPort) +
                                              "': the connect time-out must be above 0 ms"};
    }
    return std::unique_ptr<Transport>(
        std::make_unique<TcpTransport>(where->first, where->second, options));
}

}  // namespace fxclient::detail

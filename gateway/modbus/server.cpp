/*
 * Runs the Modbus TCP listener. start resolves the host, binds the first address that works,
 * records the bound port and opens a wake pipe, then starts the acceptor thread. acceptLoop polls
 * the wake pipe and the listener, reaps finished connections, and for each accepted socket adds a
 * Connection to connections_ under mutex_ and starts a thread that runs serveConnection on it.
 * Session threads set done when they end; reap later joins them and closes their descriptors. stop
 * must wake and join the acceptor before reap(true) ends the rest. Because connections_ is a
 * std::list, emplace_back never moves an element a running thread refers to.
 */
#include "modbus/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fd_budget.h"
#include "core/log.h"

namespace fxgate::modbus {
namespace {

std::string peerName(const sockaddr_storage& a) {
    char host[NI_MAXHOST] = "?";
    char serv[NI_MAXSERV] = "?";
    // NI_NUMERICHOST and NI_NUMERICSERV avoid any name lookup, so the result is an address and a
    // port joined by a colon; the return code is not checked.
    getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, serv,
                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + serv;
}

}  // namespace

Server::Server(ServerOptions options, std::shared_ptr<const Handler> handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

// stop returns at once when start never succeeded, because listenFd_ is still -1.
Server::~Server() {
    stop();
}

bool Server::start(std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(options_.port);
    if (const int rc = getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        why = "listen address " + options_.host + ": " + gai_strerror(rc);
        return false;
    }
    int fd = -1;
    std::string err;
    // The loop stops at the first address that both binds and listens; err keeps the text of the
    // last bind or listen failure.
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        // Non-blocking: after a rest the listener tries accept without a poll.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        // SO_REUSEADDR lets a restarted gateway bind the port while connections from its previous
        // run are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 16) != 0) {
            err = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        why = "cannot listen on " + options_.host + ":" + port + ": " + err +
              (options_.port < 1024 ? " (ports below 1024 need privileges)" : "");
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel picks the port; getsockname reads it back so that port() and the log
    // show the real one, taken from the IPv6 or IPv4 struct by family.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    boundPort_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    // The pipe lets stop interrupt the acceptor's poll. On failure listenFd_ stays -1, so a later
    // stop does nothing.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    // listenFd_ is set only once everything has succeeded, because stop uses it to tell whether
    // there is anything to stop.
    listenFd_ = fd;
    acceptor_ = std::thread([this] { acceptLoop(); });
    logInfo("modbus: listening on " + options_.host + ":" + std::to_string(boundPort_));
    return true;
}

void Server::acceptLoop() {
    using Clock = std::chrono::steady_clock;
    // After an accept error (descriptors or memory short), or a socket
    // given up to keep the descriptor reserve, the listener rests, longer
    // each time, up to a second; a success resets it.
    std::chrono::milliseconds rest{0};
    // Doubling clamped to 50-1000 ms gives the sequence 0, 50, 100, 200, 400, 800, 1000, 1000 ms.
    const auto restLonger = [&rest] {
        rest = std::clamp(rest * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    };
    for (;;) {
        // The wake pipe is checked first, so stop wins even when a connection is waiting.
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int wait = rest.count() > 0 ? static_cast<int>(rest.count()) : 1000;
        // While resting, only the wake pipe is polled, for the rest period; the loop then calls
        // accept4 directly. Otherwise the 1000 ms timeout still lets reap run at least once a
        // second when no one connects.
        if (poll(fds, rest.count() > 0 ? 1 : 2, wait) < 0 && errno != EINTR) {
            logError(std::string("modbus: poll: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        // Joining finished sessions before accepting frees their descriptors for the newcomer.
        reap(false);
        if (rest.count() == 0 && (fds[1].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int c = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            const int e = errno;
            // Only resource shortages lengthen the rest. Other errors, such as EAGAIN when nothing
            // is pending after a rest, leave rest unchanged, so a resting listener keeps sleeping
            // and retrying until an accept succeeds.
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                restLonger();
                noteTrouble(std::string("cannot accept connections: ") + std::strerror(e) +
                            "; retrying every " + std::to_string(rest.count()) + " ms at most");
            }
            continue;
        }
        const std::string who = peerName(peer);
        if (!descriptorsToSpare()) {
            // The reserve for PLC links and the broker stays free.
            close(c);
            // Refusing also rests the listener, since accepting again at once would only lead to
            // another refusal.
            restLonger();
            noteTrouble(who + " refused: descriptors are short (" +
                        std::to_string(kDescriptorReserve) +
                        " kept for PLC links and the broker); retrying every " +
                        std::to_string(rest.count()) + " ms at most");
            continue;
        }
        // The rest resets only when a socket is kept.
        rest = std::chrono::milliseconds(0);
        std::lock_guard lock(mutex_);
        // liveConnections leaves out done and taken connections, so one already evicted but not
        // yet reaped does not count against the limit.
        if (liveConnections() >= options_.maxConnections) {
            // The connection idle for longest yields to the newcomer.
            Connection* oldest = nullptr;
            for (Connection& conn : connections_) {
                if (!conn.done && conn.activity.state == SessionActivity::kIdle &&
                    (oldest == nullptr || conn.activity.lastAt < oldest->activity.lastAt)) {
                    oldest = &conn;
                }
            }
            // The newcomer is refused when no connection is idle, or when take() on the chosen one
            // returns false.
            if (oldest == nullptr || !oldest->activity.take()) {
                noteTrouble(who + " refused: " + std::to_string(options_.maxConnections) +
                            " connections, all busy (max_connections)");
                close(c);
                continue;
            }
            // shutdown, not close: the session's blocked receive returns and its thread ends,
            // while reap closes the descriptor only after the join, so the number cannot be reused
            // while the thread still holds it.
            shutdown(oldest->fd, SHUT_RDWR);
            noteTrouble(oldest->who + " closed for " + who + ": " +
                        std::to_string(options_.maxConnections) +
                        " connections already (max_connections); the one idle longest yields");
        }
        logDebug("modbus: " + who + " connected");
        Connection& conn = connections_.emplace_back();
        conn.fd = c;
        conn.who = who;
        // Stamping lastAt at connect ranks a connection that never sent a request by its arrival
        // time. It uses the same steady_clock encoding as the session's own updates.
        conn.activity.lastAt = Clock::now().time_since_epoch().count();
        // The thread captures &conn; the element lives until reap has joined this thread.
        conn.thread = std::thread([this, &conn] {
            const std::string& name = conn.who;
            const SessionEnd end = serveConnection(
                conn.fd, *handler_, options_.limits,
                [&name](uint8_t unit, const Reply& r) {
                    // The check avoids formatting the message when debug logging is off.
                    if (logEnabled(LogLevel::kDebug)) {
                        char code[8];
                        // For example, exception 2 is logged as "02".
                        std::snprintf(code, sizeof code, "%02X",
                                      static_cast<unsigned>(r.exception()));
                        logDebug("modbus: " + name + " unit " + std::to_string(unit) +
                                 ": exception " + code + ": " + r.why);
                    }
                },
                name, &conn.activity);
            // The peer learns at once; the descriptor closes when reaped.
            shutdown(conn.fd, SHUT_RDWR);
            // An evicted session ends with whatever error its cut socket caused; the kTaken state
            // identifies it and its own reason text is dropped.
            const bool taken = conn.activity.state == SessionActivity::kTaken;
            const auto reason = taken ? SessionEnd::Reason::kTaken : end.reason;
            const std::string line = "modbus: " + name + " " + std::string(reasonName(reason)) +
                                     (end.why.empty() || taken ? "" : ": " + end.why) + " (" +
                                     std::to_string(end.requests) + " requests, " +
                                     std::to_string(end.exceptions) + " exceptions)";
            // Only malformed requests warn; closes, idle timeouts and errors go to the debug log.
            if (reason == SessionEnd::Reason::kMalformed) {
                logWarning(line);
            } else {
                logDebug(line);
            }
            // done is the thread's last use of conn; from here reap may join it and destroy the
            // element.
            conn.done = true;
        });
    }
}

void Server::noteTrouble(const std::string& what) {
    // One warning per burst: a refusal or an accept error within a quiet
    // period of the last one adds to the count instead.
    const auto now = std::chrono::steady_clock::now();
    // The quiet period runs from the last trouble, not the first. For example, five refusals 2 s
    // apart: the first warns and the next four go to debug, leaving the count at 5; a sixth 15 s
    // later warns with "(4 more like it before, not logged)".
    if (troubleCount_ == 0 || now - lastTrouble_ > kQuietPeriod) {
        logWarning("modbus: " + what +
                   (troubleCount_ > 1 ? " (" + std::to_string(troubleCount_ - 1) +
                                            " more like it before, not logged)"
                                      : ""));
        troubleCount_ = 0;
    } else {
        logDebug("modbus: " + what);
    }
    ++troubleCount_;
    lastTrouble_ = now;
}

void Server::reap(bool all) {
    std::list<Connection> finished;
    {
        std::lock_guard lock(mutex_);
        // next is saved before splice because it moves the node into finished, after which ++it
        // would walk that list instead.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || it->done) {
                if (all) {
                    // With all set, each session is shut down first so its blocked receive returns
                    // and the join below can finish.
                    shutdown(it->fd, SHUT_RDWR);
                }
                auto next = std::next(it);
                finished.splice(finished.end(), connections_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    // Joining happens after the lock is released, so callers of connections() do not wait for a
    // session to finish.
    for (Connection& c : finished) {
        if (c.thread.joinable()) {
            c.thread.join();
        }
        // The descriptor closes only after the join, so a session never uses a closed or reused
        // number.
        close(c.fd);
    }
}

void Server::stop() {
    if (listenFd_ < 0) {
        return;
    }
    const char c = 'x';
    // One byte is enough: any event on wake_[0] ends acceptLoop.
    [[maybe_unused]] const auto n = write(wake_[1], &c, 1);
    // The acceptor is joined before the listener closes and before reap(true), so no connection
    // can be added once reaping has begun.
    acceptor_.join();
    close(listenFd_);
    listenFd_ = -1;
    reap(true);
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

size_t Server::connections() const {
    std::lock_guard lock(mutex_);
    return liveConnections();
}

size_t Server::liveConnections() const {
    size_t n = 0;
    for (const Connection& c : connections_) {
        // Counts the connections that are neither done nor taken; the caller holds mutex_.
        n += c.done || c.activity.state == SessionActivity::kTaken ? 0u : 1u;
    }
    return n;
}

}  // namespace fxgate::modbus

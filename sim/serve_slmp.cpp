// SLMP (FX5 profiles): TCP connections (several at once, each with its own
// password state) and UDP datagrams (the password state kept per sender
// address).
#include "serve.h"

namespace fxsim::serve {

void Sim::openSlmp() {
    // Without an FX5 PLC no SLMP socket opens, even if ports are given.
    if (!fx5_) {
        return;
    }
    if (opt_.slmpTcpPort >= 0) {
        std::tie(slListener_, slTcpPort_) = listenOn(SOCK_STREAM, opt_.slmpTcpPort);
    }
    if (opt_.slmpUdpPort >= 0) {
        std::tie(slUdp_, slUdpPort_) = listenOn(SOCK_DGRAM, opt_.slmpUdpPort);
    }
}

void Sim::acceptSlmp() {
    // Names are numbered as in the 1E file, with the same skip on a failed accept.
    const std::string name = "slmp#" + std::to_string(++slClients_);
    const int fd = acceptFrom(slListener_, name);
    if (fd < 0) {
        return;
    }
    // Each connection's stream keeps its own session, so unlocking one TCP connection unlocks none
    // of the others.
    slConns_.push_back(std::make_unique<SlmpConn>(fd, name, *fx5_, opt_.charTimeoutMs));
    watchFd(epoll_, fd, kSlConn, index_);
}

void Sim::readSlmp(SlmpConn& c) {
    char buf[4096];
    const ssize_t n = readConn(c.fd, c.name, buf, sizeof buf);
    if (n <= 0) {
        return;
    }
    const auto now = Clock::now();
    for (const Action& a : c.stream.feed(std::string_view(buf, static_cast<size_t>(n)), nowMs())) {
        trace(c.name, a, Wire::kSlmp);
        if (a.reply.empty()) {
            continue;
        }
        // 4E requests may be outstanding together: replies queue in order.
        const uint64_t waitUs = replyWaitUs(a);
        // An immediate send is allowed only while the queue is empty, which keeps replies in
        // order. If the first reply waits 50 ms and the second has no wait, the second is queued
        // with a due time of now and follows the first in flushSlmp.
        if (waitUs == 0 && c.pending.empty()) {
            const std::string out = repeated(a);
            [[maybe_unused]] const auto sent = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        } else {
            c.pending.push_back({repeated(a), now + std::chrono::microseconds(waitUs)});
        }
    }
}

void Sim::readSlmpDatagram() {
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(slUdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return;
    }
    // The unlock holds for the sender's address: fxclient's UDP transport
    // sends each request from a new local port.
    const uint64_t sender = from.sin_addr.s_addr;
    // operator[] creates a default session the first time an address is seen; the key is the IPv4
    // address alone, with the port left out.
    const Action a = answerSlmpDatagram(*fx5_, slSessions_[sender],
                                        std::string_view(buf, static_cast<size_t>(n)));
    char peer[64];
    std::snprintf(peer, sizeof peer, "udp %s:%u", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
    trace(peer, a, Wire::kSlmp);
    if (!a.reply.empty()) {
        slOut_.push_back(
            {from, a.reply, a.copies, Clock::now() + std::chrono::microseconds(replyWaitUs(a))});
    }
}

void Sim::flushSlmp(Clock::time_point now) {
    for (auto& c : slConns_) {
        // Sending stops at the first reply not yet due, even if later ones are due, so the order
        // holds.
        while (!c->pending.empty() && now >= c->pending.front().second) {
            const std::string& out = c->pending.front().first;
            [[maybe_unused]] const auto sent = ::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL);
            c->pending.pop_front();
        }
        c->stream.expire(nowMs());
    }
    std::erase_if(slConns_, [](const auto& c) { return c->fd < 0; });
    flushDatagrams(slUdp_, slOut_, now);
}

}  // namespace fxsim::serve

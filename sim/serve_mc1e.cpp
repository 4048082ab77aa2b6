// MC protocol 1E: TCP connections (several at once) and UDP datagrams.
#include "serve.h"

namespace fxsim::serve {

// Printable form of 1E traffic: ASCII frames as text, binary as hex bytes.
std::string show1e(std::string_view bytes, bool ascii) {
    // ASCII frames are already printable, so the line protocol's formatter is reused.
    if (ascii) {
        return show(bytes);
    }
    std::string out;
    for (const char c : bytes) {
        char hex[4];
        // Four bytes fit a separator, two digits and the terminator; the 0xFF mask undoes sign
        // extension, so a char of -1 prints as FF and not FFFFFFFF. Bytes 0x01 0xFF give "01 FF".
        std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ",
                      static_cast<unsigned>(c) & 0xFFu);
        out += hex;
    }
    return out;
}

void Sim::openMc1e() {
    // A negative port leaves that socket at -1, so the loop has nothing to watch.
    if (opt_.mc1eTcpPort >= 0) {
        std::tie(mcListener_, mcTcpPort_) = listenOn(SOCK_STREAM, opt_.mc1eTcpPort);
    }
    if (opt_.mc1eUdpPort >= 0) {
        std::tie(mcUdp_, mcUdpPort_) = listenOn(SOCK_DGRAM, opt_.mc1eUdpPort);
    }
}

void Sim::acceptMc1e() {
    // The counter goes up before the accept, so a failed accept still uses up a number.
    const std::string name = "mc1e#" + std::to_string(++mcClients_);
    const int fd = acceptFrom(mcListener_, name);
    if (fd < 0) {
        return;
    }
    // Every connection gets its own stream on adapterPlc, so on a computer link the MC clients and
    // the line clients share the lowest station's memory.
    mcConns_.push_back(
        std::make_unique<Mc1eConn>(fd, name, adapterPlc(), mc1eCode(), opt_.charTimeoutMs));
    // The PLC index lets the loop send this descriptor's events back to this Sim.
    watchFd(epoll_, fd, kMcConn, index_);
}

void Sim::readMc1e(Mc1eConn& c) {
    char buf[2048];
    // readConn closes the descriptor and sets c.fd to -1 on end or error; the connection itself is
    // removed later by flushMc1e's erase_if.
    const ssize_t n = readConn(c.fd, c.name, buf, sizeof buf);
    if (n <= 0) {
        return;
    }
    const auto now = Clock::now();
    // One read may hold several frames or part of one; the stream keeps the rest for the next
    // read.
    for (const Action& a : c.stream.feed(std::string_view(buf, static_cast<size_t>(n)), nowMs())) {
        trace(c.name, a, Wire::kMc1e);
        // Only one reply waits per connection: a newer request drops it and counts it as cancelled
        // on the adapter PLC.
        if (c.pending) {
            ++adapterPlc().stats().cancelled;  // one request at a time: the client moved on
            c.pending.reset();
        }
        if (a.reply.empty()) {
            continue;
        }
        const uint64_t waitUs = replyWaitUs(a);
        if (waitUs == 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; short
            // writes and errors are not retried.
            const std::string out = repeated(a);
            [[maybe_unused]] const auto sent = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        } else {
            c.pending = repeated(a);
            c.due = now + std::chrono::microseconds(waitUs);
        }
    }
}

void Sim::readDatagram() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Each recvfrom takes one whole datagram, so no stream state is needed.
    const ssize_t n =
        recvfrom(mcUdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return;
    }
    const Action a = fxsim::answerDatagram(adapterPlc(), mc1eCode(),
                                           std::string_view(buf, static_cast<size_t>(n)));
    char peer[64];
    std::snprintf(peer, sizeof peer, "udp %s:%u", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
    trace(peer, a, Wire::kMc1e);
    if (!a.reply.empty()) {
        // Even a reply with no wait is queued, due now, and goes out on the next flush; copies
        // lets a duplicated reply be sent twice.
        mcOut_.push_back(
            {from, a.reply, a.copies, Clock::now() + std::chrono::microseconds(replyWaitUs(a))});
    }
}

void Sim::flushMc1e(Clock::time_point now) {
    for (auto& c : mcConns_) {
        // A reply goes out on the first timer call at or after its due time.
        if (c->pending && now >= c->due) {
            [[maybe_unused]] const auto sent =
                ::send(c->fd, c->pending->data(), c->pending->size(), MSG_NOSIGNAL);
            c->pending.reset();
        }
        // A partial frame older than the character timeout is dropped here.
        c->stream.expire(nowMs());
    }
    // Connections that readConn closed are removed, and their unique_ptrs free them.
    std::erase_if(mcConns_, [](const auto& c) { return c->fd < 0; });
    flushDatagrams(mcUdp_, mcOut_, now);
}

}  // namespace fxsim::serve

// What every served protocol shares: sockets, traces, the demo and stamp
// programs, and one PLC's timers and event dispatch.
#include "serve.h"

namespace fxsim::serve {

// Reports the error on stderr and ends the process with status 1; it never returns.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fxsim: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

// Read-modify-write, so the descriptor's other status flags are kept.
void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        failErrno("fcntl");
    }
}

// Printable form of line traffic for --trace.
std::string show(std::string_view bytes) {
    static constexpr std::array<std::pair<char, const char*>, 5> kNames{{
        {fxsim::kStx, "<STX>"},
        {fxsim::kEtx, "<ETX>"},
        {fxsim::kEnq, "<ENQ>"},
        {fxsim::kAck, "<ACK>"},
        {fxsim::kNak, "<NAK>"},
    }};
    std::string out;
    for (const char c : bytes) {
        const auto named =
            std::find_if(kNames.begin(), kNames.end(), [c](const auto& n) { return n.first == c; });
        if (named != kNames.end()) {
            out += named->second;
        } else if (c >= 0x20 && c < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c) & 0xFFu);
            out += hex;
        }
    }
    return out;
}

// Listens on 127.0.0.1:port (0: any free port) with a TCP or UDP socket;
// returns the socket and the port it got.
std::pair<int, unsigned> listenOn(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failErrno("socket");
    }
    const int one = 1;
    // SO_REUSEADDR lets a restarted simulator bind the same port again at once; a failure here is
    // ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // getsockname reads back the port actually bound, which is how port 0 reports the free port it
    // got.
    socklen_t len = sizeof addr;
    // Only TCP sockets listen; a UDP socket is used directly after bind.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        failErrno(std::string("cannot ") + (type == SOCK_STREAM ? "listen" : "bind") +
                  " on 127.0.0.1:" + std::to_string(port));
    }
    setNonBlocking(fd);
    return {fd, ntohs(addr.sin_port)};
}

// Adds `fd` to the epoll set, tagged with its kind and PLC.
void watchFd(int epoll, int fd, Kind kind, uint32_t plc) {
    // A negative descriptor marks a channel that is not open, so nothing is watched.
    if (fd < 0) {
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    // Packs the routing data into the event: descriptor in the top 32 bits, PLC index shifted left
    // by 8, kind in the low byte. For fd 7, PLC 1 and a kind of value 3 this gives
    // 0x0000000700000103.
    e.data.u64 = uint64_t{static_cast<uint32_t>(fd)} << 32 | uint64_t{plc} << 8 | kind;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        failErrno("epoll_ctl");
    }
}

// A reply sent `copies` times back to back on a stream.
std::string repeated(const Action& a) {
    // With copies 0 the result is empty; a dup fault gives 2, so the same bytes go out back to
    // back.
    std::string out;
    for (uint32_t i = 0; i < a.copies; ++i) {
        out += a.reply;
    }
    return out;
}

// On a computer link the line supplies the framer through sibling(); otherwise each connection
// gets its own Link with the given inter-character time-out.
std::unique_ptr<fxsim::Framer> framerFor(Plc& plc, fxsim::LinkLine* line, uint32_t timeoutMs) {
    if (line) {
        return line->sibling();
    }
    return std::make_unique<Link>(plc, timeoutMs);
}

// The first line is the device path, the second (with --tcp) the address;
// then "mc1e tcp://127.0.0.1:PORT" and "mc1e udp://127.0.0.1:PORT" for the
// 1E server.
void Sim::announce() {
    // Prints one line for each channel that is open, then flushes so that a process reading stdout
    // through a pipe sees the addresses at once.
    if (!ptsPath_.empty()) {
        std::printf("%s\n", ptsPath_.c_str());
    }
    if (listener_ >= 0) {
        std::printf("127.0.0.1:%u\n", tcpPort_);
    }
    if (mcListener_ >= 0) {
        std::printf("mc1e tcp://127.0.0.1:%u\n", mcTcpPort_);
    }
    if (mcUdp_ >= 0) {
        std::printf("mc1e udp://127.0.0.1:%u\n", mcUdpPort_);
    }
    if (slListener_ >= 0) {
        std::printf("slmp tcp://127.0.0.1:%u\n", slTcpPort_);
    }
    if (slUdp_ >= 0) {
        std::printf("slmp udp://127.0.0.1:%u\n", slUdpPort_);
    }
    std::fflush(stdout);
}

void Sim::announceOne() const {
    // "-" stands for a serial device or a TCP listener this PLC does not have.
    const std::string address = listener_ >= 0 ? "127.0.0.1:" + std::to_string(tcpPort_) : "-";
    std::printf("plc %u %s %s\n", index_, pty_.fd >= 0 ? ptsPath_.c_str() : "-", address.c_str());
}

void Sim::trace(const std::string& name, const Action& a, Wire wire) const {
    if (!opt_.trace) {
        return;
    }
    // The fault tag is left empty for Ok, so traces of fault-free requests end at the reply.
    std::string fault;
    if (a.fault.kind != fxsim::FaultKind::Ok) {
        fault =
            "  [fault " + std::string(fxsim::faultName(a.fault.kind)) +
            (a.fault.kind == fxsim::FaultKind::Delay ? "=" + std::to_string(a.fault.delayMs) : "") +
            "]";
    }
    // Line-protocol bytes go through show; 1E and SLMP bytes go through show1e with that
    // protocol's ASCII option.
    const auto text = [&](std::string_view b) {
        return wire == Wire::kLine
                   ? show(b)
                   : show1e(b, wire == Wire::kMc1e ? opt_.mc1eAscii : opt_.slmpAscii);
    };
    std::fprintf(stderr, "fxsim: %s%s <- %s  %s\n", label_.c_str(), name.c_str(),
                 text(a.request).c_str(), a.what.c_str());
    std::fprintf(stderr, "fxsim: %s%s -> %s%s\n", label_.c_str(), name.c_str(),
                 a.reply.empty() ? "(nothing)" : text(a.reply).c_str(), fault.c_str());
}

// Waits for the turnaround plus any delay fault. With pacing, it also waits the line time of the
// request, the reply and any unanswered blocks heard before them. For example, turnaround 10 ms, a
// 300 ms delay and no pacing give 310000 µs; pacing 20 characters at 9600 baud and 10 bits adds
// about 20800 µs.
uint64_t Sim::replyWaitUs(const Action& a) const {
    uint64_t waitUs = uint64_t{opt_.turnaroundMs} * 1000 + uint64_t{a.delayMs} * 1000;
    if (opt_.pace) {
        waitUs += fxsim::lineTimeUs(a.heardChars + a.request.size() + a.reply.size(), opt_.baud,
                                    opt_.bitsPerChar);
    }
    return waitUs;
}

// The demo program, every 100 ms: M8000 (RUN monitor) on, D0 counts up, Y0
// toggles every 500 ms. The family profiles also show live data where they
// have the devices: M101-M107 hold bits 0-6 of the tick count (M100 is left
// to clients, so that forcing it shows its neighbours going on), and
// D7000/D7001 a float32 (low word first): 50 + 50 sin(2 pi t / 20 s).
void scanMemory(fxsim::Memory& mem, uint64_t ticks) {
    using fxsim::Device;
    using fxsim::DeviceKind;
    const Device d0{DeviceKind::kD, 0};
    const Device y0{DeviceKind::kY, 0};
    const Device d7000{DeviceKind::kD, 7000};
    const Device d7001{DeviceKind::kD, 7001};
    // Only profiles with an extended space, the family profiles, get the live M and D data.
    const bool live = mem.hasExtended();
    mem.set({DeviceKind::kM, 8000}, 1);
    // Tick 0 leaves D0 as it is; afterwards D0 counts up and wraps from 0xFFFF to 0.
    if (ticks > 0) {
        mem.set(d0, (mem.get(d0) + 1) & 0xFFFF);
    }
    // Ticks 0, 5, 10, and so on; at one tick every 100 ms, that is a toggle every 500 ms.
    if (ticks % 5 == 0) {
        mem.set(y0, mem.get(y0) ^ 1u);
    }
    if (live) {
        // M101 takes bit 0 of the tick count and flips every tick; M107 takes bit 6 and flips
        // every 64 ticks.
        for (uint32_t bit = 0; bit < 7; ++bit) {
            const Device m{DeviceKind::kM, 101 + bit};
            if (mem.has(m)) {
                mem.set(m, static_cast<uint32_t>(ticks >> bit) & 1u);
            }
        }
        if (mem.has(d7000) && mem.has(d7001)) {
            // t is in seconds. At tick 50, t = 5 and the sine is 1, so the value is 100.0f; its
            // IEEE bits are split with the low word into D7000.
            const double t = static_cast<double>(ticks) / 10.0;
            const auto value =
                static_cast<float>(50.0 + 50.0 * std::sin(2 * std::numbers::pi * t / 20.0));
            const auto bits = std::bit_cast<uint32_t>(value);
            mem.set(d7000, bits & 0xFFFF);
            mem.set(d7001, bits >> 16);
        }
    }
}

// The stamp program (--stamp-ms), for benchmarks: D0-D99 take new values,
// M0-M19 toggle, and D100/D101 hold the wall clock at the change as a
// uint32, low word first: milliseconds since the epoch modulo 2^32. Every
// profile has these devices.
void stampMemory(fxsim::Memory& mem, uint64_t count, uint64_t wallMs) {
    using fxsim::DeviceKind;
    // (count * 7 + k) & 0x7FFF keeps each value in 0..32767. Stamp 1 gives D0 = 7 and D99 = 106.
    for (uint32_t k = 0; k < 100; ++k) {
        mem.set({DeviceKind::kD, k}, static_cast<uint32_t>((count * 7 + k) & 0x7FFF));
    }
    // Each of M0-M19 is flipped by reading it and storing the inverse.
    for (uint32_t k = 0; k < 20; ++k) {
        const fxsim::Device m{DeviceKind::kM, k};
        mem.set(m, mem.get(m) ^ 1u);
    }
    // The low 16 bits of the milliseconds go into D100 and the next 16 into D101; higher bits are
    // dropped.
    mem.set({DeviceKind::kD, 100}, static_cast<uint32_t>(wallMs & 0xFFFF));
    mem.set({DeviceKind::kD, 101}, static_cast<uint32_t>((wallMs >> 16) & 0xFFFF));
}

// The memories a program runs on: the PLC's, or each station's of a
// computer link; a stopped PLC runs no program.
template <typename F>
void Sim::forEachMemory(F&& f) {
    // On a computer link the function runs once for each running station; otherwise it runs on the
    // single PLC, and only while it is running.
    if (line_) {
        for (const uint32_t n : line_->stations()) {
            if (line_->running(n)) {
                f(line_->station(n)->memory());
            }
        }
    } else if (plc_.running()) {
        f(plc_.memory());
    }
}

void Sim::scan(uint64_t ticks) {
    forEachMemory([ticks](fxsim::Memory& mem) { scanMemory(mem, ticks); });
}

void Sim::stamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Wall-clock milliseconds from CLOCK_REALTIME, so benchmarks can compare the stamp against
    // their own clock.
    const uint64_t wallMs =
        static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // Pre-increment makes the first stamp count 1.
    const uint64_t count = ++stamps_;
    forEachMemory([&](fxsim::Memory& mem) { stampMemory(mem, count, wallMs); });
}

// Starts from the next stamp time and lowers it to the earliest pending reply, partial-frame
// deadline or queued datagram. Framer deadlines are milliseconds counted from start_ and are
// converted to time points here. Only the front of each SLMP connection's queue is read, so that
// queue is taken to be in due order.
Clock::time_point Sim::nextDue() const {
    auto next = nextStamp_;
    for (const Channel* ch : {&pty_, &tcp_}) {
        if (ch->pending) {
            next = std::min(next, ch->due);
        }
        if (const auto d = ch->link.deadline()) {
            next = std::min(next, start_ + std::chrono::milliseconds(*d));
        }
    }
    for (const auto& c : mcConns_) {
        if (c->pending) {
            next = std::min(next, c->due);
        }
        if (const auto d = c->stream.deadline()) {
            next = std::min(next, start_ + std::chrono::milliseconds(*d));
        }
    }
    for (const Datagram& d : mcOut_) {
        next = std::min(next, d.due);
    }
    for (const auto& c : slConns_) {
        if (!c->pending.empty()) {
            next = std::min(next, c->pending.front().second);
        }
        if (const auto d = c->stream.deadline()) {
            next = std::min(next, start_ + std::chrono::milliseconds(*d));
        }
    }
    for (const Datagram& d : slOut_) {
        next = std::min(next, d.due);
    }
    return next;
}

void Sim::onTimer(Clock::time_point now) {
    // The serial channel is flushed unconditionally; TCP is flushed only while a client is
    // connected.
    flushDue(pty_, now);
    if (tcp_.fd >= 0) {
        flushDue(tcp_, now);
    }
    flushMc1e(now);
    flushSlmp(now);
    if (now >= nextStamp_) {
        stamp();  // once, however late: a missed change is not made up for
        const auto period = std::chrono::nanoseconds(uint64_t{opt_.stampMs} * 1000000);
        // Moves forward by whole periods past now and keeps the phase. With T due, a 100 ms period
        // and now = T + 350, the next stamp becomes T + 400.
        while (nextStamp_ <= now) {
            nextStamp_ += period;
        }
    }
}

// Every descriptor is tagged with this PLC's index; watchFd skips channels that are closed.
void Sim::attach(int epoll) {
    epoll_ = epoll;
    watchFd(epoll, pty_.fd, kPty, index_);
    watchFd(epoll, listener_, kListener, index_);
    watchFd(epoll, control_, kControl, index_);
    watchFd(epoll, mcListener_, kMcListener, index_);
    watchFd(epoll, mcUdp_, kMcUdp, index_);
    watchFd(epoll, slListener_, kSlListener, index_);
    watchFd(epoll, slUdp_, kSlUdp, index_);
}

void Sim::onEvent(Kind kind, int fd, uint32_t events) {
    switch (kind) {
        case kPty:
            if (events & EPOLLIN) {
                readFrom(pty_);
            }
            break;
        case kTcp:
            if (fd == tcp_.fd) {  // not a client closed earlier in the same round
                readFrom(tcp_);
            }
            break;
        case kListener:
            acceptClient();
            break;
        case kControl:
            onControl();
            break;
        case kMcConn:
            // A read that ends the connection sets its fd to -1, and the erase that follows
            // removes it; this is done after the loop so the vector is not changed while it is
            // being walked.
            for (const auto& c : mcConns_) {
                if (c->fd == fd) {
                    readMc1e(*c);
                }
            }
            std::erase_if(mcConns_, [](const auto& c) { return c->fd < 0; });
            break;
        case kMcListener:
            acceptMc1e();
            break;
        case kMcUdp:
            readDatagram();
            break;
        case kSlConn:
            for (const auto& c : slConns_) {
                if (c->fd == fd) {
                    readSlmp(*c);
                }
            }
            std::erase_if(slConns_, [](const auto& c) { return c->fd < 0; });
            break;
        case kSlListener:
            acceptSlmp();
            break;
        case kSlUdp:
            readSlmpDatagram();
            break;
        default:
            break;
    }
}

// Returns -1 when accept4 fails, leaving the caller to ignore the event. TCP_NODELAY sends short
// replies at once instead of holding them back under Nagle's algorithm.
int Sim::acceptFrom(int listener, const std::string& name) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opt_.trace) {
        std::fprintf(stderr, "fxsim: %s connected\n", name.c_str());
    }
    return fd;
}

ssize_t Sim::readConn(int& fd, const std::string& name, char* buf, size_t size) {
    const ssize_t n = read(fd, buf, size);
    // End of stream (0) or a real error closes the connection. EAGAIN and EINTR leave it open and
    // return the negative count unchanged.
    if (n <= 0 && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
        if (opt_.trace) {
            std::fprintf(stderr, "fxsim: %s disconnected\n", name.c_str());
        }
        close(fd);
        fd = -1;  // removed by the loop
    }
    return n;
}

// Datagrams that are due are sent copies times and erased, and those not yet due stay queued. A
// failed sendto is not retried.
void Sim::flushDatagrams(int sock, std::vector<Datagram>& out, Clock::time_point now) {
    for (auto it = out.begin(); it != out.end();) {
        if (now < it->due) {
            ++it;
            continue;
        }
        for (uint32_t i = 0; i < it->copies; ++i) {
            sendto(sock, it->bytes.data(), it->bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
        }
        it = out.erase(it);
    }
}

// Removes the control socket's path. The device symlink is removed only while it still points at
// this PLC's pty path, so a link repointed by someone else is left in place. A target longer than
// 255 bytes is cut short and never matches.
void Sim::finish() {
    if (control_ >= 0) {
        close(control_);
        unlink(opt_.control.c_str());
    }
    if (linked_) {
        char target[256];
        const ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == ptsPath_) {
            unlink(linkPath_.c_str());
        }
    }
}

}  // namespace fxsim::serve

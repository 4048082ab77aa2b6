// fxsim: a simulated Mitsubishi FX PLC on a pseudo-terminal, or many of them.
//
// One thread runs an event loop (one epoll set) over every PLC's descriptors
// (its pty master, its TCP listener and client; with one PLC also the MC
// protocol 1E listener, its clients and UDP socket and the control FIFO), a
// signal pipe and one inotify instance watching the ptys' slave nodes.
// Replies that must wait (line pacing, turnaround, delay faults) are kept per
// connection with their due time; each PLC's next due time is kept in a
// queue, so that the loop wakes exactly when the earliest is due and touches
// only the PLCs that have something to do: a request costs the same with one
// PLC and with a thousand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "image.h"
#include "link_line.h"
#include "mc1e_server.h"
#include "plc.h"

namespace {

using Clock = std::chrono::steady_clock;
using fxsim::Action;
using fxsim::Link;
using fxsim::Plc;

struct Options {
    std::string profile = "classic";
    std::string format = "7E1";
    uint32_t bitsPerChar = 10;
    std::string link;
    std::string image;
    std::string save;
    int tcpPort = -1;
    int mc1eTcpPort = -1;
    int mc1eUdpPort = -1;
    bool mc1eAscii = false;
    uint32_t baud = 9600;
    bool pace = false;
    uint32_t turnaroundMs = 0;
    std::string faults;
    std::string faultKinds;
    double faultRate = 0;
    uint64_t seed = 1;
    uint32_t charTimeoutMs = 500;
    bool scan = false;
    bool stats = false;
    bool trace = false;
    std::string protocol = "programming";
    std::string stations = "0";
    uint32_t linkFormat = 1;
    bool noSum = false;
    std::string control;
    uint32_t plcs = 1;
    std::string linkPrefix;
    uint32_t stampMs = 0;
};

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
    const int saved = errno;
    const char c = 's';
    [[maybe_unused]] const auto n = write(gSignalPipe[1], &c, 1);
    errno = saved;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fxsim: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void failErrno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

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

// Printable form of 1E traffic: ASCII frames as text, binary as hex bytes.
std::string show1e(std::string_view bytes, bool ascii) {
    if (ascii) {
        return show(bytes);
    }
    std::string out;
    for (const char c : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ",
                      static_cast<unsigned>(c) & 0xFFu);
        out += hex;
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
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        failErrno(std::string("cannot ") + (type == SOCK_STREAM ? "listen" : "bind") +
                  " on 127.0.0.1:" + std::to_string(port));
    }
    setNonBlocking(fd);
    return {fd, ntohs(addr.sin_port)};
}

// What a descriptor in the epoll set is, in the order the loop handles
// ready ones: a pty's input before the inotify events that may say its
// client has closed, a client's input before the listener that may accept
// its successor.
enum Kind : uint32_t {
    kSignal,
    kPty,
    kInotify,
    kTcp,
    kListener,
    kControl,
    kMcConn,
    kMcListener,
    kMcUdp,
    kKinds
};

// Adds `fd` to the epoll set, tagged with its kind and PLC.
void watchFd(int epoll, int fd, Kind kind, uint32_t plc = 0) {
    if (fd < 0) {
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = uint64_t{static_cast<uint32_t>(fd)} << 32 | uint64_t{plc} << 8 | kind;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        failErrno("epoll_ctl");
    }
}

// A reply sent `copies` times back to back on a stream.
std::string repeated(const Action& a) {
    std::string out;
    for (uint32_t i = 0; i < a.copies; ++i) {
        out += a.reply;
    }
    return out;
}

// One 1E TCP connection.
struct Mc1eConn {
    int fd = -1;
    std::string name;
    fxsim::Mc1eStream stream;
    std::optional<std::string> pending;
    Clock::time_point due;

    Mc1eConn(int f, std::string n, Plc& plc, fxclient::mc1e::Code code, uint32_t timeoutMs)
        : fd(f), name(std::move(n)), stream(plc, code, timeoutMs) {}
};

// A 1E UDP reply waiting for its time.
struct Datagram {
    sockaddr_in to{};
    std::string bytes;
    uint32_t copies = 1;
    Clock::time_point due;
};

// One connection: the pty master or a TCP client.
struct Channel {
    const char* name;
    int fd = -1;
    std::unique_ptr<fxsim::Framer> framer;
    fxsim::Framer& link;
    std::optional<std::string> pending;  // a reply waiting for its time
    Clock::time_point due;

    Channel(const char* n, std::unique_ptr<fxsim::Framer> f)
        : name(n), framer(std::move(f)), link(*framer) {}
};

std::unique_ptr<fxsim::Framer> framerFor(Plc& plc, fxsim::LinkLine* line, uint32_t timeoutMs) {
    if (line) {
        return line->sibling();
    }
    return std::make_unique<Link>(plc, timeoutMs);
}

// One PLC and its connections. The loop (Plant) hands it the events of its
// descriptors and calls onTimer when nextDue says so.
class Sim {
  public:
    Sim(const Options& o, Plc& plc, fxsim::LinkLine* line, uint32_t index, Clock::time_point start)
        : opt_(o),
          plc_(plc),
          line_(line),
          index_(index),
          label_(o.plcs > 1 ? "plc " + std::to_string(index) + " " : ""),
          pty_("pty", framerFor(plc, line, o.charTimeoutMs)),
          tcp_("tcp", framerFor(plc, line, o.charTimeoutMs)),
          start_(start) {
        if (o.stampMs > 0) {
            // PLC i changes at i/N of the period: the changes are spread evenly.
            const auto period = std::chrono::nanoseconds(uint64_t{o.stampMs} * 1000000);
            nextStamp_ = start + period * index / o.plcs;
        }
    }
    void openControl();

    // Opens the pty and adds a watch on its slave to `inotify` (-1: none);
    // returns the watch, or -1.
    int openPty(int inotify);
    void openTcp();
    void openMc1e();
    void makeLink();
    void announce();
    // "plc <i> <pty or -> <address or ->", the line of one PLC of many.
    void announceOne() const;
    void finish();

    // Adds the PLC's descriptors to the loop's epoll set.
    void attach(int epoll);
    // One ready descriptor of the PLC.
    void onEvent(Kind kind, int fd, uint32_t events);
    void onSlaveEvent(uint32_t mask);
    void settleSlave();
    // Sends due replies, drops timed-out frames, runs the stamp program.
    void onTimer(Clock::time_point now);
    // When onTimer has something to do next (time_point::max(): nothing).
    Clock::time_point nextDue() const;
    Clock::time_point& scheduled() { return scheduled_; }
    void scan(uint64_t ticks);
    fxsim::Stats stats() const { return line_ ? line_->totals() : plc_.stats(); }

  private:
    uint64_t nowMs() const {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }
    void makeRaw(int fd);
    void readFrom(Channel& ch);
    void flushDue(Channel& ch, Clock::time_point now);
    void cancel(Channel& ch, const char* why);
    void send(Channel& ch, const std::string& bytes);
    void acceptClient();
    void closeClient();
    void stamp();
    template <typename F>
    void forEachMemory(F&& f);
    void onControl();
    void trace(const std::string& name, const Action& a, bool mc1e) const;
    uint64_t replyWaitUs(const Action& a) const;
    void acceptMc1e();
    void readMc1e(Mc1eConn& c);
    void readDatagram();
    void flushMc1e(Clock::time_point now);
    fxclient::mc1e::Code mc1eCode() const {
        return opt_.mc1eAscii ? fxclient::mc1e::Code::kAscii : fxclient::mc1e::Code::kBinary;
    }

    const Options& opt_;
    Plc& plc_;
    fxsim::LinkLine* line_;  // the computer link's stations, or null
    uint32_t index_;
    std::string label_;  // "plc 3 " in traces when there are several
    Channel pty_;
    Channel tcp_;
    int epoll_ = -1;
    int slave_ = -1;  // held open so the master survives client close/reopen
    int listener_ = -1;
    int control_ = -1;  // the --control FIFO
    std::string controlText_;
    int slaveOpens_ = 0;  // opens of the slave by clients, by inotify
    bool slaveClosed_ = false;
    std::string ptsPath_;
    std::string linkPath_;
    unsigned tcpPort_ = 0;
    int mcListener_ = -1;
    int mcUdp_ = -1;
    unsigned mcTcpPort_ = 0;
    unsigned mcUdpPort_ = 0;
    uint64_t mcClients_ = 0;  // connections accepted, for names in traces
    std::vector<std::unique_ptr<Mc1eConn>> mcConns_;
    std::vector<Datagram> mcOut_;
    bool linked_ = false;
    Clock::time_point start_;
    Clock::time_point nextStamp_ = Clock::time_point::max();
    uint64_t stamps_ = 0;
    Clock::time_point scheduled_ = Clock::time_point::max();
};

void Sim::makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

int Sim::openPty(int inotify) {
    pty_.fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty_.fd < 0 || grantpt(pty_.fd) != 0 || unlockpt(pty_.fd) != 0) {
        failErrno("cannot open a pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(pty_.fd, name, sizeof name) != 0) {
        failErrno("ptsname");
    }
    ptsPath_ = name;
    // Terminal settings made on the master apply to the slave: raw, so that
    // nothing is echoed or translated before a client sets its own.
    makeRaw(pty_.fd);
    setNonBlocking(pty_.fd);
    slave_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        failErrno("cannot open " + ptsPath_);
    }
    const int watch = inotify < 0 ? -1 : inotify_add_watch(inotify, name, IN_OPEN | IN_CLOSE);
    if (watch < 0) {
        std::fprintf(stderr,
                     "fxsim: cannot watch %s (%s); a client's exclusive mode will "
                     "outlive it\n",
                     name, std::strerror(errno));
    }
    return watch;
}

void Sim::makeLink() {
    linkPath_ = opt_.linkPrefix.empty() ? opt_.link : opt_.linkPrefix + std::to_string(index_);
    if (linkPath_.empty() || pty_.fd < 0) {
        return;
    }
    const std::string tmp = linkPath_ + ".fxsim-tmp";
    struct stat st {};
    if (lstat(linkPath_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        fail(linkPath_ + " exists and is not a symbolic link");
    }
    unlink(tmp.c_str());
    if (symlink(ptsPath_.c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), linkPath_.c_str()) != 0) {
        failErrno("cannot link " + linkPath_);
    }
    linked_ = true;
}

// The first line is the device path, the second (with --tcp) the address;
// then "mc1e tcp://127.0.0.1:PORT" and "mc1e udp://127.0.0.1:PORT" for the
// 1E server.
void Sim::announce() {
    std::printf("%s\n", ptsPath_.c_str());
    if (listener_ >= 0) {
        std::printf("127.0.0.1:%u\n", tcpPort_);
    }
    if (mcListener_ >= 0) {
        std::printf("mc1e tcp://127.0.0.1:%u\n", mcTcpPort_);
    }
    if (mcUdp_ >= 0) {
        std::printf("mc1e udp://127.0.0.1:%u\n", mcUdpPort_);
    }
    std::fflush(stdout);
}

void Sim::announceOne() const {
    const std::string address = listener_ >= 0 ? "127.0.0.1:" + std::to_string(tcpPort_) : "-";
    std::printf("plc %u %s %s\n", index_, pty_.fd >= 0 ? ptsPath_.c_str() : "-", address.c_str());
}

void Sim::openTcp() {
    if (opt_.tcpPort < 0) {
        return;
    }
    // PLC i of several on BASE + i, or each on a free port.
    const int port = opt_.tcpPort == 0 ? 0 : opt_.tcpPort + static_cast<int>(index_);
    std::tie(listener_, tcpPort_) = listenOn(SOCK_STREAM, port);
}

void Sim::openMc1e() {
    if (opt_.mc1eTcpPort >= 0) {
        std::tie(mcListener_, mcTcpPort_) = listenOn(SOCK_STREAM, opt_.mc1eTcpPort);
    }
    if (opt_.mc1eUdpPort >= 0) {
        std::tie(mcUdp_, mcUdpPort_) = listenOn(SOCK_DGRAM, opt_.mc1eUdpPort);
    }
}

void Sim::trace(const std::string& name, const Action& a, bool mc1e) const {
    if (!opt_.trace) {
        return;
    }
    std::string fault;
    if (a.fault.kind != fxsim::FaultKind::Ok) {
        fault =
            "  [fault " + std::string(fxsim::faultName(a.fault.kind)) +
            (a.fault.kind == fxsim::FaultKind::Delay ? "=" + std::to_string(a.fault.delayMs) : "") +
            "]";
    }
    const auto text = [&](std::string_view b) {
        return mc1e ? show1e(b, opt_.mc1eAscii) : show(b);
    };
    std::fprintf(stderr, "fxsim: %s%s <- %s  %s\n", label_.c_str(), name.c_str(),
                 text(a.request).c_str(), a.what.c_str());
    std::fprintf(stderr, "fxsim: %s%s -> %s%s\n", label_.c_str(), name.c_str(),
                 a.reply.empty() ? "(nothing)" : text(a.reply).c_str(), fault.c_str());
}

uint64_t Sim::replyWaitUs(const Action& a) const {
    uint64_t waitUs = uint64_t{opt_.turnaroundMs} * 1000 + uint64_t{a.delayMs} * 1000;
    if (opt_.pace) {
        waitUs += fxsim::lineTimeUs(a.heardChars + a.request.size() + a.reply.size(), opt_.baud,
                                    opt_.bitsPerChar);
    }
    return waitUs;
}

void Sim::acceptMc1e() {
    const int fd = accept4(mcListener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string name = "mc1e#" + std::to_string(++mcClients_);
    mcConns_.push_back(std::make_unique<Mc1eConn>(fd, name, plc_, mc1eCode(), opt_.charTimeoutMs));
    watchFd(epoll_, fd, kMcConn, index_);
    if (opt_.trace) {
        std::fprintf(stderr, "fxsim: %s connected\n", name.c_str());
    }
}

void Sim::readMc1e(Mc1eConn& c) {
    char buf[2048];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (opt_.trace) {
                std::fprintf(stderr, "fxsim: %s disconnected\n", c.name.c_str());
            }
            close(c.fd);
            c.fd = -1;  // removed by the loop
        }
        return;
    }
    const auto now = Clock::now();
    for (const Action& a : c.stream.feed(std::string_view(buf, static_cast<size_t>(n)), nowMs())) {
        trace(c.name, a, true);
        if (c.pending) {
            ++plc_.stats().cancelled;  // one request at a time: the client moved on
            c.pending.reset();
        }
        if (a.reply.empty()) {
            continue;
        }
        const uint64_t waitUs = replyWaitUs(a);
        if (waitUs == 0) {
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
    const ssize_t n =
        recvfrom(mcUdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return;
    }
    const Action a =
        fxsim::answerDatagram(plc_, mc1eCode(), std::string_view(buf, static_cast<size_t>(n)));
    char peer[64];
    std::snprintf(peer, sizeof peer, "udp %s:%u", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
    trace(peer, a, true);
    if (!a.reply.empty()) {
        mcOut_.push_back(
            {from, a.reply, a.copies, Clock::now() + std::chrono::microseconds(replyWaitUs(a))});
    }
}

void Sim::flushMc1e(Clock::time_point now) {
    for (auto& c : mcConns_) {
        if (c->pending && now >= c->due) {
            [[maybe_unused]] const auto sent =
                ::send(c->fd, c->pending->data(), c->pending->size(), MSG_NOSIGNAL);
            c->pending.reset();
        }
        c->stream.expire(nowMs());
    }
    std::erase_if(mcConns_, [](const auto& c) { return c->fd < 0; });
    for (auto it = mcOut_.begin(); it != mcOut_.end();) {
        if (now < it->due) {
            ++it;
            continue;
        }
        for (uint32_t i = 0; i < it->copies; ++i) {
            sendto(mcUdp_, it->bytes.data(), it->bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
        }
        it = mcOut_.erase(it);
    }
}

void Sim::send(Channel& ch, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(ch.fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Nobody reads (buffer full) or the peer is gone: like a serial
            // line with no listener, the rest is lost.
            break;
        }
    }
}

void Sim::cancel(Channel& ch, const char* why) {
    if (!ch.pending) {
        return;
    }
    ++plc_.stats().cancelled;
    if (opt_.trace) {
        std::fprintf(stderr, "fxsim: %s%s reply %s cancelled: %s\n", label_.c_str(), ch.name,
                     show(*ch.pending).c_str(), why);
    }
    ch.pending.reset();
}

void Sim::readFrom(Channel& ch) {
    char buf[512];
    const ssize_t n = read(ch.fd, buf, sizeof buf);
    if (n <= 0) {
        if (&ch == &tcp_ && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
            closeClient();
        }
        return;
    }
    const auto now = Clock::now();
    // The client has moved on: a reply still waiting would be taken for the
    // answer to what it sends now.
    cancel(ch, "input arrived first");
    for (const Action& a : ch.link.feed(std::string_view(buf, static_cast<size_t>(n)), nowMs())) {
        cancel(ch, "a later request arrived");
        const uint64_t waitUs = replyWaitUs(a);
        trace(ch.name, a, false);
        if (a.reply.empty()) {
            continue;
        }
        if (waitUs == 0) {
            send(ch, repeated(a));
        } else {
            ch.pending = repeated(a);
            ch.due = now + std::chrono::microseconds(waitUs);
        }
    }
}

void Sim::flushDue(Channel& ch, Clock::time_point now) {
    if (ch.pending && now >= ch.due) {
        send(ch, *ch.pending);
        ch.pending.reset();
    }
    ch.link.expire(nowMs());
}

// Counts the clients' opens and closes of the slave (the loop reads the
// inotify events and hands each PLC its own). Once the last client has
// closed it, the slave is made as a fresh device would be: the kernel keeps
// a client's exclusive mode (TIOCEXCL) on the pty for as long as fxsim holds
// its own slave descriptor, which would lock every later client out;
// leftover input and settings go too.
void Sim::onSlaveEvent(uint32_t mask) {
    if (mask & IN_OPEN) {
        ++slaveOpens_;
    }
    if (mask & IN_CLOSE) {
        --slaveOpens_;
        slaveClosed_ = true;
    }
}

void Sim::settleSlave() {
    if (slaveClosed_ && slaveOpens_ <= 0) {
        slaveOpens_ = 0;
        ioctl(slave_, TIOCNXCL);
        makeRaw(slave_);
        tcflush(slave_, TCIFLUSH);
        cancel(pty_, "the client closed the device");
        pty_.link.reset();
        if (opt_.trace) {
            std::fprintf(stderr, "fxsim: %spty client closed\n", label_.c_str());
        }
    }
    slaveClosed_ = false;
}

void Sim::acceptClient() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (tcp_.fd >= 0) {
        close(fd);  // one client at a time, as a device server with one port
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp_.fd = fd;
    watchFd(epoll_, fd, kTcp, index_);
    tcp_.link.reset();
    if (opt_.trace) {
        std::fprintf(stderr, "fxsim: %stcp client connected\n", label_.c_str());
    }
}

void Sim::closeClient() {
    cancel(tcp_, "the client disconnected");
    close(tcp_.fd);  // leaves the epoll set
    tcp_.fd = -1;
    tcp_.link.reset();
    if (opt_.trace) {
        std::fprintf(stderr, "fxsim: %stcp client disconnected\n", label_.c_str());
    }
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
    const bool live = mem.hasExtended();
    mem.set({DeviceKind::kM, 8000}, 1);
    if (ticks > 0) {
        mem.set(d0, (mem.get(d0) + 1) & 0xFFFF);
    }
    if (ticks % 5 == 0) {
        mem.set(y0, mem.get(y0) ^ 1u);
    }
    if (live) {
        for (uint32_t bit = 0; bit < 7; ++bit) {
            const Device m{DeviceKind::kM, 101 + bit};
            if (mem.has(m)) {
                mem.set(m, static_cast<uint32_t>(ticks >> bit) & 1u);
            }
        }
        if (mem.has(d7000) && mem.has(d7001)) {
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
    for (uint32_t k = 0; k < 100; ++k) {
        mem.set({DeviceKind::kD, k}, static_cast<uint32_t>((count * 7 + k) & 0x7FFF));
    }
    for (uint32_t k = 0; k < 20; ++k) {
        const fxsim::Device m{DeviceKind::kM, k};
        mem.set(m, mem.get(m) ^ 1u);
    }
    mem.set({DeviceKind::kD, 100}, static_cast<uint32_t>(wallMs & 0xFFFF));
    mem.set({DeviceKind::kD, 101}, static_cast<uint32_t>((wallMs >> 16) & 0xFFFF));
}

// The memories a program runs on: the PLC's, or each station's of a
// computer link; a stopped PLC runs no program.
template <typename F>
void Sim::forEachMemory(F&& f) {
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
    const uint64_t wallMs =
        static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    const uint64_t count = ++stamps_;
    forEachMemory([&](fxsim::Memory& mem) { stampMemory(mem, count, wallMs); });
}

// --control: a FIFO that takes lines "off N" / "on N" (a station's power)
// and "remote off" / "remote on" (whether RR/RS are allowed).
void Sim::openControl() {
    if (opt_.control.empty()) {
        return;
    }
    unlink(opt_.control.c_str());
    if (mkfifo(opt_.control.c_str(), 0600) != 0) {
        failErrno("cannot make the FIFO " + opt_.control);
    }
    control_ = open(opt_.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_ < 0) {
        failErrno("cannot open " + opt_.control);
    }
}

void Sim::onControl() {
    char buf[256];
    ssize_t n;
    while ((n = read(control_, buf, sizeof buf)) > 0) {
        controlText_.append(buf, static_cast<size_t>(n));
    }
    for (size_t eol; (eol = controlText_.find('\n')) != std::string::npos;) {
        const std::string line = controlText_.substr(0, eol);
        controlText_.erase(0, eol + 1);
        char word[16] = {};
        char arg[16] = {};
        if (std::sscanf(line.c_str(), "%15s %15s", word, arg) != 2) {
            continue;
        }
        const bool on = std::string_view(word) == "on";
        if (line_ && std::string_view(word) == "remote") {
            for (Channel* ch : {&pty_, &tcp_}) {
                static_cast<fxsim::LinkLine&>(ch->link).setRemoteAllowed(std::string_view(arg) ==
                                                                         "on");
            }
        } else if (line_ && (on || std::string_view(word) == "off")) {
            line_->setPowered(static_cast<uint32_t>(std::strtoul(arg, nullptr, 10)), on);
        }
        if (opt_.trace) {
            std::fprintf(stderr, "fxsim: control: %s\n", line.c_str());
        }
    }
}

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
    return next;
}

void Sim::onTimer(Clock::time_point now) {
    flushDue(pty_, now);
    if (tcp_.fd >= 0) {
        flushDue(tcp_, now);
    }
    flushMc1e(now);
    if (now >= nextStamp_) {
        stamp();  // once, however late: a missed change is not made up for
        const auto period = std::chrono::nanoseconds(uint64_t{opt_.stampMs} * 1000000);
        while (nextStamp_ <= now) {
            nextStamp_ += period;
        }
    }
}

void Sim::attach(int epoll) {
    epoll_ = epoll;
    watchFd(epoll, pty_.fd, kPty, index_);
    watchFd(epoll, listener_, kListener, index_);
    watchFd(epoll, control_, kControl, index_);
    watchFd(epoll, mcListener_, kMcListener, index_);
    watchFd(epoll, mcUdp_, kMcUdp, index_);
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
        default:
            break;
    }
}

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

// Every PLC in one event loop. A PLC is looked at only when one of its
// descriptors is ready or its time is due.
class Plant {
  public:
    Plant(const Options& o, std::vector<std::unique_ptr<Sim>>& sims, Clock::time_point start)
        : opt_(o), sims_(sims), nextScan_(start) {}
    void open();
    void run();
    void finish();
    fxsim::Stats stats() const;

  private:
    void schedule(size_t i);
    void scanTick(Clock::time_point now);
    void onInotify();
    timespec pollTimeout(Clock::time_point now) const;

    const Options& opt_;
    std::vector<std::unique_ptr<Sim>>& sims_;
    int inotify_ = -1;
    std::unordered_map<int, size_t> watches_;  // inotify watch -> PLC
    int epoll_ = -1;
    using Timer = std::pair<Clock::time_point, size_t>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::vector<size_t> touched_;
    Clock::time_point nextScan_;
    uint64_t scanTicks_ = 0;
};

void Plant::open() {
    const bool ptys = sims_.size() == 1 || !opt_.linkPrefix.empty();
    if (ptys) {
        // One instance for every pty: each would cost one of the user's few.
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    for (size_t i = 0; i < sims_.size(); ++i) {
        Sim& sim = *sims_[i];
        sim.openControl();
        if (ptys) {
            if (const int watch = sim.openPty(inotify_); watch >= 0) {
                watches_[watch] = i;
            }
        }
        sim.openTcp();
        sim.openMc1e();
        sim.makeLink();
    }
    if (sims_.size() == 1) {
        sims_[0]->announce();
        return;
    }
    for (const auto& sim : sims_) {
        sim->announceOne();
    }
    std::fflush(stdout);
}

void Plant::schedule(size_t i) {
    Sim& sim = *sims_[i];
    const auto due = sim.nextDue();
    if (due != sim.scheduled()) {
        sim.scheduled() = due;  // an earlier entry in the queue is now stale
        if (due != Clock::time_point::max()) {
            timers_.push({due, i});
        }
    }
}

// The demo program runs on every PLC at the same tick.
void Plant::scanTick(Clock::time_point now) {
    if (!opt_.scan) {
        return;
    }
    while (now >= nextScan_) {
        for (const auto& sim : sims_) {
            sim->scan(scanTicks_);
        }
        ++scanTicks_;
        nextScan_ += std::chrono::milliseconds(100);
    }
}

void Plant::onInotify() {
    const size_t first = touched_.size();
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(inotify_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (const auto it = watches_.find(e->wd); it != watches_.end()) {
                sims_[it->second]->onSlaveEvent(e->mask);
                touched_.push_back(it->second);
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    for (size_t k = first; k < touched_.size(); ++k) {
        sims_[touched_[k]]->settleSlave();
    }
}

// Exact to the nanosecond: a wait rounded to whole milliseconds would hold
// every paced reply up to a millisecond longer than the line takes.
timespec Plant::pollTimeout(Clock::time_point now) const {
    auto next = now + std::chrono::seconds(1);
    if (opt_.scan) {
        next = std::min(next, nextScan_);
    }
    if (!timers_.empty()) {
        next = std::min(next, timers_.top().first);
    }
    const auto ns = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count(), 0);
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void Plant::run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        failErrno("epoll_create1");
    }
    watchFd(epoll_, gSignalPipe[0], kSignal);
    watchFd(epoll_, inotify_, kInotify);
    for (size_t i = 0; i < sims_.size(); ++i) {
        sims_[i]->attach(epoll_);
        schedule(i);
    }
    std::array<epoll_event, 64> ready{};
    for (;;) {
        const auto now = Clock::now();
        scanTick(now);
        touched_.clear();
        while (!timers_.empty() && timers_.top().first <= now) {
            const auto [at, i] = timers_.top();
            timers_.pop();
            if (at == sims_[i]->scheduled()) {
                sims_[i]->scheduled() = Clock::time_point::max();
                sims_[i]->onTimer(now);
                touched_.push_back(i);
            }
        }
        for (const size_t i : touched_) {
            schedule(i);
        }
        const timespec timeout = pollTimeout(Clock::now());
        int n =
            epoll_pwait2(epoll_, ready.data(), static_cast<int>(ready.size()), &timeout, nullptr);
        if (n < 0 && errno == ENOSYS) {  // a kernel before 5.11: the same wait in two calls
            pollfd set{epoll_, POLLIN, 0};
            n = ppoll(&set, 1, &timeout, nullptr);
            if (n > 0) {
                n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 0);
            }
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failErrno("epoll_pwait2");
        }
        touched_.clear();
        for (uint32_t kind = 0; kind < kKinds; ++kind) {
            for (int k = 0; k < n; ++k) {
                const uint64_t tag = ready[static_cast<size_t>(k)].data.u64;
                if ((tag & 0xFF) != kind) {
                    continue;
                }
                const auto i = static_cast<size_t>((tag >> 8) & 0xFFFFFF);
                if (kind == kSignal) {
                    return;
                }
                if (kind == kInotify) {
                    onInotify();
                    continue;
                }
                sims_[i]->onEvent(static_cast<Kind>(kind), static_cast<int>(tag >> 32),
                                  ready[static_cast<size_t>(k)].events);
                touched_.push_back(i);
            }
        }
        for (const size_t i : touched_) {
            schedule(i);
        }
    }
}

void Plant::finish() {
    close(epoll_);
    for (const auto& sim : sims_) {
        sim->finish();
    }
}

fxsim::Stats Plant::stats() const {
    fxsim::Stats total;
    for (const auto& sim : sims_) {
        total += sim->stats();
    }
    return total;
}

// What cannot be had with several PLCs, or "".
std::string refusedWithManyPlcs(const Options& o) {
    if (o.plcs == 1) {
        return "";
    }
    const std::pair<bool, const char*> oneOnly[] = {
        {!o.save.empty(), "--save"},
        {!o.control.empty(), "--control"},
        {o.protocol == "computer-link", "--protocol computer-link"},
        {o.mc1eTcpPort >= 0, "--mc1e-tcp"},
        {o.mc1eUdpPort >= 0, "--mc1e-udp"},
        {o.mc1eAscii, "--mc1e-ascii"},
        {!o.link.empty(), "--link (use --link-prefix)"},
    };
    for (const auto& [given, option] : oneOnly) {
        if (given) {
            return std::string(option) + " serves one PLC only, not --plcs " +
                   std::to_string(o.plcs);
        }
    }
    if (o.tcpPort < 0 && o.linkPrefix.empty()) {
        return "--plcs " + std::to_string(o.plcs) + " needs --tcp or --link-prefix";
    }
    if (o.tcpPort > 0 && int64_t{o.tcpPort} + o.plcs - 1 > 65535) {
        return "--tcp " + std::to_string(o.tcpPort) + " leaves no port for PLC " +
               std::to_string(65536 - o.tcpPort) + " of --plcs " + std::to_string(o.plcs);
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "fxsim: a simulated Mitsubishi FX PLC on the programming-port protocol.\n"
        "Prints the pseudo-terminal's path as its first line of output (with --plcs N > 1: one "
        "line per PLC)."};
    app.add_option("--profile", o.profile,
                   "The PLC to play: classic (the driver's memory map, classic commands) or a "
                   "family with its whole device set and the extended commands: " +
                       fxsim::profileNames())
        ->type_name("NAME")
        ->capture_default_str();
    auto* link =
        app.add_option("--link", o.link, "Also make a symbolic link PATH to the pseudo-terminal")
            ->type_name("PATH");
    app.add_option("--plcs", o.plcs,
                   "Play N PLCs in one process, each with its own memory, program, faults and "
                   "counters; with N > 1 it prints one line 'plc I PTY ADDRESS' for each (- for "
                   "what it has not) and needs --tcp or --link-prefix")
        ->check(CLI::Range(1u, 1024u))
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--link-prefix", o.linkPrefix,
                   "A pseudo-terminal for each PLC, linked from PREFIX0, PREFIX1, ... (with "
                   "--plcs N > 1 the PLCs have pseudo-terminals only with this)")
        ->type_name("PREFIX")
        ->excludes(link);
    app.add_option("--stamp-ms", o.stampMs,
                   "Run the stamp program: every MS ms each PLC (PLC i at i/N of the period) "
                   "gives D0-D99 new values, toggles M0-M19 and puts the wall clock in ms "
                   "modulo 2^32 into D100 (low word) and D101")
        ->check(CLI::Range(1u, 3600000u))
        ->type_name("MS");
    app.add_option("--tcp", o.tcpPort,
                   "Also serve on 127.0.0.1:PORT, one client at a time (0: any free port); "
                   "prints 127.0.0.1:PORT as the second line. With --plcs N, PLC i serves "
                   "PORT + i (0: each a free port)")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_option("--mc1e-tcp", o.mc1eTcpPort,
                   "Also serve MC protocol 1E frames on TCP 127.0.0.1:PORT, several clients at "
                   "once (FX3 profiles; 0: any free port); prints mc1e tcp://127.0.0.1:PORT")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_option("--mc1e-udp", o.mc1eUdpPort,
                   "Also serve MC protocol 1E frames on UDP 127.0.0.1:PORT (FX3 profiles); "
                   "prints mc1e udp://127.0.0.1:PORT")
        ->check(CLI::Range(0, 65535))
        ->type_name("PORT");
    app.add_flag("--mc1e-ascii", o.mc1eAscii,
                 "1E frames in ASCII code (binary without it), as the adapter's setting");
    app.add_option("--image", o.image, "Load the memory from a JSON image")->type_name("FILE");
    app.add_option("--save", o.save, "Save the memory as a JSON image at exit")->type_name("FILE");
    app.add_option("--baud", o.baud, "Line speed for --pace, any rate")
        ->check(CLI::Range(50u, 4000000u))
        ->capture_default_str();
    app.add_option("--format", o.format,
                   "Character format for --pace: data bits, parity (N, E, O), stop bits")
        ->type_name("7E1|8N1|...")
        ->capture_default_str();
    app.add_flag("--pace", o.pace,
                 "Delay each reply by the line time of the request and the reply");
    app.add_option("--turnaround-ms", o.turnaroundMs, "Delay every reply by this much")
        ->check(CLI::Range(0u, 600000u))
        ->capture_default_str();
    app.add_option("--faults", o.faults,
                   "Faults for successive requests: ok,nak,silent,badsum,short,extra,garbage,"
                   "delay=MS,dup")
        ->type_name("LIST");
    app.add_option("--fault-rate", o.faultRate,
                   "After the --faults list, each request draws a fault with this probability")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("P");
    app.add_option("--fault-kinds", o.faultKinds,
                   "The faults --fault-rate draws from (default: every kind, delay=300)")
        ->type_name("LIST");
    app.add_option("--seed", o.seed, "Seed of the fault and garbage generator")
        ->capture_default_str();
    app.add_option("--char-timeout-ms", o.charTimeoutMs,
                   "Drop a partial frame after this long without a character")
        ->check(CLI::Range(1u, 600000u))
        ->capture_default_str();
    app.add_flag("--scan", o.scan,
                 "Run the demo program: D0 counts every 100 ms, Y0 blinks (family profiles: "
                 "also M101-M107 count and D7000 holds a float wave)");
    app.add_flag("--stats", o.stats, "Print request, reply and fault counts at exit");
    app.add_flag("--trace", o.trace, "Log every request and reply to stderr");
    app.add_option("--protocol", o.protocol,
                   "programming (the programming port, one PLC) or computer-link (the dedicated "
                   "protocol: a line of stations, each a PLC of the profile)")
        ->check(CLI::IsMember({"programming", "computer-link"}))
        ->capture_default_str();
    app.add_option("--stations", o.stations,
                   "computer-link: the stations on the line, 0-15, comma-separated")
        ->type_name("LIST")
        ->capture_default_str();
    app.add_option("--link-format", o.linkFormat,
                   "computer-link: format 1, or 4 (CR LF after every block)")
        ->check(CLI::IsMember({1u, 4u}))
        ->capture_default_str();
    app.add_flag("--no-sum", o.noSum, "computer-link: no sum check in the blocks");
    app.add_option("--control", o.control,
                   "computer-link: make a FIFO at PATH that takes 'off N', 'on N' (station N's "
                   "power) and 'remote off|on' lines")
        ->type_name("PATH");
    CLI11_PARSE(app, argc, argv);

    const auto script = fxsim::parseFaultList(o.faults);
    const auto pool = fxsim::parseFaultList(o.faultKinds);
    if (!script || !pool) {
        std::fprintf(stderr, "fxsim: bad fault list '%s'\n",
                     (!script ? o.faults : o.faultKinds).c_str());
        return 2;
    }
    const fxsim::Profile* profile = fxsim::findProfile(o.profile);
    if (!profile) {
        std::fprintf(stderr, "fxsim: unknown profile '%s' (one of %s)\n", o.profile.c_str(),
                     fxsim::profileNames().c_str());
        return 2;
    }
    const auto bits = fxsim::bitsPerChar(o.format);
    if (!bits) {
        std::fprintf(stderr, "fxsim: bad character format '%s' (e.g. 7E1, 8N1, 7E2)\n",
                     o.format.c_str());
        return 2;
    }
    o.bitsPerChar = *bits;
    if ((o.mc1eTcpPort >= 0 || o.mc1eUdpPort >= 0) &&
        !fxclient::mc1e::modelOfFamily(profile->family)) {
        std::fprintf(
            stderr, "fxsim: --mc1e-tcp and --mc1e-udp need an FX3 profile (fx3g, fx3u), not '%s'\n",
            o.profile.c_str());
        return 2;
    }
    if (const std::string refused = refusedWithManyPlcs(o); !refused.empty()) {
        std::fprintf(stderr, "fxsim: %s\n", refused.c_str());
        return 2;
    }
    // PLC i's faults come from seed + i.
    std::vector<std::unique_ptr<Plc>> plcs;
    for (uint32_t i = 0; i < o.plcs; ++i) {
        plcs.push_back(std::make_unique<Plc>(
            *profile, fxsim::FaultPlan(*script, o.faultRate, o.seed + i, *pool)));
    }
    Plc& plc = *plcs[0];
    std::unique_ptr<fxsim::LinkLine> line;
    if (o.protocol == "computer-link") {
        std::vector<uint32_t> numbers;
        for (size_t at = 0; at <= o.stations.size();) {
            const size_t comma = std::min(o.stations.find(',', at), o.stations.size());
            const std::string item = o.stations.substr(at, comma - at);
            char* end = nullptr;
            const unsigned long n = std::strtoul(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || n > fxclient::link::kLastStation ||
                std::find(numbers.begin(), numbers.end(), n) != numbers.end()) {
                std::fprintf(stderr, "fxsim: bad station '%s' in --stations (0-15, each once)\n",
                             item.c_str());
                return 2;
            }
            numbers.push_back(static_cast<uint32_t>(n));
            at = comma + 1;
        }
        if (profile->family == fxsim::Family::kAuto) {
            std::fprintf(stderr, "fxsim: the computer link needs a family profile (%s)\n",
                         fxsim::profileNames().c_str());
            return 2;
        }
        if (!o.save.empty()) {
            std::fprintf(stderr, "fxsim: --save serves the programming port only\n");
            return 2;
        }
        line = std::make_unique<fxsim::LinkLine>(
            numbers, *profile, fxclient::link::Framing{o.linkFormat, !o.noSum},
            fxsim::FaultPlan(*script, o.faultRate, o.seed, *pool), o.charTimeoutMs);
    }
    if (!o.image.empty()) {
        try {
            fxsim::loadImage(plc.memory(), o.image);
        } catch (const std::exception& e) {
            fail(e.what());
        }
        plc.memory().setModelCodes();  // the profile names the model, not the image
        for (uint32_t i = 1; i < o.plcs; ++i) {
            plcs[i]->memory() = plc.memory();
        }
        if (line) {
            for (const uint32_t n : line->stations()) {
                try {
                    fxsim::loadImage(line->station(n)->memory(), o.image);
                } catch (const std::exception& e) {
                    fail(e.what());
                }
                line->station(n)->memory().setModelCodes();
            }
        }
    }

    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        failErrno("pipe");
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    if (o.plcs > 1) {
        // Every PLC takes a descriptor or more for its port, client and pty.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Sim>> sims;
    for (uint32_t i = 0; i < o.plcs; ++i) {
        sims.push_back(std::make_unique<Sim>(o, *plcs[i], line.get(), i, start));
    }
    Plant plant(o, sims, start);
    plant.open();
    plant.run();
    plant.finish();

    int rc = 0;
    if (!o.save.empty()) {
        try {
            fxsim::saveImage(plc.memory(), o.save);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fxsim: %s\n", e.what());
            rc = 1;
        }
    }
    if (o.stats) {
        const fxsim::Stats total = plant.stats();
        std::fputs(fxsim::formatStats(total).c_str(), stderr);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto us = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
        };
        const double cpuUs = us(usage.ru_utime) + us(usage.ru_stime);
        std::fprintf(stderr, "fxsim stats: plcs=%u cpu_us_per_request=%.1f\n", o.plcs,
                     total.requests > 0 ? cpuUs / static_cast<double>(total.requests) : 0.0);
    }
    return rc;
}

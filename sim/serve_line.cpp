// The programming port and the computer link: one pty and one TCP client
// per PLC, a framer on each, and the computer link's control FIFO.
#include "serve.h"

namespace fxsim::serve {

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

void Sim::openTcp() {
    if (opt_.tcpPort < 0) {
        return;
    }
    // PLC i of several on BASE + i, or each on a free port.
    const int port = opt_.tcpPort == 0 ? 0 : opt_.tcpPort + static_cast<int>(index_);
    std::tie(listener_, tcpPort_) = listenOn(SOCK_STREAM, port);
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
        trace(ch.name, a, Wire::kLine);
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

}  // namespace fxsim::serve

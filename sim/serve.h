// The parts of fxsim's event loop its serving files share: the options,
// one PLC's connections (Sim) and the loop over every PLC (Plant). Each
// served protocol has its own file: serve_line.cpp (the programming port and
// the computer link, on the pty and TCP), serve_mc1e.cpp (MC protocol 1E on
// TCP and UDP), serve_slmp.cpp (SLMP for the FX5 profiles, TCP and UDP);
// serve.cpp holds what they share, plant.cpp the loop.
#pragma once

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
#include <deque>
#include <map>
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
#include "slmp_server.h"

namespace fxsim::serve {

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
    int slmpTcpPort = -1;
    int slmpUdpPort = -1;
    bool slmpAscii = false;
    std::string slmpPassword;
    bool fx5 = false;  // an FX5 profile: SLMP only, no pty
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
    kSlConn,
    kSlListener,
    kSlUdp,
    kKinds
};

// The signal pipe: the handler writes a byte, the loop wakes and ends.
extern int gSignalPipe[2];

[[noreturn]] void failErrno(const std::string& what);
[[noreturn]] void fail(const std::string& what);
void setNonBlocking(int fd);
std::string show(std::string_view bytes);
std::string show1e(std::string_view bytes, bool ascii);
std::pair<int, unsigned> listenOn(int type, int port);
void watchFd(int epoll, int fd, Kind kind, uint32_t plc = 0);
std::string repeated(const Action& a);
std::unique_ptr<fxsim::Framer> framerFor(Plc& plc, fxsim::LinkLine* line, uint32_t timeoutMs);
void scanMemory(fxsim::Memory& mem, uint64_t ticks);
void stampMemory(fxsim::Memory& mem, uint64_t count, uint64_t wallMs);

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

// One SLMP TCP connection; with 4E several replies may wait in order.
struct SlmpConn {
    int fd = -1;
    std::string name;
    fxsim::SlmpStream stream;
    std::deque<std::pair<std::string, Clock::time_point>> pending;

    SlmpConn(int f, std::string n, fxsim::Fx5Plc& plc, uint32_t timeoutMs)
        : fd(f), name(std::move(n)), stream(plc, timeoutMs) {}
};

// How a trace shows bytes: line frames, or MC frames in their code.
enum class Wire : uint8_t { kLine, kMc1e, kSlmp };

// A 1E or SLMP UDP reply waiting for its time.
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
    void openSlmp();
    // The FX5 PLC SLMP serves (FX5 profiles), or null.
    void setFx5(fxsim::Fx5Plc* plc) { fx5_ = plc; }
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
    void trace(const std::string& name, const Action& a, Wire wire) const;
    uint64_t replyWaitUs(const Action& a) const;
    void acceptMc1e();
    void readMc1e(Mc1eConn& c);
    void readDatagram();
    void flushMc1e(Clock::time_point now);
    // A TCP client of `listener`, set up and traced as `name`; -1 if none.
    int acceptFrom(int listener, const std::string& name);
    // Reads a connection; on end or error it traces, closes and sets fd -1.
    ssize_t readConn(int& fd, const std::string& name, char* buf, size_t size);
    // Sends the datagrams that are due from `sock`.
    static void flushDatagrams(int sock, std::vector<Datagram>& out, Clock::time_point now);
    void acceptSlmp();
    void readSlmp(SlmpConn& c);
    void readSlmpDatagram();
    void flushSlmp(Clock::time_point now);
    fxclient::mc1e::Code mc1eCode() const {
        return opt_.mc1eAscii ? fxclient::mc1e::Code::kAscii : fxclient::mc1e::Code::kBinary;
    }
    // The PLC the Ethernet adapter sits on: on a computer link, the lowest
    // station, so that both sides reach one memory as on a real FX3U.
    Plc& adapterPlc() { return line_ ? *line_->station(line_->stations().front()) : plc_; }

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
    fxsim::Fx5Plc* fx5_ = nullptr;
    int slListener_ = -1;
    int slUdp_ = -1;
    unsigned slTcpPort_ = 0;
    unsigned slUdpPort_ = 0;
    uint64_t slClients_ = 0;
    std::vector<std::unique_ptr<SlmpConn>> slConns_;
    std::vector<Datagram> slOut_;
    std::map<uint64_t, fxsim::Fx5Plc::Session> slSessions_;  // by UDP sender address
    bool linked_ = false;
    Clock::time_point start_;
    Clock::time_point nextStamp_ = Clock::time_point::max();
    uint64_t stamps_ = 0;
    Clock::time_point scheduled_ = Clock::time_point::max();
};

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

}  // namespace fxsim::serve

// The fxsim program on a real pseudo-terminal and a loopback socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using fxsim_test::wire;

const std::string kEnq = "\x05";
const std::string kAck = "\x06";
const std::string kReadD100 = wire("010C802", "71");
const std::string kWriteD100 = wire("110C8023412", "3C");

// fxsim as a child process with its stdout and stderr on pipes.
class Fxsim {
  public:
    explicit Fxsim(const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(FXSIM_BINARY)};
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(FXSIM_BINARY, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Fxsim() {
        if (pid_ > 0) {
            stop();
        }
        close(out_);
        close(err_);
    }

    std::string line() {
        std::string s;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') {
            s += c;
        }
        return s;
    }

    // Everything left on stdout, up to its end.
    std::string rest() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) {
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }

    // SIGTERM; returns the exit status and keeps stderr in `errors`.
    int stop() {
        kill(pid_, SIGTERM);
        char buf[4096];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) {
            errors.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string errors;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

int openPort(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Sends `request` and collects up to `want` bytes within `timeoutMs`.
std::string exchange(int fd, const std::string& request, size_t want, int timeoutMs = 2000) {
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string tempDir() {
    char dir[] = "/tmp/fxsim-test-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

// A client that takes the port exclusively and closes it without giving the
// mode back (as a crashed program leaves it), then opens it again. Runs as
// an unprivileged user, since root passes the exclusive mode anyway.
bool reopensAfterExclusiveClose(const std::string& path) {
    if (geteuid() == 0 && chmod(path.c_str(), 0666) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        const int fd = openPort(path);
        if (fd < 0 || ioctl(fd, TIOCEXCL) != 0) {
            _exit(4);
        }
        close(fd);
        for (int i = 0; i < 200; ++i) {  // fxsim notices the close within moments
            const int again = openPort(path);
            if (again >= 0) {
                const bool ok = exchange(again, "\x05", 1) == "\x06";
                close(again);
                _exit(ok ? 0 : 5);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exit(6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Fxsim, ServesThePtyAcrossCloseAndReopen) {
    const std::string dir = tempDir();
    const std::string link = dir + "/plc";
    Fxsim sim({"--link", link});
    const std::string path = sim.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, path);

    int fd = openPort(link);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, kEnq, 1), kAck);
    EXPECT_EQ(exchange(fd, kWriteD100, 1), kAck);
    close(fd);

    fd = openPort(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, kReadD100, 8), wire("3412", "CD"));
    close(fd);

    EXPECT_TRUE(reopensAfterExclusiveClose(path));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(access(link.c_str(), F_OK) == 0) << "link left behind";
    rmdir(dir.c_str());
}

TEST(Fxsim, SigtermSavesTheImageAndPrintsStats) {
    const std::string dir = tempDir();
    const std::string in = dir + "/in.json";
    const std::string out = dir + "/out.json";
    std::ofstream(in) << R"({"D100": 4660, "Y0": 1})";
    Fxsim sim({"--image", in, "--save", out, "--stats", "--faults", "nak,silent"});
    const std::string path = sim.line();
    const int fd = openPort(path);
    ASSERT_GE(fd, 0);
    const std::string writeM10 = fxsim_test::frame("101010104");  // M8..M15 = 0x04
    EXPECT_EQ(exchange(fd, writeM10, 1), "\x15");                 // nak: not stored
    EXPECT_EQ(exchange(fd, writeM10, 1, 300), "");                // silent
    EXPECT_EQ(exchange(fd, writeM10, 1), kAck);
    EXPECT_EQ(exchange(fd, kReadD100, 8), wire("3412", "CD"));
    close(fd);
    EXPECT_EQ(sim.stop(), 0);

    std::ifstream saved(out);
    const auto image = nlohmann::json::parse(saved);
    EXPECT_EQ(image, nlohmann::json::parse(R"({"Y0": 1, "M10": 1, "D100": 4660})"));
    EXPECT_NE(sim.errors.find("requests=4 enq=0 read=1 write=3 stored=1"), std::string::npos)
        << sim.errors;
    EXPECT_NE(sim.errors.find("faults nak=1 silent=1 "), std::string::npos) << sim.errors;
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
}

// A reply held back by a delay fault must not turn up as the answer to the
// request the client sends after giving up on it.
TEST(Fxsim, LateReplyGivesWayToTheNextRequest) {
    Fxsim sim({"--faults", "delay=400", "--stats"});
    const int fd = openPort(sim.line());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, kEnq, 1, 150), "");
    // One byte more than the data reply: nothing may follow it.
    EXPECT_EQ(exchange(fd, kReadD100, 9, 700), wire("0000", "C3"));
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(sim.errors.find("cancelled=1"), std::string::npos) << sim.errors;
}

TEST(Fxsim, RefusesBadOptionsAndImages) {
    const std::string dir = tempDir();
    const std::string bad = dir + "/bad.json";
    std::ofstream(bad) << R"({"Q1": 1})";
    Fxsim faults({"--faults", "nak,sometimes"});
    EXPECT_EQ(faults.line(), "");
    EXPECT_EQ(faults.stop(), 2);
    Fxsim image({"--image", bad});
    EXPECT_EQ(image.line(), "");
    EXPECT_EQ(image.stop(), 1);
    EXPECT_NE(image.errors.find("Q1"), std::string::npos) << image.errors;
    for (const auto& [option, value] :
         {std::pair{"--profile", "fx9"}, {"--format", "7X1"}, {"--protocol", "modbus"}}) {
        Fxsim sim({option, value});
        EXPECT_EQ(sim.line(), "");
        EXPECT_EQ(sim.stop(), 2);
        EXPECT_NE(sim.errors.find(value), std::string::npos) << sim.errors;
    }
    std::remove(bad.c_str());
    rmdir(dir.c_str());
}

// The help is the first thing a user reads: it names every side fxsim
// serves, by the words the guides use, and shows them in examples.
TEST(Fxsim, HelpNamesEverySideItServes) {
    Fxsim help({"--help"});
    const std::string out = help.rest();
    EXPECT_EQ(help.stop(), 0);
    // The options' own lines name their flags; these words come from the
    // description and the epilogue.
    for (const char* words :
         {"programming port", "computer link", "MC protocol 1E", "SLMP", "3E and 4E",
          "control FIFO", "one memory", "an FX5 (fx5u", "Examples:", "Exit status:"}) {
        EXPECT_NE(out.find(words), std::string::npos) << words;
    }
}

// Each example of the help starts and serves (on free ports, with its
// paths in a fresh directory).
TEST(Fxsim, HelpExamplesStartAndServe) {
    Fxsim help({"--help"});
    std::istringstream text(help.rest());
    help.stop();
    const std::string dir = tempDir();
    int examples = 0;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("  fxsim ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(8));
        std::vector<std::string> args;
        for (std::string w; words >> w;) {
            const bool port =
                !args.empty() && (args.back().ends_with("-tcp") || args.back().ends_with("-udp"));
            args.push_back(port ? "0" : w.rfind("/tmp/", 0) == 0 ? dir + "/" + w.substr(5) : w);
        }
        Fxsim sim(args);
        EXPECT_NE(sim.line(), "") << line;
        EXPECT_EQ(sim.stop(), 0) << line << "\n" << sim.errors;
        ++examples;
    }
    EXPECT_GE(examples, 4);
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "fxsim left files in " << dir;
}

int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Fxsim, TcpServesOneClientAtATime) {
    Fxsim sim({"--tcp", "0"});
    sim.line();
    const std::string addr = sim.line();
    ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
    const auto port = static_cast<uint16_t>(std::stoi(addr.substr(10)));

    const int first = connectTo(port);
    ASSERT_GE(first, 0);
    EXPECT_EQ(exchange(first, kWriteD100, 1), kAck);
    const int second = connectTo(port);  // busy: accepted and closed at once
    ASSERT_GE(second, 0);
    char c;
    EXPECT_EQ(read(second, &c, 1), 0);
    close(second);
    close(first);

    std::string reply;
    for (int i = 0; i < 50 && reply.empty(); ++i) {  // until fxsim has seen the close
        const int third = connectTo(port);
        ASSERT_GE(third, 0);
        reply = exchange(third, kReadD100, 8, 200);
        close(third);
    }
    EXPECT_EQ(reply, wire("3412", "CD"));
}

TEST(Fxsim, ScanCountsAndPaceDelaysReplies) {
    // 19 characters of 11 bits (7E2) at 550 baud are 380 ms on the line.
    Fxsim sim({"--scan", "--pace", "--baud", "550", "--format", "7E2"});
    const int fd = openPort(sim.line());
    ASSERT_GE(fd, 0);
    const std::string readD0 = fxsim_test::frame("0100002");
    auto value = [&] {
        const auto start = Clock::now();
        const std::string r = exchange(fd, readD0, 8);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(375));
        EXPECT_EQ(r.size(), 8u);
        return r.size() == 8 ? std::stoi(r.substr(3, 2) + r.substr(1, 2), nullptr, 16) : -1;
    };
    const int first = value();
    const int second = value();
    EXPECT_GE(second, first + 2);
    close(fd);
}

// The bytes of a data reply, or nothing for any other reply.
std::vector<uint8_t> dataOf(const std::string& reply) {
    std::vector<uint8_t> out;
    if (reply.size() < 4 || reply[0] != '\x02' || reply[reply.size() - 3] != '\x03') {
        return out;
    }
    for (size_t i = 1; i + 3 < reply.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(reply.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The FX3U profile on TCP, with its program running: the float in D7000
// moves, a forced M100 stays as forced while the program changes its
// neighbours M101-M103, and the trace names the force commands.
TEST(Fxsim, Fx3uOnTcpForcesABitWhileTheProgramRuns) {
    Fxsim sim({"--profile", "fx3u", "--tcp", "0", "--trace", "--scan"});
    sim.line();
    const std::string addr = sim.line();
    const int fd = connectTo(static_cast<uint16_t>(std::stoi(addr.substr(10))));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, fxsim_test::frame("E76440"), 1), kAck);  // M100 on (bit 4064)

    std::vector<float> floats;
    std::vector<int> neighbours;
    for (int i = 0; i < 6; ++i) {
        const auto m = dataOf(exchange(fd, fxsim_test::frame("E00880C01"), 6));  // M96-M103
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0] & 0x10, 0x10) << "M100 lost its forced state";
        neighbours.push_back(m[0] >> 5);
        const auto f = dataOf(exchange(fd, fxsim_test::frame("E0076B004"), 12));  // D7000-D7001
        ASSERT_EQ(f.size(), 4u);
        uint32_t bits = 0;
        for (size_t b = 4; b-- > 0;) {
            bits = bits << 8 | f[b];
        }
        floats.push_back(std::bit_cast<float>(bits));
        EXPECT_GE(floats.back(), 0.0f);
        EXPECT_LE(floats.back(), 100.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(130));
    }
    EXPECT_NE(std::count(neighbours.begin(), neighbours.end(), neighbours[0]), 6);
    EXPECT_NE(std::count(floats.begin(), floats.end(), floats[0]), 6);

    EXPECT_EQ(exchange(fd, fxsim_test::frame("E86440"), 1), kAck);         // M100 off
    const auto m = dataOf(exchange(fd, fxsim_test::frame("0010C01"), 6));  // classic view
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0] & 0x10, 0);
    close(fd);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(sim.errors.find("E76440<ETX>4D  force on M100 (E7 4064)"), std::string::npos)
        << sim.errors;
    EXPECT_NE(sim.errors.find("force off M100 (E8 4064)"), std::string::npos);
    EXPECT_NE(sim.errors.find("read 4 bytes at D7000 (E00 76B0 04)"), std::string::npos);
}

// The "plc I PTY ADDRESS" lines of several PLCs: each one's pty ("-" for
// none) and TCP port.
std::vector<std::pair<std::string, uint16_t>> plcLines(Fxsim& sim, size_t n) {
    std::vector<std::pair<std::string, uint16_t>> out;
    for (size_t i = 0; i < n; ++i) {
        std::istringstream line(sim.line());
        std::string word;
        std::string index;
        std::string pty;
        std::string addr;
        line >> word >> index >> pty >> addr;
        EXPECT_EQ(word + " " + index, "plc " + std::to_string(i));
        EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
        out.emplace_back(pty, addr.size() > 10 ? std::stoi(addr.substr(10)) : 0);
    }
    return out;
}

// A value of D<n> from a read of the classic space (D0 at 0x1000).
int readD(int fd, int n) {
    char body[16];
    std::snprintf(body, sizeof body, "0%04X02", 0x1000 + 2 * n);
    const auto d = dataOf(exchange(fd, fxsim_test::frame(body), 8));
    return d.size() == 2 ? d[0] | d[1] << 8 : -1;
}

// Three PLCs on three ports and three linked ptys: a write reaches only its
// own PLC's memory, each pty is served (and recovers from a client's
// exclusive close) on its own, and the counters add up over the PLCs.
TEST(Fxsim, ManyPlcsKeepTheirOwnMemories) {
    const std::string dir = tempDir();
    Fxsim sim({"--plcs", "3", "--tcp", "0", "--link-prefix", dir + "/plc", "--stats", "--trace"});
    const auto plcs = plcLines(sim, 3);
    ASSERT_EQ(plcs.size(), 3u);
    std::vector<int> fds;
    for (const auto& [pty, port] : plcs) {
        EXPECT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
        fds.push_back(connectTo(port));
        ASSERT_GE(fds.back(), 0);
    }
    EXPECT_EQ(exchange(fds[0], fxsim_test::frame("11014023412"), 1), kAck);  // D10 = 0x1234
    EXPECT_EQ(readD(fds[0], 10), 0x1234);
    EXPECT_EQ(readD(fds[1], 10), 0);
    EXPECT_EQ(readD(fds[2], 10), 0);
    for (const int fd : fds) {
        close(fd);
    }

    EXPECT_TRUE(reopensAfterExclusiveClose(plcs[1].first));
    const int pty2 = openPort(dir + "/plc2");
    ASSERT_GE(pty2, 0);
    EXPECT_EQ(exchange(pty2, fxsim_test::frame("11014027856"), 1), kAck);
    EXPECT_EQ(readD(pty2, 10), 0x5678);
    close(pty2);

    EXPECT_EQ(sim.stop(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(access((dir + "/plc" + std::to_string(i)).c_str(), F_OK), 0) << "link left";
    }
    rmdir(dir.c_str());
    EXPECT_NE(sim.errors.find("fxsim: plc 2 tcp <- <STX>0101402"), std::string::npos) << sim.errors;
    EXPECT_NE(sim.errors.find("requests=7 enq=1 read=4 write=2 stored=2"), std::string::npos)
        << sim.errors;
    EXPECT_NE(sim.errors.find("fxsim stats: plcs=3 cpu_us_per_request="), std::string::npos);
}

// The stamp program, with one PLC and with two: D100/D101 hold the wall
// clock of the last change (well within the last seconds), and D0 moves.
TEST(Fxsim, StampPutsTheWallClockIntoEveryPlc) {
    for (const size_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        Fxsim sim({"--plcs", std::to_string(n), "--tcp", "0", "--stamp-ms", "50"});
        std::vector<uint16_t> ports;
        if (n == 1) {
            EXPECT_EQ(sim.line().rfind("/dev/pts/", 0), 0u);
            ports.push_back(static_cast<uint16_t>(std::stoi(sim.line().substr(10))));
        } else {
            for (const auto& [pty, port] : plcLines(sim, n)) {
                EXPECT_EQ(pty, "-");
                ports.push_back(port);
            }
        }
        for (const uint16_t port : ports) {
            const int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            const auto before = readD(fd, 0);
            // D0-D101 in one read: the stamp and the values it came with.
            const auto d = dataOf(exchange(fd, fxsim_test::frame("01000CC"), 412));
            ASSERT_EQ(d.size(), 204u);
            const auto word = [&](size_t k) { return d[2 * k] | d[2 * k + 1] << 8; };
            EXPECT_EQ(word(99), (word(0) + 99) & 0x7FFF);
            const uint32_t stamp = static_cast<uint32_t>(word(100) | word(101) << 16);
            const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            const uint32_t age = static_cast<uint32_t>(wall.count()) - stamp;
            EXPECT_LT(age, 5000u) << "stamp " << stamp;
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            EXPECT_NE(readD(fd, 0), before);
            close(fd);
        }
        EXPECT_EQ(sim.stop(), 0);
    }
}

// What several PLCs cannot have, and what they need.
TEST(Fxsim, ManyPlcsRefuseOnePlcOptions) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--save", "/tmp/x.json"}, "--save serves one PLC only"},
        {{"--control", "/tmp/x.fifo"}, "--control serves one PLC only"},
        {{"--protocol", "computer-link", "--profile", "fx3u"}, "--protocol computer-link"},
        {{"--profile", "fx3u", "--mc1e-tcp", "0"}, "--mc1e-tcp"},
        {{"--profile", "fx3u", "--mc1e-udp", "0"}, "--mc1e-udp"},
        {{"--link", "/tmp/x"}, "--link (use --link-prefix)"},
        {{}, "--plcs 4 needs --tcp or --link-prefix"},
    };
    for (const auto& [args, message] : cases) {
        std::vector<std::string> argv{"--plcs", "4"};
        if (message.find("needs") == std::string::npos) {
            argv.insert(argv.end(), {"--tcp", "0"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        Fxsim sim(argv);
        EXPECT_EQ(sim.line(), "") << message;
        EXPECT_EQ(sim.stop(), 2) << message;
        EXPECT_NE(sim.errors.find(message), std::string::npos) << sim.errors;
    }
    Fxsim ports({"--plcs", "4", "--tcp", "65533"});
    EXPECT_EQ(ports.line(), "");
    EXPECT_EQ(ports.stop(), 2);
    EXPECT_NE(ports.errors.find("--tcp 65533 leaves no port for PLC 3"), std::string::npos)
        << ports.errors;
}

}  // namespace

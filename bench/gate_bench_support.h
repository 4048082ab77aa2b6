// The plumbing of the fxgate benchmarks (zelfx_gateway_bench,
// zelfx_scale_bench): programs they start and stop, what /proc says of them,
// a bounded HTTP GET, interrupts, and percentiles.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelbench {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

[[noreturn]] inline void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// SIGINT, SIGTERM or SIGHUP: the run ends at its next wait, and every
// process it started is stopped on the way out.
inline std::atomic<bool> gInterrupted{false};

inline void onSignal(int) {
    gInterrupted = true;
}

inline void checkInterrupted() {
    if (gInterrupted) {
        fail("interrupted");
    }
}

// Sleeps in short steps, so that a signal ends the run soon.
inline void pause(double secondsToWait) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(secondsToWait));
    while (Clock::now() < until) {
        checkInterrupted();
        std::this_thread::sleep_for(
            std::min<Clock::duration>(milliseconds(50), until - Clock::now()));
    }
    checkInterrupted();
}

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs `body` with a fresh temporary directory (removed afterwards), stops
// at SIGINT, SIGTERM or SIGHUP, and turns a failure into a message on
// stderr and exit status 1.
template <typename Body>
int runInTempDir(const char* program, Body body) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, onSignal);
    }
    std::string dir = std::string("/tmp/") + program + "-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
    try {
        status = body(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}

// ---------------------------------------------------------------------------
// Child processes

// A program started by the benchmark: stdout readable line by line (bounded
// waits), stderr into a file. Stopped with SIGTERM, then SIGKILL.
class Child {
  public:
    // `cpu` >= 0 pins the program to that processor.
    Child(const std::vector<std::string>& args, const std::string& errFile, int cpu = -1) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            fail("pipe failed");
        }
        pid_ = fork();
        if (pid_ < 0) {
            fail("fork failed");
        }
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // also when the benchmark is killed
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(static_cast<size_t>(cpu), &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], STDOUT_FILENO);
            if (err >= 0) {
                dup2(err, STDERR_FILENO);
            }
            std::vector<char*> argv;
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Child() {
        stop();
        if (out_ >= 0) {
            close(out_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Whether it has ended on its own.
    bool exited() {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ <= 0;
    }

    // The next line on stdout; empty at end of file or when the deadline passed.
    std::string line(TimePoint deadline) {
        std::string s;
        while (true) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char c;
            if (read(out_, &c, 1) != 1) {
                return {};
            }
            if (c == '\n') {
                return s;
            }
            s.push_back(c);
        }
    }

    // SIGTERM, up to `grace` for the exit, then SIGKILL. The exit status.
    int stop(milliseconds grace = milliseconds(5000)) {
        if (pid_ <= 0) {
            return status_;
        }
        kill(pid_, SIGTERM);
        const auto until = Clock::now() + grace;
        while (waitpid(pid_, &status_, WNOHANG) == 0) {
            if (Clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                break;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        pid_ = -1;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
};

// The whole of a small file, such as one under /proc.
inline std::string readSmallFile(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

// The last lines of a log, for an error message (the logs go with the
// temporary directory).
inline std::string tail(const std::string& text, size_t lines = 5) {
    size_t at = text.size();
    for (size_t n = 0; n <= lines; ++n) {
        const size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (nl == std::string::npos) {
            return text;
        }
        at = nl;
    }
    return text.substr(at + 1);
}

// User + system CPU seconds of a process, from /proc/PID/stat.
inline double processCpuSeconds(pid_t pid) {
    const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = text.rfind(')');  // the name may hold spaces; field 3 follows it
    if (at == std::string::npos) {
        return -1;
    }
    unsigned long long ticks = 0;
    for (int field = 3; field <= 15; ++field) {
        at = text.find_first_not_of(' ', text.find(' ', at));
        if (at == std::string::npos) {
            return -1;
        }
        if (field >= 14) {  // utime, stime
            unsigned long long v = 0;
            std::from_chars(text.data() + at, text.data() + text.size(), v);
            ticks += v;
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/PID/status, in KiB.
inline long processStatusKiB(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// GET http://127.0.0.1:port/path; the body, or empty on any failure.
inline std::string httpGet(uint16_t port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req =
            "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[16384];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                reply.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const size_t body = reply.find("\r\n\r\n");
    return reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") < body ? reply.substr(body + 4)
                                                                        : std::string();
}

struct Percentiles {
    size_t n = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

inline Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    p.n = v.size();
    if (v.empty()) {
        return p;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    p.p50 = at(0.5);
    p.p99 = at(0.99);
    p.max = v.back();
    return p;
}

inline double median(std::vector<double> v) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Sum (seconds) and count of every PLC's scan histogram in the gateway's
// /metrics, by the number of its name ("p007": 7); nullopt when the gateway
// did not answer.
inline std::optional<std::map<int, std::pair<double, double>>> scrapeScans(uint16_t port) {
    const std::string text = httpGet(port, "/metrics");
    if (text.empty()) {
        return std::nullopt;
    }
    std::map<int, std::pair<double, double>> out;
    const std::string family = "fxgate_plc_scan_duration_seconds_";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(family, 0) != 0) {
            continue;
        }
        const std::string rest = line.substr(family.size());
        const bool sum = rest.rfind("sum{", 0) == 0;
        const size_t q = rest.find("plc=\"p");
        const size_t space = rest.rfind(' ');
        if ((!sum && rest.rfind("count{", 0) != 0) || q == std::string::npos ||
            space == std::string::npos) {
            continue;
        }
        int p = -1;
        std::from_chars(rest.data() + q + 6, rest.data() + rest.size(), p);
        if (p >= 0) {
            (sum ? out[p].first : out[p].second) = std::stod(rest.substr(space + 1));
        }
    }
    return out;
}

}  // namespace zelbench

// fxclient_slmp_bench: 300 FX5U tags (D, R, W, M, X, Y, LCN) read over SLMP
// on loopback TCP from fxsim, in binary and ASCII, 3E and 4E:
//  - packed: the 300 tags through one read plan (its blocks joined into
//    multi-block 0406 and random 0403 reads: the fewest requests the
//    limits allow);
//  - grouped: one read per run of neighbouring tags (without multi-block
//    reads);
//  - tag by tag: one read per tag;
//  - the floor: one raw one-word 3E request and its reply on a socket,
//    written out here, to the same fxsim.
// Requests per scan are fxsim's own count (--stats). CPU is the bench
// process's (the client side) per scan.
//
// Usage: fxclient_slmp_bench [--smoke]   (--smoke: a few scans, for CI)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fxsim_process.h"
#include "process_cpu.h"
#include "zelfx/fxclient.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    const char* head;
    uint32_t points;
};

// 300 tags: D0-D99, R0-R49, W0-W3F, M0-M31, X0-X17, Y0-Y17 and LCN0-LCN21
// (ASCII: D100-D121 in place of LCN, whose ASCII code is not known).
std::vector<Run> tagRuns(bool ascii) {
    return {{"D0", 100},
            {"R0", 50},
            {"W0", 64},
            {"M0", 32},
            {"X0", 16},
            {"Y0", 16},
            ascii ? Run{"D100", 22} : Run{"LCN0", 22}};
}

uint64_t requestsOf(const std::string& stats) {
    const auto at = stats.find("requests=");
    return at == std::string::npos ? 0 : std::stoull(stats.substr(at + 9));
}

struct Figures {
    double msPerScan = 0;
    double cpuUsPerScan = 0;
    double requestsPerScan = 0;
};

template <typename F>
Figures measure(bool ascii, int scans, F&& scan) {
    std::vector<std::string> args{"--profile", "fx5u", "--slmp-tcp", "0", "--stats"};
    if (ascii) {
        args.push_back("--slmp-ascii");
    }
    // The family is named and no password is set: opening sends nothing,
    // and fxsim's count is the timed scans' alone.
    zeltest::FxsimProcess timed(FXSIM_PATH, args);
    const std::string timedPort = timed.path().substr(5);
    Figures f;
    scan(timedPort, 0);
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    scan(timedPort, scans);
    const auto t1 = Clock::now();
    const double cpu1 = processCpuSeconds();
    const uint64_t requests = requestsOf(timed.stop());
    f.msPerScan = std::chrono::duration<double, std::milli>(t1 - t0).count() / scans;
    f.cpuUsPerScan = (cpu1 - cpu0) * 1e6 / scans;
    f.requestsPerScan = static_cast<double>(requests) / scans;
    return f;
}

// Scans with one client; scans == 0 only opens it.
struct ClientScan {
    bool ascii;
    bool frame4e;
    int mode;  // 0: grouped, 1: tag by tag, 2: packed (a read plan)
    std::unique_ptr<fxclient::Client> client;
    std::string openedOn;
    std::optional<fxclient::ReadPlan> plan;

    static void fail(const fxclient::Error& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        std::exit(1);
    }

    int operator()(const std::string& port, int scans) {
        if (!client || openedOn != port) {
            fxclient::Options o;
            o.port = port;
            o.protocol = fxclient::Protocol::kSlmp;
            o.slmp.frame4e = frame4e;
            o.slmp.ascii = ascii;
            o.family = fxclient::Family::kFX5U;
            auto c = fxclient::Client::create(o);
            if (!c) {
                fail(c.error());
            }
            client = std::move(*c);
            openedOn = port;
            std::vector<fxclient::TagRef> tags;
            for (const Run& r : tagRuns(ascii)) {
                const fxclient::Device head = *fxclient::parseDevice(r.head);
                for (uint32_t k = 0; k < r.points; ++k) {
                    const fxclient::Device d{head.kind, head.number + k, -1};
                    tags.push_back({d, fxclient::defaultType(d)});
                }
            }
            auto p = client->plan(tags);
            if (!p) {
                fail(p.error());
            }
            plan = std::move(*p);
        }
        for (int i = 0; i < scans; ++i) {
            if (mode == 2) {
                for (const auto& v : client->execute(*plan)) {
                    if (!v) {
                        fail(v.error());
                    }
                }
                continue;
            }
            for (const Run& r : tagRuns(ascii)) {
                const fxclient::Device head = *fxclient::parseDevice(r.head);
                if (mode == 0) {
                    fxclient::TypeSpec t = fxclient::defaultType(head);
                    t.count = r.points;
                    t.array = true;
                    if (auto v = client->read(head, t); !v) {
                        fail(v.error());
                    }
                    continue;
                }
                for (uint32_t k = 0; k < r.points; ++k) {
                    const fxclient::Device d{head.kind, head.number + k, -1};
                    if (auto v = client->read(d, fxclient::defaultType(d)); !v) {
                        fail(v.error());
                    }
                }
            }
        }
        return 0;
    }
};

// One raw 3E request (D0, one word) and its 13-byte reply per round trip.
struct RawScan {
    bool ascii;
    int fd = -1;
    std::string openedOn;

    int operator()(const std::string& port, int rounds) {
        if (fd < 0 || openedOn != port) {
            if (fd >= 0) {
                close(fd);
            }
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(std::stoi(port.substr(port.rfind(':') + 1))));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                std::exit(1);
            }
            openedOn = port;
        }
        const std::string req =
            ascii ? std::string("500000FF03FF000018000004010000D*0000000001")
                  : std::string(
                        "\x50\x00\x00\xFF\xFF\x03\x00\x0C\x00\x00\x00\x01\x04\x00\x00"
                        "\x00\x00\x00\xA8\x01\x00",
                        21);
        const size_t replySize = ascii ? 26 : 13;
        for (int i = 0; i < rounds; ++i) {
            if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
                std::exit(1);
            }
            size_t got = 0;
            char buf[64];
            while (got < replySize) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    std::exit(1);
                }
                got += static_cast<size_t>(n);
            }
        }
        return 0;
    }
    ~RawScan() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int scans = smoke ? 3 : 200;
    std::printf("%-7s %-3s %-11s %9s %9s %12s\n", "code", "frm", "reads", "req/scan", "ms/scan",
                "cpu us/scan");
    for (const bool ascii : {false, true}) {
        for (const bool frame4e : {false, true}) {
            for (const int mode : {2, 0, 1}) {
                ClientScan s{ascii, frame4e, mode, nullptr, {}, std::nullopt};
                const Figures f = measure(ascii, mode == 1 ? std::max(1, scans / 20) : scans, s);
                std::printf("%-7s %-3s %-11s %9.1f %9.3f %12.1f\n", ascii ? "ascii" : "binary",
                            frame4e ? "4e" : "3e",
                            mode == 2   ? "packed"
                            : mode == 1 ? "tag by tag"
                                        : "grouped",
                            f.requestsPerScan, f.msPerScan, f.cpuUsPerScan);
            }
        }
        RawScan raw{ascii, -1, {}};
        const Figures f = measure(ascii, scans * 7, raw);
        std::printf("%-7s %-3s %-11s %9.1f %9.3f %12.1f   (one raw round trip)\n",
                    ascii ? "ascii" : "binary", "3e", "floor", f.requestsPerScan, f.msPerScan,
                    f.cpuUsPerScan);
    }
    return 0;
}

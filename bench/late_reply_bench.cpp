// zelfx_late_reply_bench: what the clean-line rule costs. For each protocol
// and wire, against a peer with fxsim's protocol engines (tests/support/
// late_peer.h):
//  - a scan of 10 tags in 3 blocks on a healthy line (mean of N scans);
//  - the recovery after one late reply: the time of the read that met it
//    (its time-out, the wait for a clean line, the retry), and that time
//    less the time-out.
// Usage: zelfx_late_reply_bench [--scans N] [--smoke]
// Prints a Markdown table.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "late_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fxclient::Protocol;
using zeltest::LatePeer;
using zeltest::Wire;

using Case = zeltest::LateCase;
using zeltest::timeoutOf;

std::unique_ptr<fxclient::Client> connect(const Case& c, const std::string& port) {
    fxclient::Options o;
    o.port = port;
    o.protocol = c.protocol;
    o.family = fxclient::Family::kFX3U;
    o.timeout = timeoutOf(c);
    o.attempts = 3;
    auto client = fxclient::Client::create(o);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().message.c_str());
        std::exit(1);
    }
    return std::move(*client);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    int scans = 500;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            scans = 20;
        } else if (std::strcmp(argv[i], "--scans") == 0 && i + 1 < argc) {
            scans = std::atoi(argv[++i]);
        }
    }
    const Case cases[] = {
        {"programming port, pty", Protocol::kProgramming, Wire::kPty},
        {"programming port, TCP", Protocol::kProgramming, Wire::kTcp},
        {"computer link, pty", Protocol::kComputerLink, Wire::kPty},
        {"computer link, TCP", Protocol::kComputerLink, Wire::kTcp},
        {"1E, TCP", Protocol::kMc1e, Wire::kTcp},
        {"1E, UDP", Protocol::kMc1e, Wire::kUdp},
    };
    std::vector<fxclient::TagRef> tags;
    for (const char* t :
         {"D100", "D101", "D102", "D103", "D300", "D301", "D302", "M10", "M11", "M12"}) {
        tags.push_back(*fxclient::parseTag(t));
    }
    std::printf(
        "| protocol, wire | time-out | healthy scan (10 tags) | read meeting a late "
        "reply | of which after the time-out |\n|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        // The reply to request `lateAt` comes 1.5 time-outs late.
        std::atomic<size_t> lateAt{SIZE_MAX};
        LatePeer peer(c.protocol, c.wire,
                      [&](size_t n) { return n == lateAt ? timeoutOf(c) * 3 / 2 : 0ms; });
        auto client = connect(c, peer.port());
        auto plan = client->plan(tags);
        if (!plan) {
            std::fprintf(stderr, "%s\n", plan.error().message.c_str());
            return 1;
        }
        client->execute(*plan);  // opens the line
        const auto t0 = Clock::now();
        for (int i = 0; i < scans; ++i) {
            for (const auto& r : client->execute(*plan)) {
                if (!r) {
                    std::fprintf(stderr, "%s: %s\n", c.name, r.error().message.c_str());
                    return 1;
                }
            }
        }
        const double scan = ms(Clock::now() - t0) / scans;
        lateAt = peer.requests().size();
        const auto r0 = Clock::now();
        auto v = client->read("D100");
        const double recovery = ms(Clock::now() - r0);
        if (!v || std::get<int64_t>(v->scalar()) != 111) {
            std::fprintf(stderr, "%s: the read after the late reply: %s\n", c.name,
                         v ? "a wrong value" : v.error().message.c_str());
            return 1;
        }
        std::printf("| %s | %lld ms | %.3f ms | %.0f ms | %.0f ms |\n", c.name,
                    static_cast<long long>(timeoutOf(c).count()), scan, recovery,
                    recovery - static_cast<double>(timeoutOf(c).count()));
    }
    return 0;
}

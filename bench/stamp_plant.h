// The plant of the fxgate benchmarks that run one fxsim for every PLC
// (zelfx_scale_bench, zelfx_outbox_bench): N PLCs x 100 tags, changed by
// fxsim's stamp program (--stamp-ms), read by fxgate over TCP.
//
// The tags of each PLC: t00-t78 int16 (D0-D78, each change adds 7 modulo
// 2^15), stamp uint32 (D100-D101, the wall clock of the change in ms modulo
// 2^32), t80-t99 relays (M0-M19, each change toggles them).
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "gate_bench_support.h"

namespace zelbench {

constexpr int kStampInts = 79;    // t00-t78
constexpr int kStampRelays = 20;  // t80-t99
constexpr int kStampD = 100;      // D100-D101
constexpr int kStampStep = 7;     // what a change adds to an int tag
constexpr int kStampModulo = 1 << 15;

inline std::string plcName(int p) {
    char b[8];
    std::snprintf(b, sizeof b, "p%03d", p);
    return b;
}

inline uint32_t wallMs32() {
    return static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The TCP address of each PLC, as fxsim prints them once it listens.
inline std::vector<std::string> stampPlantPorts(Child& sim, int plcs, const std::string& errFile) {
    std::vector<std::string> ports;
    const auto until = Clock::now() + std::chrono::seconds(20);
    if (plcs == 1) {
        sim.line(until);  // one PLC prints its pseudo-terminal, then the TCP address
        ports.push_back(sim.line(until));
    }
    for (int i = 0; plcs > 1 && i < plcs; ++i) {
        const std::string line = sim.line(until);  // "plc I - 127.0.0.1:PORT"
        const size_t at = line.rfind(' ');
        if (line.rfind("plc ", 0) != 0 || at == std::string::npos) {
            fail("fxsim: expected 'plc " + std::to_string(i) + " ...', got '" + line + "'; " +
                 tail(readSmallFile(errFile)));
        }
        ports.push_back(line.substr(at + 1));
    }
    if (ports.empty() || ports.back().empty()) {
        fail("fxsim: no TCP address; " + tail(readSmallFile(errFile)));
    }
    return ports;
}

// The [[plc]] tables of the plant, named p000, p001, ...
inline std::string stampPlantPlcs(const std::vector<std::string>& ports, int pollMs) {
    std::ostringstream c;
    for (size_t p = 0; p < ports.size(); ++p) {
        c << "\n[[plc]]\nname = \"" << plcName(static_cast<int>(p)) << "\"\nport = \"tcp://"
          << ports[p] << "\"\nfamily = \"fx3u\"\npoll_ms = " << pollMs << "\ntimeout_ms = 2000\n";
        for (int t = 0; t < kStampInts; ++t) {
            c << "  [[plc.tag]]\n  name = \"t" << (t < 10 ? "0" : "") << t << "\"\n  device = \"D"
              << t << "\"\n";
        }
        c << "  [[plc.tag]]\n  name = \"stamp\"\n  device = \"D" << kStampD
          << "\"\n  type = \"uint32\"\n";
        for (int t = 0; t < kStampRelays; ++t) {
            c << "  [[plc.tag]]\n  name = \"t" << 80 + t << "\"\n  device = \"M" << t << "\"\n";
        }
    }
    return c.str();
}

}  // namespace zelbench

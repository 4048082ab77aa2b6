// zelfx scan: finds the PLCs that answer on a serial line, a serial device
// server or the MC ports of a host, and prints a [[plc]] block for each.
//
// A protocol is one row of a table (kScanProtocols in scan.cpp): which
// targets it fits and the tries it makes on one. The scanner runs the tries
// of every row that fits, each bounded by the per-try budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace zelfx {

struct ScanOptions {
    std::vector<std::string> protocols;  // empty: every protocol that fits the port
    std::string stations = "0-15";       // computer link: "0-15", "1,3,5-7"
    std::vector<uint32_t> mcPorts;       // tcp://HOST and udp://HOST without a port
    int64_t tryMs = 300;                 // the longest wait for one reply of a try
    bool all = false;                    // keep trying other line settings after a find
};

// The PLCs found, as the [[plc]] blocks that fxgate reads (and --json).
// Exit status: 0 when something answered, 1 when nothing did, 130 after
// Ctrl-C (the line is closed first).
int runScan(const GlobalOptions& g, const ScanOptions& s);

// "0-15", "1,3,5-7": station numbers 0-15, in order, each once. Throws
// UsageError naming the bad part.
std::vector<uint32_t> parseStations(const std::string& text);

}  // namespace zelfx

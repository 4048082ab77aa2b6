/*
 * Registers the scan subcommand with CLI11, binding its options straight into a ScanOptions.
 * scanProtocols is applied after parsing to narrow the protocol list.
 */
#include "scan_command.h"

namespace zelfx {

CLI::App* addScanCommand(CLI::App& app, ScanOptions& s) {
    auto* cmd = app.add_subcommand(
        "scan",
        "Find the PLCs that answer on --port (a serial port, a device server tcp://HOST:PORT, "
        "or tcp://HOST / udp://HOST for MC protocol adapters) and print a [[plc]] block for "
        "each");
    cmd->add_option("--stations", s.stations,
                    "Computer link: the stations to try, e.g. 0-15 or 1,3,5-7")
        ->capture_default_str();
    cmd->add_option("--try-ms", s.tryMs, "The longest wait for one reply of a try")
        ->check(CLI::Range(int64_t{10}, int64_t{10'000}))
        ->capture_default_str();
    // Set before add_option so capture_default_str shows these ports in help and they stand when
    // --mc-ports is absent.
    s.mcPorts = {5000, 5001, 5002};
    cmd->add_option("--mc-ports", s.mcPorts,
                    "MC protocol: the ports tried on tcp://HOST or udp://HOST (no factory "
                    "default exists; the adapter's open settings name them)")
        ->check(CLI::Range(1u, 65535u))
        ->delimiter(',')
        ->capture_default_str();
    cmd->add_flag("--all", s.all,
                  "Keep trying other line settings and formats after one has answered");
    return cmd;
}

ScanOptions scanProtocols(const CLI::App& app, const GlobalOptions& g, ScanOptions s) {
    // Counts occurrences on the command line, so the global --protocol value is used only when it
    // was given. Otherwise the list stays empty and every fitting row runs.
    if (app.count("--protocol") > 0) {
        s.protocols = {g.protocol};
    }
    return s;
}

}  // namespace zelfx

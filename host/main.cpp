// zelfx: the reference host of the zelfx driver, on the command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>

#include "commands.h"
#include "devices.h"
#include "scan_command.h"

namespace {

using zelfx::GlobalOptions;

void addGlobalOptions(CLI::App& app, GlobalOptions& g) {
    const std::map<std::string, uint16_t> parity{
        {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
    const std::map<std::string, uint16_t> stopBits{{"1", 0}, {"1.5", 1}, {"2", 2}};

    app.add_option("--port", g.port,
                   "Serial device: COMn, a name under /dev/ or a path; device names also "
                   "tcp://HOST:PORT");
    app.add_option("--baud", g.baud, "Line rate in bit/s (default 9600; gates: at most 65535)")
        ->check(CLI::Range(1, 4'000'000));
    app.add_option("--data-bits", g.dataBits, "Data bits (default: the driver's, 7)")
        ->check(CLI::Range(5, 8));
    app.add_option("--parity", g.parity, "none|odd|even|mark|space (default: the driver's)")
        ->transform(CLI::CheckedTransformer(parity, CLI::ignore_case))
        ->option_text("MODE");
    app.add_option("--stop-bits", g.stopBits, "1|1.5|2 (default: the driver's)")
        ->transform(CLI::CheckedTransformer(stopBits))
        ->option_text("N");
    app.add_option("--timeout-ms", g.timeoutMs, "Read time-out in ms, in steps of 10 ms")
        ->check(CLI::Range(int64_t{1}, int64_t{3'600'000}))
        ->capture_default_str();
    app.add_option("--driver", g.driverPath, "Driver library (default: libzelfx.so near zelfx)");
    app.add_flag("--json", g.json, "Print one JSON object instead of text");
    app.add_flag("--trace", g.trace, "Print every driver message to stderr as it arrives");
    app.add_option("--family", g.family,
                   "Device names: auto|fx1s|fx1n|fx2n|fx3g|fx3u (auto reads D8101/D8001); "
                   "slmp: auto|fx5u|fx5uc|fx5uj|fx5s (auto reads the type name)")
        ->capture_default_str();
    app.add_option("--frame-bytes", g.frameBytes,
                   "Device names: data bytes in one frame (default: the family's safe limit)")
        ->check(CLI::Range(2, 127));
    app.add_flag("--enq", g.enq, "Device names: check the link with ENQ when the line opens");
    app.add_option("--protocol", g.protocol,
                   "programming (the programming port), computer-link (a station of an "
                   "RS-485 line, dedicated protocol) or mc1e (MC protocol 1E frames to an "
                   "Ethernet adapter, --port tcp://HOST:PORT or udp://HOST:PORT) or slmp (an "
                   "FX5's built-in Ethernet port: MC protocol 3E/4E frames, --port "
                   "tcp://HOST:PORT or udp://HOST:PORT)")
        ->check(CLI::IsMember({"programming", "computer-link", "mc1e", "slmp"}))
        ->capture_default_str();
    app.add_option("--station", g.station, "Computer link: the station number, 0-15")
        ->check(CLI::Range(0u, 15u))
        ->capture_default_str();
    app.add_option("--format", g.linkFormat, "Computer link: format 1, or 4 (CR LF)")
        ->check(CLI::IsMember({1u, 4u}))
        ->capture_default_str();
    app.add_flag("--sum,!--no-sum", g.sum, "Computer link: sum check on (default) or off");
    app.add_option("--wait-ms", g.waitMs,
                   "Computer link: message wait, 0-150 ms, rounded up to 10 ms steps")
        ->check(CLI::Range(0u, 150u))
        ->capture_default_str();
    app.add_option("--local-port", g.localPort,
                   "MC protocol 1E over udp://: send from this local port, the one the "
                   "adapter's open setting names (default: a new port for each request)")
        ->check(CLI::Range(1, 65535));
    app.add_flag("--ascii", g.ascii, "MC protocol 1E, SLMP: ASCII codes (binary without it)");
    app.add_option("--frame", g.frame, "SLMP: 3e (one request at a time) or 4e (serial numbers)")
        ->check(CLI::IsMember({"3e", "4e"}))
        ->capture_default_str();
    app.add_option("--password-file", g.passwordFile,
                   "SLMP: a file holding the PLC's remote password (sent after every connect; "
                   "never give it on the command line)")
        ->type_name("FILE");
}

// A gate type is a number; a device type a name (float32, string:8).
std::optional<int32_t> gateType(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used, 0);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw zelfx::UsageError("--type " + text + ": a gate address takes a gate type number");
}

CLI::Option* addType(CLI::App& cmd, std::optional<int32_t>& type) {
    return cmd.add_option("--type", type,
                          "Gate type (default from the access letter: P 6, L 4, others 0)");
}

CLI::Option* addTypeText(CLI::App& cmd, std::string& type) {
    return cmd.add_option("--type", type,
                          "Gates: the gate type number (default from the access letter: P 6, "
                          "L 4, others 0). Devices: bool, int16, uint16, int32, uint32, "
                          "float32, string:N, raw (default bool for bits, int16 for words)");
}

// --protocol slmp: the commands it takes.
int runSlmp(const GlobalOptions& g, const zelfx::ReadOptions* read, const std::string& readType,
            const zelfx::WriteOptions* write, const std::string& writeType,
            const zelfx::PollOptions* poll, bool ping, bool runStop, bool run, bool yes) {
    if (read) {
        return zelfx::runSlmpRead(g, read->gate, readType, static_cast<uint32_t>(read->count));
    }
    if (write) {
        return zelfx::runSlmpWrite(g, write->gate, write->values, writeType);
    }
    if (poll) {
        return zelfx::runSlmpPoll(g, poll->gates, poll->intervalMs, poll->cycles);
    }
    if (ping) {
        return zelfx::runSlmpPing(g);
    }
    if (runStop) {
        return zelfx::runSlmpRunStop(g, run, yes);
    }
    throw zelfx::UsageError("--protocol slmp takes read, write, poll, ping, run and stop");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zelfx - reference host for the zelfx Mitsubishi FX driver"};
    app.require_subcommand(1);
    app.fallthrough();
    GlobalOptions g;
    addGlobalOptions(app, g);

    auto* info = app.add_subcommand("info", "Show what the driver says about itself");

    zelfx::ParseOptions parse;
    auto* parseCmd = app.add_subcommand("parse", "Parse a gate address");
    parseCmd->add_option("gate", parse.gate, "Gate address, e.g. DD0100")->required();
    addType(*parseCmd, parse.type);
    parseCmd->add_option("--block", parse.block, "Parse as a block of N elements");

    auto* ping = app.add_subcommand("ping", "Test the link to the PLC (ENQ / ACK)");

    zelfx::ReadOptions read;
    std::string readType;
    auto* readCmd = app.add_subcommand("read", "Read a device (D7000) or a gate (DD0100)");
    readCmd->add_option("gate", read.gate, "Device name or gate address")->required();
    addTypeText(*readCmd, readType);
    readCmd->add_option("--count", read.count, "Elements; above 1 reads a block")
        ->check(CLI::Range(1, 65535));
    readCmd->add_option("--value-type", read.valueType, "1: signed values");

    zelfx::WriteOptions write;
    std::string writeType;
    auto* writeCmd = app.add_subcommand("write", "Write one value or a block");
    writeCmd->add_option("gate", write.gate, "Device name or gate address")->required();
    writeCmd
        ->add_option("values", write.values,
                     "Values: decimal, 0x hex, negative; on/off for bits; text for strings")
        ->required();
    addTypeText(*writeCmd, writeType);

    zelfx::PollOptions poll;
    auto* pollCmd = app.add_subcommand("poll", "Read gates over and over");
    pollCmd
        ->add_option("gates", poll.gates,
                     "Device names, each optionally DEVICE:TYPE (read in batches), or gate "
                     "addresses, each optionally GATE:TYPE")
        ->required();
    pollCmd->add_option("--interval-ms", poll.intervalMs, "Pause between cycles")
        ->check(CLI::Range(int64_t{0}, int64_t{3'600'000}))
        ->capture_default_str();
    pollCmd->add_option("--cycles", poll.cycles, "Stop after N cycles (0: until Ctrl-C)")
        ->check(CLI::Range(int64_t{0}, std::numeric_limits<int64_t>::max()));

    auto* demo = app.add_subcommand("demo", "Walk through the driver against fxsim");
    bool yes = false;
    auto* runCmd = app.add_subcommand(
        "run",
        "Remote RUN (computer link, mc1e, slmp); asks for --yes. SLMP: UDP is the safer link "
        "for RUN/STOP, as the CPU cuts a TCP connection when it resets");
    runCmd->add_flag("--yes", yes, "Really start the PLC's program");
    auto* stopCmd = app.add_subcommand(
        "stop", "Remote STOP (computer link, mc1e, slmp); asks for --yes (SLMP: UDP is safer)");
    stopCmd->add_flag("--yes", yes, "Really stop the PLC's program");

    zelfx::ScanOptions scan;
    auto* scanCmd = zelfx::addScanCommand(app, scan);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int status = app.exit(e);
        return status == 0 ? 0 : zelfx::kExitUsage;
    }

    try {
        if (info->parsed()) {
            return zelfx::runInfo(g);
        }
        if (parseCmd->parsed()) {
            return zelfx::runParse(g, parse);
        }
        if (scanCmd->parsed()) {
            return zelfx::runScan(g, zelfx::scanProtocols(app, g, scan));
        }
        if (g.protocol == "slmp") {
            return runSlmp(g, readCmd->parsed() ? &read : nullptr, readType,
                           writeCmd->parsed() ? &write : nullptr, writeType,
                           pollCmd->parsed() ? &poll : nullptr, ping->parsed(),
                           runCmd->parsed() || stopCmd->parsed(), runCmd->parsed(), yes);
        }
        if (runCmd->parsed() || stopCmd->parsed()) {
            return zelfx::runDeviceRunStop(g, runCmd->parsed(), yes);
        }
        const bool link = zelfx::namesDevicesOnly(g);
        if (ping->parsed()) {
            return zelfx::isNetworkPort(g.port) || link ? zelfx::runDevicePing(g)
                                                        : zelfx::runPing(g);
        }
        if (link && (readCmd->parsed() || writeCmd->parsed() || pollCmd->parsed()) &&
            !(readCmd->parsed() ? !zelfx::isGateText(read.gate)
              : writeCmd->parsed()
                  ? !zelfx::isGateText(write.gate)
                  : std::none_of(poll.gates.begin(), poll.gates.end(), zelfx::isGateText))) {
            throw zelfx::UsageError("--protocol " + g.protocol +
                                    " takes device names (D100), not gate addresses (DD0100)");
        }
        if (readCmd->parsed()) {
            if (!zelfx::isGateText(read.gate)) {
                return zelfx::runDeviceRead(
                    g, {read.gate, readType, !readType.empty(), static_cast<uint32_t>(read.count)});
            }
            read.type = gateType(readType);
            return zelfx::runRead(g, read);
        }
        if (writeCmd->parsed()) {
            if (!zelfx::isGateText(write.gate)) {
                return zelfx::runDeviceWrite(
                    g, {write.gate, write.values, writeType, !writeType.empty()});
            }
            write.type = gateType(writeType);
            return zelfx::runWrite(g, write);
        }
        if (pollCmd->parsed()) {
            size_t gates = 0;
            size_t devices = 0;
            for (const auto& spec : poll.gates) {
                gates += zelfx::isGateText(spec) ? 1U : 0U;
                devices += zelfx::isDeviceText(spec) ? 1U : 0U;
            }
            if (gates == 0) {
                return zelfx::runDevicePoll(g, {poll.gates, poll.intervalMs, poll.cycles});
            }
            if (devices > 0) {
                throw zelfx::UsageError(
                    "poll takes device names (D100) or gate addresses (DD0100), not both");
            }
            return zelfx::runPoll(g, poll);
        }
        if (demo->parsed()) {
            return zelfx::runDemo(g);
        }
    } catch (const zelfx::UsageError& e) {
        std::cerr << "zelfx: " << e.what() << "\nRun with --help for more information.\n";
        return zelfx::kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "zelfx: " << e.what() << "\n";
        return 2;
    }
    return zelfx::kExitUsage;
}

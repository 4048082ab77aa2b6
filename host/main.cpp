// zelfx: reads, writes and watches FX PLCs from the command line, by device
// name over any of their links, and runs the zelfx driver's own commands.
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

// Registers the options shared by all subcommands straight into g. CLI11 writes each value there
// during parsing, so g is complete only after app.parse returns.
void addGlobalOptions(CLI::App& app, GlobalOptions& g) {
    // Parity names map to codes 0 to 4 in the same order as the N O E M S letters that lineText
    // prints, and names match without regard to case.
    const std::map<std::string, uint16_t> parity{
        {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
    // Stop bits map to codes 0, 1 and 2, the same order as lineText's 1, 1.5 and 2.
    const std::map<std::string, uint16_t> stopBits{{"1", 0}, {"1.5", 1}, {"2", 2}};

    // When --port is not on the command line, CLI11 takes the ZELFX_PORT environment variable
    // instead.
    app.add_option("--port", g.port,
                   "Where the PLC is: a serial port (ttyUSB0, /dev/ttyS0, COM3), a serial "
                   "device server (tcp://HOST:PORT) or, with --protocol mc1e, an Ethernet "
                   "adapter (tcp://HOST:PORT or udp://HOST:PORT)")
        ->envname("ZELFX_PORT");
    app.add_option("--baud", g.baud,
                   "Line rate in bit/s (default 9600; driver addresses: at most 65535)")
        ->check(CLI::Range(1, 4'000'000));
    app.add_option("--data-bits", g.dataBits, "Data bits (default: the driver's, 7)")
        ->check(CLI::Range(5, 8));
    app.add_option("--parity", g.parity, "none|odd|even|mark|space (default: the driver's)")
        ->transform(CLI::CheckedTransformer(parity, CLI::ignore_case))
        ->option_text("MODE");
    app.add_option("--stop-bits", g.stopBits, "1|1.5|2 (default: the driver's)")
        ->transform(CLI::CheckedTransformer(stopBits))
        ->option_text("N");
    // capture_default_str shows the value g already holds as the default in --help.
    app.add_option("--timeout-ms", g.timeoutMs, "Read time-out in ms, in steps of 10 ms")
        ->check(CLI::Range(int64_t{1}, int64_t{3'600'000}))
        ->capture_default_str();
    app.add_option("--driver", g.driverPath, "Driver library (default: libzelfx.so near zelfx)");
    app.add_flag("--json", g.json, "Print one JSON object instead of text");
    app.add_flag("--trace", g.trace,
                 "Driver addresses: print every driver message to stderr as it arrives");
    app.add_flag("-v,--verbose", g.verbose,
                 "Also print notes on stderr (how the family was detected)");
    app.add_option("--family", g.family,
                   "auto|fx1s|fx1n|fx2n|fx3g|fx3u: the PLC family, which decides the "
                   "devices it has (auto asks the PLC for its model code); slmp: "
                   "auto|fx5u|fx5uc|fx5uj|fx5s (auto reads the type name)")
        ->capture_default_str();
    app.add_option("--frame-bytes", g.frameBytes,
                   "Data bytes in one frame (default: the family's safe limit)")
        ->check(CLI::Range(2, 127));
    app.add_flag("--enq", g.enq, "Programming port: check the link with ENQ when the line opens");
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
    app.add_flag("--sum", g.sum, "Computer link: sum check on (the default)");
    // --sum and --no-sum land in separate fields; after parsing, main sets g.sum from noSum alone.
    app.add_flag("--no-sum", g.noSum, "Computer link: sum check off (D8120 bit 13 off)");
    app.add_option("--wait-ms", g.waitMs,
                   "Computer link: message wait, 0-150 ms, rounded up to 10 ms steps")
        ->check(CLI::Range(0u, 150u))
        ->capture_default_str();
    app.add_option("--local-port", g.localPort,
                   "MC protocol 1E over udp://: send from this local port, the one the "
                   "adapter's open setting names (default: a new port for each request)")
        ->check(CLI::Range(1, 65535));
    app.add_flag("--ascii", g.ascii,
                 "MC protocol 1E, SLMP: ASCII codes, for an adapter or PLC set to ASCII (binary "
                 "without it)");
    app.add_option("--frame", g.frame, "SLMP: 3e (one request at a time) or 4e (serial numbers)")
        ->check(CLI::IsMember({"3e", "4e"}))
        ->capture_default_str();
    app.add_option("--password-file", g.passwordFile,
                   "SLMP: a file holding the PLC's remote password (sent after every connect; "
                   "never give it on the command line)")
        ->type_name("FILE");
}

// Options that cannot go together, refused before anything is opened.
void checkCombinations(const CLI::App& app, const GlobalOptions& g, const zelfx::ReadOptions& r) {
    // Counts only options actually given on the command line, so the defaults of other protocols
    // never trip these checks.
    auto given = [&](const char* name) { return app.count(name) > 0; };
    const auto protocol = g.protocol;
    const bool ethernet = protocol == "mc1e" || protocol == "slmp";
    // Each computer-link option given with another protocol is refused by name, e.g. --station 3
    // with --protocol mc1e.
    for (const char* name : {"--station", "--format", "--wait-ms", "--sum", "--no-sum"}) {
        if (given(name) && protocol != "computer-link") {
            throw zelfx::UsageError(std::string(name) +
                                    " is an option of --protocol computer-link, not " + protocol);
        }
    }
    if (given("--ascii") && !ethernet) {
        throw zelfx::UsageError("--ascii is an option of --protocol mc1e or slmp, not " + protocol);
    }
    for (const char* name : {"--frame", "--password-file"}) {
        if (given(name) && protocol != "slmp") {
            throw zelfx::UsageError(std::string(name) + " is an option of --protocol slmp, not " +
                                    protocol);
        }
    }
    if (given("--local-port") && !(ethernet && g.port.starts_with("udp://"))) {
        throw zelfx::UsageError(
            "--local-port is an option of --protocol mc1e or slmp with --port udp://HOST:PORT");
    }
    // ENQ belongs to the programming port, so --enq with any other protocol is an error.
    if (given("--enq") && protocol != "programming") {
        throw zelfx::UsageError("--enq checks the programming port; --protocol " + protocol +
                                " has no ENQ");
    }
    const bool network = zelfx::isNetworkPort(g.port);
    // An empty port skips this check; only a port that is given and that isNetworkPort does not
    // accept is refused for mc1e or slmp.
    if (ethernet && !g.port.empty() && !network) {
        throw zelfx::UsageError("--protocol " + protocol +
                                (protocol == "mc1e" ? " reaches an Ethernet adapter"
                                                    : " reaches the PLC's Ethernet port") +
                                ": --port tcp://HOST:PORT or udp://HOST:PORT, not " + g.port);
    }
    if (!ethernet && g.port.starts_with("udp://")) {
        throw zelfx::UsageError("udp:// ports are for --protocol mc1e or slmp");
    }
    // The read command's --csv is checked even when another subcommand runs; it stays false unless
    // it was given.
    if (g.json && r.csv) {
        throw zelfx::UsageError("--csv and --json exclude each other");
    }
}

// A gate type is a number; a device type a name (float32, string:8).
std::optional<int32_t> gateType(const std::string& text) {
    // An empty text means no --type was given, which leaves the gate type to the driver's default
    // for the access letter.
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        size_t used = 0;
        // Base 0 takes decimal, 0x hex and leading-zero octal, and the whole text must be used.
        // "6" gives 6 and "0x10" gives 16, while "6x" stops after one character and "float32"
        // makes stoi throw. Both of those end in the usage error below, as does a number out of
        // int range.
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

// Kept as text because the same --type is either a gate number or a device type name, and which
// one is known only after the address is classified.
CLI::Option* addTypeText(CLI::App& cmd, std::string& type) {
    return cmd.add_option("--type", type,
                          "Gates: the gate type number (default from the access letter: P 6, "
                          "L 4, others 0). Devices: bool, int16, uint16, int32, uint32, "
                          "float32, string:N, raw (default bool for bits, int16 for words)");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "zelfx - read, write and watch Mitsubishi FX PLCs by device name (D100, M8000, X17, "
        "D20.3) over the programming port, a computer link station on RS-485 "
        "(--protocol computer-link), an FX3 Ethernet adapter (--protocol mc1e) or an FX5's "
        "Ethernet port (--protocol slmp: W1F, SD100, LCN0 too). The zelfx "
        "driver's own addresses (DD0100) are taken too.",
        "zelfx"};
    app.footer(
        "Examples:\n"
        "  zelfx --port ttyUSB0 read D100\n"
        "  zelfx --port ttyUSB0 read D0 --count 20 --csv\n"
        "  zelfx --port ttyUSB0 write D7000 12.5 --type float32\n"
        "  zelfx --port ttyUSB0 --protocol computer-link --station 3 poll D0 M8000\n"
        "  zelfx --port tcp://192.168.1.50:5551 --protocol mc1e ping\n"
        "\n"
        "Exit status: 0 done, 1 refused before the line (no such device, read-only), "
        "2 failed on the line (no answer, NAK, bad reply), 64 a usage error.");
    // Exactly one subcommand must be given, or CLI11 fails the parse.
    app.require_subcommand(1);
    // fallthrough lets the parent's global options follow the subcommand name, e.g. read D100
    // --port ttyUSB0.
    app.fallthrough();
    GlobalOptions g;
    addGlobalOptions(app, g);

    auto* info = app.add_subcommand("info", "Show what the zelfx driver says about itself");

    zelfx::ParseOptions parse;
    auto* parseCmd =
        app.add_subcommand("parse", "Show how the driver reads one of its addresses (DD0100)");
    parseCmd->add_option("gate", parse.gate, "Driver address, e.g. DD0100")->required();
    addType(*parseCmd, parse.type);
    parseCmd->add_option("--block", parse.block, "Parse as a block of N elements");

    auto* ping = app.add_subcommand(
        "ping",
        "Check that the PLC answers (ENQ/ACK; a loopback on the computer link and mc1e; "
        "the type name on SLMP)");

    zelfx::ReadOptions read;
    std::string readType;
    auto* readCmd = app.add_subcommand(
        "read", "Read a device (D7000, M100) or a run of them (--count), as a table");
    readCmd->add_option("gate", read.gate, "Device name (or driver address)")->required();
    addTypeText(*readCmd, readType);
    readCmd->add_option("--count", read.count, "Elements from the device on; above 1 a table")
        ->check(CLI::Range(1, 65535));
    readCmd->add_flag("--csv", read.csv, "With --count: the table as CSV (device,value)");
    readCmd->add_option("--value-type", read.valueType, "Driver addresses: 1 for signed values");

    zelfx::WriteOptions write;
    std::string writeType;
    auto* writeCmd =
        app.add_subcommand("write", "Write a device (D100 5, M100 on) or a run of devices");
    writeCmd->add_option("gate", write.gate, "Device name (or driver address)")->required();
    writeCmd
        ->add_option("values", write.values,
                     "Values: decimal, 0x hex, negative; on/off for bits; text for strings")
        ->required();
    addTypeText(*writeCmd, writeType);

    zelfx::PollOptions poll;
    auto* pollCmd = app.add_subcommand(
        "poll", "Read devices over and over, each cycle with its time stamp (Ctrl-C ends)");
    pollCmd
        ->add_option("gates", poll.gates,
                     "Device names, each optionally DEVICE:TYPE (read in batches), or driver "
                     "addresses, each optionally GATE:TYPE")
        ->required();
    pollCmd->add_option("--interval-ms", poll.intervalMs, "Pause between cycles")
        ->check(CLI::Range(int64_t{0}, int64_t{3'600'000}))
        ->capture_default_str();
    pollCmd->add_option("--cycles", poll.cycles, "Stop after N cycles (0: until Ctrl-C)")
        ->check(CLI::Range(int64_t{0}, std::numeric_limits<int64_t>::max()));

    auto* demo = app.add_subcommand("demo", "Walk through the zelfx driver against fxsim");
    // One flag serves both run and stop; only one subcommand is parsed, so the two cannot clash.
    bool yes = false;
    auto* runCmd = app.add_subcommand(
        "run",
        "Start the PLC's program (computer link, mc1e, slmp); asks for --yes. SLMP: UDP is the "
        "safer link for RUN/STOP, as the CPU cuts a TCP connection when it resets");
    runCmd->add_flag("--yes", yes, "Really start the PLC's program");
    auto* stopCmd = app.add_subcommand(
        "stop",
        "Stop the PLC's program (computer link, mc1e, slmp); asks for --yes (SLMP: UDP is safer)");
    stopCmd->add_flag("--yes", yes, "Really stop the PLC's program");

    zelfx::ScanOptions scan;
    auto* scanCmd = zelfx::addScanCommand(app, scan);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the parse error; a help request returns 0 and stays 0, and
        // every other parse error maps to the usage status.
        int status = app.exit(e);
        return status == 0 ? 0 : zelfx::kExitUsage;
    }

    // The sum check is on unless --no-sum is given; --sum by itself only matters to
    // checkCombinations.
    g.sum = !g.noSum;
    try {
        // A scan tries protocols of its own choosing and checks its options.
        if (!scanCmd->parsed()) {
            // Checked before any subcommand runs, so nothing is opened with a refused combination.
            checkCombinations(app, g, read);
        }
        if (info->parsed()) {
            return zelfx::runInfo(g);
        }
        if (parseCmd->parsed()) {
            return zelfx::runParse(g, parse);
        }
        if (scanCmd->parsed()) {
            return zelfx::runScan(g, zelfx::scanProtocols(app, g, scan));
        }
        if (runCmd->parsed() || stopCmd->parsed()) {
            // runCmd->parsed() tells the shared function which command was given: true for run,
            // false for stop.
            return zelfx::runDeviceRunStop(g, runCmd->parsed(), yes);
        }
        // True for the computer link and the MC protocol, which take device names only.
        const bool link = zelfx::namesDevicesOnly(g);
        if (ping->parsed()) {
            // Network ports and device-name protocols ping through fxclient; a plain serial port
            // with the programming protocol pings through the driver.
            return zelfx::isNetworkPort(g.port) || link ? zelfx::runDevicePing(g)
                                                        : zelfx::runPing(g);
        }
        // The nested condition picks the one parsed command and asks whether it carries a gate
        // address: the read or write address, or any of poll's specs. Such an address with a
        // device-only protocol is refused, e.g. read DD0100 with --protocol computer-link.
        if (link && (readCmd->parsed() || writeCmd->parsed() || pollCmd->parsed()) &&
            !(readCmd->parsed() ? !zelfx::isGateText(read.gate)
              : writeCmd->parsed()
                  ? !zelfx::isGateText(write.gate)
                  : std::none_of(poll.gates.begin(), poll.gates.end(), zelfx::isGateText))) {
            throw zelfx::UsageError("--protocol " + g.protocol +
                                    " takes device names (D100), not gate addresses (DD0100)");
        }
        if (readCmd->parsed()) {
            // Anything not shaped like a gate address goes to fxclient as a device name, and the
            // type counts as given only when --type was non-empty.
            if (!zelfx::isGateText(read.gate)) {
                // count was range-checked to 1..65535, so the cast to uint32_t keeps its value.
                return zelfx::runDeviceRead(g, {read.gate, readType, !readType.empty(),
                                                static_cast<uint32_t>(read.count), read.csv});
            }
            // CSV output exists only on the device path, so with a gate address it is refused
            // rather than ignored.
            if (read.csv) {
                throw zelfx::UsageError("--csv is for device names (D100), not driver addresses");
            }
            // The type text becomes a gate number only now, once the address is known to be a
            // gate.
            read.type = gateType(readType);
            return zelfx::runRead(g, read);
        }
        if (writeCmd->parsed()) {
            // Same split as read: a device name goes to fxclient with the type text as typed, and
            // a gate address gets a numeric type and the driver path.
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
            // Counts gate addresses and device names separately; a spec may count as neither.
            for (const auto& spec : poll.gates) {
                gates += zelfx::isGateText(spec) ? 1U : 0U;
                devices += zelfx::isDeviceText(spec) ? 1U : 0U;
            }
            // With no gate address at all, the whole list goes to the device poll. So "D0 M8000"
            // is a device poll, "DD0100 D0" is refused below, and "DD0100" alone goes to the
            // driver.
            if (gates == 0) {
                return zelfx::runDevicePoll(g, {poll.gates, poll.intervalMs, poll.cycles});
            }
            if (devices > 0) {
                throw zelfx::UsageError(
                    "poll takes device names (D100) or gate addresses (DD0100), not both");
            }
            // Reached with at least one gate address and no device names; any spec that counts as
            // neither rides along to the driver's poll.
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
    // Reached only when no subcommand branch above returned.
    return zelfx::kExitUsage;
}

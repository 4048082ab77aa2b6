/*
 * Finds PLCs on the target named by --port by turning each fitting row of kScanProtocols into one
 * ordered list of tries, then running those tries one by one. Tries of one group share a single
 * SharedLine, which is opened when the group changes and closed before the next one opens; each
 * try probes through its own client. A find settles its endpoint's setting, so later tries with
 * another setting on that endpoint are skipped unless --all is given. Refusals become hints, and a
 * network group whose connection dies is skipped from then on. Finds print as [[plc]] TOML blocks
 * or as JSON, after a worst-case time bound has been announced.
 */
#include "scan.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "devices.h"
#include "zelfx/fxclient.hpp"

namespace zelfx {

namespace fxc = fxclient;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// What the user named: a serial port, a device server (tcp://HOST:PORT) or
// a host whose MC ports are tried (tcp://HOST, udp://HOST[:PORT]).
struct Target {
    std::string port;    // as given
    std::string scheme;  // "", "tcp://" or "udp://"
    std::string host;
    std::optional<uint32_t> hostPort;
};

// Everything a row needs to make its tries.
struct ScanContext {
    Target target;
    std::vector<fxc::Line> lines;  // serial line settings to try, in order
    std::vector<uint32_t> stations;
    std::vector<uint32_t> mcPorts;
    // Comes from --try-ms. baseOptions uses it both as the reply timeout and as the connect
    // timeout.
    std::chrono::milliseconds budget;
};

// One try: a client's options and the exchanges its probe makes at most.
struct Try {
    fxc::Options options;
    std::string label;    // "station 2, format 1, sum on, 9600 7E1"
    // Tries are built so that each group's tries are consecutive, which lets the run loop open
    // each group's line once.
    std::string group;    // tries of one group share one open line or connection
    // runScan keys its settled map by endpoint. After a find there, tries whose setting differs
    // are skipped unless --all is given.
    std::string setting;  // what a find settles for its endpoint (line, format, sum, code)
    std::string endpoint;
    bool pingFirst = false;  // the programming port: ENQ, then the model code
    // Counted only in the time bound that runScan prints; probe does not read it.
    int exchanges = 1;
};

// One protocol row: fits compares onLine and onAdapter against the target, and tries builds the
// row's tries from the shared context.
struct ScanProtocol {
    std::string_view name;
    bool onLine;     // serial ports and device servers (tcp://HOST:PORT)
    bool onAdapter;  // MC ports of a host (tcp://HOST, udp://HOST[:PORT])
    std::vector<Try> (*tries)(const ScanContext&);
};

// Formats a line compactly, e.g. baud 9600, 7 data bits, parity 'E' and 1 stop bit give "9600
// 7E1".
std::string lineText(const fxc::Line& l) {
    return std::to_string(l.baud) + " " + std::to_string(l.dataBits) + l.parity +
           std::to_string(l.stopBits);
}

bool serialTarget(const ScanContext& c) {
    return c.target.scheme.empty();
}

// Options common to every try. A single attempt means a silent station costs one budget rather
// than several, and the same per-try budget bounds both the reply and the connection.
fxc::Options baseOptions(const ScanContext& c, fxc::Protocol protocol, std::string port) {
    fxc::Options o;
    o.port = std::move(port);
    o.protocol = protocol;
    o.timeout = c.budget;
    o.attempts = 1;
    o.transport.connectTimeout = c.budget;
    return o;
}

// Its setting equals its group, which no computer-link setting does. So once a computer-link
// station answers on the same port, the programming try is skipped unless --all is given. The line
// text appears in the label only for serial ports.
std::vector<Try> programmingTries(const ScanContext& c) {
    // The programming port runs at 9600 7E1 whatever the line's other users.
    Try t;
    t.options = baseOptions(c, fxc::Protocol::kProgramming, c.target.port);
    t.options.transport.line = fxc::Line{};
    const std::string line = serialTarget(c) ? ", " + lineText(t.options.transport.line) : "";
    t.label = "programming port" + line;
    t.group = "programming";
    t.setting = t.group;
    t.endpoint = c.target.port;
    t.pingFirst = true;
    t.exchanges = 3;  // ENQ, D8101, D8001
    return {t};
}

// Nests line, format (1 then 4), sum (on then off) and station, with station innermost. With the
// three default rates and stations 0-15 that makes 3 × 2 × 2 × 16 = 192 tries. The group holds
// only the line text, so the line is reopened only when the rate changes. The setting leaves out
// the station, so several stations on one setting can all be found.
std::vector<Try> computerLinkTries(const ScanContext& c) {
    std::vector<Try> out;
    for (const fxc::Line& line : c.lines) {
        for (const uint32_t format : {1U, 4U}) {
            for (const bool sum : {true, false}) {
                const std::string setting = "format " + std::to_string(format) + ", sum " +
                                            (sum ? "on" : "off") +
                                            (serialTarget(c) ? ", " + lineText(line) : "");
                for (const uint32_t station : c.stations) {
                    Try t;
                    t.options = baseOptions(c, fxc::Protocol::kComputerLink, c.target.port);
                    t.options.transport.line = line;
                    t.options.link.station = station;
                    t.options.link.format = format;
                    t.options.link.sum = sum;
                    t.label = "computer link station " + std::to_string(station) + ", " + setting;
                    t.group = "computer-link " + lineText(line);
                    t.setting = "computer-link " + setting;
                    t.endpoint = c.target.port;
                    out.push_back(std::move(t));
                }
            }
        }
    }
    return out;
}

// A port given with the host wins over --mc-ports, which is then not used.
std::vector<uint32_t> adapterPorts(const ScanContext& c) {
    if (c.target.hostPort) {
        return {*c.target.hostPort};
    }
    return c.mcPorts;
}

std::vector<Try> mc1eTries(const ScanContext& c) {
    std::vector<Try> out;
    for (const uint32_t port : adapterPorts(c)) {
        const std::string endpoint = c.target.scheme + c.target.host + ":" + std::to_string(port);
        for (const bool ascii : {false, true}) {
            Try t;
            t.options = baseOptions(c, fxc::Protocol::kMc1e, endpoint);
            t.options.mc.ascii = ascii;
            t.label =
                "MC protocol 1E " + std::string(ascii ? "ASCII" : "binary") + " at " + endpoint;
            t.group = endpoint + (ascii ? " ascii" : " binary");
            t.setting = t.group;
            t.endpoint = endpoint;
            out.push_back(std::move(t));
        }
    }
    return out;
}

// The protocols the scanner knows, in the order it tries them. The
// computer link goes before the programming port: a lone ENQ would leave a
// computer-link station waiting for the rest of a frame.
constexpr ScanProtocol kScanProtocols[] = {
    {"computer-link", true, false, computerLinkTries},
    {"programming", true, false, programmingTries},
    {"mc1e", false, true, mc1eTries},
};

Target parseTarget(const std::string& port) {
    Target t;
    t.port = port;
    for (const char* scheme : {"tcp://", "udp://"}) {
        if (port.rfind(scheme, 0) != 0) {
            continue;
        }
        t.scheme = scheme;
        std::string rest = port.substr(6);
        const auto colon = rest.rfind(':');
        if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
            const std::string digits = rest.substr(colon + 1);
            // The digits are checked and capped at five before stoul runs, so stoul cannot throw
            // or overflow here.
            if (digits.empty() || digits.size() > 5 ||
                digits.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(digits) < 1 || std::stoul(digits) > 65535) {
                throw UsageError("--port " + port + ": the port after ':' must be 1-65535");
            }
            t.hostPort = static_cast<uint32_t>(std::stoul(digits));
            rest.resize(colon);
        }
        if (rest.empty()) {
            throw UsageError("--port " + port + ": no host");
        }
        t.host = rest;
    }
    return t;
}

// Does the row run on this target? Serial rows need a serial port or a
// device server's tcp://HOST:PORT; MC rows a network address.
bool fits(const ScanProtocol& p, const Target& t, bool named) {
    if (t.scheme.empty()) {
        return p.onLine && !p.onAdapter;
    }
    if (t.scheme == "udp://" || !t.hostPort) {
        return p.onAdapter;
    }
    // tcp://HOST:PORT: a device server, or an adapter when the protocol is named.
    return p.onAdapter ? named : p.onLine;
}

struct Found {
    Try attempt;
    fxc::Detection detection;
};

// Quotes a TOML basic string, escaping only double quotes and backslashes.
std::string tomlString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string plcName(const Found& f) {
    switch (f.attempt.options.protocol) {
        case fxc::Protocol::kComputerLink:
            return "station" + std::to_string(f.attempt.options.link.station);
        case fxc::Protocol::kMc1e: {
            const std::string& port = f.attempt.endpoint;
            return "plc" + port.substr(port.rfind(':') + 1);
        }
        default:
            return "plc";
    }
}

// A [[plc]] block that fxgate reads as it is.
std::string plcBlock(const Found& f, bool serial) {
    // Starts with a comment line that carries the try's label and the detection note. family is
    // written, lowercased, only when the detection named one. Line settings are written only for
    // serial targets and never for MC.
    const fxc::Options& o = f.attempt.options;
    std::ostringstream b;
    b << "# " << f.attempt.label << ": " << f.detection.note << "\n";
    b << "[[plc]]\n";
    b << "name = " << tomlString(plcName(f)) << "\n";
    b << "port = " << tomlString(o.port) << "\n";
    b << "protocol = " << tomlString(std::string(fxc::protocolName(o.protocol))) << "\n";
    if (f.detection.family != fxc::Family::kAuto) {
        std::string family(fxc::familyName(f.detection.family));
        for (char& ch : family) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        b << "family = " << tomlString(family) << "\n";
    }
    if (serial && o.protocol != fxc::Protocol::kMc1e) {
        const fxc::Line& l = o.transport.line;
        b << "baud = " << l.baud << "\n";
        b << "data_bits = " << static_cast<int>(l.dataBits) << "\n";
        b << "parity = "
          << (l.parity == 'E'   ? "\"even\""
              : l.parity == 'O' ? "\"odd\""
                                : "\"none\"")
          << "\n";
        b << "stop_bits = " << static_cast<int>(l.stopBits) << "\n";
    }
    if (o.protocol == fxc::Protocol::kComputerLink) {
        b << "station = " << o.link.station << "\n";
        b << "format = " << o.link.format << "\n";
        b << "sum = " << (o.link.sum ? "true" : "false") << "\n";
    }
    if (o.protocol == fxc::Protocol::kMc1e) {
        b << "code = " << (o.mc.ascii ? "\"ascii\"" : "\"binary\"") << "\n";
    }
    return b.str();
}

// The line settings to try: the ones given, or the usual computer-link
// rates at 7E1. A device server sets its own line: one setting.
std::vector<fxc::Line> lineSettings(const GlobalOptions& g, const Target& t) {
    // given is true when any line option was set. Then, as for any network target, a single
    // setting results, with baud defaulting to 9600 and unset fields keeping Line's defaults.
    const bool given = g.baud || g.dataBits || g.parity || g.stopBits;
    fxc::Line base;
    if (g.dataBits) {
        base.dataBits = static_cast<uint8_t>(*g.dataBits);
    }
    if (g.parity) {
        // g.parity is an index here: 0, 1 and 2 map to N, O and E, and anything above 2 is
        // rejected.
        static constexpr char kParity[] = {'N', 'O', 'E'};
        if (*g.parity > 2) {
            throw UsageError("--parity mark and space are not FX line settings");
        }
        base.parity = kParity[*g.parity];
    }
    if (g.stopBits) {
        // As the error text says, the value 1 stands for 1.5 stop bits and is refused. 2 gives two
        // stop bits, and any other value gives one.
        if (*g.stopBits == 1) {
            throw UsageError("--stop-bits 1.5 is not an FX line setting");
        }
        base.stopBits = *g.stopBits == 2 ? 2 : 1;
    }
    if (given || !t.scheme.empty()) {
        base.baud = g.baud.value_or(9600);
        return {base};
    }
    // Nothing given on a serial port: the same base is tried at 9600, 19200 and 38400, in that
    // order.
    std::vector<fxc::Line> out;
    for (const uint32_t baud : {9600U, 19200U, 38400U}) {
        base.baud = baud;
        out.push_back(base);
    }
    return out;
}

// Runs one try on `line`: the detection, or the error of the first exchange
// that failed.
fxc::Result<fxc::Detection> probe(const Try& t, const std::shared_ptr<fxc::SharedLine>& line) {
    // Each try gets a fresh client on an attachment to the group's shared line. Each try's options
    // therefore take effect on its own client while the line itself stays open.
    auto client = fxc::Client::create(t.options, line->attach());
    if (!client) {
        return client.error();
    }
    // Only the programming-port try pings first. A failed ping ends the try before detect is
    // called.
    if (t.pingFirst) {
        if (auto s = (*client)->ping(); !s) {
            return s.error();
        }
    }
    return (*client)->detect();
}

// Keeps one status line on stderr, rewritten in place with a carriage return. The destructor
// clears it, so the line is wiped even when runScan leaves by an exception or an early return.
class Progress {
  public:
    explicit Progress(bool on) : on_(on) {}
    ~Progress() { clear(); }
    void show(size_t index, size_t total, const std::string& label) {
        if (!on_) {
            return;
        }
        std::string text =
            "try " + std::to_string(index + 1) + "/" + std::to_string(total) + ": " + label;
        // Capped at 78 characters so the status stays within one 80-column row.
        if (text.size() > 78) {
            text.resize(78);
        }
        // Pads with spaces over the rest of a previous, longer text: a 40-character line followed
        // by a 30-character one gets 10 spaces.
        std::cerr << "\r" << text
                  << std::string(width_ > text.size() ? width_ - text.size() : 0, ' ')
                  << std::flush;
        width_ = text.size();
    }
    // Blanks the status line and returns the cursor to its start, so the next message prints on a
    // clean row. Does nothing when no status is shown.
    void clear() {
        if (on_ && width_ > 0) {
            std::cerr << "\r" << std::string(width_, ' ') << "\r" << std::flush;
            width_ = 0;
        }
    }

  private:
    bool on_;
    size_t width_ = 0;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Prints one decimal place, e.g. 2.46 gives "2.5 s".
std::string secondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

}  // namespace

// A set both removes duplicates and sorts, so "5-7,3,6" yields 3, 5, 6, 7.
std::vector<uint32_t> parseStations(const std::string& text) {
    std::set<uint32_t> out;
    std::stringstream in(text);
    std::string part;
    auto number = [&](const std::string& s) -> uint32_t {
        // The length check before stoul keeps the conversion from overflowing. part is captured by
        // reference, so the message names the whole comma-separated item rather than just one half
        // of a range.
        if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(s) > 15) {
            throw UsageError("--stations " + text + ": '" + part +
                             "' is not a station 0-15 or a range like 0-15");
        }
        return static_cast<uint32_t>(std::stoul(s));
    };
    // An empty item, as in "1,,2" or "3-", reaches number as an empty string and is rejected.
    while (std::getline(in, part, ',')) {
        const auto dash = part.find('-');
        const uint32_t first = number(part.substr(0, dash));
        const uint32_t last = dash == std::string::npos ? first : number(part.substr(dash + 1));
        if (last < first) {
            throw UsageError("--stations " + text + ": '" + part + "' runs backwards");
        }
        for (uint32_t s = first; s <= last; ++s) {
            out.insert(s);
        }
    }
    // An empty text yields no items at all and ends up here.
    if (out.empty()) {
        throw UsageError("--stations names no station");
    }
    return {out.begin(), out.end()};
}

int runScan(const GlobalOptions& g, const ScanOptions& s) {
    if (g.port.empty()) {
        throw UsageError(
            "scan needs --port: a serial port, tcp://HOST:PORT (a device server) or "
            "tcp://HOST / udp://HOST (the MC ports of an Ethernet adapter)");
    }
    ScanContext c;
    c.target = parseTarget(g.port);
    c.lines = lineSettings(g, c.target);
    c.stations = parseStations(s.stations);
    c.mcPorts = s.mcPorts;
    c.budget = std::chrono::milliseconds(s.tryMs);
    // Every --protocol name is checked against the table before any try is built, so a misspelt
    // name fails even when other rows would fit.
    for (const std::string& name : s.protocols) {
        const bool known = std::any_of(std::begin(kScanProtocols), std::end(kScanProtocols),
                                       [&](const ScanProtocol& p) { return p.name == name; });
        if (!known) {
            throw UsageError("scan --protocol " + name + ": not a protocol the scan knows");
        }
    }

    std::vector<Try> tries;
    for (const ScanProtocol& p : kScanProtocols) {
        const bool named =
            std::find(s.protocols.begin(), s.protocols.end(), p.name) != s.protocols.end();
        // A row is skipped when --protocol names other rows or when the row does not fit the
        // target. A named row that does not fit is an error, not a silent skip.
        if ((!s.protocols.empty() && !named) || !fits(p, c.target, named)) {
            if (named) {
                throw UsageError("scan --protocol " + std::string(p.name) + " does not run on " +
                                 g.port);
            }
            continue;
        }
        for (Try& t : p.tries(c)) {
            tries.push_back(std::move(t));
        }
    }
    if (tries.empty()) {
        throw UsageError("scan: no protocol runs on " + g.port +
                         (c.target.hostPort ? "" : " (name the MC ports with --mc-ports)"));
    }

    // The bound: every exchange of every try waits its whole budget and,
    // unanswered, the quiet a line needs before the next request (a late
    // reply must not be taken for the next try's); every line or connection
    // takes a budget to open.
    std::set<std::string> groups;
    // With the defaults on a serial port, this counts 192 computer-link tries of one exchange and
    // one programming try of three. It adds four groups (three rates plus the programming port) at
    // 300 ms each for opening.
    int64_t ms = 0;
    for (const Try& t : tries) {
        ms += t.exchanges * (s.tryMs + fxc::quietAfterFailure(t.options).count());
        groups.insert(t.group);
    }
    ms += static_cast<int64_t>(groups.size()) * s.tryMs;
    const double bound = static_cast<double>(ms) / 1000.0;
    std::cerr << "zelfx scan: " << tries.size() << " tries on " << g.port << ", " << s.tryMs
              << " ms a reply; at most " << secondsText(bound) << "\n";

    SignalGuard guard;
    // The status line shows only when JSON is not being printed and stderr is a terminal.
    Progress progress(!g.json && isatty(STDERR_FILENO) == 1);
    const auto start = Clock::now();
    std::vector<Found> found;
    std::map<std::string, std::string> settled;  // endpoint -> the setting that answered
    std::set<std::string> deadGroups;
    std::vector<std::string> hints;  // answers that refused: the PLC is there, the setting is not
    std::shared_ptr<fxc::SharedLine> line;
    std::string lineGroup;
    size_t done = 0;
    bool interrupted = false;
    for (size_t i = 0; i < tries.size(); ++i) {
        const Try& t = tries[i];
        // The loop checks the guard only between tries.
        if (guard.pending()) {
            interrupted = true;
            break;
        }
        done = i;
        // A group whose connection went down is skipped for the rest of the scan.
        if (deadGroups.count(t.group)) {
            continue;
        }
        if (auto it = settled.find(t.endpoint); it != settled.end() && it->second != t.setting) {
            if (!s.all) {
                continue;
            }
        }
        // Tries of a group are consecutive, so each group opens once. line is also null after a
        // transport failure, which makes the next live group reopen. A failure to open is thrown
        // as a usage error and ends the scan.
        if (t.group != lineGroup || !line) {
            line.reset();  // one line open at a time
            auto opened = fxc::SharedLine::open(t.options.port, t.options.transport);
            if (!opened) {
                throw UsageError(opened.error().message);
            }
            line = std::move(*opened);
            lineGroup = t.group;
        }
        progress.show(i, tries.size(), t.label);
        auto r = probe(t, line);
        if (r) {
            // emplace keeps the first setting that answered. Later finds with that same setting,
            // such as other stations, still pass the check above.
            settled.emplace(t.endpoint, t.setting);
            found.push_back({t, *r});
            // Cleared first so the found line is not printed over the status text.
            progress.clear();
            if (!g.json) {
                std::cerr << "found: " << t.label << ": " << r->note << "\n";
            }
            continue;
        }
        switch (r.error().code) {
            // On a serial port the port itself has gone, so the scan ends with status 2. On a
            // network target only this group is given up, and its line is dropped.
            case fxc::ErrorCode::kTransportDown:
                if (serialTarget(c)) {
                    progress.clear();
                    std::cerr << "zelfx: " << r.error().message << "\n";
                    return 2;
                }
                deadGroups.insert(t.group);
                hints.push_back(t.label + ": " + r.error().message);
                line.reset();
                break;
            // A NAK or a bad checksum is still an answer: something is there but refused this
            // setting. The final report shows it as a hint.
            case fxc::ErrorCode::kNak:
            case fxc::ErrorCode::kChecksum:
                hints.push_back(t.label + ": " + r.error().message);
                break;
            // Other errors, such as no reply at all, count as a plain miss.
            default:
                break;
        }
    }
    // Closed before printing, so the port is free by the time the results appear.
    line.reset();
    progress.clear();
    const double took = seconds(Clock::now() - start);

    const bool serial = serialTarget(c);
    if (g.json) {
        Json list = Json::array();
        for (const Found& f : found) {
            const fxc::Options& o = f.attempt.options;
            // JSON items carry the family and the detection note as model, plus the fields their
            // protocol needs and the same TOML block that text output prints.
            Json item{{"protocol", std::string(fxc::protocolName(o.protocol))},
                      {"port", o.port},
                      {"family", std::string(fxc::familyName(f.detection.family))},
                      {"model", f.detection.note}};
            if (o.protocol == fxc::Protocol::kComputerLink) {
                item["station"] = o.link.station;
                item["format"] = o.link.format;
                item["sum"] = o.link.sum;
            }
            if (serial && o.protocol != fxc::Protocol::kMc1e) {
                item["line"] = lineText(o.transport.line);
            }
            if (o.protocol == fxc::Protocol::kMc1e) {
                item["code"] = o.mc.ascii ? "ascii" : "binary";
            }
            item["toml"] = plcBlock(f, serial);
            list.push_back(std::move(item));
        }
        // result matches the exit status: 0 with a find, 1 without. refused lists the hints even
        // when something was found.
        printJson({{"result", found.empty() ? 1 : 0},
                   {"tries", tries.size()},
                   {"bound_s", bound},
                   {"seconds", took},
                   {"interrupted", interrupted},
                   {"found", list},
                   {"refused", hints}});
    } else {
        // Blocks go to stdout separated by blank lines and everything else goes to stderr, so
        // stdout holds only the [[plc]] blocks.
        for (size_t i = 0; i < found.size(); ++i) {
            std::cout << (i ? "\n" : "") << plcBlock(found[i], serial);
        }
        if (found.empty()) {
            std::cerr << "zelfx scan: nothing answered on " << g.port << "\n";
            for (const std::string& h : hints) {
                std::cerr << "  answered but refused: " << h << "\n";
            }
        }
        std::cerr << "zelfx scan: " << found.size() << " found in " << secondsText(took)
                  << " (bound " << secondsText(bound) << ")\n";
    }
    // Checked after printing, so finds made before the interrupt are still reported before status
    // 130.
    if (interrupted) {
        std::cerr << "zelfx scan: interrupted after " << done << " of " << tries.size()
                  << " tries; the port is closed\n";
        return 130;
    }
    return found.empty() ? 1 : 0;
}

}  // namespace zelfx

/*
 * Implements the zelfx subcommands info, parse, ping, read, write and poll on top of a driver
 * library found by loadDriver. A command that talks to a PLC first parses its gate text into an
 * address. It then opens a Session on the port with ColdStart, makes its calls, and closes with
 * CloseCom and EndZel. Outcome keeps the first failing step together with the driver log of that
 * call, and exitStatusFor turns the result into the exit status. Output is either text or JSON,
 * with poll printing one JSON line per cycle. SignalGuard holds SIGINT and SIGTERM pending so that
 * a poll ends between two driver calls.
 */
#include "commands.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>

#include "format.h"

// Where an installed zelfx finds the driver, relative to its directory (the
// build sets it from the install layout).
#ifndef ZELFX_INSTALLED_DRIVER
#define ZELFX_INSTALLED_DRIVER "../lib/libzelfx.so"
#endif

namespace zelfx {

namespace {

// The separator is added only once out holds text, so leading empty items add no separator.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : std::string(separator)) + item;
    }
    return out;
}

LineParams lineFrom(const GlobalOptions& g, LineParams line) {
    // The driver's line keeps its rate in a uint16_t, so a larger rate is refused here rather than
    // truncated by the cast below.
    if (g.baud && *g.baud > 0xFFFF) {
        throw UsageError("--baud " + std::to_string(*g.baud) +
                         ": the driver's line takes at most 65535 bit/s (device names such as "
                         "D100 go through fxclient, which takes any rate the port has)");
    }
    // Each option that was not given keeps the value of the driver's default line.
    line.baudRate = static_cast<uint16_t>(g.baud.value_or(line.baudRate));
    line.dataBits = g.dataBits.value_or(line.dataBits);
    line.parity = g.parity.value_or(line.parity);
    line.stopBits = g.stopBits.value_or(line.stopBits);
    return line;
}

// A block size selects the block parser. The name only labels steps and failure reports.
std::string parserName(const std::optional<int32_t>& block) {
    return block ? "BlockAddressParser" : "SingleAddressParser";
}

Gate gateFor(const std::string& text, const std::optional<int32_t>& type) {
    // Without an explicit type, the type comes from defaultGateType for the text. The address
    // stays empty until parseGate fills it.
    return Gate{text, type.value_or(defaultGateType(text)), {}};
}

// The last message of the driver's most recent call, or "".
std::string lastMessage(const Driver& driver) {
    auto log = driver.lastCallLog();
    return log.empty() ? std::string() : log.back().text;
}

// Parses the gate; when it is accepted, runs `beforeOpen`, opens the port,
// runs `body` and closes the port again.
Outcome withGate(Driver& driver, const GlobalOptions& g, const std::string& portName, Gate& gate,
                 std::optional<int32_t> block, const std::function<void()>& beforeOpen,
                 const std::function<void(Session&, Outcome&)>& body) {
    Outcome out;
    // A rejected gate returns before beforeOpen and before any port is opened. beforeOpen runs
    // after parsing, so it can use gate.addr, and before the Session exists, so anything it throws
    // leaves the port untouched.
    if (!out.step(driver, parserName(block) + " " + gate.text, parseGate(driver, gate, block))) {
        return out;
    }
    beforeOpen();
    Session session(driver, g);
    if (session.open(portName, out)) {
        body(session, out);
    }
    // Runs even when open failed. Because Outcome keeps only the first failure, a failing close
    // shows up only when everything before it succeeded.
    session.close(out);
    return out;
}

void reportFailure(const GlobalOptions& g, const Outcome& out) {
    // In JSON mode the result is part of the printed document, so no text report goes to stderr.
    if (out.result != ZEL_DONE && !g.json) {
        std::cerr << failureReport(out.what, out.result, out.messages);
    }
}

// "DD0100" for a single value, "DD0100[3]" for element 3 of a block.
std::string elementName(const Gate& gate, size_t index, size_t count) {
    return count == 1 ? gate.text : gate.text + "[" + std::to_string(index) + "]";
}

}  // namespace

// --- Shared pieces --------------------------------------------------------

std::unique_ptr<Driver> loadDriver(const GlobalOptions& g) {
    // An explicit --driver path skips the search entirely.
    std::string path = g.driverPath;
    if (path.empty()) {
        // The candidates are tried in the order nearExecutable returns them, and the first
        // existing file wins. The error lists all of them.
        auto candidates = nearExecutable(executableDir(), "libzelfx.so",
                                         {"../driver/libzelfx.so", ZELFX_INSTALLED_DRIVER});
        auto found = firstExisting(candidates);
        if (!found) {
            throw LoadError("cannot find the driver library (looked for " +
                            joined(candidates, ", ") + "); name it with --driver PATH");
        }
        path = *found;
    }
    auto driver = std::make_unique<Driver>(path);
    // With trace on, every driver message goes to stderr as "[level] text" as it arrives.
    if (g.trace) {
        driver->onMessage([](const LogEntry& e) {
            std::fprintf(stderr, "[%d] %s\n", static_cast<int>(e.level), e.text.c_str());
        });
    }
    return driver;
}

bool Outcome::step(const Driver& driver, std::string_view stepName, int32_t stepResult) {
    // Only the first failure is kept. If ColdStart fails and CloseCom fails after it, result, what
    // and messages still describe ColdStart. The return value always tells whether this particular
    // step succeeded.
    if (stepResult != ZEL_DONE && result == ZEL_DONE) {
        result = stepResult;
        what = stepName;
        auto log = driver.lastCallLog();
        messages.assign(log.begin(), log.end());
    }
    return stepResult == ZEL_DONE;
}

// line_ and port_ are built from info_, so info_ has to be initialised before them.
Session::Session(Driver& driver, const GlobalOptions& g)
    : driver_(driver),
      info_(getInfo(driver)),
      line_(lineFrom(g, info_.defaultLine)),
      timeoutMs_(g.timeoutMs),
      port_(driver, info_.contextSize) {}

bool Session::open(const std::string& portName, Outcome& outcome) {
    // The timeout is given in milliseconds and converted by timeoutUnits into the units ColdStart
    // takes.
    int32_t result = port_.coldStart(portName, timeoutUnits(timeoutMs_), line_);
    return outcome.step(driver_, "ColdStart " + portName, result);
}

void Session::close(Outcome& outcome) {
    // Both steps are always attempted, and EndZel runs even when CloseCom fails.
    outcome.step(driver_, "CloseCom", port_.closeCom());
    outcome.step(driver_, "EndZel", port_.endZel());
}

std::string requirePort(const GlobalOptions& g, std::string_view command) {
    if (g.port.empty()) {
        throw UsageError(std::string(command) + " needs --port NAME");
    }
    // portNameForDriver returns nothing for a name the driver cannot take, which the message puts
    // at more than 11 characters.
    auto name = portNameForDriver(g.port);
    if (!name) {
        throw UsageError("--port " + g.port +
                         ": the driver takes names of at most 11 characters (a device "
                         "under /dev/ may be named without /dev/, e.g. pts/5)");
    }
    return *name;
}

void printJson(const nlohmann::ordered_json& doc) {
    // dump(-1) prints one line per document, and the replace handler substitutes invalid UTF-8
    // instead of throwing. std::endl flushes, so each poll cycle reaches a pipe at once.
    std::cout << doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << std::endl;
}

SignalGuard::SignalGuard() {
    // Blocking the signals in this thread keeps them pending instead of ending the process, so
    // pending() and wait() can see them.
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SignalGuard::~SignalGuard() {
    // Consume what arrived, so that unblocking does not end the process.
    timespec zero{};
    // A zero timeout takes each pending SIGINT or SIGTERM without waiting. The loop stops once
    // none is left.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// sigpending only looks and does not consume, so the signal is still there for wait() or the
// destructor.
bool SignalGuard::pending() const {
    sigset_t now;
    sigpending(&now);
    return sigismember(&now, SIGINT) == 1 || sigismember(&now, SIGTERM) == 1;
}

bool SignalGuard::wait(int64_t ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The remaining time is recomputed on every pass, so a sigtimedwait cut short by another
        // signal resumes with only the time that is left.
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // Once the deadline has passed, answers whether a signal is pending without waiting
            // any longer.
            return pending();
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        // A positive return is the number of a blocked signal, which this call has now consumed.
        if (sigtimedwait(&set_, nullptr, &ts) > 0) {
            return true;
        }
        // EAGAIN means the full interval passed with no signal. Any other error, such as EINTR,
        // loops and waits again.
        if (errno == EAGAIN) {
            return false;
        }
    }
}

// --- info and parse -------------------------------------------------------

int runInfo(const GlobalOptions& g) {
    auto driver = loadDriver(g);
    Info info = getInfo(*driver);
    if (g.json) {
        printJson(infoJson(info));
    } else if (info.result != ZEL_DONE) {
        std::cerr << failureReport("GetZelInfo", info.result, driver->lastCallLog());
    } else {
        // The banner is converted from code page 437 to UTF-8 for the terminal.
        std::cout << cp437ToUtf8(info.banner) << "\n"
                  << "Name          " << info.name << "\n"
                  << "Driver code   " << info.driverCode << "\n"
                  << "Context size  " << info.contextSize << " bytes\n"
                  << "Default line  " << lineText(info.defaultLine) << "\n"
                  << "Info values   A " << info.infoValueA << ", B " << info.infoValueB << "\n";
    }
    return exitStatusFor(info.result);
}

int runParse(const GlobalOptions& g, const ParseOptions& p) {
    auto driver = loadDriver(g);
    Gate gate = gateFor(p.gate, p.type);
    // parse only asks the driver to parse the gate and never opens a port.
    int32_t result = parseGate(*driver, gate, p.block);
    if (g.json) {
        printJson(
            {{"result", result},
             {"addr", result == ZEL_DONE ? addrJson(gate.addr) : nlohmann::ordered_json(nullptr)},
             {"log", logJson(driver->log())}});
    } else if (result != ZEL_DONE) {
        std::cerr << failureReport(parserName(p.block) + " " + gate.text, result,
                                   driver->lastCallLog());
    } else {
        const AddrDesc& a = gate.addr;
        char address[16];
        // 16 bytes hold "0x", up to eight hex digits of a 32-bit value and the terminator.
        std::snprintf(address, sizeof address, "0x%X", static_cast<unsigned>(a.address));
        std::cout << gate.text << " (gate type " << gate.gateType
                  << (p.block ? ", block of " + std::to_string(*p.block) : std::string()) << "): "
                  << "area " << a.area << ", address " << a.address << " (" << address << "), bit "
                  << a.bit << ", " << a.elementBits << " bits\n";
    }
    return exitStatusFor(result);
}

// --- ping, read, write ----------------------------------------------------

int runPing(const GlobalOptions& g) {
    // The port is checked before the library is loaded, so a usage error comes first.
    std::string portName = requirePort(g, "ping");
    auto driver = loadDriver(g);
    Outcome out;
    {
        Session session(*driver, g);
        if (session.open(portName, out)) {
            // The link test is sent only when ColdStart succeeded.
            out.step(*driver, "WarmStart", session.port().warmStart());
        }
        session.close(out);
    }
    if (g.json) {
        printJson({{"result", out.result}, {"log", logJson(driver->log())}});
    } else if (out.result == ZEL_DONE) {
        std::cout << portName << ": the PLC answered the link test\n";
    }
    reportFailure(g, out);
    return exitStatusFor(out.result);
}

int runRead(const GlobalOptions& g, const ReadOptions& r) {
    std::string portName = requirePort(g, "read");
    auto driver = loadDriver(g);
    Gate gate = gateFor(r.gate, r.type);
    // A count above 1 reads a block of that many elements, and anything else does a single read.
    auto block = r.count > 1 ? std::optional<int32_t>(r.count) : std::nullopt;
    Values read;
    Outcome out = withGate(
        *driver, g, portName, gate, block, [] {},
        [&](Session& session, Outcome& o) {
            read = readGate(session.port(), gate, r.count, r.valueType);
            o.step(*driver, (block ? "BlockRead " : "SingleRead ") + gate.text, read.result);
        });
    if (g.json) {
        printJson(
            {{"result", out.result}, {"values", read.values}, {"log", logJson(driver->log())}});
    } else {
        ValueKind kind = valueKind(gate.addr);
        // Prints whatever values readGate returned, even when a later step failed.
        for (size_t i = 0; i < read.values.size(); ++i) {
            std::cout << elementName(gate, i, read.values.size()) << " = "
                      << valueText(kind, read.values[i]) << "\n";
        }
    }
    reportFailure(g, out);
    return exitStatusFor(out.result);
}

int runWrite(const GlobalOptions& g, const WriteOptions& w) {
    std::string portName = requirePort(g, "write");
    std::vector<int64_t> values;
    // Every value is parsed before the driver is loaded, so a bad number is a usage error that
    // touches nothing.
    for (const auto& text : w.values) {
        auto v = parseInteger(text);
        if (!v) {
            throw UsageError("'" + text + "' is not a number (decimal, 0x hex, or negative)");
        }
        values.push_back(*v);
    }
    auto driver = loadDriver(g);
    Gate gate = gateFor(w.gate, w.type);
    // Two or more values make a block write whose size is the number of values.
    bool isBlock = values.size() > 1;
    auto block =
        isBlock ? std::optional<int32_t>(static_cast<int32_t>(values.size())) : std::nullopt;
    // Runs as withGate's beforeOpen: after parsing, because the range depends on the parsed
    // address, and before the port opens, so an out-of-range value throws without reaching the
    // PLC. The range also differs between single and block writes.
    auto checkRange = [&] {
        ValueKind kind = valueKind(gate.addr);
        ValueRange range = valueRange(kind, isBlock);
        for (int64_t v : values) {
            if (v < range.min || v > range.max) {
                throw UsageError("value " + std::to_string(v) + " does not fit " + gate.text +
                                 " (" + std::to_string(range.min) + " to " +
                                 std::to_string(range.max) + ")");
            }
        }
    };
    Outcome out =
        withGate(*driver, g, portName, gate, block, checkRange, [&](Session& session, Outcome& o) {
            o.step(*driver, (isBlock ? "BlockWrite " : "SingleWrite ") + gate.text,
                   writeGate(session.port(), gate, values));
        });
    if (g.json) {
        printJson({{"result", out.result}, {"log", logJson(driver->log())}});
    } else if (out.result == ZEL_DONE) {
        ValueKind kind = valueKind(gate.addr);
        for (size_t i = 0; i < values.size(); ++i) {
            std::cout << "wrote " << elementName(gate, i, values.size()) << " = "
                      << valueText(kind, values[i]) << "\n";
        }
    }
    reportFailure(g, out);
    // Adds a hint when the driver refuses a write to an X gate.
    if (out.result == ZEL_REFUSED && !g.json && (gate.text[0] == 'X' || gate.text[0] == 'x')) {
        std::cerr << "zelfx: note: X gates are inputs; the driver does not write them\n";
    }
    return exitStatusFor(out.result);
}

// --- poll -----------------------------------------------------------------

namespace {

struct PollGate {
    Gate gate;
    int32_t parseResult = ZEL_DONE;
    std::string parseMessage;
};

// rfind splits at the last colon, so "D100:3" gives gate "D100" with type 3. A spec without a
// colon keeps the default type.
PollGate pollGateFrom(const std::string& spec) {
    auto colon = spec.rfind(':');
    if (colon == std::string::npos) {
        return PollGate{gateFor(spec, std::nullopt), ZEL_DONE, {}};
    }
    auto type = parseInteger(std::string_view(spec).substr(colon + 1));
    // The type must be a number that fits int32, or the spec is a usage error.
    if (!type || *type < INT32_MIN || *type > INT32_MAX) {
        throw UsageError("'" + spec + "': expected GATE or GATE:TYPE");
    }
    return PollGate{gateFor(spec.substr(0, colon), static_cast<int32_t>(*type)), ZEL_DONE, {}};
}

int terminalWidth() {
    winsize ws{};
    // The ioctl fails when stdout is not a terminal, and then 80 columns are assumed.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

// Draws the table in place: the first time below the cursor, later over
// the previous drawing.
class LiveTable {
  public:
    void draw(const std::vector<std::string>& lines) {
        // Lines are cut to one column less than the terminal width so that none wraps, which keeps
        // the cursor-up count right.
        auto width = static_cast<size_t>(terminalWidth() - 1);
        if (drawnLines_ > 0) {
            // ESC[nA moves the cursor up over the lines drawn last time.
            std::cout << "\x1b[" << drawnLines_ << "A";
        }
        for (const auto& line : lines) {
            // \r with ESC[2K clears the whole line before the new text is written over it.
            std::cout << "\r\x1b[2K" << line.substr(0, width) << "\n";
        }
        std::cout.flush();
        drawnLines_ = lines.size();
    }

  private:
    size_t drawnLines_ = 0;
};

}  // namespace

int runPoll(const GlobalOptions& g, const PollOptions& p) {
    std::string portName = requirePort(g, "poll");
    std::vector<PollGate> gates;
    for (const auto& spec : p.gates) {
        gates.push_back(pollGateFrom(spec));
    }
    auto driver = loadDriver(g);
    bool anyAccepted = false;
    for (auto& pg : gates) {
        // Every gate is parsed before the port opens. A rejected gate is kept, and its error is
        // shown in each cycle instead of ending the poll.
        pg.parseResult = parseGate(*driver, pg.gate, std::nullopt);
        // The message is taken now because later driver calls replace lastCallLog.
        pg.parseMessage = lastMessage(*driver);
        anyAccepted = anyAccepted || pg.parseResult == ZEL_DONE;
    }
    // When no gate was accepted, no port is opened, and the status is the highest parse result
    // among the gates.
    if (!anyAccepted) {
        Outcome out;
        for (auto& pg : gates) {
            if (!g.json) {
                std::cerr << "zelfx: " << pg.gate.text << " " << resultWord(pg.parseResult) << ": "
                          << pg.parseMessage << "\n";
            }
            out.result = std::max(out.result, pg.parseResult);
        }
        if (g.json) {
            printJson({{"result", out.result}, {"cycles", 0}, {"log", logJson(driver->log())}});
        }
        return exitStatusFor(out.result);
    }

    size_t nameWidth = 0;
    for (const auto& pg : gates) {
        nameWidth = std::max(nameWidth, pg.gate.text.size());
    }
    // The live table is used only for text output to a terminal. Otherwise each gate gets one line
    // per cycle.
    bool live = !g.json && isatty(STDOUT_FILENO) == 1;
    LiveTable table;
    // What the driver logged since the last call; a long poll keeps no more.
    auto takeLog = [&] { return logJson(driver->takeLog()); };

    // From here on an interrupt ends the poll between two driver calls.
    SignalGuard signals;
    Outcome out;
    Session session(*driver, g);
    int64_t cycle = 0;
    int32_t lastWorst = ZEL_DONE;
    if (session.open(portName, out)) {
        std::vector<std::string> cells(gates.size());
        std::vector<int32_t> results(gates.size());
        std::vector<int64_t> values(gates.size());
        for (bool stop = false; !stop;) {
            const auto at = std::chrono::system_clock::now();
            bool complete = true;
            for (size_t i = 0; i < gates.size(); ++i) {
                auto& pg = gates[i];
                // A rejected gate makes no driver call and shows the same parse error every cycle.
                if (pg.parseResult != ZEL_DONE) {
                    results[i] = pg.parseResult;
                    cells[i] = std::string(resultWord(pg.parseResult)) + ": " + pg.parseMessage;
                } else {
                    Values v = readGate(session.port(), pg.gate, 1, 0);
                    results[i] = v.result;
                    if (v.result == ZEL_DONE) {
                        values[i] = v.values.at(0);
                        cells[i] = valueText(valueKind(pg.gate.addr), values[i]);
                    } else {
                        cells[i] = std::string(resultWord(v.result)) + ": " + lastMessage(*driver);
                    }
                }
                // Checked after every gate. A signal that arrives mid-cycle discards that partial
                // cycle, which is neither counted nor printed. If it arrives after the last gate,
                // the full cycle is still reported and then the poll stops.
                if (signals.pending()) {
                    complete = i + 1 == gates.size();
                    stop = true;
                    break;
                }
            }
            if (!complete) {
                break;
            }
            ++cycle;
            // The worst result of the cycle, taken as the highest code. It decides the exit status
            // when the session's own steps all succeeded.
            lastWorst = *std::max_element(results.begin(), results.end());
            // The log is taken every cycle, even for text output, so that it never grows.
            auto cycleLog = takeLog();
            if (g.json) {
                auto rows = nlohmann::ordered_json::array();
                for (size_t i = 0; i < gates.size(); ++i) {
                    nlohmann::ordered_json row{{"gate", gates[i].gate.text},
                                               {"result", results[i]}};
                    if (results[i] == ZEL_DONE) {
                        row["value"] = values[i];
                    } else {
                        row["error"] = cells[i];
                    }
                    rows.push_back(row);
                }
                printJson({{"cycle", cycle},
                           {"time", timeStamp(at, true)},
                           {"gates", rows},
                           {"log", cycleLog}});
            } else if (live) {
                std::vector<std::string> lines{"zelfx poll " + portName + ", every " +
                                               std::to_string(p.intervalMs) + " ms, cycle " +
                                               std::to_string(cycle) + " at " +
                                               timeStamp(at, false) + " (Ctrl-C ends)"};
                for (size_t i = 0; i < gates.size(); ++i) {
                    std::string name = gates[i].gate.text;
                    name.resize(nameWidth, ' ');
                    lines.push_back("  " + name + "  " + cells[i]);
                }
                table.draw(lines);
            } else {
                for (size_t i = 0; i < gates.size(); ++i) {
                    std::cout << timeStamp(at, false) << " " << cycle << " " << gates[i].gate.text
                              << " " << cells[i] << "\n";
                }
                std::cout.flush();
            }
            // A cycle limit of 0 means no limit. With a limit of 3, the poll stops right after
            // cycle 3 without waiting another interval.
            if (!stop && p.cycles > 0 && cycle >= p.cycles) {
                break;
            }
            // True when a signal arrived during the interval, which ends the poll. On a timeout
            // the next cycle starts.
            if (!stop && signals.wait(p.intervalMs)) {
                break;
            }
        }
    }
    // Runs even when ColdStart failed, matching withGate.
    session.close(out);
    if (g.json) {
        // A failed session step outranks the gate results of the last complete cycle.
        int32_t result = out.result != ZEL_DONE ? out.result : lastWorst;
        // The final log holds what was logged after the last cycle, such as messages from closing
        // the port.
        printJson({{"result", result}, {"cycles", cycle}, {"log", takeLog()}});
    }
    reportFailure(g, out);
    return exitStatusFor(out.result != ZEL_DONE ? out.result : lastWorst);
}

}  // namespace zelfx

// zelfx demo: a guided walk through the driver against fxsim.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "commands.h"
#include "format.h"
#include "process.h"

namespace zelfx {

namespace {

// Returned by runDemo when the walk stopped on a pending interrupt after the port had opened; 130
// follows the shell's 128 plus SIGINT's number 2.
constexpr int kExitInterrupted = 130;
// How long runDemo waits for fxsim's first output line; on a time-out the device name is empty,
// portNameForDriver yields nothing and runDemo throws.
constexpr int kDeviceWaitMs = 5000;

// A non-empty FXSIM wins and must name an executable, otherwise this throws rather than falling
// back. Without it, the first existing candidate that nearExecutable builds from the executable's
// directory, the name fxsim and ../sim/fxsim is used.
std::string findFxsim() {
    if (const char* env = std::getenv("FXSIM"); env != nullptr && *env != '\0') {
        if (access(env, X_OK) != 0) {
            throw std::runtime_error(std::string("FXSIM=") + env + " is not an executable");
        }
        return env;
    }
    auto candidates = nearExecutable(executableDir(), "fxsim", {"../sim/fxsim"});
    if (auto found = firstExisting(candidates)) {
        return *found;
    }
    throw std::runtime_error("cannot find fxsim (looked beside zelfx and in ../sim/); set FXSIM");
}

// What a step body reports: whether its check passed, and the one-line detail that is printed and
// stored in the JSON steps.
struct StepResult {
    bool ok;
    std::string detail;
};

// One value read through the open session, gate parsed on the way.
struct OneRead {
    int32_t result;
    // Zero when result is not ZEL_DONE, so callers look at result before trusting it.
    int64_t value;
    std::string detail;  // the value, or the failure and the driver's message
};

// Runs the demo's steps one at a time, counting them and their passes and keeping one JSON record
// per step. read and write parse a gate with the driver and then go through the session's port.
// failure turns a result into text. It holds the driver, session and options by reference, so they
// must outlive it.
class Walkthrough {
  public:
    Walkthrough(Driver& driver, Session& session, const GlobalOptions& g)
        : driver_(driver), session_(session), g_(g) {}

    // The body runs before the counter moves, so numbering starts at 1, and a failed step is
    // counted like any other. In text mode each step prints one line, for example "[ 3] ok
    // read word      D0 counts: 5, then 9". The name is padded to at least 14 characters, and a
    // longer name is not cut.
    void step(const std::string& name, const std::function<StepResult()>& body) {
        StepResult r = body();
        ++count_;
        ok_ += r.ok ? 1 : 0;
        steps_.push_back({{"step", name}, {"ok", r.ok}, {"detail", r.detail}});
        if (!g_.json) {
            // "%2d" right-aligns the step number in two columns, " 3" or "12".
            char number[8];
            std::snprintf(number, sizeof number, "%2d", count_);
            std::string padded = name;
            padded.resize(std::max<size_t>(padded.size(), 14), ' ');
            std::cout << "[" << number << "] " << (r.ok ? "ok    " : "FAILED") << " " << padded
                      << " " << r.detail << std::endl;
        }
    }

    // The gate is parsed with no block and one element is read with `valueType`. On success the
    // detail is "DD0000 = " plus the value formatted by the parsed address's kind. Either failure
    // gives value 0 and a detail from failure, taken straight after the failing call.
    OneRead read(const std::string& text, int32_t type, int32_t valueType = 0) {
        Gate gate{text, type, {}};
        int32_t result = parseGate(driver_, gate, std::nullopt);
        if (result != ZEL_DONE) {
            return {result, 0, failure(result)};
        }
        Values v = readGate(session_.port(), gate, 1, valueType);
        if (v.result != ZEL_DONE) {
            return {v.result, 0, failure(v.result)};
        }
        return {ZEL_DONE, v.values.at(0),
                text + " = " + valueText(valueKind(gate.addr), v.values.at(0))};
    }

    // Parses and writes; returns the result and a detail on failure.
    std::pair<int32_t, std::string> write(const std::string& text, int32_t type,
                                          std::vector<int64_t> values) {
        // A block is passed to the parse only for more than one value. For example, four values
        // give block 4, while a single value leaves it unset, as a read does.
        Gate gate{text, type, {}};
        std::optional<int32_t> block;
        if (values.size() > 1) {
            block = static_cast<int32_t>(values.size());
        }
        int32_t result = parseGate(driver_, gate, block);
        if (result == ZEL_DONE) {
            result = writeGate(session_.port(), gate, values);
        }
        // The detail is empty on success.
        return {result, result == ZEL_DONE ? std::string() : failure(result)};
    }

    // resultWord's text, followed by ": " and the text of the newest entry in
    // driver_.lastCallLog() when that log has any.
    std::string failure(int32_t result) const {
        auto log = driver_.lastCallLog();
        return std::string(resultWord(result)) + (log.empty() ? "" : ": " + log.back().text);
    }

    int count() const { return count_; }
    int ok() const { return ok_; }
    const nlohmann::ordered_json& steps() const { return steps_; }

  private:
    Driver& driver_;
    Session& session_;
    const GlobalOptions& g_;
    int count_ = 0;
    int ok_ = 0;
    // Starts as an empty JSON array, so the printed steps are [] even when no step was recorded.
    nlohmann::ordered_json steps_ = nlohmann::ordered_json::array();
};

// Blocks the whole thread; an interrupt arriving meanwhile stays held by the SignalGuard and is
// seen only at walk's next check.
void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The walk-through proper, on an open session. Returns false when it was
// interrupted.
bool walk(Walkthrough& w, Session& session, Driver& driver, const GlobalOptions& g,
          SignalGuard& signals) {
    using Step = std::pair<std::string, std::function<StepResult()>>;
    // The steps run in this order and capture everything by reference. "block read" checks the
    // values that "block write" stored, so it fails when that step did. "read word" and "poll"
    // pass only when D0 differs between reads taken 300 ms, or three cycles, apart.
    const std::vector<Step> steps{
        {"ping",
         [&] {
             // The ping step is warmStart on the open port; only ZEL_DONE passes.
             int32_t r = session.port().warmStart();
             return StepResult{r == ZEL_DONE,
                               r == ZEL_DONE ? "the PLC answered ENQ with ACK" : w.failure(r)};
         }},
        {"parse",
         [&] {
             Gate gate{"dd0100", ZEL_GATE_ANALOG, {}};
             int32_t r = parseGate(driver, gate, std::nullopt);
             const AddrDesc& a = gate.addr;
             // The step passes only when the driver's parse of dd0100 matches these fixed expected
             // fields exactly.
             bool ok = r == ZEL_DONE && a.area == 10 && a.address == 2148 && a.bit == -1 &&
                       a.elementBits == 16;
             return StepResult{ok, r != ZEL_DONE
                                       ? w.failure(r)
                                       : "dd0100: area " + std::to_string(a.area) + ", address " +
                                             std::to_string(a.address) + ", " +
                                             std::to_string(a.elementBits) + " bits"};
         }},
        {"parse refusal",
         [&] {
             // The step passes only when the driver refuses this text with ZEL_REFUSED; any other
             // result, including success, fails it.
             Gate gate{"QD0100", ZEL_GATE_ANALOG, {}};
             int32_t r = parseGate(driver, gate, std::nullopt);
             return StepResult{r == ZEL_REFUSED, w.failure(r)};
         }},
        {"read word",
         [&] {
             OneRead first = w.read("DD0000", ZEL_GATE_ANALOG);
             pause(300);
             OneRead second = w.read("DD0000", ZEL_GATE_ANALOG);
             if (first.result != ZEL_DONE || second.result != ZEL_DONE) {
                 // When both reads fail, the first one's detail is reported.
                 return StepResult{false, first.result != ZEL_DONE ? first.detail : second.detail};
             }
             return StepResult{second.value != first.value,
                               "D0 counts: " + std::to_string(first.value) + ", then " +
                                   std::to_string(second.value)};
         }},
        {"read bit",
         [&] {
             OneRead r = w.read("YP000", ZEL_GATE_DIGITAL);
             // The read must succeed and give 0 or 1.
             return StepResult{r.result == ZEL_DONE && (r.value == 0 || r.value == 1), r.detail};
         }},
        {"read byte",
         [&] {
             OneRead r = w.read("YB000", ZEL_GATE_ANALOG);
             return StepResult{r.result == ZEL_DONE, r.detail};
         }},
        {"read 32-bit",
         [&] {
             OneRead r = w.read("CL0200", ZEL_GATE_LONG);
             return StepResult{r.result == ZEL_DONE, r.detail};
         }},
        {"write",
         [&] {
             // The detail's 4660 is 0x1234 in decimal; the step passes only when the same value
             // reads back.
             auto [r, why] = w.write("DD0100", ZEL_GATE_ANALOG, {0x1234});
             if (r != ZEL_DONE) {
                 return StepResult{false, why};
             }
             OneRead back = w.read("DD0100", ZEL_GATE_ANALOG);
             return StepResult{back.result == ZEL_DONE && back.value == 0x1234,
                               "wrote 4660, read back " + back.detail};
         }},
        {"bit write",
         [&] {
             auto [r, why] = w.write("MP0010", ZEL_GATE_DIGITAL, {1});
             if (r != ZEL_DONE) {
                 return StepResult{false, why};
             }
             OneRead bit = w.read("MP0010", ZEL_GATE_DIGITAL);
             // The byte read must have mask 0x04 set in MB0001, the bit this step takes as M10's
             // place in that byte.
             OneRead byte = w.read("MB0001", ZEL_GATE_ANALOG);
             bool ok = bit.result == ZEL_DONE && bit.value == 1 && byte.result == ZEL_DONE &&
                       (byte.value & 0x04) != 0;
             return StepResult{ok, "set M10, read back " + bit.detail + ", " + byte.detail};
         }},
        {"block write",
         [&] {
             // Four values make write pass block 4 to the parse, so the one call covers DD0200 to
             // DD0203.
             auto [r, why] = w.write("DD0200", ZEL_GATE_ANALOG, {1, 2, 3, 0xBEEF});
             return StepResult{r == ZEL_DONE,
                               r == ZEL_DONE ? "DD0200..DD0203 = 1, 2, 3, 0xBEEF" : why};
         }},
        {"block read",
         [&] {
             Gate gate{"DD0200", ZEL_GATE_ANALOG, {}};
             // Parsed with block 4 and read as 4 elements; the step passes only when the values
             // equal exactly those that "block write" stored.
             int32_t r = parseGate(driver, gate, 4);
             Values v;
             if (r == ZEL_DONE) {
                 v = readGate(session.port(), gate, 4, 0);
                 r = v.result;
             }
             if (r != ZEL_DONE) {
                 return StepResult{false, w.failure(r)};
             }
             std::string detail = "DD0200[0..3] =";
             for (int64_t value : v.values) {
                 // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
                 // for a literal prepended to a temporary string.
                 detail += ' ';
                 detail += std::to_string(value);
             }
             return StepResult{v.values == std::vector<int64_t>{1, 2, 3, 0xBEEF}, detail};
         }},
        {"refused write",
         [&] {
             // Passes only when the driver refuses the write to an input with ZEL_REFUSED. The
             // detail always starts with the explanation, followed by failure's text.
             auto [r, why] = w.write("XP000", ZEL_GATE_DIGITAL, {1});
             return StepResult{r == ZEL_REFUSED, "inputs cannot be written: " + why};
         }},
        {"poll",
         [&] {
             std::vector<int64_t> counts;
             bool ok = true;
             // Three cycles 200 ms apart. A failed read still pushes its value 0, but ok is then
             // already false. The step passes only when D0 changed from the first cycle to the
             // third.
             for (int cycle = 1; cycle <= 3; ++cycle) {
                 OneRead d0 = w.read("DD0000", ZEL_GATE_ANALOG);
                 OneRead y0 = w.read("YP000", ZEL_GATE_DIGITAL);
                 ok = ok && d0.result == ZEL_DONE && y0.result == ZEL_DONE;
                 counts.push_back(d0.value);
                 if (!g.json) {
                     std::cout << "       cycle " << cycle << ": " << d0.detail << ", " << y0.detail
                               << std::endl;
                 }
                 pause(200);
             }
             ok = ok && counts.front() != counts.back();
             return StepResult{ok, "3 cycles, D0 went from " + std::to_string(counts.front()) +
                                       " to " + std::to_string(counts.back())};
         }},
    };
    // Interrupts are checked only before each step, so a running step always completes. On a
    // pending interrupt the remaining steps are skipped and false reports the interruption.
    for (const auto& [name, body] : steps) {
        if (signals.pending()) {
            return false;
        }
        w.step(name, body);
    }
    return true;
}

}  // namespace

// The steps are info, then open; the walk runs only when open succeeded, and close runs in every
// case. The exit status is 130 when interrupted, 0 when every recorded step passed, and 2
// otherwise. Errors in finding fxsim, loading the driver or reading the device name throw before
// any step.
int runDemo(const GlobalOptions& options) {
    const GlobalOptions& g = options;
    std::string fxsim = findFxsim();
    auto driver = loadDriver(g);
    // Declared before the child process and the session, so it is destroyed after them and
    // interrupts stay held through the close step.
    SignalGuard signals;
    // fxsim's first line of output names its pseudo-terminal.
    ChildProcess sim({fxsim, "--scan"}, false);
    std::string device = sim.readLine(kDeviceWaitMs).value_or("");
    auto portName = portNameForDriver(device);
    if (!portName) {
        throw std::runtime_error("fxsim (" + fxsim + ") did not report a usable device: '" +
                                 device + "'");
    }
    if (!g.json) {
        std::cout << "zelfx demo: fxsim (pid " << sim.pid() << ") serves " << device << "\n";
    }

    // Collects the open step's failure only; close uses its own Outcome, so its result is judged
    // separately from a failed open.
    Outcome out;
    Session session(*driver, g);
    Walkthrough w(*driver, session, g);
    if (!g.json) {
        std::cout << cp437ToUtf8(session.info().banner) << "\n";
    }
    w.step("info", [&] {
        const Info& info = session.info();
        bool ok = info.result == ZEL_DONE && !info.name.empty() && !info.banner.empty();
        return StepResult{ok, info.name + ", driver code " + std::to_string(info.driverCode) +
                                  ", context " + std::to_string(info.contextSize) +
                                  " bytes, default line " + lineText(info.defaultLine)};
    });
    // Set inside the open step's body and read afterwards to decide whether the walk runs.
    bool opened = false;
    w.step("open", [&] {
        opened = session.open(*portName, out);
        return StepResult{
            opened, opened ? "ColdStart on " + *portName + ", line " + lineText(session.line())
                           : w.failure(out.result)};
    });
    // Short-circuits: without an open port, walk is never called and finished stays false.
    bool finished = opened && walk(w, session, *driver, g, signals);
    // Runs even when open failed or the walk was interrupted.
    w.step("close", [&] {
        Outcome closing;
        session.close(closing);
        return StepResult{closing.result == ZEL_DONE, closing.result == ZEL_DONE
                                                          ? "CloseCom and EndZel"
                                                          : w.failure(closing.result)};
    });
    // A failed open is not an interruption; it leaves allOk false and gives status 2.
    bool interrupted = opened && !finished;
    bool allOk = !interrupted && w.ok() == w.count();
    if (g.json) {
        printJson({{"result", allOk ? 0 : 2},
                   {"device", device},
                   {"steps", w.steps()},
                   {"log", logJson(driver->log())}});
    } else {
        std::cout << w.count() << " steps, " << w.ok() << " ok"
                  << (interrupted ? " (interrupted)" : "") << "\n";
    }
    if (interrupted) {
        return kExitInterrupted;
    }
    return allOk ? 0 : 2;
}

}  // namespace zelfx

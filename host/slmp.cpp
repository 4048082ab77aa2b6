// zelfx --protocol slmp: FX5 devices over SLMP (read, write, poll, ping,
// run, stop) through fxclient's SLMP session.
#include <bit>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "commands.h"
#include "format.h"
#include "protocols/slmp/slmp_session.h"

namespace zelfx {
namespace {

namespace sl = fxclient::slmp;

// Maps the global options onto an SLMP session. Only the exact text "4e" picks the 4E frame and
// anything else gives 3E; --ascii picks ASCII coding over binary.
sl::SessionOptions sessionOptions(const GlobalOptions& g) {
    sl::SessionOptions o;
    o.port = g.port;
    o.frame = g.frame == "4e" ? sl::Frame::k4E : sl::Frame::k3E;
    o.code = g.ascii ? sl::Code::kAscii : sl::Code::kBinary;
    o.family = g.family;
    o.passwordFile = g.passwordFile;
    o.timeout = std::chrono::milliseconds(g.timeoutMs);
    return o;
}

// The parser's explanation becomes the usage error's message.
sl::Address requireAddress(const std::string& text) {
    std::string why;
    const auto a = sl::parseDevice(text, &why);
    if (!a) {
        throw UsageError(why);
    }
    return *a;
}

// The value type of a device: bool for bits, int16 for words, int32 for
// LCN/LZ; --type may ask for uint16, int32, uint32, float32 on words.
struct ValueType {
    std::string name;
    bool dword = false;
};

// With no --type, the unit picks the default: bool for bits, int32 for 32-bit devices, int16 for
// words. dword is true for any 32-bit type, so D100 with --type float32 is read and written with
// dword set.
ValueType valueType(const sl::Address& a, const std::string& text) {
    const bool bit = a.type->unit == sl::Unit::kBit;
    const bool dword = a.type->unit == sl::Unit::kDword;
    const std::string name = !text.empty() ? text : bit ? "bool" : dword ? "int32" : "int16";
    if (bit     ? name == "bool"
        : dword ? (name == "int32" || name == "uint32" || name == "float32")
                : (name == "int16" || name == "uint16" || name == "int32" || name == "uint32" ||
                   name == "float32")) {
        return {name, name == "int32" || name == "uint32" || name == "float32"};
    }
    throw UsageError("--type " + name + " does not fit " + sl::deviceText(a) +
                     (bit     ? " (a bit: bool)"
                      : dword ? " (32 bits: int32, uint32, float32)"
                              : " (a word: int16, uint16, int32, uint32, float32)"));
}

// v holds raw bits, and the type decides how they are shown. int16 takes the low 16 bits as
// signed, so 0xFFFF prints -1; float32 reinterprets all 32 bits; uint16 and uint32 print unsigned.
std::string showValue(const ValueType& t, uint32_t v) {
    if (t.name == "bool") {
        return v ? "1" : "0";
    }
    if (t.name == "int16") {
        return std::to_string(static_cast<int16_t>(v));
    }
    if (t.name == "int32") {
        return std::to_string(static_cast<int32_t>(v));
    }
    if (t.name == "float32") {
        return std::to_string(std::bit_cast<float>(v));
    }
    return std::to_string(v);
}

// Returns the raw bits to send. bool accepts only on/1/true and off/0/false.
uint32_t parseValue(const ValueType& t, const std::string& text) {
    if (t.name == "bool") {
        if (text == "on" || text == "1" || text == "true") {
            return 1;
        }
        if (text == "off" || text == "0" || text == "false") {
            return 0;
        }
        throw UsageError("'" + text + "' is not on/off");
    }
    // A throw from stof or stoll, leftover characters or an out-of-range value all end in the same
    // usage error after the try block.
    try {
        size_t used = 0;
        if (t.name == "float32") {
            const float f = std::stof(text, &used);
            if (used == text.size()) {
                return std::bit_cast<uint32_t>(f);
            }
        } else {
            // Base 0 accepts C prefixes: "0x10" gives 16 and "010" gives 8.
            const long long v = std::stoll(text, &used, 0);
            const bool wide = t.dword;
            // A leading 'u' means unsigned, so uint16 allows 0 to 65535 and int16 allows -32768 to
            // 32767. 32-bit names widen the range accordingly.
            const long long lo = t.name.front() == 'u' ? 0 : wide ? INT32_MIN : INT16_MIN;
            const long long hi = t.name.front() == 'u' ? (wide ? UINT32_MAX : UINT16_MAX)
                                                       : (wide ? INT32_MAX : INT16_MAX);
            if (used == text.size() && v >= lo && v <= hi) {
                // Negative values are masked to their two's-complement bits, so int16 "-1" gives
                // 0xFFFF.
                return static_cast<uint32_t>(v) & (wide ? 0xFFFFFFFFu : 0xFFFFu);
            }
        }
    } catch (const std::exception&) {
    }
    throw UsageError("'" + text + "' is not a " + t.name + " value");
}

// "D100 = 1234 (int16)", "M0 = [1, 0, 1] (bool)", as for the other
// protocols; JSON {"result": 0, "device", "type", "value"}.
void printValues(const GlobalOptions& g, const char* verb, const sl::Address& a, const ValueType& t,
                 const std::vector<uint32_t>& v) {
    if (g.json) {
        nlohmann::ordered_json value;
        // A single value prints as a scalar, several as an array. In JSON too the values are
        // showValue's text, not numbers.
        if (v.size() == 1) {
            value = showValue(t, v.front());
        } else {
            value = nlohmann::ordered_json::array();
            for (const uint32_t x : v) {
                value.push_back(showValue(t, x));
            }
        }
        printJson(
            {{"result", 0}, {"device", sl::deviceText(a)}, {"type", t.name}, {"value", value}});
        return;
    }
    std::string text;
    for (const uint32_t x : v) {
        text += (text.empty() ? "" : ", ") + showValue(t, x);
    }
    std::cout << verb << sl::deviceText(a) << " = " << (v.size() == 1 ? text : "[" + text + "]")
              << " (" << t.name << ")\n";
}

int failed(const GlobalOptions& g, const fxclient::Error& e) {
    if (g.json) {
        printJson({{"result", 1},
                   {"error", std::string(fxclient::errorCodeName(e.code))},
                   {"message", e.message}});
    } else {
        std::cerr << "zelfx: " << e.message << "\n";
    }
    // A bad name maps to the usage exit status; every other failure gives 1.
    return e.code == fxclient::ErrorCode::kBadName ? kExitUsage : 1;
}

}  // namespace

int runSlmpRead(const GlobalOptions& g, const std::string& device, const std::string& type,
                uint32_t count) {
    // The address and type are checked before the session opens, so bad input fails without
    // touching the port.
    const sl::Address a = requireAddress(device);
    const ValueType t = valueType(a, type);
    auto opened = sl::Session::open(sessionOptions(g));
    if (!opened) {
        return failed(g, opened.error());
    }
    auto& s = *opened;
    auto v = s->read(a, count, t.dword);
    if (!v) {
        return failed(g, v.error());
    }
    printValues(g, "", a, t, *v);
    return 0;
}

int runSlmpWrite(const GlobalOptions& g, const std::string& device,
                 const std::vector<std::string>& texts, const std::string& type) {
    const sl::Address a = requireAddress(device);
    const ValueType t = valueType(a, type);
    std::vector<uint32_t> values;
    // Every value is parsed first, so one bad value means nothing is written.
    for (const std::string& text : texts) {
        values.push_back(parseValue(t, text));
    }
    auto opened = sl::Session::open(sessionOptions(g));
    if (!opened) {
        return failed(g, opened.error());
    }
    auto& s = *opened;
    if (auto st = s->write(a, values, t.dword); !st) {
        return failed(g, st.error());
    }
    printValues(g, "wrote ", a, t, values);
    return 0;
}

int runSlmpPoll(const GlobalOptions& g, const std::vector<std::string>& devices, int64_t intervalMs,
                int64_t cycles) {
    std::vector<std::pair<sl::Address, ValueType>> list;
    for (const std::string& d : devices) {
        // A tag may carry its type after a colon, e.g. "D100:float32". Without one, the device's
        // default type applies.
        const auto colon = d.find(':');
        const sl::Address a = requireAddress(d.substr(0, colon));
        list.push_back({a, valueType(a, colon == std::string::npos ? "" : d.substr(colon + 1))});
    }
    auto opened = sl::Session::open(sessionOptions(g));
    if (!opened) {
        return failed(g, opened.error());
    }
    auto& s = *opened;
    // A cycles value of 0 polls until the process is stopped.
    for (int64_t cycle = 0; cycles == 0 || cycle < cycles; ++cycle) {
        // Every tag of a cycle in the fewest requests (multi-block reads).
        std::vector<sl::Session::Run> runs;
        for (const auto& [a, t] : list) {
            runs.push_back({a, 1, t.dword});
        }
        // One readAll per cycle. v holds one vector per run, and only the first value of each is
        // shown.
        auto v = s->readAll(runs);
        std::string line;
        for (size_t i = 0; i < list.size(); ++i) {
            line += sl::deviceText(list[i].first) + "=" +
                    (v ? showValue(list[i].second, (*v)[i].front()) : "error") + " ";
        }
        // A failed cycle prints "error" for each tag and the message on stderr, then polling goes
        // on; the exit status stays 0.
        if (!v) {
            std::cerr << "zelfx: " << v.error().message << "\n";
        }
        std::cout << line << "\n" << std::flush;
        // There is no sleep after the last cycle, so a finite poll ends at once.
        if (cycles == 0 || cycle + 1 < cycles) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
    }
    return 0;
}

int runSlmpPing(const GlobalOptions& g) {
    // Timed from before the open, so the reported ms covers connecting as well as the type-name
    // read.
    const auto start = std::chrono::steady_clock::now();
    auto opened = sl::Session::open(sessionOptions(g));
    if (!opened) {
        return failed(g, opened.error());
    }
    auto& s = *opened;
    auto name = s->readTypeName();
    if (!name) {
        return failed(g, name.error());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (g.json) {
        printJson(
            {{"result", 0}, {"type_name", name->model}, {"family", s->family().name}, {"ms", ms}});
    } else {
        std::cout << g.port << ": " << name->model << " (" << s->family().name << "), answered in "
                  << ms << " ms\n";
    }
    return 0;
}

int runSlmpRunStop(const GlobalOptions& g, bool run, bool yes) {
    const char* what = run ? "remote RUN" : "remote STOP";
    // Without --yes nothing is opened or sent, and the usage exit status reports the refusal.
    if (!yes) {
        std::cerr << "zelfx: would send " << what << " to " << g.port
                  << (run ? ", starting its program" : ", halting its program and outputs")
                  << "; add --yes to do it\n";
        return kExitUsage;
    }
    auto opened = sl::Session::open(sessionOptions(g));
    if (!opened) {
        return failed(g, opened.error());
    }
    auto& s = *opened;
    if (auto st = s->runStop(run); !st) {
        return failed(g, st.error());
    }
    if (g.json) {
        printJson({{"result", 0}, {"done", what}});
    } else {
        std::cout << "Sent " << what << " to " << g.port << "; the PLC acknowledged.\n";
    }
    return 0;
}

}  // namespace zelfx

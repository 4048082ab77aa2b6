/*
 * Carries out the device-name commands (ping, run/stop, read, write, poll) through the fxclient
 * library rather than the driver. Each command turns the global options into fxclient Options with
 * clientOptions, builds a Client, makes its calls and prints either text or a one-line JSON
 * document. An fxclient error goes through report, which maps it to exit status 1 or 2, while bad
 * input throws UsageError before the port is opened. Long reads are split into pieces behind a
 * progress line, and poll plans its tags once and then runs the plan each cycle until a count or
 * an interrupt.
 */
#include "devices.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "format.h"
#include "zelfx/fxclient.hpp"

namespace zelfx {

namespace fxc = fxclient;
using Json = nlohmann::ordered_json;

// True when the second character, in either case, is P, B, W, D or L, as in "DD0100" or "yp000".
// Only that character is checked, and texts shorter than two characters are never gates.
bool isGateText(std::string_view text) {
    const std::string_view accesses = "PBWDL";
    return text.size() >= 2 &&
           accesses.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])))) !=
               std::string_view::npos;
}

// Anything from the first ':' on, such as a type, is dropped before parsing. Without a colon, find
// gives npos and the whole text is parsed.
bool isDeviceText(std::string_view text) {
    return fxc::parseDevice(text.substr(0, text.find(':'))).ok();
}

bool isNetworkPort(std::string_view port) {
    return port.starts_with("tcp://") || port.starts_with("udp://");
}

namespace {

// Refusals before the line is touched are 1, failures on the line 2, as the
// driver's results.
int exitStatusFor(const fxc::Error& e) {
    // The listed codes are failures on the line and give 2; every other code gives 1.
    switch (e.code) {
        case fxc::ErrorCode::kTimeout:
        case fxc::ErrorCode::kNak:
        case fxc::ErrorCode::kChecksum:
        case fxc::ErrorCode::kInvalidReply:
        case fxc::ErrorCode::kTransportDown:
            return 2;
        default:
            return 1;
    }
}

// Options left unset default to 9600 baud, 7 data bits, even parity and one stop bit. An empty
// port, mark or space parity, 1.5 stop bits, or an unknown family or protocol throws UsageError.
// Only exactly "4e" selects the 4E frame; any other --frame text leaves it off.
fxc::Options clientOptions(const GlobalOptions& g, std::string_view command) {
    if (g.port.empty()) {
        throw UsageError(std::string(command) + " needs --port NAME");
    }
    fxc::Options o;
    o.port = g.port;
    o.transport.line.baud = g.baud.value_or(9600);
    o.transport.line.dataBits = static_cast<uint8_t>(g.dataBits.value_or(7));
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const uint16_t parity = g.parity.value_or(2);
    // Values above 2 are refused before indexing, so kParity is read only at N, O or E; for
    // example, 2 gives 'E'.
    if (parity > 2) {
        throw UsageError("--parity mark and space are for the driver's gate commands only");
    }
    o.transport.line.parity = kParity[parity];
    const uint16_t stop = g.stopBits.value_or(0);
    if (stop == 1) {
        throw UsageError("--stop-bits 1.5 is for the driver's gate commands only");
    }
    // Stop-bit code 2 gives two stop bits; 0, and any code other than 1 or 2, gives one.
    o.transport.line.stopBits = stop == 2 ? 2 : 1;
    o.timeout = std::chrono::milliseconds(g.timeoutMs);
    auto family = fxc::parseFamily(g.family);
    if (!family) {
        throw UsageError("--family " + g.family +
                         ": expected auto, fx1s, fx1n, fx2n, fx3g, fx3u, or over slmp fx5u, fx5uc, "
                         "fx5uj, fx5s");
    }
    o.family = *family;
    o.maxFrameBytes = g.frameBytes;
    o.enqCheck = g.enq;
    auto protocol = fxc::parseProtocol(g.protocol);
    if (!protocol) {
        throw UsageError("--protocol " + g.protocol +
                         ": expected programming, computer-link, mc1e or slmp");
    }
    o.protocol = *protocol;
    o.mc.ascii = g.ascii;
    o.slmp.ascii = g.ascii;
    o.slmp.frame4e = g.frame == "4e";
    o.slmp.passwordFile = g.passwordFile;
    o.transport.localPort = g.localPort;
    o.link.station = g.station;
    o.link.format = g.linkFormat;
    // The link checksum follows g.sum; noSum is not read here.
    o.link.sum = g.sum;
    o.link.waitMs = g.waitMs;
    return o;
}

// A failure to create the client becomes UsageError, so it ends with status 64 rather than 1 or 2.
std::unique_ptr<fxc::Client> makeClient(const GlobalOptions& g, std::string_view command) {
    auto client = fxc::Client::create(clientOptions(g, command));
    if (!client) {
        throw UsageError(client.error().message);
    }
    return std::move(*client);
}

// JSON output carries the status, the error code's name and the message; text goes to stderr with
// a hint when errorHint gives one. The hint rebuilds the options from the same `g` that already
// built a client, so clientOptions does not throw here.
int report(const GlobalOptions& g, const fxc::Error& e) {
    if (g.json) {
        printJson({{"result", exitStatusFor(e)},
                   {"error", std::string(fxc::errorCodeName(e.code))},
                   {"message", e.message}});
    } else {
        std::cerr << "zelfx: " << e.message << "\n";
        const std::string hint = fxc::errorHint(clientOptions(g, "hint"), e);
        if (!hint.empty()) {
            std::cerr << "zelfx: hint: " << hint << "\n";
        }
    }
    return exitStatusFor(e);
}

// Whichever alternative the Scalar holds becomes the matching JSON value.
Json scalarJson(const fxc::Scalar& s) {
    return std::visit([](const auto& v) { return Json(v); }, s);
}

// A non-array value becomes a bare scalar; an array becomes a JSON array even when it holds one
// item.
Json valueJson(const fxc::Value& v) {
    if (!v.isArray()) {
        return scalarJson(v.scalar());
    }
    auto out = Json::array();
    for (const auto& item : v.items) {
        out.push_back(scalarJson(item));
    }
    return out;
}

// The type a device reads as when none is named (bool for bits, int32 for
// C200-C255, int16 for other values).
std::string defaultTypeName(const fxc::Device& d) {
    return fxc::typeName(fxc::defaultType(d));
}

fxc::Device requireDevice(std::string_view text) {
    auto d = fxc::parseDevice(text);
    if (!d) {
        throw UsageError(d.error().message);
    }
    return *d;
}

// A count above 1 turns the parsed type into an array of that many elements; for example, "int16"
// with count 5 gives an array of 5. A count of 0 or 1 leaves the type as parsed.
fxc::TypeSpec requireType(std::string_view text, uint32_t count) {
    auto t = fxc::parseType(text);
    if (!t) {
        throw UsageError(t.error().message);
    }
    if (count > 1) {
        t->count = count;
        t->array = true;
    }
    return *t;
}

// Words of one piece of a long read: about one frame of the larger families.
constexpr uint32_t kPieceWords = 128;

// How many device numbers one element of `t` spans (bits: one; words: the
// registers it occupies).
uint32_t elementStep(const fxc::Device& d, const fxc::TypeSpec& t) {
    // Bit devices, 32-bit devices and bool reads advance one device number per element. Other word
    // reads advance by the type's words per element, at least 1, so a two-word type on D0 steps
    // D0, D2, D4.
    if (d.isBit() || d.is32Bit() || t.type == fxc::ValueType::kBool) {
        return 1;
    }
    return std::max<uint32_t>(1, t.wordsPerElement());
}

// The device `n` numbers after `d` (a bit of a word carries into the next word).
fxc::Device offsetDevice(fxc::Device d, uint32_t n) {
    // For a bit of a word, the offset is added to the bit and carries into the word number. For
    // example, bit 14 plus 3 gives 17, so the number rises by 1 and the bit becomes 1.
    if (d.bit >= 0) {
        const uint32_t bit = static_cast<uint32_t>(d.bit) + n;
        d.number += bit / 16;
        d.bit = static_cast<int>(bit % 16);
    } else {
        d.number += n;
    }
    return d;
}

// A CSV field: quoted when it holds a comma or a quote.
std::string csvField(const std::string& text) {
    // A newline also forces quoting, and each quote is doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c == '"' ? "\"\"" : std::string(1, c);
    }
    return out + "\"";
}

// "reading D0: 256/1000" on a terminal's stderr, redrawn in place; nothing
// when stderr is a file or a pipe, or the output is JSON.
class Progress {
  public:
    // Drawn only when wanted and stderr is a terminal.
    Progress(bool wanted, std::string what, uint32_t total)
        : on_(wanted && isatty(STDERR_FILENO) == 1), what_(std::move(what)), total_(total) {}
    void show(uint32_t done) {
        // Nothing is drawn once done reaches the total, so the last count never shows; clear then
        // erases any line left on screen.
        if (on_ && done < total_) {
            std::fprintf(stderr, "\r%s: %u/%u", what_.c_str(), done, total_);
            std::fflush(stderr);
            shown_ = true;
        }
    }
    void clear() {
        if (shown_) {
            // A carriage return, then the terminal's erase-to-end-of-line sequence, wipes the
            // progress text.
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            shown_ = false;
        }
    }

  private:
    bool on_;
    std::string what_;
    uint32_t total_;
    bool shown_ = false;
};

// The family the client uses, and what auto-detection read, for output.
Json familyJson(fxc::Client& client) {
    // The configured family, replaced by the detected family and its note when auto-detection ran.
    Json out{{"family", std::string(fxc::familyName(client.options().family))}};
    if (const auto& d = client.detection()) {
        out["family"] = std::string(fxc::familyName(d->family));
        out["detected"] = d->note;
    }
    return out;
}

void printDetection(const GlobalOptions& g, fxc::Client& client) {
    // Printed only with --verbose, in text mode, and when a detection exists.
    if (g.verbose && !g.json && client.detection()) {
        std::cerr << "zelfx: family " << fxc::familyName(client.detection()->family) << " ("
                  << client.detection()->note << ")\n";
    }
}

// "D7000 = 3.5 (float32)", or its JSON object.
void printDone(const GlobalOptions& g, fxc::Client& client, std::string_view verb,
               const fxc::Device& device, const fxc::TypeSpec& type, const fxc::Value& value) {
    // JSON holds status 0, device, type and value, with familyJson's fields merged in.
    if (g.json) {
        Json doc{{"result", 0}, {"device", device.name()}, {"type", fxc::typeName(type)}};
        doc["value"] = valueJson(value);
        doc.update(familyJson(client));
        printJson(doc);
    } else {
        std::cout << verb << device.name() << " = " << fxc::formatValue(value) << " ("
                  << fxc::typeName(type) << ")\n";
    }
}

}  // namespace

// An unknown protocol text gives false.
bool usesComputerLink(const GlobalOptions& g) {
    return fxc::parseProtocol(g.protocol) == fxc::Protocol::kComputerLink;
}

// An unknown protocol text counts as programming and gives false; every other known protocol gives
// true.
bool namesDevicesOnly(const GlobalOptions& g) {
    return fxc::parseProtocol(g.protocol).value_or(fxc::Protocol::kProgramming) !=
           fxc::Protocol::kProgramming;
}

// The text message depends on the protocol: computer link names the station, SLMP reports detect's
// note when detection worked, other non-programming protocols report a loopback, and programming
// reports ENQ answered with ACK.
int runDevicePing(const GlobalOptions& g) {
    auto client = makeClient(g, "ping");
    auto status = client->ping();
    if (!status) {
        return report(g, status.error());
    }
    if (g.json) {
        printJson({{"result", 0}, {"port", client->describe()}});
    } else if (usesComputerLink(g)) {
        std::cout << "Station " << g.station << " on " << client->describe()
                  << " echoed a loopback.\n";
    } else if (client->options().protocol == fxc::Protocol::kSlmp) {
        // An FX5 answers its type name (the link check where it has no
        // loop-back): name the model.
        auto d = client->detect();
        std::cout << "The PLC on " << client->describe() << " answered"
                  << (d ? ": " + d->note : std::string()) << ".\n";
    } else if (namesDevicesOnly(g)) {
        std::cout << "The PLC on " << client->describe() << " echoed a loopback.\n";
    } else {
        std::cout << "The PLC on " << client->describe() << " answered ENQ with ACK.\n";
    }
    return 0;
}

// The options are built, and checked, before the confirmation, so bad options throw even without
// --yes. Without --yes, it only describes the command on stderr and returns 64 without opening the
// port.
int runDeviceRunStop(const GlobalOptions& g, bool run, bool yes) {
    const char* what = run ? "remote RUN" : "remote STOP";
    auto options = clientOptions(g, run ? "run" : "stop");
    const std::string target =
        (usesComputerLink(g) ? "station " + std::to_string(g.station) + " on " : std::string()) +
        g.port;
    if (!yes) {
        std::cerr << "zelfx: would send " << what << " to " << target
                  << (run ? ", starting its program" : ", halting its program and outputs")
                  << "; add --yes to do it\n";
        return kExitUsage;
    }
    auto client = fxc::Client::create(options);
    if (!client) {
        throw UsageError(client.error().message);
    }
    auto status = (*client)->runStop(run);
    if (!status) {
        return report(g, status.error());
    }
    if (g.json) {
        printJson({{"result", 0}, {"done", what}, {"station", g.station}});
    } else {
        std::cout << "Sent " << what << " to " << target << "; the PLC acknowledged.\n";
    }
    return 0;
}

// With no type given, the device's default type is used. One value without --csv is a single read;
// anything else is read in pieces and printed as a table, or as one JSON array.
int runDeviceRead(const GlobalOptions& g, const DeviceReadOptions& r) {
    const fxc::Device device = requireDevice(r.device);
    const fxc::TypeSpec type = requireType(r.typeGiven ? r.type : defaultTypeName(device), r.count);
    auto client = makeClient(g, "read");
    if (r.count == 1 && !r.csv) {
        auto value = client->read(device, type);
        printDetection(g, *client);
        if (!value) {
            return report(g, value.error());
        }
        printDone(g, *client, "", device, type, *value);
        return 0;
    }
    // A run is read in pieces so that a terminal can show how far it got.
    if (type.type == fxc::ValueType::kString) {
        // A string read cannot take --count; its length belongs in its type.
        throw UsageError(
            "--count takes numbers or bits; a string's length is in its type "
            "(string:N)");
    }
    fxc::TypeSpec element = type;
    element.count = 1;
    element.array = false;
    const uint32_t elements = r.count;
    const uint32_t step = elementStep(device, element);
    // Elements per read are 128 divided by the step, at least 1. A step of 2 gives 64 per piece,
    // and 1000 single-word elements take 8 reads: 7 of 128 and one of 104.
    const uint32_t piece = std::max<uint32_t>(1, kPieceWords / std::max<uint32_t>(1, step));
    Progress progress(!g.json, "reading " + device.name(), elements);
    fxc::Value all{type, {}};
    for (uint32_t done = 0; done < elements;) {
        const uint32_t n = std::min(piece, elements - done);
        fxc::TypeSpec part = element;
        part.array = true;
        part.count = n;
        // Each piece starts `done * step` numbers after the first device; with step 2 and done 64,
        // a read from D0 continues at D128.
        auto value = client->read(offsetDevice(device, done * step), part);
        // Printed after the first piece only, so the family note appears once.
        if (done == 0) {
            printDetection(g, *client);
        }
        if (!value) {
            // The progress line is erased before the error is printed, so the two do not mix.
            progress.clear();
            return report(g, value.error());
        }
        all.items.insert(all.items.end(), value->items.begin(), value->items.end());
        done += n;
        progress.show(done);
    }
    progress.clear();
    if (g.json) {
        printDone(g, *client, "", device, type, all);
        return 0;
    }
    std::vector<std::string> names;
    size_t width = 0;
    // Each row's name comes from the same offsets as the reads; the value column starts two spaces
    // past the longest name.
    for (uint32_t i = 0; i < all.items.size(); ++i) {
        names.push_back(offsetDevice(device, i * step).name());
        width = std::max(width, names.back().size());
    }
    if (r.csv) {
        std::cout << "device,value\n";
    }
    for (size_t i = 0; i < all.items.size(); ++i) {
        // Each item is formatted as a single value of the element type, not as part of the array.
        const std::string text = fxc::formatValue(fxc::Value{element, {all.items[i]}});
        if (r.csv) {
            std::cout << names[i] << "," << csvField(text) << "\n";
        } else {
            std::cout << names[i] << std::string(width - names[i].size() + 2, ' ') << text << "\n";
        }
    }
    return 0;
}

int runDeviceWrite(const GlobalOptions& g, const DeviceWriteOptions& w) {
    const fxc::Device device = requireDevice(w.device);
    const auto count = static_cast<uint32_t>(w.values.size());
    const fxc::TypeSpec type = requireType(w.typeGiven ? w.type : defaultTypeName(device), count);
    std::string text;
    // The values are joined with commas for parseValue; for example, 1, 2 and 3 become "1,2,3",
    // parsed against an array of 3. A parse error throws before the client is made.
    for (const auto& v : w.values) {
        text += (text.empty() ? "" : ",") + v;
    }
    auto value = fxc::parseValue(type, text);
    if (!value) {
        throw UsageError(device.name() + ": " + value.error().message);
    }
    auto client = makeClient(g, "write");
    auto status = client->write(device, type, *value);
    // Detection is printed before the status check, so it shows even when the write failed.
    printDetection(g, *client);
    if (!status) {
        return report(g, status.error());
    }
    printDone(g, *client, "wrote ", device, type, *value);
    return 0;
}

// Each spec is DEVICE or DEVICE:TYPE, and a displayed name keeps the type text only when one was
// given. The tags are planned once, a summary of the plan is printed, and the plan then runs each
// cycle.
int runDevicePoll(const GlobalOptions& g, const DevicePollOptions& p) {
    std::vector<fxc::TagRef> tags;
    std::vector<std::string> names;
    for (const auto& spec : p.tags) {
        auto colon = spec.find(':');
        const fxc::Device device = requireDevice(std::string_view(spec).substr(0, colon));
        const std::string typeText =
            colon == std::string::npos ? defaultTypeName(device) : spec.substr(colon + 1);
        tags.push_back({device, requireType(typeText, 1)});
        names.push_back(device.name() + (colon == std::string::npos ? "" : ":" + typeText));
    }
    auto client = makeClient(g, "poll");
    auto plan = client->plan(tags);
    printDetection(g, *client);
    if (!plan) {
        return report(g, plan.error());
    }
    // A serial line's time follows from its characters and rate; a network
    // adapter's requests have no such figure.
    const bool network = client->options().protocol == fxc::Protocol::kMc1e ||
                         client->options().protocol == fxc::Protocol::kSlmp;
    const auto lineMs =
        static_cast<double>(plan->lineTime(client->options().transport.line).count()) / 1000.0;
    // The summary is built for both output modes, but only text mode prints it.
    char summary[160];
    if (network) {
        std::snprintf(summary, sizeof summary, "%zu tags in %zu requests, %llu bytes", tags.size(),
                      plan->transactions(), static_cast<unsigned long long>(plan->lineBytes()));
    } else {
        std::snprintf(summary, sizeof summary,
                      "%zu tags in %zu transactions, %llu characters, %.1f ms on the line",
                      tags.size(), plan->transactions(),
                      static_cast<unsigned long long>(plan->lineBytes()), lineMs);
    }
    // In JSON mode the plan is one document, followed by one document per cycle.
    if (g.json) {
        Json planJson{{"tags", tags.size()}, {"transactions", plan->transactions()}};
        if (network) {
            planJson["bytes"] = plan->lineBytes();
        } else {
            planJson["characters"] = plan->lineBytes();
            planJson["line_ms"] = lineMs;
        }
        Json doc{{"plan", planJson}};
        doc.update(familyJson(*client));
        printJson(doc);
    } else {
        std::cout << "zelfx poll " << client->describe() << ": " << summary << "\n";
    }

    size_t width = 0;
    for (const auto& n : names) {
        width = std::max(width, n.size());
    }
    SignalGuard signals;
    int worst = 0;
    for (int64_t cycle = 1;; ++cycle) {
        // Wall-clock time stamps the cycle, and the steady clock times its duration.
        const auto at = std::chrono::system_clock::now();
        const auto start = std::chrono::steady_clock::now();
        auto results = client->execute(*plan);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // Reset every cycle, so the exit status reflects the last cycle only: 0 when every tag
        // read, otherwise the higher of 1 or 2 among its errors.
        worst = 0;
        if (g.json) {
            auto rows = Json::array();
            for (size_t i = 0; i < results.size(); ++i) {
                Json row{{"tag", names[i]}};
                if (results[i]) {
                    row["value"] = valueJson(*results[i]);
                } else {
                    row["error"] = results[i].error().message;
                    worst = std::max(worst, exitStatusFor(results[i].error()));
                }
                rows.push_back(row);
            }
            printJson({{"cycle", cycle},
                       {"time", timeStamp(at, true)},
                       {"transactions", plan->transactions()},
                       {"scan_ms", ms},
                       {"tags", rows}});
        } else {
            std::printf("%s cycle %lld: %zu transactions, %.1f ms\n", timeStamp(at, false).c_str(),
                        static_cast<long long>(cycle), plan->transactions(), ms);
            for (size_t i = 0; i < results.size(); ++i) {
                std::string name = names[i];
                name.resize(width, ' ');
                if (results[i]) {
                    std::printf("  %s  %s\n", name.c_str(), fxc::formatValue(*results[i]).c_str());
                } else {
                    std::printf("  %s  error: %s\n", name.c_str(),
                                results[i].error().message.c_str());
                    worst = std::max(worst, exitStatusFor(results[i].error()));
                }
            }
            // Flushed so that each cycle shows at once when stdout is a pipe.
            std::fflush(stdout);
        }
        // A pending interrupt is checked first, then the cycle limit, so --cycles 3 ends after the
        // third cycle without waiting. Otherwise the loop waits the interval, which an interrupt
        // cuts short. Cycles 0 runs until interrupted.
        if (signals.pending() || (p.cycles > 0 && cycle >= p.cycles) ||
            signals.wait(p.intervalMs)) {
            break;
        }
    }
    return worst;
}

}  // namespace zelfx

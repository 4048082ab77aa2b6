// The C interface over the C++ one. Every entry point catches whatever the
// C++ side might throw (std::bad_alloc above all) and turns it into a
// status.
#include <charconv>
#include <cstring>
#include <new>

#include "internal.h"
#include "zelfx/fxclient.h"
#include "zelfx/fxclient.hpp"

using namespace fxclient;

// The handle a C caller holds, which owns the Client. fxc_last_error and fxc_last_hint return
// pointers into lastError and lastHint, so those pointers stay valid only until the next call on
// the same handle that sets or clears them.
struct fxc_client {
    std::unique_ptr<Client> client;
    std::string lastError;
    std::string lastHint;  // advice beside lastError, or ""
    std::string text;      // the last text handed out
};

// Per-plan state with one entry per requested tag, kept in the caller's order. results stays empty
// for each tag until fxc_plan_execute runs. line is copied at creation so fxc_plan_line_time_us
// needs no handle. Pointers from fxc_plan_text, fxc_plan_hint and fxc_plan_error point into this
// object, so they last until the next execute or fxc_plan_destroy.
struct fxc_plan {
    ReadPlan plan;
    Line line;
    std::vector<std::optional<Result<Value>>> results;
    std::vector<std::string> texts;
    std::vector<std::string> hints;  // advice beside each tag's error
};

namespace {

// Shifts each ErrorCode up by one so that status 0 stays free for FXC_OK. For example, ErrorCode
// value 0 becomes status 1. fxc_status_name undoes this by subtracting 1.
int statusOf(ErrorCode c) {
    return static_cast<int>(c) + 1;
}

// Stores the message and the hint for this error, then returns its status. The hint depends on the
// client's options, which is why it is computed here rather than kept in the Error.
int setError(fxc_client* c, const Error& e) {
    c->lastError = e.message;
    c->lastHint = errorHint(c->client->options(), e);
    return statusOf(e.code);
}

int setOk(fxc_client* c) {
    c->lastError.clear();
    c->lastHint.clear();
    return FXC_OK;
}

// Truncates to size - 1 bytes and always writes a terminating NUL when a buffer is given. For
// example, "timeout" into size 4 gives "tim" followed by NUL. A null buffer or size 0 writes
// nothing.
void copyText(const std::string& s, char* out, size_t size) {
    if (out != nullptr && size > 0) {
        const size_t n = std::min(s.size(), size - 1);
        std::memcpy(out, s.data(), n);
        out[n] = '\0';
    }
}

// Runs `body` with exceptions turned into a status on the handle.
template <class F>
int guarded(fxc_client* c, F&& body) {
    // A null handle has nowhere to store a message, so only the status reports it.
    if (c == nullptr) {
        return FXC_BAD_ARGUMENT;
    }
    try {
        return body();
    } catch (const std::bad_alloc&) {
        c->lastHint.clear();
        c->lastError = "out of memory";
        return FXC_NO_MEMORY;
    } catch (const std::exception& e) {
        c->lastHint.clear();
        c->lastError = std::string("internal error: ") + e.what();
        return FXC_INVALID_REPLY;
    } catch (...) {
        c->lastHint.clear();
        c->lastError = "internal error";
        return FXC_INVALID_REPLY;
    }
}

// The text is copied into lastError. That lets callers pass the c_str() of a temporary string, as
// the read functions do.
int badArgument(fxc_client* c, const char* why) {
    c->lastError = why;
    c->lastHint.clear();
    return FXC_BAD_ARGUMENT;
}

// Reads space-separated name=value items; names are matched case-insensitively and values are kept
// as given. A repeated name overrides the earlier one. The first bad item stops parsing with `why`
// set. Items already applied stay in `o`, but fxc_create discards `o` on failure.
bool parseOptions(std::string_view text, Options& o, std::string& why) {
    auto number = [&](std::string_view name, std::string_view v, auto& into) {
        auto r = std::from_chars(v.data(), v.data() + v.size(), into);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
            why = "option " + std::string(name) + ": '" + std::string(v) + "' is not a number";
            return false;
        }
        return true;
    };
    size_t at = 0;
    while (at < text.size()) {
        // When no space remains, find gives npos and min clamps it to the end. `at` then passes
        // the size, which ends the loop after the last item.
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view item = text.substr(at, end - at);
        at = end + 1;
        // Consecutive spaces produce empty items, which are skipped rather than rejected.
        if (item.empty()) {
            continue;
        }
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            why = "option '" + std::string(item) + "' has no '=value'";
            return false;
        }
        const std::string name = detail::lowerCase(item.substr(0, eq));
        const std::string_view v = item.substr(eq + 1);
        int64_t n = 0;
        if (name == "family") {
            auto f = parseFamily(v);
            if (!f) {
                why = "family '" + std::string(v) +
                      "' is not auto, fx1s, fx1n, fx2n, fx3g, fx3u, fx5u, fx5uc, fx5uj or fx5s";
                return false;
            }
            o.family = *f;
        } else if (name == "protocol") {
            auto pr = parseProtocol(v);
            if (!pr) {
                why = "protocol '" + std::string(v) +
                      "' is not programming, computer-link, mc1e or slmp";
                return false;
            }
            o.protocol = *pr;
        } else if (name == "code") {
            // A single code= option sets ASCII mode for both the MC and the SLMP settings.
            const std::string l = detail::lowerCase(v);
            if (l != "binary" && l != "ascii") {
                why = "code '" + std::string(v) + "' is not binary or ascii";
                return false;
            }
            o.mc.ascii = l == "ascii";
            o.slmp.ascii = l == "ascii";
        } else if (name == "frame") {
            const std::string l = detail::lowerCase(v);
            if (l != "3e" && l != "4e") {
                why = "frame '" + std::string(v) + "' is not 3e or 4e";
                return false;
            }
            o.slmp.frame4e = l == "4e";
        } else if (name == "password_file") {
            if (v.empty()) {
                why = "password_file names no file";
                return false;
            }
            o.slmp.passwordFile = std::string(v);
        } else if (name == "station" || name == "format" || name == "sum" || name == "wait_ms") {
            if (!number(name, v, n)) {
                return false;
            }
            // Allowed values: station 0-15, format 1 or 4, sum 0 or 1, wait_ms 0-150. The message
            // below repeats the same ranges, so the two must change together.
            const bool fits = name == "station"  ? n >= 0 && n <= 15
                              : name == "format" ? n == 1 || n == 4
                              : name == "sum"    ? n == 0 || n == 1
                                                 : n >= 0 && n <= 150;
            if (!fits) {
                why = "option " + name + " is out of range (" +
                      (name == "station"  ? "0-15"
                       : name == "format" ? "1 or 4"
                       : name == "sum"    ? "0 or 1"
                                          : "0-150 ms") +
                      ")";
                return false;
            }
            // The range check above guarantees n is non-negative and small, so the narrowing cast
            // keeps its value.
            const auto u = static_cast<uint32_t>(n);
            if (name == "station")
                o.link.station = u;
            if (name == "format")
                o.link.format = u;
            if (name == "sum")
                o.link.sum = u != 0;
            if (name == "wait_ms")
                o.link.waitMs = u;
        } else if (name == "framing") {
            // Accepts data bits 5-8, parity N, E or O, and stop bits 1 or 2, in any letter case.
            // For example, "7e1" becomes 7 data bits, parity 'E' and 1 stop bit.
            const std::string u = detail::upperCase(v);
            if (u.size() != 3 || u[0] < '5' || u[0] > '8' ||
                std::string_view("NEO").find(u[1]) == std::string_view::npos ||
                (u[2] != '1' && u[2] != '2')) {
                why = "framing '" + std::string(v) + "' is not like 7E1 or 8N1";
                return false;
            }
            o.transport.line.dataBits = static_cast<uint8_t>(u[0] - '0');
            o.transport.line.parity = u[1];
            o.transport.line.stopBits = static_cast<uint8_t>(u[2] - '0');
        } else if (name == "baud" || name == "timeout_ms" || name == "attempts" || name == "enq" ||
                   name == "connect_timeout_ms" || name == "keepalive" || name == "max_frame" ||
                   name == "max_classic_write" || name == "gap" || name == "local_port") {
            if (!number(name, v, n)) {
                return false;
            }
            // local_port is capped at 65535 so it fits uint16_t; the rest are capped at 2^31-1 so
            // the casts to uint32_t and int keep their values.
            if (n < 0 || n > (name == "local_port" ? 0xFFFF : 0x7FFFFFFF)) {
                why = "option " + name + " is out of range";
                return false;
            }
            const auto u = static_cast<uint32_t>(n);
            if (name == "baud")
                o.transport.line.baud = u;
            if (name == "timeout_ms")
                o.timeout = std::chrono::milliseconds(n);
            if (name == "attempts")
                o.attempts = static_cast<int>(n);
            // enq and keepalive take any number, and every non-zero value means on.
            if (name == "enq")
                o.enqCheck = n != 0;
            if (name == "connect_timeout_ms")
                o.transport.connectTimeout = std::chrono::milliseconds(n);
            if (name == "keepalive")
                o.transport.keepalive = n != 0;
            if (name == "max_frame")
                o.maxFrameBytes = u;
            if (name == "max_classic_write")
                o.maxClassicWriteBytes = u;
            if (name == "gap")
                o.gapBytes = u;
            if (name == "local_port")
                o.transport.localPort = static_cast<uint16_t>(u);
        } else {
            why = "unknown option '" + name + "'";
            return false;
        }
    }
    return true;
}

// Lets every entry point treat a null C string as empty.
const char* orEmpty(const char* s) {
    return s == nullptr ? "" : s;
}

// The value of a read, or the status.
template <class F>
int withValue(fxc_client* c, const char* device, const char* type, F&& use) {
    return guarded(c, [&] {
        if (device == nullptr) {
            return badArgument(c, "no device named");
        }
        auto v = c->client->read(device, orEmpty(type));
        if (!v) {
            return setError(c, v.error());
        }
        return use(*v);
    });
}

// Writes to *out only for bool (as 1 or 0), int64 or double. Any other alternative returns false
// and leaves *out untouched.
bool asDouble(const Scalar& s, double* out) {
    if (const bool* b = std::get_if<bool>(&s)) {
        *out = *b ? 1 : 0;
    } else if (const int64_t* i = std::get_if<int64_t>(&s)) {
        *out = static_cast<double>(*i);
    } else if (const double* d = std::get_if<double>(&s)) {
        *out = *d;
    } else {
        return false;
    }
    return true;
}

// Builds a one-item Value of the scalar and writes it with the parsed device and type.
int writeScalar(fxc_client* c, const char* device, const char* type, Scalar s) {
    return guarded(c, [&] {
        if (device == nullptr) {
            return badArgument(c, "no device named");
        }
        auto d = parseDevice(device);
        if (!d) {
            return setError(c, d.error());
        }
        // A null, empty or blank type selects the device's default type. Because of this,
        // parseType is never handed a null pointer.
        auto t = detail::trim(orEmpty(type)).empty() ? Result<TypeSpec>(defaultType(*d))
                                                     : parseType(type);
        if (!t) {
            return setError(c, t.error());
        }
        auto st = c->client->write(*d, *t, Value{*t, {std::move(s)}});
        return st ? setOk(c) : setError(c, st.error());
    });
}

}  // namespace

extern "C" {

const char* fxc_version(void) {
    return "1.0.0";
}

// kExtra is indexed from FXC_BAD_ARGUMENT, so that range must hold exactly its two entries, in
// this order.
const char* fxc_status_name(int status) {
    static const char* const kExtra[] = {"bad argument", "out of memory"};
    if (status == FXC_OK) {
        return "ok";
    }
    if (status >= FXC_BAD_ARGUMENT && status <= FXC_NO_MEMORY) {
        return kExtra[status - FXC_BAD_ARGUMENT];
    }
    // Statuses from 1 up are ErrorCodes shifted by statusOf, so subtracting 1 recovers the code.
    if (status >= 1 && status <= FXC_OUTCOME_UNKNOWN) {
        return errorCodeName(static_cast<ErrorCode>(status - 1)).data();
    }
    return "unknown status";
}

// Does not use guarded because no handle exists yet; every message goes into the caller's buffer
// instead. *out is set to null first, so the caller sees null on any failure.
int fxc_create(const char* port, const char* options, fxc_client** out, char* error,
               size_t error_size) {
    if (out == nullptr) {
        copyText("no place for the handle", error, error_size);
        return FXC_BAD_ARGUMENT;
    }
    *out = nullptr;
    try {
        Options o;
        o.port = orEmpty(port);
        std::string why;
        // Option errors return FXC_BAD_VALUE; the ErrorCode path of Client::create is not used for
        // them.
        if (!parseOptions(orEmpty(options), o, why)) {
            copyText(why, error, error_size);
            return FXC_BAD_VALUE;
        }
        auto client = Client::create(std::move(o));
        if (!client) {
            copyText(client.error().message, error, error_size);
            return statusOf(client.error().code);
        }
        auto* c = new fxc_client;
        c->client = std::move(*client);
        *out = c;
        // On success the buffer is set to the empty string, so a caller can print it either way.
        copyText("", error, error_size);
        return FXC_OK;
    } catch (...) {
        copyText("out of memory", error, error_size);
        return FXC_NO_MEMORY;
    }
}

// Deleting the handle also destroys its Client. Plans are separate objects and must be destroyed
// on their own.
void fxc_destroy(fxc_client* client) {
    delete client;
}

const char* fxc_last_error(const fxc_client* client) {
    return client == nullptr ? "no client (null handle)" : client->lastError.c_str();
}

const char* fxc_last_hint(const fxc_client* client) {
    return client == nullptr ? "" : client->lastHint.c_str();
}

int fxc_ping(fxc_client* client) {
    return guarded(client, [&] {
        auto s = client->client->ping();
        return s ? setOk(client) : setError(client, s.error());
    });
}

int fxc_family(fxc_client* client, const char** name) {
    return guarded(client, [&] {
        if (name == nullptr) {
            return badArgument(client, "no place for the family name");
        }
        auto f = client->client->family();
        if (!f) {
            return setError(client, f.error());
        }
        *name = familyName(*f).data();
        return setOk(client);
    });
}

// Closes the connection but keeps the handle and its last error; only fxc_destroy frees the
// handle.
void fxc_close(fxc_client* client) {
    if (client != nullptr) {
        client->client->close();
    }
}

int fxc_read_text(fxc_client* client, const char* device, const char* type, char* out,
                  size_t out_size) {
    return withValue(client, device, type, [&](const Value& v) {
        const std::string text = formatValue(v);
        // The buffer must be larger than the text so the NUL fits. For example, "123.5" needs
        // out_size of at least 6. When the buffer is too small, nothing is written and the message
        // states the size needed.
        if (out == nullptr || out_size <= text.size()) {
            return badArgument(
                client, ("the value needs " + std::to_string(text.size() + 1) + " bytes").c_str());
        }
        copyText(text, out, out_size);
        return setOk(client);
    });
}

int fxc_read_double(fxc_client* client, const char* device, const char* type, double* out) {
    return withValue(client, device, type, [&](const Value& v) {
        // Only the first item of an array value is returned; fxc_read_doubles returns every item.
        if (out == nullptr || v.items.empty() || !asDouble(v.items[0], out)) {
            return badArgument(client,
                               "the value is not a number (read strings with fxc_read_text)");
        }
        return setOk(client);
    });
}

int fxc_read_int64(fxc_client* client, const char* device, const char* type, int64_t* out) {
    return withValue(client, device, type, [&](const Value& v) {
        double d = 0;
        if (out == nullptr || v.items.empty() || !asDouble(v.items[0], &d)) {
            return badArgument(client,
                               "the value is not a number (read strings with fxc_read_text)");
        }
        // int64 items are copied exactly. Bools arrive through d as 0 or 1, and doubles are
        // truncated toward zero, so 3.9 gives 3 and -3.9 gives -3.
        if (const int64_t* i = std::get_if<int64_t>(&v.items[0])) {
            *out = *i;
            return setOk(client);
        }
        // A float: its integer part, when int64 holds it (2^63 is exact as a
        // double; the range is [-2^63, 2^63)).
        constexpr double kTwo63 = 9223372036854775808.0;
        // Written as a negated range test so that NaN, which fails every comparison, is rejected
        // too.
        if (!(d >= -kTwo63 && d < kTwo63)) {
            return setError(client, Error{ErrorCode::kBadValue,
                                          std::string(device) + ": " + formatValue(v) +
                                              " has no int64 value; read it with fxc_read_double"});
        }
        *out = static_cast<int64_t>(d);
        return setOk(client);
    });
}

int fxc_read_doubles(fxc_client* client, const char* device, const char* type, double* out,
                     size_t capacity, size_t* count) {
    return withValue(client, device, type, [&](const Value& v) {
        // A null `out` is allowed with capacity 0. That makes a size query: *count comes back
        // holding the number of places needed.
        if (count == nullptr || (out == nullptr && capacity > 0)) {
            return badArgument(client, "no place for the values");
        }
        *count = v.items.size();
        if (v.items.size() > capacity) {
            // Nothing is stored: *count says how many places the value needs.
            return badArgument(client,
                               (std::string(device) + " has " + std::to_string(v.items.size()) +
                                " elements; room for " + std::to_string(capacity) + " was given")
                                   .c_str());
        }
        // A non-number found partway leaves the earlier places written, but *count is reset to 0
        // so they are not counted.
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (!asDouble(v.items[i], &out[i])) {
                *count = 0;
                return badArgument(client,
                                   "the value is not a number (read strings with fxc_read_text)");
            }
        }
        return setOk(client);
    });
}

int fxc_write_text(fxc_client* client, const char* device, const char* type, const char* text) {
    return guarded(client, [&] {
        if (device == nullptr || text == nullptr) {
            return badArgument(client, "no device or no value");
        }
        // The text is passed through unparsed; the client converts it using the device and type.
        auto s = client->client->write(device, orEmpty(type), text);
        return s ? setOk(client) : setError(client, s.error());
    });
}

int fxc_write_double(fxc_client* client, const char* device, const char* type, double value) {
    return writeScalar(client, device, type, Scalar{value});
}

int fxc_write_int64(fxc_client* client, const char* device, const char* type, int64_t value) {
    return writeScalar(client, device, type, Scalar{value});
}

int fxc_set_bit(fxc_client* client, const char* device, int on) {
    return guarded(client, [&] {
        if (device == nullptr) {
            return badArgument(client, "no device named");
        }
        auto d = parseDevice(device);
        if (!d) {
            return setError(client, d.error());
        }
        // Any non-zero `on` sets the bit, and 0 clears it.
        auto s = client->client->setBit(*d, on != 0);
        return s ? setOk(client) : setError(client, s.error());
    });
}

// Not wrapped in guarded, so it never changes lastError.
int fxc_get_counters(const fxc_client* client, fxc_counters* out) {
    if (client == nullptr || out == nullptr) {
        return FXC_BAD_ARGUMENT;
    }
    const Counters& c = client->client->counters();
    *out =
        fxc_counters{c.transactions,   c.attempts,       c.retries,         c.naks,      c.timeouts,
                     c.checksumErrors, c.invalidReplies, c.transportErrors, c.reconnects};
    return FXC_OK;
}

// Each tag is parsed separately. Tags that fail are left out of planning but keep their place in
// the result.
int fxc_plan_create(fxc_client* client, const char* const* tags, size_t count, fxc_plan** out) {
    return guarded(client, [&] {
        if (out == nullptr || (tags == nullptr && count > 0)) {
            return badArgument(client, "no tags or no place for the plan");
        }
        *out = nullptr;
        std::vector<TagRef> refs;
        std::vector<std::optional<Error>> refused;
        for (size_t i = 0; i < count; ++i) {
            auto t = parseTag(orEmpty(tags[i]));
            if (t) {
                refs.push_back(*t);
            }
            // refused holds one entry per input tag, in step with tags[i], whether or not the tag
            // parsed.
            refused.push_back(t ? std::nullopt : std::optional<Error>(t.error()));
        }
        auto plan = client->client->plan(refs);
        // A failure of the whole plan leaves *out null and fails the call, even if some tags
        // parsed.
        if (!plan) {
            return setError(client, plan.error());
        }
        // A tag that does not parse keeps its place, with its error.
        auto p = std::make_unique<fxc_plan>();
        p->plan.blocks = std::move(plan->blocks);
        // k advances only for accepted tags, so each accepted tag takes the next planned tag and
        // slot. For example, with three tags where the second fails, indices 0 and 2 take plan
        // entries 0 and 1, and index 1 gets an empty tag whose slot carries the parse error.
        for (size_t i = 0, k = 0; i < count; ++i) {
            if (refused[i]) {
                p->plan.tags.emplace_back();
                p->plan.slots.emplace_back().error = refused[i];
            } else {
                p->plan.tags.push_back(plan->tags[k]);
                p->plan.slots.push_back(plan->slots[k++]);
            }
        }
        p->line = client->client->options().transport.line;
        p->results.resize(count);
        p->texts.resize(count);
        p->hints.resize(count);
        *out = p.release();
        return setOk(client);
    });
}

void fxc_plan_destroy(fxc_plan* plan) {
    delete plan;
}

// The four plan queries below return 0 for a null plan.
size_t fxc_plan_tags(const fxc_plan* plan) {
    return plan == nullptr ? 0 : plan->plan.tags.size();
}

size_t fxc_plan_transactions(const fxc_plan* plan) {
    return plan == nullptr ? 0 : plan->plan.transactions();
}

uint64_t fxc_plan_line_bytes(const fxc_plan* plan) {
    return plan == nullptr ? 0 : plan->plan.lineBytes();
}

uint64_t fxc_plan_line_time_us(const fxc_plan* plan) {
    return plan == nullptr ? 0 : static_cast<uint64_t>(plan->plan.lineTime(plan->line).count());
}

int fxc_plan_execute(fxc_client* client, fxc_plan* plan) {
    return guarded(client, [&] {
        if (plan == nullptr) {
            return badArgument(client, "no plan");
        }
        auto results = client->client->execute(plan->plan);
        int first = FXC_OK;
        // The loop is bounded by both sizes. The first failing tag's status becomes the return
        // value, and its message becomes lastError. Later failures still get their hints, but they
        // do not change lastError.
        for (size_t i = 0; i < results.size() && i < plan->results.size(); ++i) {
            // Texts are set for successes and hints for failures, and each clears the other. This
            // keeps what a rerun shows from depending on the previous run.
            plan->texts[i] = results[i] ? formatValue(*results[i]) : std::string();
            plan->hints[i] = results[i] ? std::string()
                                        : errorHint(client->client->options(), results[i].error());
            if (!results[i] && first == FXC_OK) {
                first = setError(client, results[i].error());
            }
            plan->results[i] = std::move(results[i]);
        }
        return first == FXC_OK ? setOk(client) : first;
    });
}

// A parse error from plan creation takes precedence. Before any execute, results[i] is empty and
// the status is FXC_BAD_ARGUMENT.
int fxc_plan_status(const fxc_plan* plan, size_t i) {
    if (plan == nullptr || i >= plan->results.size()) {
        return FXC_BAD_ARGUMENT;
    }
    const auto& slot = plan->plan.slots[i];
    if (slot.error) {
        return statusOf(slot.error->code);
    }
    const auto& r = plan->results[i];
    return !r ? FXC_BAD_ARGUMENT : *r ? FXC_OK : statusOf(r->error().code);
}

const char* fxc_plan_error(const fxc_plan* plan, size_t i) {
    if (plan == nullptr || i >= plan->results.size()) {
        return "no such tag";
    }
    if (plan->plan.slots[i].error) {
        return plan->plan.slots[i].error->message.c_str();
    }
    const auto& r = plan->results[i];
    // Successful tags report the empty string.
    return !r ? "the plan has not run" : *r ? "" : r->error().message.c_str();
}

const char* fxc_plan_hint(const fxc_plan* plan, size_t i) {
    return plan == nullptr || i >= plan->hints.size() ? "" : plan->hints[i].c_str();
}

// Before the first execute, and for tags that failed, the text is "".
const char* fxc_plan_text(const fxc_plan* plan, size_t i) {
    return plan == nullptr || i >= plan->texts.size() ? "" : plan->texts[i].c_str();
}

int fxc_plan_double(const fxc_plan* plan, size_t i, double* out) {
    const int s = fxc_plan_status(plan, i);
    if (s != FXC_OK) {
        return s;
    }
    // value() is reached only after a status of FXC_OK, which means the tag parsed and its result
    // holds a value.
    const Value& v = plan->results[i]->value();
    return out != nullptr && !v.items.empty() && asDouble(v.items[0], out) ? FXC_OK
                                                                           : FXC_BAD_ARGUMENT;
}

}  // extern "C"

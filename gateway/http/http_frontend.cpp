/*
 * Serves the gateway over HTTP: the plant page and its assets, a JSON API for PLCs, tags, tag
 * history, the write journal and the store, a Server-Sent Events stream, and a metrics text page.
 * attach() subscribes to the gateway's cache and, the first time only, starts the server and a
 * once-a-second ticker thread. A cache listener and the ticker feed the event hub; the ticker also
 * records the counters that the per-minute rates and line busy shares are computed from. Handlers
 * read the gateway through gateway_ under a shared lock on mutex_, while detach() and attach()
 * take it exclusively. A PUT on a tag goes through write(), which checks the bearer token and
 * hands the value to the gateway, and the answer arrives later through the Responder.
 */
#include "http_frontend.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "assets.h"
#include "core/history.h"
#include "core/log.h"
#include "core/payload.h"
#include "history_query.h"
#include "metrics.h"
#include "store/store.h"

namespace fxgate::http {

namespace {

using Clock = std::chrono::steady_clock;

// Period of the ticker thread, which both records rate samples and pushes PLC state to open
// streams.
constexpr auto kTick = std::chrono::seconds(1);
// Span of counter history kept per PLC; the per-minute figures and busy shares are measured over
// roughly this span.
constexpr auto kRateWindow = std::chrono::seconds(60);

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a guessed token was right.
bool sameSecret(std::string_view given, std::string_view secret) {
    // An unset secret never matches, so an empty token or user token cannot be satisfied by any
    // Authorization header.
    if (secret.empty()) {
        return false;
    }
    // A length mismatch marks a difference up front, but the loop still runs over every byte of
    // `given`, wrapping around `secret` with the modulo so it never reads past its end.
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (given[i] ^ secret[i % secret.size()]));
    }
    return diff == 0;
}

// Maps a gateway write outcome to the HTTP status for the answer: a busy, stopped or expired line
// is 503, an unknown outcome is 504, and a PLC failure is 504 only when its error was a timeout,
// otherwise 502.
int writeStatus(const WriteOutcome& o) {
    switch (o.code) {
        case WriteOutcome::Code::kOk:
            return 200;
        case WriteOutcome::Code::kUnknown:
            return 404;
        case WriteOutcome::Code::kNotWritable:
            return 403;
        case WriteOutcome::Code::kBadValue:
            return 400;
        case WriteOutcome::Code::kBusy:
            return 503;
        case WriteOutcome::Code::kStopped:
        case WriteOutcome::Code::kExpired:
            return 503;
        case WriteOutcome::Code::kOutcomeUnknown:
            return 504;
        case WriteOutcome::Code::kPlcFailed:
            return o.plcError == fxclient::ErrorCode::kTimeout ? 504 : 502;
    }
    // Reached only for a code value outside the enumerators listed in the switch.
    return 500;
}

// How long a write may take before the answer gives up waiting: every
// attempt timing out, behind a queue of other jobs on the line.
std::chrono::milliseconds writeDeadline(const PlcConfig& plc) {
    // An attempts value of 0 still counts as one attempt.
    const auto oneWrite = plc.timeout * std::max(plc.attempts, 1);
    // Example: a 1000 ms timeout with 3 attempts gives 3000 ms per write, times 4 plus 2 s is
    // 14000 ms, inside the 5 s to 60 s clamp; a 100 ms single attempt would give 2400 ms and be
    // raised to 5000 ms.
    return std::clamp<std::chrono::milliseconds>(oneWrite * 4 + std::chrono::seconds(2),
                                                 std::chrono::seconds(5), std::chrono::seconds(60));
}

// Linear search over the built-in assets by exact path, which includes the leading slash.
const web::Asset* findAsset(std::string_view path) {
    for (const auto& a : web::assets()) {
        if (a.path == path) {
            return &a;
        }
    }
    return nullptr;
}

// Wraps an asset in a 200 response; "no-cache" makes browsers revalidate the page and its assets
// on every load.
Response assetResponse(std::string_view path) {
    const web::Asset* a = findAsset(path);
    if (a == nullptr) {
        return errorResponse(404, "not found", "no such page");
    }
    Response r;
    r.contentType = std::string(a->contentType);
    r.body = std::string(a->body);
    r.fields.emplace_back("Cache-Control", "no-cache");
    return r;
}

// The resources and the methods they take: the page and its assets, the
// API description, the plant, one PLC, its tags, one tag, the event stream
// and the metrics. Empty when the path names nothing.
enum class Route {
    // Unknown path, answered 404 by checkRequest before any handler runs.
    kNone,
    kAsset,
    kOpenApi,
    kPlcs,
    kPlc,
    kTags,
    kTag,
    kHistory,
    kWrites,
    kStore,
    kEvents,
    kMetrics
};

// Maps path segments to a route. Examples: no segments is the index page; "/metrics" is metrics;
// "/api/plcs/K1/tags" is kTags; "/api/plcs/K1/tags/speed/history" is kHistory. A top-level
// "/openapi.json" is refused even though it exists as an asset, so the description is reached only
// as "/api/openapi.json".
Route routeOf(const std::vector<std::string>& seg) {
    const size_t n = seg.size();
    if (n == 0) {
        return Route::kAsset;
    }
    if (n == 1) {
        if (seg[0] == "metrics") {
            return Route::kMetrics;
        }
        return seg[0] != "openapi.json" && findAsset("/" + seg[0]) != nullptr ? Route::kAsset
                                                                              : Route::kNone;
    }
    if (seg[0] != "api") {
        return Route::kNone;
    }
    if (n == 2) {
        return seg[1] == "plcs"           ? Route::kPlcs
               : seg[1] == "events"       ? Route::kEvents
               : seg[1] == "openapi.json" ? Route::kOpenApi
               : seg[1] == "writes"       ? Route::kWrites
               : seg[1] == "store"        ? Route::kStore
                                          : Route::kNone;
    }
    // An empty PLC name segment (as in "/api/plcs//tags") is not a route.
    if (seg[1] != "plcs" || seg[2].empty()) {
        return Route::kNone;
    }
    if (n == 3) {
        return Route::kPlc;
    }
    if (seg[3] != "tags") {
        return Route::kNone;
    }
    if (n == 4) {
        return Route::kTags;
    }
    if (seg[4].empty()) {
        return Route::kNone;
    }
    // Five segments name a tag; six name its history only when the last segment is exactly
    // "history".
    return n == 5 ? Route::kTag : n == 6 && seg[5] == "history" ? Route::kHistory : Route::kNone;
}

// The number of minutes asked for in "?minutes=N"; `fallback` without it,
// nullopt when it is not a whole number from 1 to `max`.
std::optional<uint32_t> minutesOf(std::string_view target, uint32_t fallback, uint32_t max) {
    // Example: with fallback 30 and max 30, "?minutes=10" gives 10, no parameter gives 30, and
    // "?minutes=45" or "?minutes=0" gives nullopt.
    const auto v = queryParam(target, "minutes");
    return v ? numberIn<uint32_t>(*v, 1, max) : fallback;
}

// The digits after the point a tag shows: its `decimals`, else what its
// scale implies (0.1: one), else two for floats and none for integers.
int decimalsOf(const TagConfig& t) {
    // An explicit decimals setting wins over both the float default and the scale.
    if (t.decimals) {
        return *t.decimals;
    }
    // Float32 tags get two digits whatever their scale, since this check comes before the scale
    // rule.
    if (t.type.type == fxclient::ValueType::kFloat32) {
        return 2;
    }
    // Example: scale 0.1 gives -log10 = 1, so one digit; 0.01 gives two; 0.25 gives 0.602, rounded
    // up to one. The 1e-9 keeps a log result like 1.0000000001 from rounding up to 2. The result
    // is held to 0..6.
    if (t.scale != 1 && std::abs(t.scale) < 1) {
        return std::clamp(static_cast<int>(std::ceil(-std::log10(std::abs(t.scale)) - 1e-9)), 0, 6);
    }
    return 0;
}

}  // namespace

// Transactions and errors per minute, from the counters seen at each tick
// over the last minute.
struct HttpFrontEnd::Rates {
    // Guards `samples`: add() runs on the ticker thread while the query methods run on request
    // threads.
    mutable std::mutex mutex;
    // Cumulative counters of one PLC at one tick; rates come from the difference between the
    // oldest and newest samples kept.
    struct Sample {
        Clock::time_point at;
        uint64_t transactions = 0;
        uint64_t errors = 0;
        double busyS = 0;
    };
    std::vector<std::deque<Sample>> samples;  // per PLC

    // Called on each attach so rates restart from the PLC list of the new configuration.
    void reset() {
        std::lock_guard lock(mutex);
        samples.clear();
    }
    void add(size_t plc, const PlcStatus& s, Clock::time_point now) {
        std::lock_guard lock(mutex);
        // Grows the per-PLC list on first sight of an index, so PLCs need no registration.
        if (samples.size() <= plc) {
            samples.resize(plc + 1);
        }
        auto& d = samples[plc];
        d.push_back({now, s.counters.transactions, s.errors, s.busyS});
        // Drops the oldest sample only while the second oldest is already a full window old, so
        // the front stays just beyond 60 s back and at least two samples remain; at one tick per
        // second that is about 61 samples.
        while (d.size() > 2 && now - d[1].at >= kRateWindow) {
            d.pop_front();
        }
    }
    // Share of the time kept that each line spent in exchanges: the busy
    // time of its PLCs over the span of the samples.
    std::vector<std::pair<std::string, double>> lineBusy(const Config& c) const {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, double>> out;
        for (size_t p = 0; p < c.plcs.size() && p < samples.size(); ++p) {
            const auto& d = samples[p];
            if (d.size() < 2) {
                continue;
            }
            // Busy share of one PLC: busy seconds accumulated between the oldest and newest
            // samples over the wall time between them; PLCs with fewer than two samples add
            // nothing.
            const double span = std::chrono::duration<double>(d.back().at - d.front().at).count();
            const double ratio = span > 0 ? (d.back().busyS - d.front().busyS) / span : 0;
            // PLCs whose ports canonicalise to the same name share a line, so their shares are
            // added together.
            const std::string line = canonicalPort(c.plcs[p].port);
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const auto& l) { return l.first == line; });
            if (it == out.end()) {
                out.emplace_back(line, ratio);
            } else {
                it->second += ratio;
            }
        }
        for (auto& l : out) {
            // Example: two PLCs on one line with shares 0.4 and 0.7 add up to 1.1, reported as
            // 1.0.
            l.second = std::clamp(l.second, 0.0, 1.0);
        }
        return out;
    }
    // Per minute over the samples kept; nullopt before two samples.
    std::optional<std::pair<double, double>> perMinute(size_t plc) const {
        std::lock_guard lock(mutex);
        if (plc >= samples.size() || samples[plc].size() < 2) {
            return std::nullopt;
        }
        const auto& d = samples[plc];
        const double minutes =
            std::chrono::duration<double>(d.back().at - d.front().at).count() / 60.0;
        // Samples with the same time stamp give no span, and a rate over zero minutes is not
        // reported.
        if (minutes <= 0) {
            return std::nullopt;
        }
        // Example: 300 transactions more over a 60 s span is 300 per minute; 30 more over 30 s is
        // 60 per minute.
        return std::pair{
            static_cast<double>(d.back().transactions - d.front().transactions) / minutes,
            static_cast<double>(d.back().errors - d.front().errors) / minutes};
    }
};

// The hub starts with the default stream limit; attach() applies the configured one when it starts
// the server.
HttpFrontEnd::HttpFrontEnd()
    : hub_(HttpConfig{}.maxStreams, kMaxQueuedEvents), rates_(std::make_unique<Rates>()) {}

HttpFrontEnd::~HttpFrontEnd() {
    shutdown();
}

std::string HttpFrontEnd::url() const {
    const bool v6 = config_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + config_.host + "]" : config_.host) + ":" +
           std::to_string(port_) + "/";
}

// Stored under the exclusive lock because metricsText() calls it under the shared lock.
void HttpFrontEnd::setMqttFigures(std::function<MqttFigures()> figures) {
    std::unique_lock lock(mutex_);
    mqttFigures_ = std::move(figures);
}

// Request and write counters are atomics, read without mutex_; connection figures come from the
// server only while it runs.
HttpStats HttpFrontEnd::stats() const {
    HttpStats s{requests_.load(), writesAccepted_.load(), writesRefused_.load(),
                authFailures_.load()};
    if (server_) {
        const ServerStats c = server_->stats();
        s.connectionsOpen = c.open;
        s.connectionsEvicted = c.evicted;
        s.connectionsRefused = c.refused;
        s.requestTimeouts = c.timedOut;
    }
    return s;
}

// Binds the front end to a gateway, on start and after each configuration reload. Only the token,
// users and exportValues of a new [http] section apply to a running server; the listen address and
// limits are fixed by the first call that starts the server. Returns false with `why` set when the
// listener cannot be opened.
bool HttpFrontEnd::attach(Gateway& gateway, std::string& why) {
    const auto section = httpConfigOf(gateway.config());
    if (!section && !server_) {
        return true;  // not asked for
    }
    // Without an [http] section but with a running server, the current settings are kept and the
    // new gateway is still attached.
    const HttpConfig newConfig = section.value_or(config_);
    {
        std::unique_lock lock(mutex_);
        if (server_ && (newConfig.host != config_.host || newConfig.port != config_.port)) {
            logWarning(
                "http: a new listen address takes effect when fxgate restarts; still serving " +
                url());
        }
        config_.token = newConfig.token;
        config_.users = newConfig.users;
        config_.exportValues = newConfig.exportValues;
        gateway_ = &gateway;
        rates_->reset();
        // The in-memory history is rebuilt on each attach, so points recorded before a reload are
        // not kept; historyMemoryMb is shifted by 20 to give bytes (64 becomes 67108864).
        history_ = newConfig.historyMinutes == 0
                       ? nullptr
                       : std::make_shared<TagHistory>(
                             gateway.config(), gateway.cache(),
                             std::chrono::minutes(newConfig.historyMinutes),
                             newConfig.historyPoints, uint64_t{newConfig.historyMemoryMb} << 20);
        // The listener keeps its own pointers: detach() swaps gateway_ while
        // holding the lock that a listener must not wait for.
        subscription_ = gateway.cache().subscribe(
            [this, gw = &gateway, history = history_](const CacheEvent& e) {
                if (history) {
                    history->add(e);
                }
                onCacheEvent(*gw, e);
            });
    }
    // Run after releasing the lock, so open streams catch up with the new gateway.
    hub_.resyncAll();
    // Already serving: the remaining steps, which start the listener and ticker, ran on an earlier
    // attach.
    if (server_) {
        return true;
    }

    // From here on only the first successful start runs: the full configuration, listen address
    // included, takes effect.
    config_ = newConfig;
    loopbackOnly_ = isLoopbackListen(config_.host);
    ServerLimits limits;
    limits.maxConnections = config_.maxConnections;
    limits.headerBytes = config_.headerBytes;
    limits.bodyBytes = config_.bodyBytes;
    limits.requestTimeout = std::chrono::milliseconds(config_.requestTimeoutMs);
    hub_.setMaxStreams(config_.maxStreams);
    server_ = std::make_unique<Server>(
        limits, hub_, [this](Request& req) { return checkRequest(req); },
        [this](const Request& req, std::shared_ptr<Responder> reply) { handle(req, reply); },
        [this] {
            // The snapshot sent to each new stream reads gateway_, so it takes the shared lock;
            // the retry line tells the browser to reconnect after 2000 ms.
            std::shared_lock lock(mutex_);
            return "retry: 2000\n\n" + sseEvent("snapshot", snapshotJson().dump());
        });
    std::string error;
    if (!server_->listen(config_.host, config_.port, error)) {
        why = "http: cannot listen on " + config_.host + ":" + std::to_string(config_.port) + " (" +
              error + ")";
        // A failed listen leaves no server, so a later attach tries to start it again.
        server_.reset();
        return false;
    }
    port_ = server_->port();
    server_->start();
    // wait_for returns true once stopping_ is set, which ends the loop; the lock is released
    // during tick() so shutdown() can set the flag without waiting for a tick to finish.
    ticker_ = std::thread([this] {
        std::unique_lock lock(tickMutex_);
        while (!tickCv_.wait_for(lock, kTick, [this] { return stopping_; })) {
            lock.unlock();
            tick();
            lock.lock();
        }
    });
    logNotice("http: serving the plant page on " + url() +
              (config_.token.empty() && config_.users.empty()
                   ? " (read-only: no token or [[http.user]] in [http])"
                   : ""));
    return true;
}

// After this, handlers that need the gateway answer 503 until attach() runs again, and no further
// cache events reach this object.
void HttpFrontEnd::detach() {
    std::unique_lock lock(mutex_);
    subscription_.reset();
    gateway_ = nullptr;
}

// Stops in order: the gateway link first, then the ticker, which reads the hub and rates, then the
// streams and finally the server. Also run by the destructor.
void HttpFrontEnd::shutdown() {
    detach();
    {
        std::lock_guard lock(tickMutex_);
        stopping_ = true;
    }
    tickCv_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
    hub_.shutdown();
    if (server_) {
        server_->stop();
    }
    server_.reset();
}

// ---------------------------------------------------------------------------
// JSON

std::string HttpFrontEnd::valueText(const TagConfig& t, const nlohmann::json& v) {
    // Text shown for a value: booleans as ON or OFF, strings as they are, null as an empty string
    // and other non-numbers as their JSON text.
    if (v.is_boolean()) {
        return v.get<bool>() ? "ON" : "OFF";
    }
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (!v.is_number()) {
        return v.is_null() ? "" : v.dump();
    }
    // Any integer whose format is not "decimal" is drawn as fixed-width digits: "hex" gives
    // hexadecimal and every other format binary. Example: -1 on a 16-bit tag masks to 0xFFFF; 5 in
    // binary gives "0b" followed by sixteen digits ending in 101.
    if (t.format != "decimal" && v.is_number_integer()) {
        const int bits = t.device.is32Bit() || t.type.type == fxclient::ValueType::kInt32 ||
                                 t.type.type == fxclient::ValueType::kUInt32
                             ? 32
                             : 16;
        const uint64_t mask = bits == 32 ? 0xffffffffULL : 0xffffULL;
        // Masking to the register width shows negative values as their two's-complement bits.
        const uint64_t raw = static_cast<uint64_t>(v.get<int64_t>()) & mask;
        std::string out = t.format == "hex" ? "0x" : "0b";
        const int digits = t.format == "hex" ? bits / 4 : bits;
        const int shift = t.format == "hex" ? 4 : 1;
        for (int i = digits - 1; i >= 0; --i) {
            out += "0123456789ABCDEF"[(raw >> (i * shift)) & (t.format == "hex" ? 0xf : 1)];
        }
        return out;
    }
    // Floats and decimal integers use decimalsOf(): 12.345 with two digits prints "12.35".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimalsOf(t), v.get<double>());
    return buf;
}

// The tag's payload with its configuration attached: optional fields appear only when set, and a
// tag never read is marked bad with a null time stamp.
nlohmann::json HttpFrontEnd::tagJson(const Gateway& gw, size_t plc, size_t tag, const TagState& s) {
    const PlcConfig& p = gw.config().plcs[plc];
    const TagConfig& t = p.tags[tag];
    nlohmann::json j = tagPayload(t, s);
    j["plc"] = p.name;
    j["name"] = t.name;
    j["device"] = t.deviceText;
    j["type"] = t.typeText;
    j["writable"] = t.writable;
    if (!t.unit.empty()) {
        j["unit"] = t.unit;
    }
    if (!t.description.empty()) {
        j["description"] = t.description;
    }
    if (t.min) {
        j["min"] = *t.min;
    }
    if (t.max) {
        j["max"] = *t.max;
    }
    if (t.decimals) {
        j["decimals"] = *t.decimals;
    }
    if (t.format != "decimal") {
        j["format"] = t.format;
    }
    if (t.scaled()) {
        j["scale"] = t.scale;
        j["offset"] = t.offset;
    }
    j["text"] = valueText(t, s.value);
    if (!s.known) {
        j["quality"] = "bad";
        j["ts"] = nullptr;
        j["error"] = "not read yet";
    }
    // age_ms is null for a tag that has no read time, otherwise milliseconds since its last read
    // on the steady clock.
    j["age_ms"] = s.readAt == SteadyTime{}
                      ? nlohmann::json(nullptr)
                      : nlohmann::json(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - s.readAt)
                                           .count());
    return j;
}

// A PLC's status payload plus its rates; the rates are null until two samples exist. The tag list
// is included only on request, because it grows with the tag count.
nlohmann::json HttpFrontEnd::plcJson(const Gateway& gw, size_t plc, bool withTags) const {
    const PlcConfig& p = gw.config().plcs[plc];
    nlohmann::json j = statusPayload(p, gw.cache().status(plc));
    j["name"] = p.name;
    j["poll_ms"] = p.poll.count();
    const auto rates = rates_->perMinute(plc);
    j["transactions_per_min"] = rates ? nlohmann::json(rates->first) : nlohmann::json(nullptr);
    j["errors_per_min"] = rates ? nlohmann::json(rates->second) : nlohmann::json(nullptr);
    if (withTags) {
        nlohmann::json tags = nlohmann::json::array();
        const auto states = gw.cache().tags(plc);
        for (size_t t = 0; t < states.size(); ++t) {
            tags.push_back(tagJson(gw, plc, t, states[t]));
        }
        j["tags"] = std::move(tags);
    }
    return j;
}

// The caller must hold mutex_, since this reads gateway_; without a gateway the snapshot carries
// only the version and an empty PLC list.
nlohmann::json HttpFrontEnd::snapshotJson() const {
    nlohmann::json plcs = nlohmann::json::array();
    nlohmann::json gw = {{"version", ZELFX_VERSION}};
    if (gateway_) {
        gw["client_id"] = gateway_->config().mqtt.clientId;
        for (size_t p = 0; p < gateway_->config().plcs.size(); ++p) {
            plcs.push_back(plcJson(*gateway_, p, true));
        }
    }
    return {{"gateway", std::move(gw)}, {"plcs", std::move(plcs)}};
}

// ---------------------------------------------------------------------------
// Live updates

void HttpFrontEnd::onCacheEvent(const Gateway& gw, const CacheEvent& e) {
    // A line worker's thread: build the text once, queue it for every stream.
    if (!hub_.anyStreams()) {
        return;
    }
    // Uses the gateway captured by the subscription rather than gateway_, because this runs
    // without mutex_.
    if (const auto* t = std::get_if<TagChange>(&e)) {
        hub_.publish(sseEvent("tag", tagJson(gw, t->plc, t->tag, t->state).dump()));
    } else if (const auto* s = std::get_if<StatusChange>(&e)) {
        hub_.publish(sseEvent("plc", plcJson(gw, s->plc, false).dump()));
    }
}

// Samples are recorded even with no streams open, so the rates and busy shares are there for the
// API and metrics.
void HttpFrontEnd::tick() {
    std::vector<std::string> events;
    {
        std::shared_lock lock(mutex_);
        if (gateway_ == nullptr) {
            return;
        }
        const auto now = Clock::now();
        for (size_t p = 0; p < gateway_->config().plcs.size(); ++p) {
            rates_->add(p, gateway_->cache().status(p), now);
        }
        if (!hub_.anyStreams()) {
            return;
        }
        // Once a second every PLC's state, with the age of each tag's last
        // read (values that do not change send no tag events).
        for (size_t p = 0; p < gateway_->config().plcs.size(); ++p) {
            nlohmann::json j = plcJson(*gateway_, p, false);
            nlohmann::json ages = nlohmann::json::object();
            const auto states = gateway_->cache().tags(p);
            for (size_t t = 0; t < states.size(); ++t) {
                if (states[t].readAt != SteadyTime{}) {
                    ages[gateway_->config().plcs[p].tags[t].name] =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now -
                                                                              states[t].readAt)
                            .count();
                }
            }
            j["ages"] = std::move(ages);
            events.push_back(sseEvent("plc", j.dump()));
        }
    }
    // Events are built under the shared lock but published after it is released, so a slow hub
    // never holds up a detach.
    for (const auto& e : events) {
        hub_.publish(e);
    }
}

// ---------------------------------------------------------------------------
// Routes

std::optional<Response> HttpFrontEnd::checkRequest(Request& req) {
    // Counts every request, including the ones refused below.
    ++requests_;
    if (auto refusal = checkHead(req, {loopbackOnly_, 8192})) {
        return refusal;
    }
    const Route route = routeOf(req.segments);
    if (route == Route::kNone) {
        return errorResponse(404, "not found", "no such resource");
    }
    // Only a single tag accepts PUT; every other route is read-only and answers 405 with an Allow
    // header.
    const char* allow = route == Route::kTag ? "GET, PUT" : "GET";
    if (req.method != "GET" && !(route == Route::kTag && req.method == "PUT")) {
        Response r =
            errorResponse(405, "method not allowed",
                          "this resource takes " + std::string(allow) + ", not " + req.method);
        r.fields.emplace_back("Allow", allow);
        return r;
    }
    return std::nullopt;
}

// Runs once checkRequest has passed. Assets, metrics and the event stream need no gateway and are
// answered first; a PUT on a tag goes to write(); everything else is read under the shared lock.
void HttpFrontEnd::handle(const Request& req, const std::shared_ptr<Responder>& reply) {
    const auto& seg = req.segments;
    const Route route = routeOf(seg);
    switch (route) {
        case Route::kAsset:
            reply->answer(assetResponse(seg.empty() ? "/index.html" : "/" + seg[0]));
            return;
        case Route::kOpenApi:
            reply->answer(assetResponse("/openapi.json"));
            return;
        case Route::kMetrics: {
            Response r;
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            r.body = metricsText();
            reply->answer(std::move(r));
            return;
        }
        case Route::kEvents: {
            // Server-Sent Events: a snapshot first, then changes.
            auto stream = hub_.open();
            // The hub refuses a stream past its limit; the limit shown is the configured
            // maxStreams.
            if (!stream) {
                reply->answer(errorResponse(503, "busy",
                                            "too many event streams are open (at most " +
                                                std::to_string(config_.maxStreams) + ")"));
                return;
            }
            Response r;
            r.events = std::move(stream);
            reply->answer(std::move(r));
            return;
        }
        case Route::kTag:
            if (req.method == "PUT") {
                Response r = write(req, reply);
                // A status of 0 means the write was handed to the gateway, whose callback answers;
                // anything else is an immediate refusal.
                if (r.status != 0) {
                    ++writesRefused_;
                    reply->answer(std::move(r));
                }
                return;
            }
            break;
        default:
            break;
    }

    // Read access; holds the gateway while answering.
    std::shared_lock lock(mutex_);
    if (gateway_ == nullptr) {
        reply->answer(
            errorResponse(503, "unavailable", "the gateway is reloading its configuration"));
        return;
    }
    if (route == Route::kStore) {
        reply->answer(jsonResponse(storeJson()));
        return;
    }
    if (route == Route::kWrites) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& w : writeJournal().last()) {
            out.push_back(w.toJson());
        }
        reply->answer(jsonResponse(out));
        return;
    }
    if (route == Route::kPlcs) {
        nlohmann::json out = nlohmann::json::array();
        for (size_t p = 0; p < gateway_->config().plcs.size(); ++p) {
            out.push_back(plcJson(*gateway_, p, false));
        }
        reply->answer(jsonResponse(out));
        return;
    }
    // Every route that reaches here has at least three segments, so seg[2] names the PLC.
    const auto p = gateway_->findPlc(seg[2]);
    if (!p) {
        reply->answer(errorResponse(404, "not found", "no PLC '" + seg[2] + "'"));
        return;
    }
    if (route == Route::kPlc) {
        reply->answer(jsonResponse(plcJson(*gateway_, *p, true)));
        return;
    }
    if (route == Route::kTags) {
        // The PLC JSON is built with its tags and only the tag list is sent.
        reply->answer(jsonResponse(plcJson(*gateway_, *p, true)["tags"]));
        return;
    }
    const PlcConfig& plc = gateway_->config().plcs[*p];
    // Only the tag and history routes reach here, both with five or more segments.
    const auto t = plc.findTag(seg[4]);
    if (!t) {
        reply->answer(
            errorResponse(404, "not found", "no tag '" + seg[4] + "' on PLC '" + plc.name + "'"));
        return;
    }
    if (route == Route::kHistory) {
        reply->answer(historyResponse(req, *p, *t));
        return;
    }
    reply->answer(jsonResponse(tagJson(*gateway_, *p, *t, gateway_->cache().tag(*p, *t))));
}

// {"plc": ..., "tag": ..., "minutes": 15, "t": [unix ms...], "v": [value or null...]}
// {"on_disk": true, "path": ..., "degraded": "" or why the store is in
// memory, "outbox": {"depth", "bytes", "dropped", "oldest_age_s"},
// "history_points": ...}
nlohmann::json HttpFrontEnd::storeJson() {
    // Without a store, only a reduced object is returned, with on_disk false and "no store" as the
    // degraded reason.
    const auto st = store::current();
    if (!st) {
        return {{"on_disk", false}, {"degraded", "no store"}};
    }
    const auto o = st->outboxStats();
    // Wall clock time in Unix ms, because the outbox time stamps are compared against it.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string degraded = st->degraded();
    // on_disk is true only when the store reports no degraded reason and has a path set.
    return {
        {"on_disk", degraded.empty() && !st->settings().path.empty()},
        {"path", st->settings().path},
        {"degraded", degraded},
        {"outbox",
         {{"depth", o.depth},
          {"bytes", o.bytes},
          {"dropped", o.dropped},
          {"oldest_age_s", o.oldestMs == 0 ? 0.0 : static_cast<double>(now - o.oldestMs) / 1000}}},
        {"history_points", st->historyRows()}};
}

// With from, to or points (Unix ms; points 2-10000, default 1000): the
// lasting history, downsampled,
// {"plc", "tag", "from", "to", "points", "t": [bucket start...], "v": [mean...],
//  "min": [...], "max": [...], "count": [...]}, or as CSV with format=csv.
Response HttpFrontEnd::rangeResponse(const Request& req, size_t plc, size_t tag) const {
    // "Now" in Unix ms is passed to the query parser, which works out the from and to range
    // against it.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string why;
    const auto q = parseHistoryQuery(req.target, now, why);
    if (!q) {
        return errorResponse(400, "bad request", why);
    }
    const auto st = store::current();
    if (!st) {
        return errorResponse(404, "not found", "no history is kept (no store)");
    }
    const PlcConfig& p = gateway_->config().plcs[plc];
    // History in the store is keyed as "plc/tag", as in "K1/speed".
    const auto range = st->range(p.name + "/" + p.tags[tag].name, q->fromMs, q->toMs, q->points);
    // No range result means the store could not read its disk, which is reported as 503 with the
    // store's degraded reason.
    if (!range) {
        return errorResponse(
            503, "unavailable",
            "the store's disk does not answer (" + st->degraded() + "); try again later");
    }
    const auto& buckets = *range;
    if (q->csv) {
        std::string csv = "time,min,max,mean,count\n";
        for (const auto& b : buckets) {
            // One CSV row per bucket: its start time in ISO form, then min, max and mean as JSON
            // numbers, then the sample count.
            csv += isoTime(SystemTime(std::chrono::milliseconds(b.fromMs))) + "," +
                   nlohmann::json(b.min).dump() + "," + nlohmann::json(b.max).dump() + "," +
                   nlohmann::json(b.mean).dump() + "," + std::to_string(b.count) + "\n";
        }
        Response r;
        r.contentType = "text/csv; charset=utf-8";
        r.body = std::move(csv);
        r.fields.emplace_back("Content-Disposition", "attachment; filename=\"" + p.name + "-" +
                                                         p.tags[tag].name + ".csv\"");
        return r;
    }
    // Parallel arrays, one entry per bucket, so index i of each array describes the same bucket.
    nlohmann::json t = nlohmann::json::array();
    nlohmann::json v = nlohmann::json::array();
    nlohmann::json lo = nlohmann::json::array();
    nlohmann::json hi = nlohmann::json::array();
    nlohmann::json n = nlohmann::json::array();
    for (const auto& b : buckets) {
        t.push_back(b.fromMs);
        v.push_back(b.mean);
        lo.push_back(b.min);
        hi.push_back(b.max);
        n.push_back(b.count);
    }
    return jsonResponse({{"plc", p.name},
                         {"tag", p.tags[tag].name},
                         {"from", q->fromMs},
                         {"to", q->toMs},
                         {"points", q->points},
                         {"t", std::move(t)},
                         {"v", std::move(v)},
                         {"min", std::move(lo)},
                         {"max", std::move(hi)},
                         {"count", std::move(n)}});
}

// A query asking for a range goes to the lasting store; otherwise the answer comes from the
// in-memory history, which covers at most its window.
Response HttpFrontEnd::historyResponse(const Request& req, size_t plc, size_t tag) const {
    if (wantsRange(req.target)) {
        return rangeResponse(req, plc, tag);
    }
    if (!history_) {
        return errorResponse(404, "not found",
                             "no history is kept (history_minutes = 0 in [http])");
    }
    const auto windowMin = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::minutes>(history_->window()).count());
    // The window is both the default and the upper limit: with a 30 minute window, no parameter
    // gives 30 and "?minutes=45" is refused.
    const auto minutes = minutesOf(req.target, windowMin, windowMin);
    if (!minutes) {
        return errorResponse(
            400, "bad request",
            "'minutes' must be a whole number from 1 to " + std::to_string(windowMin));
    }
    nlohmann::json t = nlohmann::json::array();
    nlohmann::json v = nlohmann::json::array();
    for (const auto& pt : history_->points(plc, tag, std::chrono::minutes(*minutes))) {
        t.push_back(pt.ms);
        // NaN points become null in JSON, since JSON has no NaN.
        v.push_back(std::isnan(pt.value) ? nlohmann::json(nullptr) : nlohmann::json(pt.value));
    }
    const PlcConfig& p = gateway_->config().plcs[plc];
    return jsonResponse({{"plc", p.name},
                         {"tag", p.tags[tag].name},
                         {"minutes", *minutes},
                         {"t", std::move(t)},
                         {"v", std::move(v)}});
}

// The one way to write: checks, then the gateway's write path; the answer
// waits for the PLC. Returns the refusal, or a status of 0 when the write
// went to the gateway (which answers through `reply`).
Response HttpFrontEnd::write(const Request& req, const std::shared_ptr<Responder>& reply) {
    // Checks, in order: gateway present, PLC and tag found, writes enabled, Authorization header,
    // token, user rights, tag writable, body. The first failed check decides the refusal.
    std::shared_lock lock(mutex_);
    if (gateway_ == nullptr) {
        return errorResponse(503, "unavailable", "the gateway is reloading its configuration");
    }
    const auto p = gateway_->findPlc(req.segments[2]);
    if (!p) {
        return errorResponse(404, "not found", "no PLC '" + req.segments[2] + "'");
    }
    const PlcConfig& plc = gateway_->config().plcs[*p];
    const auto t = plc.findTag(req.segments[4]);
    if (!t) {
        return errorResponse(404, "not found",
                             "no tag '" + req.segments[4] + "' on PLC '" + plc.name + "'");
    }
    const TagConfig& tag = plc.tags[*t];
    if (config_.token.empty() && config_.users.empty()) {
        return errorResponse(
            403, "writes off",
            "writes are off: the [http] section has no token and no [[http.user]]");
    }
    const std::string_view auth = req.field("Authorization");
    const std::string_view scheme = "Bearer ";
    // The scheme is matched without regard to case and must be followed by at least one character
    // of token.
    if (auth.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), auth.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        })) {
        ++authFailures_;
        Response r = errorResponse(401, "unauthorized",
                                   "a write needs the header 'Authorization: Bearer <token>'");
        r.fields.emplace_back("WWW-Authenticate", "Bearer realm=\"fxgate\"");
        return r;
    }
    // Every token is compared, whichever matches: the time taken does not
    // say whose token was nearly right.
    const std::string_view presented = auth.substr(scheme.size());
    const HttpUser* user = nullptr;
    // If the presented token matches both the shared token and a user's token, the user wins and
    // that user's restrictions apply; with several matching users, the last one listed wins.
    bool shared = sameSecret(presented, config_.token);
    for (const HttpUser& u : config_.users) {
        if (sameSecret(presented, u.token)) {
            user = &u;
        }
    }
    if (!user && !shared) {
        ++authFailures_;
        Response r = errorResponse(401, "unauthorized", "the token is wrong");
        r.fields.emplace_back("WWW-Authenticate",
                              "Bearer realm=\"fxgate\", error=\"invalid_token\"");
        return r;
    }
    const std::string who = user ? user->name : "[http] token";
    if (user && !user->mayWrite) {
        return errorResponse(403, "forbidden", "user '" + who + "' may read, not write");
    }
    if (user && !user->allows(plc.name, tag.name)) {
        return errorResponse(403, "forbidden",
                             "user '" + who + "' may not write " + plc.name + "/" + tag.name);
    }
    if (!tag.writable) {
        return errorResponse(403, writeCodeName(WriteOutcome::Code::kNotWritable),
                             plc.name + "/" + tag.name + " is not writable");
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        return errorResponse(400, "bad request", "the body is not JSON; send {\"value\": ...}");
    }
    // Exactly one member, "value", is accepted: {"value": 5} passes, while {"value": 5, "x": 1}
    // and [5] are refused.
    if (!body.is_object() || !body.contains("value") || body.size() != 1) {
        return errorResponse(400, "bad request",
                             "the body must be a JSON object {\"value\": ...} and nothing else");
    }
    const auto deadline = writeDeadline(plc);
    // A write still waiting for its line at half the time is not sent (the
    // gateway answers it as expired); the fallback answer covers one that
    // went out and hangs. A reload stops the gateway: the write is then
    // answered as stopped.
    WriteContext context{"http", req.remote, Clock::now() + deadline / 2, who};
    reply->answerBy(deadline, errorResponse(504, writeCodeName(WriteOutcome::Code::kOutcomeUnknown),
                                            "no answer from the PLC's line within " +
                                                std::to_string(deadline.count()) +
                                                " ms; the write may still be carried out"));
    // The callback captures copies of the names and `who`, because it may run after a reload
    // replaced the configuration these came from.
    gateway_->write(
        TagId{*p, *t}, body["value"],
        [this, reply, plcName = plc.name, tagName = tag.name, who](const WriteOutcome& o) {
            // Refusals reported by the gateway are counted here; checks that fail before this
            // point are counted by handle().
            if (!o.ok()) {
                ++writesRefused_;
                reply->answer(errorResponse(writeStatus(o), writeCodeName(o.code), o.reason));
                return;
            }
            ++writesAccepted_;
            // The value the PLC holds now, read back after the write (null,
            // with a note, when that read failed: the answer never echoes
            // the request).
            nlohmann::json answer = o.toJson();
            answer["plc"] = plcName;
            answer["tag"] = tagName;
            answer["user"] = who;
            reply->answer(jsonResponse(answer));
        },
        context);
    // Status 0 tells handle() that the answer is pending and will come through `reply`.
    Response sent;
    sent.status = 0;
    return sent;
}

std::string HttpFrontEnd::metricsText() const {
    MetricsInput in;
    // Taken before the lock, since stats() reads only atomics and the server.
    in.http = stats();
    std::shared_lock lock(mutex_);
    if (mqttFigures_) {
        // The MQTT callback is invoked while the shared lock is held.
        in.mqtt = mqttFigures_();
    }
    if (gateway_ != nullptr) {
        const Config& c = gateway_->config();
        for (size_t p = 0; p < c.plcs.size(); ++p) {
            in.plcs.push_back({&c.plcs[p], gateway_->cache().status(p)});
        }
        in.lineBusy = rates_->lineBusy(c);
        // Tag values are exported only when enabled, and only good-quality values that can be
        // plotted as numbers.
        if (config_.exportValues) {
            for (size_t p = 0; p < c.plcs.size(); ++p) {
                const auto states = gateway_->cache().tags(p);
                for (size_t t = 0; t < states.size(); ++t) {
                    const auto v = TagHistory::plottable(states[t].value);
                    if (v && states[t].quality == Quality::kGood) {
                        in.values.push_back({&c.plcs[p], &c.plcs[p].tags[t], *v});
                    }
                }
            }
        }
    }
    // The journal's count of writes under "modbus" is read outside the gateway check, so it
    // appears even while no gateway is attached.
    in.modbusWrites = writeJournal().counts("modbus");
    // The PLC configs stay valid while the lock is held.
    return renderMetrics(in);
}

}  // namespace fxgate::http

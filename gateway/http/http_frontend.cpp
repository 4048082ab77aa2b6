#include "http_frontend.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include "assets.h"
#include "core/log.h"
#include "core/payload.h"
#include "metrics.h"
#include "task_pool.h"

namespace fxgate::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

// {"error": "not found", "reason": "no PLC 'press9'"}
void sendError(httplib::Response& res, int status, std::string_view error,
               std::string_view reason) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}, {"reason", reason}}.dump(),
                    "application/json");
}

void sendJson(httplib::Response& res, const nlohmann::json& j) {
    res.status = 200;
    res.set_content(j.dump(), "application/json");
}

// The reason phrase of a status for errors that httplib answers itself
// (an oversized body, a URL too long, a malformed request line).
std::pair<std::string_view, std::string_view> statusError(int status) {
    switch (status) {
        case 400:
            return {"bad request", "the request is malformed"};
        case 404:
            return {"not found", "no such resource"};
        case 405:
            return {"method not allowed", "this resource does not take that method"};
        case 413:
            return {"too large", "the request body is too large"};
        case 414:
            return {"too large", "the URL is too long"};
        case 416:
            return {"bad request", "the requested range cannot be served"};
        default:
            return {"error", "the request failed"};
    }
}

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a guessed token was right.
bool sameSecret(std::string_view given, std::string_view secret) {
    if (secret.empty()) {
        return false;
    }
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (given[i] ^ secret[i % secret.size()]));
    }
    return diff == 0;
}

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
    return 500;
}

// How long a write may take before the answer gives up waiting: every
// attempt timing out, behind a queue of other jobs on the line.
std::chrono::milliseconds writeDeadline(const PlcConfig& plc) {
    const auto oneWrite = plc.timeout * std::max(plc.attempts, 1);
    return std::clamp<std::chrono::milliseconds>(oneWrite * 4 + std::chrono::seconds(2),
                                                 std::chrono::seconds(5), std::chrono::seconds(60));
}

// "localhost", "127.0.0.1" (any of 127/8), "::1".
bool isLoopbackName(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.") ||
           host.ends_with(".localhost");
}

// The host of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1".
std::string_view hostOf(std::string_view header) {
    if (header.starts_with('[')) {
        const size_t end = header.find(']');
        return end == std::string_view::npos ? header : header.substr(1, end - 1);
    }
    return header.substr(0, header.find(':'));
}

// httplib's listening socket takes a backlog of 5 connections; a burst of
// clients beyond that would wait for SYN retries (a second or more each).
class Listener : public httplib::Server {
  public:
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

const web::Asset* findAsset(std::string_view path) {
    for (const auto& a : web::assets()) {
        if (a.path == path) {
            return &a;
        }
    }
    return nullptr;
}

}  // namespace

// Transactions and errors per minute, from the counters seen at each tick
// over the last minute.
struct HttpFrontEnd::Rates {
    mutable std::mutex mutex;
    struct Sample {
        Clock::time_point at;
        uint64_t transactions = 0;
        uint64_t errors = 0;
        double busyS = 0;
    };
    std::vector<std::deque<Sample>> samples;  // per PLC

    void reset() {
        std::lock_guard lock(mutex);
        samples.clear();
    }
    void add(size_t plc, const PlcStatus& s, Clock::time_point now) {
        std::lock_guard lock(mutex);
        if (samples.size() <= plc) {
            samples.resize(plc + 1);
        }
        auto& d = samples[plc];
        d.push_back({now, s.counters.transactions, s.errors, s.busyS});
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
            const double span = std::chrono::duration<double>(d.back().at - d.front().at).count();
            const double ratio = span > 0 ? (d.back().busyS - d.front().busyS) / span : 0;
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
        if (minutes <= 0) {
            return std::nullopt;
        }
        return std::pair{
            static_cast<double>(d.back().transactions - d.front().transactions) / minutes,
            static_cast<double>(d.back().errors - d.front().errors) / minutes};
    }
};

HttpFrontEnd::HttpFrontEnd(HttpLimits limits)
    : limits_(limits),
      hub_(limits.maxStreams, limits.maxQueuedEvents),
      rates_(std::make_unique<Rates>()) {}

HttpFrontEnd::~HttpFrontEnd() {
    shutdown();
}

std::string HttpFrontEnd::url() const {
    const bool v6 = config_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + config_.host + "]" : config_.host) + ":" +
           std::to_string(port_) + "/";
}

void HttpFrontEnd::setMqttFigures(std::function<MqttFigures()> figures) {
    std::unique_lock lock(mutex_);
    mqttFigures_ = std::move(figures);
}

HttpStats HttpFrontEnd::stats() const {
    return {requests_.load(), writesAccepted_.load(), writesRefused_.load(), authFailures_.load()};
}

bool HttpFrontEnd::attach(Gateway& gateway, std::string& why) {
    const auto section = httpConfigOf(gateway.config());
    if (!section && !server_) {
        return true;  // not asked for
    }
    const HttpConfig newConfig = section.value_or(config_);
    {
        std::unique_lock lock(mutex_);
        if (server_ && (newConfig.host != config_.host || newConfig.port != config_.port)) {
            logWarning(
                "http: a new listen address takes effect when fxgate restarts; still serving " +
                url());
        }
        config_.token = newConfig.token;
        gateway_ = &gateway;
        rates_->reset();
        // The listener keeps its own pointer: detach() swaps gateway_ while
        // holding the lock that a listener must not wait for.
        subscription_ = gateway.cache().subscribe(
            [this, gw = &gateway](const CacheEvent& e) { onCacheEvent(*gw, e); });
    }
    hub_.resyncAll();
    if (server_) {
        return true;
    }

    auto listener = std::make_unique<Listener>();
    Listener& l = *listener;
    server_ = std::move(listener);
    const size_t maxThreads = limits_.maxThreads + limits_.maxStreams;
    server_->new_task_queue = [maxThreads] { return new TaskPool(maxThreads); };
    server_->set_payload_max_length(limits_.maxBodyBytes);
    server_->set_read_timeout(limits_.readTimeout);
    server_->set_write_timeout(limits_.writeTimeout);
    server_->set_keep_alive_timeout(limits_.keepAlive.count());
    config_ = newConfig;
    routes();

    const int port = config_.port == 0
                         ? server_->bind_to_any_port(config_.host)
                         : (server_->bind_to_port(config_.host, config_.port) ? config_.port : -1);
    if (port <= 0) {
        why = "http: cannot listen on " + config_.host + ":" + std::to_string(config_.port) +
              " (in use, or not an address of this machine)";
        server_.reset();
        return false;
    }
    port_ = static_cast<uint16_t>(port);
    l.widenBacklog();
    serverThread_ = std::thread([this] { server_->listen_after_bind(); });
    ticker_ = std::thread([this] {
        std::unique_lock lock(tickMutex_);
        while (!tickCv_.wait_for(lock, kTick, [this] { return stopping_; })) {
            lock.unlock();
            tick();
            lock.lock();
        }
    });
    logNotice("http: serving the plant page on " + url() +
              (config_.token.empty() ? " (read-only: no token in [http])" : ""));
    return true;
}

void HttpFrontEnd::detach() {
    std::unique_lock lock(mutex_);
    subscription_.reset();
    gateway_ = nullptr;
}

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
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
    server_.reset();
}

// ---------------------------------------------------------------------------
// JSON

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
    if (t.min) {
        j["min"] = *t.min;
    }
    if (t.max) {
        j["max"] = *t.max;
    }
    if (!s.known) {
        j["quality"] = "bad";
        j["ts"] = nullptr;
        j["error"] = "not read yet";
    }
    j["age_ms"] = s.readAt == SteadyTime{}
                      ? nlohmann::json(nullptr)
                      : nlohmann::json(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - s.readAt)
                                           .count());
    return j;
}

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
    if (const auto* t = std::get_if<TagChange>(&e)) {
        hub_.publish(sseEvent("tag", tagJson(gw, t->plc, t->tag, t->state).dump()));
    } else if (const auto* s = std::get_if<StatusChange>(&e)) {
        hub_.publish(sseEvent("plc", plcJson(gw, s->plc, false).dump()));
    }
}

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
    for (const auto& e : events) {
        hub_.publish(e);
    }
}

// ---------------------------------------------------------------------------
// Routes

void HttpFrontEnd::routes() {
    auto& s = *server_;

    s.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"X-Frame-Options", "DENY"},
         {"Referrer-Policy", "no-referrer"},
         {"Content-Security-Policy",
          "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'"}});

    // On a loopback address only loopback names are served: a web page
    // elsewhere cannot then reach the API through a DNS name that it points
    // at 127.0.0.1 (DNS rebinding) and read the plant from a local browser.
    const bool loopbackOnly = isLoopbackName(config_.host);
    s.set_pre_routing_handler(
        [this, loopbackOnly](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            if (loopbackOnly && !isLoopbackName(hostOf(req.get_header_value("Host")))) {
                sendError(res, 403, "forbidden",
                          "this gateway listens on a loopback address and serves only requests for "
                          "localhost, "
                          "127.0.0.1 or [::1]");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    // Errors that httplib answers on its own get a JSON body too.
    s.set_error_handler(
        httplib::Server::Handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) {
                const auto [error, reason] = statusError(res.status);
                sendError(res, res.status, error, reason);
            }
        }));
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            logError("http: " + what);
            sendError(res, 500, "internal error", what);
        });

    // The page.
    auto asset = [](std::string_view path, httplib::Response& res) {
        const web::Asset* a = findAsset(path);
        if (a == nullptr) {
            sendError(res, 404, "not found", "no such page");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(std::string(a->body), std::string(a->contentType));
    };
    s.Get("/",
          [asset](const httplib::Request&, httplib::Response& res) { asset("/index.html", res); });
    s.Get(R"(/(index\.html|app\.css|app\.js))",
          [asset](const httplib::Request& req, httplib::Response& res) { asset(req.path, res); });
    s.Get("/api/openapi.json", [asset](const httplib::Request&, httplib::Response& res) {
        asset("/openapi.json", res);
    });

    // Read access; every handler holds the gateway for its duration.
    auto withGateway = [this](httplib::Response& res, auto&& fn) {
        std::shared_lock lock(mutex_);
        if (gateway_ == nullptr) {
            sendError(res, 503, "unavailable", "the gateway is reloading its configuration");
            return;
        }
        fn();
    };
    auto findPlc = [this](const std::string& name,
                          httplib::Response& res) -> std::optional<size_t> {
        auto p = gateway_->findPlc(name);
        if (!p) {
            sendError(res, 404, "not found", "no PLC '" + name + "'");
        }
        return p;
    };
    auto findTag = [this](size_t plc, const std::string& name,
                          httplib::Response& res) -> std::optional<size_t> {
        const PlcConfig& p = gateway_->config().plcs[plc];
        auto t = p.findTag(name);
        if (!t) {
            sendError(res, 404, "not found", "no tag '" + name + "' on PLC '" + p.name + "'");
        }
        return t;
    };

    s.Get("/api/plcs", [=, this](const httplib::Request&, httplib::Response& res) {
        withGateway(res, [&] {
            nlohmann::json out = nlohmann::json::array();
            for (size_t p = 0; p < gateway_->config().plcs.size(); ++p) {
                out.push_back(plcJson(*gateway_, p, false));
            }
            sendJson(res, out);
        });
    });
    s.Get(R"(/api/plcs/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        withGateway(res, [&] {
            if (auto p = findPlc(req.matches[1], res)) {
                sendJson(res, plcJson(*gateway_, *p, true));
            }
        });
    });
    s.Get(R"(/api/plcs/([^/]+)/tags)",
          [=, this](const httplib::Request& req, httplib::Response& res) {
              withGateway(res, [&] {
                  if (auto p = findPlc(req.matches[1], res)) {
                      sendJson(res, plcJson(*gateway_, *p, true)["tags"]);
                  }
              });
          });
    s.Get(R"(/api/plcs/([^/]+)/tags/([^/]+))",
          [=, this](const httplib::Request& req, httplib::Response& res) {
              withGateway(res, [&] {
                  if (auto p = findPlc(req.matches[1], res)) {
                      if (auto t = findTag(*p, req.matches[2], res)) {
                          sendJson(res, tagJson(*gateway_, *p, *t, gateway_->cache().tag(*p, *t)));
                      }
                  }
              });
          });

    // The one way to write: checks, then the gateway's write path; the
    // answer waits for the PLC.
    s.Put(R"(/api/plcs/([^/]+)/tags/([^/]+))", [=, this](const httplib::Request& req,
                                                         httplib::Response& res) {
        std::future<WriteOutcome> answer;
        std::chrono::milliseconds deadline{};
        std::string plcName;
        std::string tagName;
        nlohmann::json value;
        bool refused = true;
        withGateway(res, [&] {
            const auto p = findPlc(req.matches[1], res);
            const auto t = p ? findTag(*p, req.matches[2], res) : std::nullopt;
            if (!t) {
                return;
            }
            const PlcConfig& plc = gateway_->config().plcs[*p];
            const TagConfig& tag = plc.tags[*t];
            if (config_.token.empty()) {
                sendError(res, 403, "writes off",
                          "writes are off: the [http] section has no token");
                return;
            }
            const std::string auth = req.get_header_value("Authorization");
            const std::string_view scheme = "Bearer ";
            if (auth.size() <= scheme.size() ||
                !std::equal(scheme.begin(), scheme.end(), auth.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                ++authFailures_;
                res.set_header("WWW-Authenticate", "Bearer realm=\"fxgate\"");
                sendError(res, 401, "unauthorized",
                          "a write needs the header 'Authorization: Bearer <token>'");
                return;
            }
            if (!sameSecret(std::string_view(auth).substr(scheme.size()), config_.token)) {
                ++authFailures_;
                res.set_header("WWW-Authenticate",
                               "Bearer realm=\"fxgate\", error=\"invalid_token\"");
                sendError(res, 401, "unauthorized", "the token is wrong");
                return;
            }
            if (!tag.writable) {
                sendError(res, 403, writeCodeName(WriteOutcome::Code::kNotWritable),
                          plc.name + "/" + tag.name + " is not writable");
                return;
            }
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (body.is_discarded()) {
                sendError(res, 400, "bad request", "the body is not JSON; send {\"value\": ...}");
                return;
            }
            if (!body.is_object() || !body.contains("value") || body.size() != 1) {
                sendError(res, 400, "bad request",
                          "the body must be a JSON object {\"value\": ...} and nothing else");
                return;
            }
            plcName = plc.name;
            tagName = tag.name;
            value = body["value"];
            deadline = writeDeadline(plc);
            auto promise = std::make_shared<std::promise<WriteOutcome>>();
            answer = promise->get_future();
            refused = false;
            gateway_->write(TagId{*p, *t}, value,
                            [promise](const WriteOutcome& o) { promise->set_value(o); });
        });
        if (refused) {
            ++writesRefused_;
            return;
        }
        // Waits without holding the gateway: a reload stops it, and then
        // the write is answered as stopped.
        if (answer.wait_for(deadline) != std::future_status::ready) {
            ++writesRefused_;
            sendError(res, 504, "plc failed",
                      "no answer from the PLC's line within " + std::to_string(deadline.count()) +
                          " ms; the write may still be carried out");
            return;
        }
        const WriteOutcome o = answer.get();
        if (!o.ok()) {
            ++writesRefused_;
            sendError(res, writeStatus(o), writeCodeName(o.code), o.reason);
            return;
        }
        ++writesAccepted_;
        logInfo("http: " + req.remote_addr + " wrote " + plcName + "/" + tagName + " = " +
                value.dump());
        sendJson(res, {{"ok", true}, {"plc", plcName}, {"tag", tagName}, {"value", value}});
    });

    // Any other method on the API answers 405.
    auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
        sendError(res, 405, "method not allowed", "this resource takes GET (and PUT for a tag)");
    };
    s.Post(R"(/.*)", notAllowed);
    s.Delete(R"(/.*)", notAllowed);
    s.Patch(R"(/.*)", notAllowed);

    // Server-Sent Events: a snapshot first, then changes.
    s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        auto stream = hub_.open();
        if (!stream) {
            sendError(res, 503, "busy",
                      "too many event streams are open (at most " +
                          std::to_string(limits_.maxStreams) + ")");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        auto started = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, started](size_t, httplib::DataSink& sink) {
                std::string out;
                bool snapshot = !*started;
                if (*started) {
                    auto batch = hub_.wait(stream, kKeepAliveComment);
                    if (batch.closed) {
                        return false;
                    }
                    snapshot = batch.resync;
                    out = batch.text.empty() ? std::string(": keep-alive\n\n")
                                             : std::move(batch.text);
                } else {
                    *started = true;
                }
                if (snapshot) {
                    std::shared_lock lock(mutex_);
                    out = "retry: 2000\n\n" + sseEvent("snapshot", snapshotJson().dump());
                }
                return sink.write(out.data(), out.size());
            },
            [this, stream](bool) { hub_.close(stream); });
    });

    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
}

std::string HttpFrontEnd::metricsText() const {
    MetricsInput in;
    in.http = stats();
    std::shared_lock lock(mutex_);
    if (mqttFigures_) {
        in.mqtt = mqttFigures_();
    }
    if (gateway_ != nullptr) {
        const Config& c = gateway_->config();
        for (size_t p = 0; p < c.plcs.size(); ++p) {
            in.plcs.push_back({&c.plcs[p], gateway_->cache().status(p)});
        }
        in.lineBusy = rates_->lineBusy(c);
    }
    // The PLC configs stay valid while the lock is held.
    return renderMetrics(in);
}

}  // namespace fxgate::http

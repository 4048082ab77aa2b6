// The gateway core: the plant of a configuration, its tag cache, one line
// worker per line, the one write path and the on-demand reads that every
// front end (MQTT, HTTP, Modbus) uses.
//
//   fxgate::Gateway gw(config);
//   gw.start();
//   auto sub = gw.cache().subscribe([](const fxgate::CacheEvent& e) { ... });
//   gw.write("press1", "speed", 12.5, [](const fxgate::WriteOutcome& o) { ... });
//
// Front ends implement FrontEnd; fxgate attaches them to each Gateway it
// runs (at start and after every reload) and detaches them before it
// stops one.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache.h"
#include "core/config.h"
#include "core/line_worker.h"

namespace fxgate {

struct WriteOutcome {
    enum class Code {
        kOk,           // the PLC acknowledged
        kUnknown,      // no such PLC or tag
        kNotWritable,  // the tag is read-only
        kBadValue,     // wrong type, below min, above max, out of the type's range
        kBusy,         // the line has too many requests waiting
        kStopped,      // the gateway stopped before the write was sent
        kPlcFailed,    // sent, but the PLC did not acknowledge (time-out, NAK, ...)
    };
    Code code = Code::kOk;
    std::string reason;                           // empty when ok
    std::optional<fxclient::ErrorCode> plcError;  // with kPlcFailed

    bool ok() const { return code == Code::kOk; }
    // {"ok": true} or {"ok": false, "error": "bad value", "reason": "..."}
    nlohmann::json toJson() const;
};
// "ok", "unknown", "not writable", "bad value", "busy", "stopped", "plc failed".
std::string_view writeCodeName(WriteOutcome::Code c);

struct TagId {
    size_t plc = 0;
    size_t tag = 0;
};

class Gateway {
  public:
    using WriteDone = std::function<void(const WriteOutcome&)>;
    template <class T>
    using Done = std::function<void(fxclient::Result<T>)>;

    explicit Gateway(Config config, ClientFactory factory = defaultClientFactory());
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    void start();
    // Stops every worker (bounded by the exchange in progress); writes not
    // sent yet are answered kStopped. With `markStopped`, every tag turns
    // stale and every PLC offline in the cache (and so for subscribers).
    void stop(bool markStopped = false);

    const Config& config() const { return config_; }
    TagCache& cache() { return *cache_; }
    const TagCache& cache() const { return *cache_; }

    std::optional<size_t> findPlc(std::string_view plc) const { return config_.findPlc(plc); }
    std::optional<TagId> findTag(std::string_view plc, std::string_view tag) const;

    // The one write path. `value` is JSON in engineering units (a number, a
    // bool, a string). It is checked against writable, type, min, max and
    // scale before anything is sent; then the PLC's worker writes it and
    // `done` runs once the PLC acknowledged, or with the reason it did not
    // (on the worker's thread, or on the caller's for a refusal). After a
    // good write the tag is read back into the cache.
    void write(std::string_view plc, std::string_view tag, const nlohmann::json& value,
               WriteDone done);
    void write(const TagId& id, const nlohmann::json& value, WriteDone done);
    std::future<WriteOutcome> write(std::string_view plc, std::string_view tag,
                                    const nlohmann::json& value);

    // Reads through the PLC's worker, now: words of consecutive registers
    // (D, TN, CN) or packed bits, as fxclient::Client::readWords.
    void readWords(size_t plc, const fxclient::Device& first, uint32_t count,
                   Done<std::vector<uint16_t>> done);
    // Reads these tags now and updates the cache; `done` gets their states.
    void refreshTags(size_t plc, std::vector<size_t> tags,
                     std::function<void(std::vector<TagState>)> done);
    // Any other exchange with the PLC's client on its worker (e.g. a raw
    // register write that a front end has checked itself). False when the
    // line is busy or stopped; `cancel` runs if the worker stops first.
    bool submit(size_t plc, std::function<void(fxclient::Client&)> run,
                std::function<void()> cancel);

    // One scan of every PLC, each line on its own thread, without starting
    // the workers; the cache then holds the results (fxgate --once).
    void scanOnce();

  private:
    LineWorker* workerOf(size_t plc);

    Config config_;
    std::unique_ptr<TagCache> cache_;
    std::vector<std::unique_ptr<LineWorker>> workers_;
    std::vector<size_t> workerOfPlc_;
    bool running_ = false;
};

// A front end of the gateway (MQTT, HTTP, Modbus).
class FrontEnd {
  public:
    virtual ~FrontEnd() = default;
    virtual std::string_view name() const = 0;
    // Starts serving `gateway` (its config may have changed since the last
    // attach: reconfigure from it). Returns false with `why` when it cannot.
    virtual bool attach(Gateway& gateway, std::string& why) = 0;
    // Stops using the gateway; no call into it after this returns.
    virtual void detach() = 0;
    // The gateway is going away for good: last words (offline status), close.
    virtual void shutdown() = 0;
};

}  // namespace fxgate

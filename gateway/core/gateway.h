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
        kOk,              // the PLC acknowledged
        kUnknown,         // no such PLC or tag
        kNotWritable,     // the tag is read-only
        kBadValue,        // wrong type, below min, above max, out of the type's range
        kBusy,            // the line has too many requests waiting
        kStopped,         // the gateway stopped before the write was sent
        kPlcFailed,       // the PLC refused it, or it never reached the PLC
        kExpired,         // its deadline passed while it waited for the line: not sent
        kOutcomeUnknown,  // it may have reached the PLC, but no acknowledgement came
    };
    Code code = Code::kOk;
    std::string reason;                           // empty when ok
    std::optional<fxclient::ErrorCode> plcError;  // with kPlcFailed and kOutcomeUnknown
    // With kOk: the engineering value read back from the PLC after the
    // write (absent when that read failed).
    std::optional<nlohmann::json> stored;

    bool ok() const { return code == Code::kOk; }
    // {"ok": true, "value": <stored>} (null with a "note" when the read-back
    // failed) or
    // {"ok": false, "error": "bad value", "reason": "..."}
    nlohmann::json toJson() const;
};
// "ok", "unknown", "not writable", "bad value", "busy", "stopped", "plc failed",
// "expired", "outcome unknown".
std::string_view writeCodeName(WriteOutcome::Code c);

struct TagId {
    size_t plc = 0;
    size_t tag = 0;
};

// Who asks for a write, for the log, and until when the answer is wanted:
// a write still waiting for its line at the deadline is not sent.
struct WriteContext {
    std::string source;  // "mqtt", "http", "modbus", ...
    std::string client;  // the client's address or MQTT client id
    SteadyTime deadline = SteadyTime::max();
    std::string user{};  // who, when the front end knows ([[http.user]] name)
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
    // scale (the limits hold for the value the PLC will hold, after
    // rounding) before anything is sent; then the PLC's worker writes it,
    // reads the tag back into the cache, and `done` runs with the value the
    // PLC now holds, or with the reason it did not take it (on the worker's
    // thread, or on the caller's for a refusal). Every outcome is logged
    // with the context's source and client.
    void write(std::string_view plc, std::string_view tag, const nlohmann::json& value,
               WriteDone done, const WriteContext& context = {});
    void write(const TagId& id, const nlohmann::json& value, WriteDone done,
               const WriteContext& context = {});
    std::future<WriteOutcome> write(std::string_view plc, std::string_view tag,
                                    const nlohmann::json& value, const WriteContext& context = {});

    // Reads through the PLC's worker, now: words of consecutive registers
    // (D, TN, CN) or packed bits, as fxclient::Client::readWords.
    void readWords(size_t plc, const fxclient::Device& first, uint32_t count,
                   Done<std::vector<uint16_t>> done);
    // Reads these tags now and updates the cache; `done` gets their states.
    void refreshTags(size_t plc, std::vector<size_t> tags,
                     std::function<void(std::vector<TagState>)> done);
    // Any other exchange with the PLC's client on its worker (e.g. a raw
    // register write that a front end has checked itself). False when the
    // line is busy or stopped; `cancel` runs if the worker stops first, and
    // (when given) `expired` instead of `run` if the job is still waiting
    // at `deadline`.
    bool submit(size_t plc, std::function<void(fxclient::Client&)> run,
                std::function<void()> cancel, SteadyTime deadline = SteadyTime::max(),
                std::function<void()> expired = {});

    // Writes a prepared list of PLC values (each already checked with
    // plcValueForWrite) in one job on the PLC's worker, in order, stopping
    // at the first failure; then reads the tags back into the cache. For
    // front ends whose one request covers several tags (Modbus): every
    // check is done before the first frame. `done` gets the outcome of the
    // whole and how many items the PLC acknowledged.
    struct PreparedWrite {
        fxclient::Device device;
        fxclient::Value value;      // with its type
        std::optional<size_t> tag;  // the tag written, read back after the write
        std::string what;           // the tag's name or the devices, for messages
        nlohmann::json requested;   // as the client asked, for the log
    };
    void writePrepared(size_t plc, std::vector<PreparedWrite> items,
                       std::function<void(const WriteOutcome&, size_t acknowledged)> done,
                       const WriteContext& context = {});

    // One scan of every PLC, each line on its own thread, without starting
    // the workers; the cache then holds the results (fxgate --once).
    void scanOnce();

  private:
    LineWorker* workerOf(size_t plc);
    void logWrite(const WriteContext& context, const std::string& what,
                  const nlohmann::json& before, const nlohmann::json& requested,
                  const WriteOutcome& o) const;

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

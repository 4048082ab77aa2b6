// The Modbus server on the gateway core: reads come from the tag cache when
// every value asked for is there and younger than its tag's poll interval,
// else fresh from the PLC through its line worker; tag writes take the
// core's checks (plcValueForWrite), and a whole request's tags and raw
// parts go to the PLC as one job of the core's write path.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/gateway.h"
#include "modbus/config.h"
#include "modbus/handler.h"
#include "modbus/server.h"

namespace fxgate::modbus {

class CoreBackend : public Backend {
  public:
    explicit CoreBackend(Gateway& gateway);

    fxclient::Result<std::vector<uint16_t>> readRegisters(size_t plc, const fxclient::Device& first,
                                                          uint32_t count) override;
    fxclient::Result<std::vector<uint8_t>> readBits(size_t plc, const fxclient::Device& first,
                                                    uint32_t count) override;
    fxclient::Result<fxclient::Value> checkTag(size_t plc, size_t tag,
                                               const fxclient::Value& raw) override;
    // One job through the core's writePrepared, with the wait bound as its
    // deadline: a job that has not started by then never runs.
    fxclient::Status write(size_t plc, std::vector<PlannedWrite> items,
                           std::string_view client) override;

    // Reads answered from the cache and from the PLC, for tests and benchmarks.
    uint64_t cacheHits() const { return cacheHits_; }
    uint64_t plcReads() const { return plcReads_; }

  private:
    // The words (or bits) of devices first..first+count-1 from fresh cached
    // tags, or nullopt when any is missing or too old.
    std::optional<std::vector<uint16_t>> fromCache(size_t plc, const fxclient::Device& first,
                                                   uint32_t count, bool bits) const;
    // Runs `job` on the PLC's worker and waits for its result, bounded.
    template <class T>
    fxclient::Result<T> onWorker(size_t plc,
                                 std::function<fxclient::Result<T>(fxclient::Client&)> job);
    void afterRawWrite(size_t plc, const fxclient::Device& first, uint32_t count);
    std::chrono::milliseconds waitBound(size_t plc) const;

    Gateway& gw_;
    // When Modbus last wrote raw to each PLC: cached values read before that
    // are not served.
    std::unique_ptr<std::atomic<int64_t>[]> rawWriteAt_;
    std::atomic<uint64_t> cacheHits_{0};
    std::atomic<uint64_t> plcReads_{0};
};

// The Modbus front end of fxgate: off unless the configuration has [modbus].
class ModbusFrontEnd : public FrontEnd {
  public:
    ModbusFrontEnd() = default;
    ~ModbusFrontEnd() override;
    std::string_view name() const override { return "modbus"; }
    bool attach(Gateway& gateway, std::string& why) override;
    void detach() override;
    void shutdown() override { detach(); }

    // The bound port while serving (tests listen on port 0).
    uint16_t port() const { return server_ ? server_->port() : 0; }
    const CoreBackend* backend() const { return backend_.get(); }

  private:
    std::unique_ptr<CoreBackend> backend_;
    std::unique_ptr<Server> server_;
};

}  // namespace fxgate::modbus

// A PLC memory in a map, behind the Modbus handler's backend interface: for
// the handler tests and the fuzz target. Devices never written read 0; a
// device the family lacks is refused as the real path refuses it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "modbus/handler.h"

namespace fxgate::modbus::testing {

// Keeps one map of device values shared by every PLC index, since the plc argument of the reads
// and writes is ignored. Every method but the constructor locks mu_, so the test thread can
// inspect memory while the handler calls in from elsewhere.
class MemoryBackend : public Backend {
  public:
    using Key = std::pair<fxclient::DeviceKind, uint32_t>;

    explicit MemoryBackend(fxclient::Family family = fxclient::Family::kFX3U) : family_(family) {}

    // The next calls fail with this error (the PLC stopped answering, ...).
    void failWith(std::optional<fxclient::ErrorCode> code) {
        // The error stays set for every later read and write until nullopt is passed; tag checks
        // are governed separately by refuseTags.
        std::lock_guard lock(mu_);
        fail_ = code;
    }
    // Uses find rather than operator[], so reading an unwritten device returns 0 without adding it
    // to the map or to later snapshots.
    uint32_t get(fxclient::DeviceKind k, uint32_t n) const {
        std::lock_guard lock(mu_);
        const auto it = mem_.find({k, n});
        return it == mem_.end() ? 0 : it->second;
    }
    // Stores straight into the map: no family check, no scripted failure, and not counted by
    // calls().
    void set(fxclient::DeviceKind k, uint32_t n, uint32_t v) {
        std::lock_guard lock(mu_);
        mem_[{k, n}] = v;
    }
    // Tag writes as they arrived: (plc, tag, value).
    std::vector<std::tuple<size_t, size_t, fxclient::Value>> tagWrites() const {
        std::lock_guard lock(mu_);
        return tagWrites_;
    }
    std::map<Key, uint32_t> snapshot() const {
        std::lock_guard lock(mu_);
        return mem_;
    }
    // Counts runs of refuse: one per readRegisters or readBits and one per item of each write job,
    // including runs that end in an error.
    size_t calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // count is in devices, not words: a 32-bit device adds its high word after its low one, so two
    // 32-bit devices holding 0x00012345 and 0 yield 0x2345, 0x0001, 0, 0.
    fxclient::Result<std::vector<uint16_t>> readRegisters(size_t, const fxclient::Device& first,
                                                          uint32_t count) override {
        std::lock_guard lock(mu_);
        if (auto e = refuse(first, count)) {
            return *e;
        }
        std::vector<uint16_t> out;
        for (uint32_t i = 0; i < count; ++i) {
            // Rebuilt for each number so is32Bit is asked of every device in the run, not only the
            // first.
            const fxclient::Device d{first.kind, first.number + i, -1};
            const auto it = mem_.find({d.kind, d.number});
            const uint32_t v = it == mem_.end() ? 0 : it->second;
            out.push_back(static_cast<uint16_t>(v));
            if (d.is32Bit()) {
                out.push_back(static_cast<uint16_t>(v >> 16));
            }
        }
        return out;
    }
    fxclient::Result<std::vector<uint8_t>> readBits(size_t, const fxclient::Device& first,
                                                    uint32_t count) override {
        std::lock_guard lock(mu_);
        if (auto e = refuse(first, count)) {
            return *e;
        }
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; ++i) {
            const auto it = mem_.find({first.kind, first.number + i});
            // Any non-zero stored value reads as 1; the result has one byte per device, not packed
            // bits.
            out.push_back(it != mem_.end() && it->second != 0 ? 1 : 0);
        }
        return out;
    }
    // Tag checks refuse with the scripted error only; the value passes as it is.
    fxclient::Result<fxclient::Value> checkTag(size_t, size_t,
                                               const fxclient::Value& raw) override {
        std::lock_guard lock(mu_);
        // Runs no refuse, so failWith does not reach tag checks and they are not counted in
        // calls().
        if (checkFail_) {
            return fxclient::Error{*checkFail_, "scripted refusal"};
        }
        return raw;
    }
    // Every part is checked against the family before any is stored.
    fxclient::Status write(size_t plc, std::vector<PlannedWrite> items, std::string_view) override {
        std::lock_guard lock(mu_);
        ++writeJobs_;
        for (const PlannedWrite& p : items) {
            const bool bits = p.value.type.type == fxclient::ValueType::kBool;
            const uint32_t per = p.device.is32Bit() ? 2 : 1;
            // Devices to check: one per bool item, otherwise the requested words over the words
            // per device, so four words on a 32-bit device check two devices.
            const uint32_t n = bits ? static_cast<uint32_t>(p.value.items.size())
                                    : static_cast<uint32_t>(p.requested.size()) / per;
            if (auto e = refuse(p.device, n)) {
                return *e;
            }
        }
        for (PlannedWrite& p : items) {
            if (p.tag) {
                tagWrites_.emplace_back(plc, *p.tag, p.value);
            }
            if (p.value.type.type == fxclient::ValueType::kBool) {
                for (size_t i = 0; i < p.value.items.size(); ++i) {
                    mem_[{p.device.kind, p.device.number + static_cast<uint32_t>(i)}] =
                        std::get<bool>(p.value.items[i]) ? 1 : 0;
                }
                continue;
            }
            auto words = fxclient::encodeWords(p.value.type, p.value);
            if (!words) {
                return words.error();
            }
            const uint32_t per = p.device.is32Bit() ? 2 : 1;
            // Only whole groups of per words are stored: with per 2 and five words, i takes 0 and
            // 2 and the fifth word is not stored.
            for (size_t i = 0; i + per <= words->size(); i += per) {
                // 32-bit values are joined low word first: words 0x2345 and 0x0001 give
                // 0x00012345.
                mem_[{p.device.kind, p.device.number + static_cast<uint32_t>(i / per)}] =
                    per == 2 ? uint32_t{(*words)[i]} | uint32_t{(*words)[i + 1]} << 16
                             : (*words)[i];
            }
        }
        return fxclient::ok();
    }
    // Tag checks fail with this error from now on.
    void refuseTags(std::optional<fxclient::ErrorCode> code) {
        std::lock_guard lock(mu_);
        checkFail_ = code;
    }
    size_t writeJobs() const {
        std::lock_guard lock(mu_);
        return writeJobs_;
    }

  private:
    std::optional<fxclient::Error> refuse(const fxclient::Device& first, uint32_t count) {
        ++calls_;
        if (fail_) {
            return fxclient::Error{*fail_, "scripted failure"};
        }
        // Each device of the run is checked alone and the first refusal returned; count 0 checks
        // nothing.
        for (uint32_t i = 0; i < count; ++i) {
            if (auto e = fxclient::checkDevice(
                    family_, fxclient::Device{first.kind, first.number + i, -1})) {
                return e;
            }
        }
        return std::nullopt;
    }

    fxclient::Family family_;
    // mutable so the const getters can lock it.
    mutable std::mutex mu_;
    std::map<Key, uint32_t> mem_;
    std::optional<fxclient::ErrorCode> fail_;
    std::optional<fxclient::ErrorCode> checkFail_;
    size_t writeJobs_ = 0;
    std::vector<std::tuple<size_t, size_t, fxclient::Value>> tagWrites_;
    size_t calls_ = 0;
};

}  // namespace fxgate::modbus::testing

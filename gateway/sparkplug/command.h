// Commands to the edge node's devices: where each tag's metric is (its
// alias, and back) and the writes of a DCMD, every metric checked before
// any is written. Needs no gateway running (the fuzz target uses it alone).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace fxgate::sparkplug {

// The node's own command metric, and its alias; tags have 1, 2, ...
constexpr std::string_view kRebirth = "Node Control/Rebirth";
constexpr uint64_t kRebirthAlias = 0;

// Where each tag's metric is: its alias, and back.
class AliasMap {
  public:
    explicit AliasMap(const Config& config);
    uint64_t alias(size_t plc, size_t tag) const { return base_.at(plc) + tag; }
    // The tag of an alias, when it is one of `plc`'s.
    std::optional<size_t> tagOf(size_t plc, uint64_t alias) const;

  private:
    std::vector<uint64_t> base_;
    std::vector<size_t> count_;
};

// A checked command to one PLC: each tag once, each value accepted by
// plcValueForWrite, in the order the host sent them.
struct DeviceWrite {
    size_t tag;
    nlohmann::json value;
};
// The writes of a DCMD payload to PLC `plc`, every metric checked before
// any is written; nullopt with the reason when any one is refused.
std::optional<std::vector<DeviceWrite>> checkDeviceCommand(const Config& config,
                                                           const AliasMap& aliases, size_t plc,
                                                           std::string_view payload,
                                                           std::string& why);

}  // namespace fxgate::sparkplug

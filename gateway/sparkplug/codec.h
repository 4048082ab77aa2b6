// Sparkplug B payloads of fxgate's tags: the datatype each tag is
// published as, metric values and birth properties, and the metrics of an
// incoming command (NCMD/DCMD) read back into JSON values for the one
// write path. The encoding itself is protobuf's (sparkplug_b.proto).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache.h"
#include "core/config.h"
#include "sparkplug_b.pb.h"

namespace fxgate::sparkplug {

namespace pb = org::eclipse::tahu::protobuf;

// The datatype a tag is published as: Boolean, Int16, UInt16, Int32,
// UInt32, Float, String; Double for a scaled number (its engineering value
// is no longer the PLC's integer).
pb::DataType dataTypeOf(const TagConfig& tag);

// Milliseconds since the epoch, as Sparkplug timestamps are.
uint64_t epochMs(SystemTime t);
uint64_t nowMs();

// Sets the metric's value from an engineering value, as `type`; a null
// (never read, or bad) value sets is_null.
void setValue(pb::Payload_Metric& m, pb::DataType type, const nlohmann::json& value);

// The metric of a tag in a DBIRTH: name, alias, datatype, timestamp, value,
// and the properties engUnit, engLow, engHigh (when the tag has them) and
// readOnly.
void birthMetric(pb::Payload_Metric& m, const TagConfig& tag, uint64_t alias,
                 const TagState& state);

// One metric of a command, its value as JSON in engineering units.
struct CommandMetric {
    std::string name;  // empty when the host named it by alias
    std::optional<uint64_t> alias;
    nlohmann::json value;
};

// The metrics of an NCMD or DCMD payload. nullopt with `why` when the bytes
// are no Sparkplug payload, or a metric carries no value, a null, or a kind
// of value a tag cannot hold (bytes, data sets, templates).
std::optional<std::vector<CommandMetric>> decodeCommand(std::string_view bytes, std::string& why);

}  // namespace fxgate::sparkplug

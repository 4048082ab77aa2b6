/*
 * Converts between fxgate tags and Sparkplug B protobuf metrics. dataTypeOf picks the wire type,
 * and setValue and birthMetric fill outgoing metrics from JSON engineering values. decodeCommand
 * turns an incoming command payload into JSON values. The outgoing side sends a value that does
 * not match its type as is_null. decodeCommand refuses the whole payload at its first bad metric,
 * so callers never get part of a command.
 */
#include "sparkplug/codec.h"

#include <chrono>
#include <cmath>

namespace fxgate::sparkplug {
namespace {

// Keys and values stay parallel because each call adds exactly one of each.
void property(pb::Payload_PropertySet& set, const std::string& key, pb::DataType type,
              const nlohmann::json& value) {
    set.add_keys(key);
    pb::Payload_PropertyValue* v = set.add_values();
    v->set_type(static_cast<uint32_t>(type));
    switch (type) {
        case pb::Boolean:
            v->set_boolean_value(value.get<bool>());
            break;
        case pb::Double:
            v->set_double_value(value.get<double>());
            break;
        default:
            v->set_string_value(value.get<std::string>());
            break;
    }
}

// The JSON value of a metric's int_value or long_value as `type`.
nlohmann::json integerOf(const pb::Payload_Metric& m, uint32_t type) {
    // Int8, Int16 and Int32 arrive as their two's-complement bits in a uint32: an Int8 of -1
    // arrives as 4294967295, and the cast gives back -1. Other types keep the unsigned number.
    if (m.value_case() == pb::Payload_Metric::kIntValue) {
        const uint32_t raw = m.int_value();
        switch (type) {
            case pb::Int8:
            case pb::Int16:
            case pb::Int32:
                return static_cast<int32_t>(raw);
            default:
                return raw;
        }
    }
    const uint64_t raw = m.long_value();
    // Only a declared Int64 reads long_value as signed; any other datatype keeps it unsigned.
    if (type == pb::Int64) {
        return static_cast<int64_t>(raw);
    }
    return raw;
}

}  // namespace

pb::DataType dataTypeOf(const TagConfig& tag) {
    using fxclient::ValueType;
    // Scaling comes first, so a scaled Int16 tag is published as Double whatever its PLC type.
    if (tag.numeric() && tag.scaled()) {
        return pb::Double;
    }
    switch (tag.type.type) {
        case ValueType::kBool:
            return pb::Boolean;
        case ValueType::kInt16:
            return pb::Int16;
        case ValueType::kUInt16:
        case ValueType::kRaw:
            return pb::UInt16;
        case ValueType::kInt32:
            return pb::Int32;
        case ValueType::kUInt32:
            return pb::UInt32;
        case ValueType::kFloat32:
            return pb::Float;
        case ValueType::kString:
            return pb::String;
    }
    // Reached only for a type value outside the enumerators listed above.
    return pb::String;
}

uint64_t epochMs(SystemTime t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

uint64_t nowMs() {
    return epochMs(std::chrono::system_clock::now());
}

void setValue(pb::Payload_Metric& m, pb::DataType type, const nlohmann::json& value) {
    // A String metric takes any value. Other types need a JSON boolean or number, and a mismatched
    // value is sent as is_null, the same as a null value.
    const bool fits =
        type == pb::String || (type == pb::Boolean ? value.is_boolean() : value.is_number());
    if (value.is_null() || !fits) {
        m.set_is_null(true);
        return;
    }
    switch (type) {
        case pb::Boolean:
            m.set_boolean_value(value.get<bool>());
            break;
        case pb::Int16:
        case pb::Int32:
            // Signed values are stored as their unsigned bits, the inverse of integerOf: -5
            // becomes 4294967291.
            m.set_int_value(static_cast<uint32_t>(value.get<int32_t>()));
            break;
        case pb::UInt16:
            m.set_int_value(value.get<uint32_t>());
            break;
        case pb::UInt32:
            // UInt32 is written to long_value, which integerOf reads back as unsigned.
            m.set_long_value(value.get<uint64_t>());
            break;
        case pb::Float:
            m.set_float_value(value.get<float>());
            break;
        case pb::Double:
            m.set_double_value(value.get<double>());
            break;
        default:
            m.set_string_value(value.get<std::string>());
            break;
    }
}

void birthMetric(pb::Payload_Metric& m, const TagConfig& tag, uint64_t alias,
                 const TagState& state) {
    const pb::DataType type = dataTypeOf(tag);
    m.set_name(tag.name);
    m.set_alias(alias);
    m.set_datatype(static_cast<uint32_t>(type));
    // A state not yet known has no timestamp of its own, so the birth is stamped with the current
    // time.
    m.set_timestamp(state.known ? epochMs(state.ts) : nowMs());
    // A bad reading is born as null, not with its last value.
    setValue(m, type, state.quality == Quality::kBad ? nlohmann::json() : state.value);
    pb::Payload_PropertySet& props = *m.mutable_properties();
    if (!tag.unit.empty()) {
        property(props, "engUnit", pb::String, tag.unit);
    }
    if (tag.min) {
        property(props, "engLow", pb::Double, *tag.min);
    }
    if (tag.max) {
        property(props, "engHigh", pb::Double, *tag.max);
    }
    // readOnly is always sent, unlike the optional properties around it.
    property(props, "readOnly", pb::Boolean, !tag.writable);
    if (!tag.description.empty()) {
        property(props, "description", pb::String, tag.description);
    }
}

std::optional<std::vector<CommandMetric>> decodeCommand(std::string_view bytes, std::string& why) {
    pb::Payload p;
    if (!p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        why = "not a Sparkplug B payload";
        return std::nullopt;
    }
    std::vector<CommandMetric> out;
    for (const pb::Payload_Metric& m : p.metrics()) {
        CommandMetric c;
        c.name = m.name();
        if (m.has_alias()) {
            c.alias = m.alias();
        }
        // Names the metric in messages by its name, else by its alias, e.g. alias 7.
        const std::string what = c.name.empty()
                                     ? (c.alias ? "alias " + std::to_string(*c.alias) : "a metric")
                                     : "'" + c.name + "'";
        if (c.name.empty() && !c.alias) {
            why = "a metric with neither name nor alias";
            return std::nullopt;
        }
        // A null is refused before the kind of value is looked at, whatever the datatype.
        if (m.is_null()) {
            why = what + ": a null value cannot be written";
            return std::nullopt;
        }
        switch (m.value_case()) {
            case pb::Payload_Metric::kIntValue:
            case pb::Payload_Metric::kLongValue:
                c.value = integerOf(m, m.datatype());
                break;
            case pb::Payload_Metric::kFloatValue:
                c.value = static_cast<double>(m.float_value());
                break;
            case pb::Payload_Metric::kDoubleValue:
                c.value = m.double_value();
                break;
            case pb::Payload_Metric::kBooleanValue:
                c.value = m.boolean_value();
                break;
            case pb::Payload_Metric::kStringValue:
                c.value = m.string_value();
                // nlohmann's dump() throws on a string that is not valid UTF-8, so this checks
                // that the value can later be serialized as JSON.
                try {
                    (void)c.value.dump();
                } catch (const nlohmann::json::exception&) {
                    why = what + ": the string is not UTF-8";
                    return std::nullopt;
                }
                break;
            case pb::Payload_Metric::VALUE_NOT_SET:
                why = what + ": no value";
                return std::nullopt;
            default:
                why = what + ": a bytes, data set, template or extension value cannot be written";
                return std::nullopt;
        }
        // Catches NaN and infinity from both float and double metrics; integer values are never
        // float here.
        if (c.value.is_number_float() && !std::isfinite(c.value.get<double>())) {
            why = what + ": the value is not a finite number";
            return std::nullopt;
        }
        out.push_back(std::move(c));
    }
    // A command with no metrics at all is refused like a bad one.
    if (out.empty()) {
        why = "no metrics";
        return std::nullopt;
    }
    return out;
}

}  // namespace fxgate::sparkplug

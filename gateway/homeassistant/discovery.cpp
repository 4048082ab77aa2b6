/*
 * Builds Home Assistant discovery messages for one PLC's tags. componentOf picks each tag's entity
 * kind. discoveryOf builds the device and availability JSON shared by all of a PLC's entities,
 * then one config per tag with ids, topics and value templates. It adds keys for the component,
 * taking the min and max of number entities from rangeOf.
 */
#include "homeassistant/discovery.h"

#include <cmath>
#include <limits>

namespace fxgate::homeassistant {
namespace {

using fxclient::ValueType;
using nlohmann::json;

// These templates read fields of the JSON payloads on the status and tag topics.
constexpr const char* kOnline = "{{ 'online' if value_json.online else 'offline' }}";
constexpr const char* kOnOff = "{{ 'ON' if value_json.value else 'OFF' }}";

// Only dots are replaced: "line.1" gives "line_1".
std::string objectId(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if (c == '.') {
            c = '_';
        }
    }
    return out;
}

// The range a number tag's engineering value can take: its own min and max,
// else what its type holds, scaled.
std::pair<double, double> rangeOf(const TagConfig& tag) {
    // The float limits serve Float32 and any type not listed below.
    double lo = -std::numeric_limits<float>::max();
    double hi = std::numeric_limits<float>::max();
    switch (tag.type.type) {
        case ValueType::kInt16:
            lo = -32768;
            hi = 32767;
            break;
        case ValueType::kUInt16:
        case ValueType::kRaw:
            lo = 0;
            hi = 65535;
            break;
        case ValueType::kInt32:
            lo = -2147483648.0;
            hi = 2147483647.0;
            break;
        case ValueType::kUInt32:
            lo = 0;
            hi = 4294967295.0;
            break;
        default:
            break;
    }
    // Integer ranges are scaled, and the bounds swap under a negative scale: Int16 with scale -0.1
    // gives 3276.8 and -3276.7, so lo is -3276.7 and hi is 3276.8.
    if (tag.type.type != ValueType::kFloat32) {
        double a = lo * tag.scale + tag.offset;
        double b = hi * tag.scale + tag.offset;
        lo = std::min(a, b);
        hi = std::max(a, b);
    }
    // The tag's own min and max each replace one bound independently.
    return {tag.min.value_or(lo), tag.max.value_or(hi)};
}

}  // namespace

std::string componentOf(const TagConfig& tag) {
    if (tag.type.type == ValueType::kBool) {
        return tag.writable ? "switch" : "binary_sensor";
    }
    if (tag.type.type == ValueType::kString) {
        return tag.writable ? "text" : "sensor";
    }
    return tag.writable ? "number" : "sensor";
}

std::string statusTopic(const Settings& settings) {
    return settings.discoveryPrefix + "/status";
}

std::vector<Discovery> discoveryOf(const Config& config, const Settings& settings, size_t plc,
                                   const PlcStatus& status) {
    const PlcConfig& p = config.plcs.at(plc);
    const std::string& prefix = config.mqtt.prefix;
    // Identifiers combine node id and PLC name, so gateways with different node ids keep separate
    // devices.
    json device = {{"identifiers", json::array({"fxgate_" + settings.nodeId + "_" + p.name})},
                   {"name", p.name},
                   {"manufacturer", "Mitsubishi Electric"}};
    if (!status.family.empty()) {
        device["model"] = status.family;
    }
    if (status.model) {
        device["model_id"] = std::to_string(*status.model);
    }
    // Two topics with availability_mode "all": an entity is available only while both the gateway
    // and its PLC report online.
    const json availability =
        json::array({{{"topic", prefix + "/gateway/" + config.mqtt.clientId + "/status"},
                      {"value_template", kOnline}},
                     {{"topic", prefix + "/" + p.name + "/status"}, {"value_template", kOnline}}});
    std::vector<Discovery> out;
    for (const TagConfig& t : p.tags) {
        const std::string component = componentOf(t);
        // PLC "line.1" and tag "temp" give the id "line_1_temp".
        const std::string id = objectId(p.name) + "_" + objectId(t.name);
        // The state topic uses the raw names, not the object ids.
        const std::string stateTopic = prefix + "/" + p.name + "/" + t.name;
        // The operator's words for the tag when it has them.
        json c = {{"name", t.description.empty() ? t.name : t.description},
                  {"unique_id", "fxgate_" + settings.nodeId + "_" + id},
                  {"device", device},
                  {"origin", {{"name", "fxgate"}, {"sw_version", "1.0.0"}}},
                  {"availability", availability},
                  {"availability_mode", "all"},
                  {"state_topic", stateTopic},
                  {"value_template", "{{ value_json.value }}"}};
        if (t.writable) {
            c["command_topic"] = stateTopic + "/set";
        }
        if (!t.unit.empty() && t.numeric()) {
            c["unit_of_measurement"] = t.unit;
        }
        if (component == "sensor" && t.numeric()) {
            c["state_class"] = "measurement";
        }
        // Bit tags show ON or OFF through kOnOff. A switch sends true or false as its command,
        // while a binary_sensor's payload_on and payload_off match the template's output.
        if (component == "binary_sensor" || component == "switch") {
            c["value_template"] = kOnOff;
            c["payload_on"] = component == "switch" ? "true" : "ON";
            c["payload_off"] = component == "switch" ? "false" : "OFF";
        }
        if (component == "switch") {
            c["state_on"] = "ON";
            c["state_off"] = "OFF";
        }
        if (component == "number") {
            const auto [lo, hi] = rangeOf(t);
            const bool integral = t.type.type != ValueType::kFloat32;
            // Integer tags step by the scale's size, so scale 0.1 gives 0.1. Floats step by 0.001,
            // and the max below keeps a zero scale from giving step 0.
            const double step = integral ? std::abs(t.scale) : 0.001;
            c["min"] = lo;
            c["max"] = hi;
            c["step"] = std::max(step, 0.001);
            c["mode"] = "box";
            // Unscaled integer tags send whole numbers; scaled ones send the value as typed, e.g.
            // 12.5 for a scale of 0.5.
            c["command_template"] = integral && !t.scaled() ? "{{ value | int }}" : "{{ value }}";
        }
        if (component == "text") {
            c["min"] = 0;
            // The longest text accepted is twice the type's count.
            c["max"] = static_cast<int>(t.type.count * 2);
            c["mode"] = "text";
            c["command_template"] = "{{ value | tojson }}";  // the set topic takes JSON
        }
        out.push_back({settings.discoveryPrefix + "/" + component + "/" + settings.nodeId + "/" +
                           id + "/config",
                       std::move(c)});
    }
    return out;
}

}  // namespace fxgate::homeassistant

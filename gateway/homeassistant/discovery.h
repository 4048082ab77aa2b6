// Home Assistant MQTT discovery of fxgate's tags: one retained config
// message per tag, on
//   <discovery prefix>/<component>/<node id>/<plc>_<tag>/config
// with the component by the tag's kind:
//   sensor         read-only numbers and strings
//   binary_sensor  read-only bits
//   number         writable numbers (min, max and step from the tag)
//   switch         writable bits
//   text           writable strings
// Each entity reads the tag's JSON topic (<prefix>/<plc>/<tag>), writes
// through <prefix>/<plc>/<tag>/set, belongs to a device per PLC (model from
// the family and model read from it) and is available while both the
// gateway's status and its PLC's status say online.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cache.h"
#include "core/config.h"
#include "homeassistant/config.h"

namespace fxgate::homeassistant {

struct Discovery {
    std::string topic;
    nlohmann::json config;
};

// The component of a tag: "sensor", "binary_sensor", "number", "switch" or "text".
std::string componentOf(const TagConfig& tag);

// The config messages of one PLC's tags; `status` gives the family and
// model (empty before the PLC answered).
std::vector<Discovery> discoveryOf(const Config& config, const Settings& settings, size_t plc,
                                   const PlcStatus& status);

// The topic Home Assistant announces itself on ("online" after a start).
std::string statusTopic(const Settings& settings);

}  // namespace fxgate::homeassistant

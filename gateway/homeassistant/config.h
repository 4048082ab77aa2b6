// The [homeassistant] section: Home Assistant MQTT discovery of every tag
// (off unless the section is present).
//
//   [homeassistant]
//   discovery_prefix = "homeassistant"   # as set in Home Assistant's MQTT integration
//   node_id = "fxgate-line1"             # default: [mqtt] client_id
//   client_id = "..."                    # default: node_id and "-ha"
//
// Entities read and write the plain JSON topics of [mqtt], which must be
// on.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"

namespace fxgate::homeassistant {

struct Settings {
    std::string discoveryPrefix = "homeassistant";
    std::string nodeId;
    std::string clientId;
    friend bool operator==(const Settings&, const Settings&) = default;
};

void installConfigHooks(ConfigHooks& hooks);
std::optional<Settings> settingsOf(const Config& config);

}  // namespace fxgate::homeassistant

// The [sparkplug] section: fxgate as a Sparkplug B edge node (off unless
// the section is present).
//
//   [sparkplug]
//   group_id = "plant"              # required
//   edge_node_id = "fxgate-line1"   # default: [mqtt] client_id
//   primary_host_id = "scada"       # wait for this host's STATE before births
//   client_id = "..."               # default: edge_node_id and "-spb"
//   json_topics = true              # false: the plain JSON topics stay off
//   batch_ms = 20                   # changes gathered into one DDATA per PLC
//
// The broker, its credentials and TLS come from [mqtt] (its defaults when
// the section is absent).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/config.h"

namespace fxgate::sparkplug {

struct Settings {
    std::string groupId;
    std::string edgeNodeId;
    std::string primaryHostId;  // empty: no primary host
    std::string clientId;
    bool jsonTopics = true;
    std::chrono::milliseconds batch{20};
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Installs the check of [sparkplug].
void installConfigHooks(ConfigHooks& hooks);

// The section of a checked configuration; nullopt without one.
std::optional<Settings> settingsOf(const Config& config);

}  // namespace fxgate::sparkplug

/*
 * Reads and checks the [homeassistant] section. read fills Settings from discovery_prefix, node_id
 * and client_id, with defaults. installConfigHooks registers it as a top-level section reader,
 * given an empty MqttConfig, and also as a check after the whole configuration is read, where it
 * is tested against [mqtt] and [sparkplug]. settingsOf reads the section again for use at run
 * time, dropping its diagnostics.
 */
#include "homeassistant/config.h"

#include "sparkplug/section.h"

namespace fxgate::homeassistant {
namespace {

// A section that is not a table is reported and yields the defaults with an empty nodeId.
Settings read(const toml::node& node, const MqttConfig& mqtt, ConfigDiagnostics& d) {
    Settings s;
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        d.error(node, "'homeassistant' must be a table ([homeassistant])");
        return s;
    }
    const SectionReader r(*t, "[homeassistant]", d);
    r.known({"discovery_prefix", "node_id", "client_id"});
    if (auto v = r.text("discovery_prefix")) {
        // MQTT wildcards and a leading or trailing slash are rejected; the value is stored even
        // when it is reported.
        if (v->empty() || v->find_first_of("+#") != std::string::npos || v->front() == '/' ||
            v->back() == '/') {
            r.error("discovery_prefix",
                    "must be a topic without '+', '#' or a leading or trailing '/'");
        }
        s.discoveryPrefix = *v;
    }
    // Without node_id, the [mqtt] client id is used; in the top-level hook that is a
    // default-constructed MqttConfig's.
    s.nodeId = r.level("node_id").value_or(mqtt.clientId);
    // Home Assistant takes [a-zA-Z0-9_-] in a node id.
    for (char& c : s.nodeId) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        c = ok ? c : '_';
    }
    // The default comes from the cleaned nodeId: "fxgate-line1" gives "fxgate-line1-ha".
    s.clientId = r.level("client_id").value_or(s.nodeId + "-ha");
    return s;
}

}  // namespace

void installConfigHooks(ConfigHooks& hooks) {
    hooks.set({ConfigHook::Scope::kTop, "homeassistant",
               [](const toml::node& n, ConfigDiagnostics& d) { read(n, MqttConfig{}, d); }});
    hooks.addCheck([](const Config& c, ConfigDiagnostics& d) {
        const toml::table* t = c.section("homeassistant");
        if (t == nullptr) {
            return;
        }
        const Settings s = read(*t, c.mqtt, d);
        if (!c.mqtt.enabled) {
            d.error(*t, "[homeassistant] needs [mqtt]: its entities use the JSON topics");
        }
        if (const toml::table* sp = c.section("sparkplug");
            sp != nullptr && (*sp)["json_topics"].value_exact<bool>() == false) {
            d.error(*t,
                    "[homeassistant] needs the JSON topics, which [sparkplug] switches off "
                    "(json_topics = false)");
        }
        // A client_id equal to the [mqtt] one is refused, since both connections would use the
        // same id at the broker.
        if (s.clientId == c.mqtt.clientId) {
            d.error(*t, "client_id in [homeassistant] must differ from the [mqtt] client_id '" +
                            s.clientId + "' (each connection has its own)");
        }
    });
}

std::optional<Settings> settingsOf(const Config& config) {
    const toml::table* t = config.section("homeassistant");
    if (t == nullptr) {
        return std::nullopt;
    }
    // Problems were already reported by the check hook, so they are discarded here.
    ConfigDiagnostics ignored(config.file);
    return read(*t, config.mqtt, ignored);
}

}  // namespace fxgate::homeassistant

/*
 * Reads the [sparkplug] table into Settings and hooks it into configuration loading. read()
 * reports problems to the diagnostics but always returns Settings, and takes default ids from
 * [mqtt]. The registered check rereads the table with the real [mqtt] settings to test the derived
 * ids. settingsOf reads it again and discards its diagnostics.
 */
#include "sparkplug/config.h"

#include "sparkplug/section.h"

namespace fxgate::sparkplug {
namespace {

Settings read(const toml::node& node, const MqttConfig& mqtt, ConfigDiagnostics& d) {
    Settings s;
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        d.error(node, "'sparkplug' must be a table ([sparkplug])");
        return s;
    }
    const SectionReader r(*t, "[sparkplug]", d);
    r.known(
        {"group_id", "edge_node_id", "primary_host_id", "client_id", "json_topics", "batch_ms"});
    if (auto v = r.level("group_id")) {
        s.groupId = *v;
    } else if (t->get("group_id") == nullptr) {
        d.error(*t, "[sparkplug] needs group_id, e.g. group_id = \"plant\"");
    }
    // With [mqtt] client_id "line1", edge_node_id defaults to "line1" and client_id to
    // "line1-spb".
    s.edgeNodeId = r.level("edge_node_id").value_or(mqtt.clientId);
    s.primaryHostId = r.level("primary_host_id").value_or("");
    s.clientId = r.level("client_id").value_or(s.edgeNodeId + "-spb");
    s.jsonTopics = r.boolean("json_topics").value_or(true);
    if (auto v = r.integer("batch_ms", 0, 10000)) {
        s.batch = std::chrono::milliseconds(*v);
    }
    return s;
}

}  // namespace

void installConfigHooks(ConfigHooks& hooks) {
    hooks.set({ConfigHook::Scope::kTop, "sparkplug",
               [](const toml::node& n, ConfigDiagnostics& d) { read(n, MqttConfig{}, d); }});
    hooks.addCheck([](const Config& c, ConfigDiagnostics& d) {
        const toml::table* t = c.section("sparkplug");
        if (t == nullptr) {
            return;
        }
        const Settings s = read(*t, c.mqtt, d);
        // '/', '+' and '#' are MQTT's level separator and wildcards, so they cannot appear inside
        // one topic level.
        if (s.edgeNodeId.find_first_of("/+#") != std::string::npos) {
            d.error(*t, "[sparkplug] needs edge_node_id: the [mqtt] client_id '" + s.edgeNodeId +
                            "' is not a valid edge node id");
        }
        if (s.clientId == c.mqtt.clientId && c.mqtt.enabled && s.jsonTopics) {
            d.error(*t, "client_id in [sparkplug] must differ from the [mqtt] client_id '" +
                            s.clientId + "' (each connection has its own)");
        }
    });
}

std::optional<Settings> settingsOf(const Config& config) {
    const toml::table* t = config.section("sparkplug");
    if (t == nullptr) {
        return std::nullopt;
    }
    ConfigDiagnostics ignored(config.file);
    return read(*t, config.mqtt, ignored);
}

}  // namespace fxgate::sparkplug

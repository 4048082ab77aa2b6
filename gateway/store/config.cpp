/*
 * Reads the [store] section into Settings. It starts from a default file path, then checks each
 * known key through SectionReader and converts it to the unit Settings holds: MiB become bytes,
 * days become hours, milliseconds stay milliseconds. The same read serves two callers. The
 * configuration hook runs it only to report problems and drops the result, while settingsOf keeps
 * the values and drops the diagnostics. A key that is unknown, of the wrong kind or out of range
 * is reported and leaves the default in place.
 */
#include <cstdlib>
#include <filesystem>

#include "sparkplug/section.h"
#include "store/store.h"

namespace fxgate::store {
namespace {

Settings read(const toml::node* node, const Config& config, ConfigDiagnostics& d) {
    Settings s;
    // Default: the state directory systemd gives the service, else beside
    // the configuration file.
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
        s.path = std::string(state) + "/fxgate.db";
    } else {
        // Example: a configuration file "/etc/fxgate/plant.toml" gives
        // "/etc/fxgate/plant.store.db".
        std::filesystem::path p(config.file);
        s.path = (p.parent_path() / (p.stem().string() + ".store.db")).string();
    }
    // Without a [store] section, the default path and the other defaults of Settings stand.
    if (node == nullptr) {
        return s;
    }
    const toml::table* t = node->as_table();
    if (t == nullptr) {
        d.error(*node, "'store' must be a table ([store])");
        return s;
    }
    const SectionReader r(*t, "[store]", d);
    r.known({"path", "disk_budget_mb", "memory_budget_mb", "history_budget_mb", "retention_days",
             "commit_ms", "sync", "live_share_percent"});
    if (auto v = r.text("path")) {
        s.path = *v;  // "" keeps the store in memory
    }
    if (auto v = r.integer("disk_budget_mb", 1, 1 << 20)) {
        // The shift by 20 turns MiB into bytes (512 becomes 536,870,912); the bound of 1 << 20 MiB
        // keeps the result far inside uint64_t.
        s.diskBudget = static_cast<uint64_t>(*v) << 20;
    }
    if (auto v = r.integer("memory_budget_mb", 1, 1 << 16)) {
        s.memoryBudget = static_cast<uint64_t>(*v) << 20;
    }
    if (auto v = r.integer("history_budget_mb", 1, 1 << 20)) {
        s.historyBudget = static_cast<uint64_t>(*v) << 20;
    }
    if (auto v = r.integer("retention_days", 1, 3650)) {
        // Example: 30 days becomes 720 hours.
        s.retention = std::chrono::hours(24 * *v);
    }
    if (auto v = r.integer("commit_ms", 10, 10000)) {
        s.commit = std::chrono::milliseconds(*v);
    }
    if (auto v = r.integer("live_share_percent", 0, 90)) {
        s.liveSharePct = static_cast<int>(*v);
    }
    if (auto v = r.text("sync")) {
        if (*v == "full" || *v == "normal") {
            // Only the two spellings are accepted; any other value is reported and syncFull keeps
            // its default.
            s.syncFull = *v == "full";
        } else {
            // t->get("sync") is not null here, because text() returned a value for that key.
            d.error(*t->get("sync"),
                    "sync in [store] must be \"normal\" or \"full\" (got \"" + *v + "\")");
        }
    }
    return s;
}

}  // namespace

void installConfigHooks(ConfigHooks& hooks) {
    // The hook passes an empty Config and throws the Settings away, so the default path it
    // computes has no effect; only the diagnostics matter.
    hooks.set({ConfigHook::Scope::kTop, "store",
               [](const toml::node& n, ConfigDiagnostics& d) { read(&n, Config{}, d); }});
}

Settings settingsOf(const Config& config) {
    // Problems are not reported from here; a key that fails simply keeps its default.
    ConfigDiagnostics ignored(config.file);
    return read(config.section("store"), config, ignored);
}

}  // namespace fxgate::store

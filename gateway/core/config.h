// fxgate's configuration: a TOML file, checked completely before anything
// starts. Every problem is reported with the file, the line and what is
// wrong; unknown keys are problems too, named.
//
// Sections that other modules own ([http], [modbus], unit_id in [[plc]], ...)
// are accepted through ConfigHooks: the loader lets each hook check its own
// node and keeps the parsed document, so the module reads its section from
// Config::section() / PlcConfig::table once it runs.
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelfx/fxclient.hpp"

namespace fxgate {

struct ConfigError {
    std::string file;
    uint32_t line = 0;  // 0: the file as a whole
    std::string what;
    uint32_t column = 0;   // 0: the line as a whole (TOML); a CSV cell's column
    bool warning = false;  // the configuration still loads
    // "plant.toml:12: unknown key 'polll_ms' in [[plc]]", "tags.csv:4:9: ..."
    std::string text() const;
    // As compilers print it, for editors and CI problem matchers:
    // "plant.toml:12: error: unknown key 'polll_ms' in [[plc]]"
    std::string gccText() const;
};

// Collects problems while a configuration is checked. Hooks report through it.
class ConfigDiagnostics {
  public:
    explicit ConfigDiagnostics(std::string file) : file_(std::move(file)) {}
    void error(const toml::node& at, std::string what);
    void error(uint32_t line, std::string what);
    // A problem of another file (a tags_csv file, an included file).
    void add(ConfigError e) { errors_.push_back(std::move(e)); }
    // Something that works but deserves a look (a secret file others may
    // read, a tag renamed to stay unique); the configuration still loads.
    void warn(ConfigError e) {
        e.warning = true;
        warnings_.push_back(std::move(e));
    }
    void warning(uint32_t line, std::string what);
    const std::vector<ConfigError>& errors() const { return errors_; }
    const std::vector<ConfigError>& warnings() const { return warnings_; }
    const std::string& file() const { return file_; }

  private:
    std::string file_;
    std::vector<ConfigError> errors_;
    std::vector<ConfigError> warnings_;
};

// A key that a module owns, at the top level ([http]) or inside a [[plc]]
// (unit_id, [plc.modbus]). `check` reports problems of the node (it may be
// empty: the node is then accepted as it is).
struct ConfigHook {
    enum class Scope { kTop, kPlc };
    Scope scope = Scope::kTop;
    std::string key;
    std::function<void(const toml::node&, ConfigDiagnostics&)> check;
};

// The hooks fxgate starts with: [http] and [modbus] at the top, unit_id
// (an integer 1-247) and [plc.modbus] in a [[plc]], each accepted until its
// module installs a hook with a check (ConfigHooks::set replaces by scope
// and key).
struct Config;

class ConfigHooks {
  public:
    static ConfigHooks defaults();
    void set(ConfigHook hook);
    const ConfigHook* find(ConfigHook::Scope scope, std::string_view key) const;

    // A check of the whole configuration (across PLCs, against a PLC's
    // family), run once the file has no other problem.
    using Check = std::function<void(const Config&, ConfigDiagnostics&)>;
    void addCheck(Check check) { checks_.push_back(std::move(check)); }
    const std::vector<Check>& checks() const { return checks_; }

  private:
    std::vector<ConfigHook> hooks_;
    std::vector<Check> checks_;
};

struct MqttConfig {
    bool enabled = false;  // [mqtt] is present
    std::string host = "127.0.0.1";
    uint16_t port = 1883;
    std::string clientId;  // default: "fxgate-" and the host name
    std::string prefix = "plant";
    std::string username;
    std::string password;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
    int qos = 1;
    int keepaliveS = 30;
    // MQTT 5 response topics of writes must start with this; empty: any
    // topic outside the gateway's own <prefix>/.
    std::string responsePrefix;
    friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

struct TagConfig {
    std::string name;
    std::string deviceText;  // as written, e.g. "D7000"
    fxclient::Device device;
    fxclient::TypeSpec type;
    std::string typeText;  // canonical, e.g. "float32"
    bool writable = false;
    std::optional<double> min;  // engineering units (after scale and offset)
    std::optional<double> max;
    double deadband = 0;
    double scale = 1;
    double offset = 0;
    std::string unit;
    std::optional<int> decimals;     // digits after the point the page shows
    std::string format = "decimal";  // or "hex", "binary" (unscaled integer words)
    std::chrono::milliseconds poll{1000};
    // What the tag is, for people: the page, Home Assistant's entity name,
    // a Sparkplug property, the REST API.
    std::string description;
    uint32_t sourceLine = 0;
    std::string sourceFile;  // empty: the configuration file itself

    bool numeric() const;  // not bool, not string
    bool scaled() const { return scale != 1 || offset != 0; }
};

struct PlcConfig {
    std::string name;
    std::string port;  // "tcp://127.0.0.1:5020", "ttyUSB0", "/dev/ttyS0", "COM3"
    fxclient::Family family = fxclient::Family::kAuto;
    fxclient::Line line;
    std::chrono::milliseconds timeout{1000};
    int attempts = 3;
    uint32_t frameBytes = 0;         // 0: the family's default (fxclient::familyFrameLimits)
    uint32_t classicWriteBytes = 0;  // 0: the family's default
    std::chrono::milliseconds poll{1000};
    // protocol = "programming" (one PLC on its port) or "computer-link"
    // (a station of a line that several [[plc]] may share).
    fxclient::Protocol protocol = fxclient::Protocol::kProgramming;
    fxclient::ComputerLinkOptions link;  // station, format, sum, wait_ms
    fxclient::McOptions mc;              // protocol = "mc1e": code = "binary" | "ascii"
    fxclient::SlmpOptions slmp;          // protocol = "slmp": frame, code, password_file
    uint16_t localPort = 0;              // mc1e or slmp over udp://: a fixed local port
    std::vector<TagConfig> tags;
    uint32_t sourceLine = 0;
    const toml::table* table = nullptr;  // this [[plc]] in Config::document

    // "PLC 'press'", or "the [[plc]] at line 12" while it has no valid name.
    std::string label() const;
    // The index of a tag by name.
    std::optional<size_t> findTag(std::string_view tagName) const;
    // The options of the PLC's fxclient.
    fxclient::Options clientOptions() const;
};

struct Config {
    std::string file;
    MqttConfig mqtt;
    std::vector<PlcConfig> plcs;
    std::shared_ptr<const toml::table> document;  // the parsed file
    // Files named by include = [...], parsed; their [[plc]] are in plcs.
    std::vector<std::shared_ptr<const toml::table>> included;

    // A module's top-level table ([http], [modbus]); null when absent.
    const toml::table* section(std::string_view name) const;
    std::optional<size_t> findPlc(std::string_view plcName) const;
};

struct LoadResult {
    std::optional<Config> config;
    std::vector<ConfigError> errors;    // empty exactly when config is set
    std::vector<ConfigError> warnings;  // what loads but is likely a mistake
};

LoadResult loadConfig(const std::string& path, const ConfigHooks& hooks = ConfigHooks::defaults());
// The same from text; `file` names it in the messages.
LoadResult parseConfig(std::string_view text, const std::string& file,
                       const ConfigHooks& hooks = ConfigHooks::defaults());

// The same line, for two port names: "COM1" and "/dev/ttyS0", "ttyUSB0" and
// "/dev/ttyUSB0", "tcp://localhost:5020" as written.
std::string canonicalPort(std::string_view port);

}  // namespace fxgate

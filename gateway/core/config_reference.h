// The configuration's keys, one row each: the parser takes its key names
// and integer ranges from here, and fxgate.toml(5) lists them from here
// (config_reference_gen renders the rows into the page's template).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fxgate {

struct ConfigKey {
    // "" (the file's top level), "mqtt", "plc" or "plc.tag".
    std::string_view section = {};
    std::string_view key = {};
    // "string", "integer", "number", "boolean", "table", "array".
    std::string_view type = {};
    // For integers: the accepted range.
    int64_t min = 0;
    int64_t max = 0;
    // As the page shows it; "" when the key has none (or is required).
    std::string_view defaultValue = {};
    bool required = false;
    // Read by a front end's hook (its own section, or a key of [[plc]])
    // rather than by the core parser.
    bool frontEnd = false;
    // One line for the page.
    std::string_view description = {};
};

std::span<const ConfigKey> configKeys();

// The row of `key` in `section`, or nullptr.
const ConfigKey* findConfigKey(std::string_view section, std::string_view key);

// The rows of `section` as man(7) paragraphs (.TP, the key in bold, its type,
// range and default, then its description).
std::string configKeysRoff(std::string_view section);

}  // namespace fxgate

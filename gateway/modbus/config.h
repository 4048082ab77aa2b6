// The [modbus] section and the Modbus keys of each [[plc]]:
//
//   [modbus]
//   listen = "127.0.0.1:1502"    # HOST:PORT; port 502 needs privileges
//   max_connections = 16
//   idle_timeout_s = 60
//
//   [[plc]]
//   unit_id = 1                  # default: the PLC's place in the file, 1 first
//     [plc.modbus]
//     word_order = "low_first"   # or "high_first", for two-register values
//     defaults = true            # the default layout (mapping.h)
//     writable = ["D100-D199", "M0-M99"]   # none by default
//     [[plc.modbus.map]]
//     table = "holding_registers"   # coils, discrete_inputs, input_registers
//     address = 20000
//     device = "D0"
//     count = 100
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "modbus/handler.h"

namespace fxgate::modbus {

struct ModbusSettings {
    std::string host = "127.0.0.1";
    uint16_t port = 1502;
    uint32_t maxConnections = 16;
    std::chrono::milliseconds idle{60000};
    friend bool operator==(const ModbusSettings&, const ModbusSettings&) = default;
};

// Installs the checks of [modbus], unit_id and [plc.modbus], and the check
// of the whole (unit ids unique, mappings within each PLC's family).
void installConfigHooks(ConfigHooks& hooks);

// The section of a checked configuration; nullopt when it has none (the
// server then stays off).
std::optional<ModbusSettings> settingsOf(const Config& config);

// The units of a checked configuration: one per PLC, with its mapping,
// writable ranges and tags. Problems are reported with their lines.
std::vector<Unit> unitsOf(const Config& config, ConfigDiagnostics& diagnostics);

// What a configuration that loads should still be told: each read-only tag
// that a writable range covers (Modbus writes to it are refused), as
// "FILE:LINE: ..." lines.
std::vector<std::string> warningsOf(const Config& config, const std::vector<Unit>& units);

}  // namespace fxgate::modbus

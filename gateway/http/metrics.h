// fxgate's Prometheus metrics (/metrics): every name starts with fxgate_;
// docs/fxgate-web.md lists them with a query each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cache.h"
#include "core/config.h"

namespace fxgate::http {

// Counters of the web front end.
struct HttpStats {
    uint64_t requests = 0;
    uint64_t writesAccepted = 0;  // acknowledged by the PLC
    uint64_t writesRefused = 0;   // refused before sending, or failed at the PLC
    uint64_t authFailures = 0;
    uint64_t connectionsOpen = 0;     // kept now, event streams apart
    uint64_t connectionsEvicted = 0;  // closed to make room for a newcomer
    uint64_t connectionsRefused = 0;  // closed at once: no room
    uint64_t requestTimeouts = 0;     // cut off at the request deadline
};

// Figures of the MQTT side (fxgate fills them from its bridge).
struct MqttFigures {
    bool connected = false;
    uint64_t published = 0;
    uint64_t attempts = 0;  // connection attempts
    uint64_t connects = 0;  // sessions the broker accepted
    uint64_t writesAccepted = 0;
    uint64_t writesRefused = 0;
};

struct MetricsInput {
    struct Plc {
        const PlcConfig* config = nullptr;
        PlcStatus status;
    };
    std::vector<Plc> plcs;
    // Share of the last seconds that each line (port) spent in exchanges.
    std::vector<std::pair<std::string, double>> lineBusy;
    HttpStats http;
    std::optional<MqttFigures> mqtt;
    // With [http] export_values: the good numeric tags' values.
    struct Value {
        const PlcConfig* plc = nullptr;
        const TagConfig* tag = nullptr;
        double value = 0;
    };
    std::vector<Value> values;
    // Writes from Modbus clients: accepted, refused.
    std::array<uint64_t, 2> modbusWrites{};
};

std::string renderMetrics(const MetricsInput& in);

}  // namespace fxgate::http

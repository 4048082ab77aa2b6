// The JSON that fxgate shows the world, in one place: a tag's state, a
// PLC's status and a whole plant (MQTT payloads, fxgate --once, and the
// HTTP API reuse them).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/cache.h"
#include "core/config.h"
#include "core/log.h"  // isoTime

namespace fxgate {

class Gateway;

// {"value": 12.5, "ts": "...", "quality": "good"}, with "unit" when the tag
// has one and "error" when the quality is not good.
nlohmann::json tagPayload(const TagConfig& tag, const TagState& state);

// {"online": true, "family": "FX3U", "model": 26112, "scan_ms": 12.3,
//  "transactions": 120, "errors": 0, ...}
nlohmann::json statusPayload(const PlcConfig& plc, const PlcStatus& status);

// {"plcs": [{"name": ..., "port": ..., "status": {...}, "tags": {"speed": {...}}}]}
// Tags never read are left out of "tags".
nlohmann::json plantSnapshot(const Gateway& gateway);

}  // namespace fxgate

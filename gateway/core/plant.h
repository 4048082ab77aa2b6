// How tag values look outside the PLC: engineering values (scale and
// offset applied) as JSON, the checks of a write before anything is sent,
// and when a new value counts as a change.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/config.h"
#include "zelfx/fxclient.hpp"

namespace fxgate {

// The engineering value of a tag read from the PLC: numbers times scale
// plus offset, bool as true/false, strings as they are.
nlohmann::json engineeringValue(const TagConfig& tag, const fxclient::Value& plcValue);

// The value a write payload carries: the payload itself, or V of
// {"value": V}; nullopt for any other object.
std::optional<nlohmann::json> writeValueOf(const nlohmann::json& payload);

// The PLC value for a write of `value` (a JSON value in engineering units):
// checked against the tag's type, min and max, then unscaled (integer tags
// with a scale round to the nearest step) and checked against the type's
// range. kReadOnly for a tag that is not writable, kBadValue with the reason
// otherwise.
fxclient::Result<fxclient::Value> plcValueForWrite(const TagConfig& tag,
                                                   const nlohmann::json& value);

// Whether `now` differs from `before` by more than the tag's deadband
// (numbers), or at all (other values).
bool beyondDeadband(const TagConfig& tag, const nlohmann::json& before, const nlohmann::json& now);

}  // namespace fxgate

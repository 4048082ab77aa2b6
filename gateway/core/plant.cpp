/*
 * Converts between the PLC's raw values and the engineering values shown as JSON. engineeringValue
 * applies a tag's scale and offset on the way out; plcValueForWrite reverses them, checks the
 * type, the fit and the tag's limits, then passes the value through fxclient::coerceValue.
 * writeValueOf unwraps a write payload, and beyondDeadband decides whether a new value counts as
 * changed.
 */
#include "core/plant.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

namespace fxgate {
namespace {

// "an int16", "a uint16", "a float32".
std::string withArticle(const std::string& typeText) {
    // rfind at position 0 is a prefix test: "int16" gets "an", while "uint16" and "float32" get
    // "a".
    return (typeText.rfind("int", 0) == 0 ? "an " : "a ") + typeText;
}
std::string aTag(const TagConfig& tag) {
    return withArticle(tag.typeText) + " tag";
}

// Rounds to `digits` significant digits, so that a float32 or a scaled value
// prints as people write it (0.1, not 0.10000000149011612).
double significant(double v, int digits) {
    char buf[64];
    // %g drops trailing zeros, so 0.10000000149011612 at 7 digits prints "0.1" and parses back as
    // 0.1.
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return std::strtod(buf, nullptr);
}

fxclient::Error badValue(const TagConfig& tag, std::string why) {
    return {fxclient::ErrorCode::kBadValue, tag.name + ": " + why};
}

std::string numberText(double v) {
    char buf[64];
    // Up to 15 significant digits without trailing zeros, e.g. 2.5 prints "2.5".
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

nlohmann::json engineeringValue(const TagConfig& tag, const fxclient::Value& plcValue) {
    // A value with no items yields JSON null.
    if (plcValue.items.empty()) {
        return nullptr;
    }
    const fxclient::Scalar& s = plcValue.scalar();
    if (const bool* b = std::get_if<bool>(&s)) {
        return *b;
    }
    if (const std::string* str = std::get_if<std::string>(&s)) {
        return *str;
    }
    const bool isFloat = std::holds_alternative<double>(s);
    const double raw = isFloat ? std::get<double>(s) : static_cast<double>(std::get<int64_t>(s));
    // Unscaled floats keep 7 significant digits; unscaled integers pass through unchanged.
    if (!tag.scaled()) {
        if (isFloat) {
            return significant(raw, 7);
        }
        return std::get<int64_t>(s);
    }
    const double v = raw * tag.scale + tag.offset;
    // A whole result from an integer stays an integer, e.g. raw 20 with scale 5 gives 100; below
    // 9e15 a double holds every integer exactly.
    if (!isFloat && v == std::floor(v) && std::fabs(v) < 9e15) {
        return static_cast<int64_t>(v);
    }
    return significant(v, isFloat ? 7 : 12);
}

std::optional<nlohmann::json> writeValueOf(const nlohmann::json& payload) {
    if (!payload.is_object()) {
        // A bare value is the value itself; an object must be exactly {"value": x}, anything else
        // yields nullopt.
        return payload;
    }
    if (payload.size() != 1 || !payload.contains("value")) {
        return std::nullopt;
    }
    return payload["value"];
}

fxclient::Result<fxclient::Value> plcValueForWrite(const TagConfig& tag,
                                                   const nlohmann::json& value) {
    if (!tag.writable) {
        return fxclient::Error{fxclient::ErrorCode::kReadOnly,
                               tag.name + ": the tag is not writable"};
    }
    fxclient::Value v;
    v.type = tag.type;
    switch (tag.type.type) {
        case fxclient::ValueType::kBool:
            if (value.is_boolean()) {
                v.items.emplace_back(value.get<bool>());
            } else if (value.is_number_integer() && (value == 0 || value == 1)) {
                v.items.emplace_back(value == 1);
            } else {
                return badValue(tag, "a bool tag takes true, false, 1 or 0, not " + value.dump());
            }
            return v;
        case fxclient::ValueType::kString:
            if (!value.is_string()) {
                return badValue(tag, aTag(tag) + " takes a string, not " + value.dump());
            }
            v.items.emplace_back(value.get<std::string>());
            break;
        default: {
            if (!value.is_number()) {
                return badValue(tag, aTag(tag) + " takes a number, not " + value.dump());
            }
            const double eng = value.get<double>();
            if (!std::isfinite(eng)) {
                return badValue(tag, "the value must be a finite number");
            }
            // The inverse of engineeringValue: 12.5 with scale 0.1 and offset 0 gives raw 125.
            double raw = (eng - tag.offset) / tag.scale;
            if (tag.type.type == fxclient::ValueType::kFloat32) {
                if (std::fabs(raw) > FLT_MAX) {
                    return badValue(tag, numberText(eng) + " does not fit a float32");
                }
                // Nonzero magnitudes below FLT_MIN are refused.
                if (raw != 0 && std::fabs(raw) < FLT_MIN) {
                    return badValue(tag, numberText(eng) +
                                             " is too small for a float32 (it would be stored "
                                             "as 0 or lose its precision)");
                }
                // Rounded to float now, so the held value below is what the PLC will store.
                raw = static_cast<float>(raw);
            } else if (tag.scaled()) {
                // A scaled integer rounds to the nearest step: 12.34 with scale 0.1 gives raw
                // 123.4, then 123.
                raw = std::nearbyint(raw);
            } else if (raw != std::floor(raw)) {
                return badValue(tag, aTag(tag) + " takes an integer, not " + numberText(eng));
            }
            // Keeps the int64 cast further down within range.
            if (tag.type.type != fxclient::ValueType::kFloat32 && std::fabs(raw) > 9.2e18) {
                return badValue(tag, numberText(eng) + " does not fit " + withArticle(tag.typeText));
            }
            // The limits hold for what the PLC will hold, after rounding to
            // the tag's step.
            const bool isFloat = tag.type.type == fxclient::ValueType::kFloat32;
            // Recomputes the engineering value from the rounded raw, e.g. 12.34 is held as 12.3
            // and reported as "12.34 (stored as 12.3)".
            const double held = isFloat || tag.scaled()
                                    ? significant(raw * tag.scale + tag.offset, isFloat ? 7 : 12)
                                    : raw;
            const std::string heldText =
                held == eng ? numberText(eng)
                            : numberText(eng) + " (stored as " + numberText(held) + ")";
            // Limits are checked against the held value: with a maximum of 12.3, writing 12.34
            // passes because 12.3 is stored.
            if (tag.min && held < *tag.min) {
                return badValue(tag, heldText + " is below the minimum " + numberText(*tag.min));
            }
            if (tag.max && held > *tag.max) {
                return badValue(tag, heldText + " is above the maximum " + numberText(*tag.max));
            }
            if (isFloat) {
                v.items.emplace_back(raw);
            } else {
                v.items.emplace_back(static_cast<int64_t>(raw));
            }
            break;
        }
    }
    auto checked = fxclient::coerceValue(tag.type, v);
    if (!checked) {
        // coerceValue's message is prefixed with the tag's name.
        return badValue(tag, checked.error().message);
    }
    return checked;
}

bool beyondDeadband(const TagConfig& tag, const nlohmann::json& before, const nlohmann::json& now) {
    // The deadband applies only between two numbers: with 0.5, going from 10.0 to 10.4 is not
    // beyond it, while 10.6 is; otherwise any difference counts, including null to a number.
    if (tag.deadband > 0 && before.is_number() && now.is_number()) {
        return std::fabs(now.get<double>() - before.get<double>()) > tag.deadband;
    }
    return before != now;
}

}  // namespace fxgate

// Fuzz target: a write payload as MQTT and HTTP take it (JSON text, a bare
// value or {"value": ...}) checked against a tag and turned into the PLC
// value, for a set of tags of every type, with and without scale, offset,
// min and max.
//
// Input: one byte picks the tag, the rest is the payload text.
//
// Checked: a read-only tag refuses with kReadOnly; other refusals are
// kBadValue with a reason; an accepted value is one element of the tag's
// type and range, encodes to registers and decodes back to the same value,
// and seen again in engineering units it stays within the tag's min and max
// (within half a scale step where the value was rounded) and equals the
// payload when nothing was scaled.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/plant.h"
#include "fuzz_support.h"

namespace zelfuzz {
namespace {

constexpr std::string_view kPlant = R"(
[[plc]]
name = "p"
port = "tcp://127.0.0.1:1"
family = "fx3u"
  [[plc.tag]]
  name = "setpoint"
  device = "D100"
  type = "int16"
  writable = true
  min = 0
  max = 1500
  [[plc.tag]]
  name = "temperature"
  device = "D101"
  type = "int16"
  writable = true
  scale = 0.1
  offset = -50
  min = -50
  max = 100
  [[plc.tag]]
  name = "flow"
  device = "D102"
  type = "float32"
  writable = true
  [[plc.tag]]
  name = "gain"
  device = "D104"
  type = "float32"
  writable = true
  scale = 2
  min = -1000
  max = 1000
  [[plc.tag]]
  name = "run"
  device = "M100"
  type = "bool"
  writable = true
  [[plc.tag]]
  name = "bit"
  device = "D20.3"
  writable = true
  [[plc.tag]]
  name = "label"
  device = "D200"
  type = "string:4"
  writable = true
  [[plc.tag]]
  name = "total"
  device = "D110"
  type = "uint32"
  writable = true
  [[plc.tag]]
  name = "energy"
  device = "D112"
  type = "int32"
  writable = true
  scale = 1000
  [[plc.tag]]
  name = "word"
  device = "D114"
  type = "uint16"
  writable = true
  min = 10
  max = 60000
  [[plc.tag]]
  name = "count"
  device = "CN200"
  writable = true
  [[plc.tag]]
  name = "level"
  device = "D116"
  type = "uint16"
  writable = true
  scale = 0.5
  [[plc.tag]]
  name = "mode"
  device = "D118"
)";

const fxgate::PlcConfig& plant() {
    static const fxgate::LoadResult loaded = fxgate::parseConfig(kPlant, "payload-fuzz.toml");
    if (!loaded.config) {
        for (const fxgate::ConfigError& e : loaded.errors) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
        }
    }
    FUZZ_CHECK(loaded.config.has_value());
    return loaded.config->plcs.at(0);
}

void checkAccepted(const fxgate::TagConfig& tag, const nlohmann::json& payload,
                   const fxclient::Value& v) {
    FUZZ_CHECK(v.type == tag.type && v.items.size() == 1);
    const auto words = fxclient::encodeWords(tag.type, v);
    FUZZ_CHECK(words.ok());
    const auto back = fxclient::decodeWords(tag.type, *words);
    FUZZ_CHECK(back.ok());
    const nlohmann::json eng = fxgate::engineeringValue(tag, *back);

    if (!tag.numeric()) {
        // Bools and strings go through as they are (a bool as 1 or 0 too).
        if (payload.is_number()) {
            FUZZ_CHECK(eng == (payload == 1));
        } else {
            FUZZ_CHECK(eng == payload);
        }
        return;
    }
    FUZZ_CHECK(eng.is_number() && payload.is_number());
    const double want = payload.get<double>();
    const double got = eng.get<double>();
    const bool rounded = tag.type.type != fxclient::ValueType::kFloat32 && tag.scaled();
    const bool isFloat = tag.type.type == fxclient::ValueType::kFloat32;
    // float32 keeps about seven digits; rounding to a step moves half a step.
    const double slack = (rounded ? std::fabs(tag.scale) / 2 : 0) +
                         (isFloat ? std::fabs(want) * 1e-6 + 1e-30 : 0) + std::fabs(want) * 1e-12;
    if (tag.min) {
        FUZZ_CHECK(got >= *tag.min - slack);
    }
    if (tag.max) {
        FUZZ_CHECK(got <= *tag.max + slack);
    }
    FUZZ_CHECK(std::fabs(got - want) <= slack);
}

}  // namespace

int PayloadOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    const fxgate::PlcConfig& plc = plant();
    Input in(data, size);
    const fxgate::TagConfig& tag = plc.tags[in.byte() % plc.tags.size()];
    const std::string_view text = in.rest();

    // As the front ends take it: JSON, and an object only as {"value": ...}.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return 0;
    }
    const std::optional<nlohmann::json> unwrapped = fxgate::writeValueOf(parsed);
    if (!unwrapped) {
        return 0;
    }
    const nlohmann::json& payload = *unwrapped;

    const fxclient::Result<fxclient::Value> v = fxgate::plcValueForWrite(tag, payload);
    if (!tag.writable) {
        FUZZ_CHECK(!v.ok() && v.error().code == fxclient::ErrorCode::kReadOnly);
        return 0;
    }
    if (!v.ok()) {
        FUZZ_CHECK(v.error().code == fxclient::ErrorCode::kBadValue);
        FUZZ_CHECK(!v.error().message.empty());
        return 0;
    }
    checkAccepted(tag, payload, *v);
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::PayloadOneInput(data, size);
}
#endif

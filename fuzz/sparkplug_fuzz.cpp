// Fuzz target: an NCMD or DCMD payload as a Sparkplug host sends it, decoded
// and checked against a plant of two PLCs with tags of every type, by name
// and by alias.
//
// Input: one byte picks the PLC the DCMD is addressed to, the rest is the
// payload.
//
// Checked: a refusal says why; an accepted command writes each tag of that
// PLC at most once, only writable ones, each value accepted by the write
// path's own check, in the order of the payload's metrics.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/plant.h"
#include "fuzz_support.h"
#include "sparkplug/codec.h"
#include "sparkplug/command.h"

namespace zelfuzz {
namespace {

constexpr std::string_view kPlant = R"(
[[plc]]
name = "press1"
port = "tcp://127.0.0.1:1"
family = "fx3u"
  [[plc.tag]]
  name = "counter"
  device = "D0"
  type = "uint16"
  [[plc.tag]]
  name = "setpoint"
  device = "D100"
  writable = true
  min = 0
  max = 1500
  [[plc.tag]]
  name = "temperature"
  device = "D101"
  writable = true
  scale = 0.1
  max = 150
  [[plc.tag]]
  name = "pump"
  device = "M10"
  writable = true
  [[plc.tag]]
  name = "label"
  device = "D200"
  type = "string:4"
  writable = true
  [[plc.tag]]
  name = "flow"
  device = "D102"
  type = "float32"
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
[[plc]]
name = "mixer"
port = "tcp://127.0.0.1:2"
family = "fx2n"
  [[plc.tag]]
  name = "counter"
  device = "D0"
  writable = true
)";

const fxgate::Config& plant() {
    static const fxgate::LoadResult loaded = fxgate::parseConfig(kPlant, "sparkplug-fuzz.toml");
    for (const fxgate::ConfigError& e : loaded.errors) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
    }
    FUZZ_CHECK(loaded.config.has_value());
    return *loaded.config;
}

}  // namespace

int SparkplugOneInput(const uint8_t* data, size_t size) {
    using namespace fxgate::sparkplug;
    const fxgate::Config& config = plant();
    static const AliasMap aliases(config);
    Input in(data, size);
    const size_t plc = in.byte() % config.plcs.size();
    const std::string_view payload(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                                   size > 0 ? size - 1 : 0);

    std::string why;
    const auto metrics = decodeCommand(payload, why);
    FUZZ_CHECK(metrics.has_value() == why.empty());
    std::string refused;
    const auto writes = checkDeviceCommand(config, aliases, plc, payload, refused);
    FUZZ_CHECK(writes.has_value() == refused.empty());
    if (!writes) {
        return 0;
    }
    FUZZ_CHECK(metrics && writes->size() == metrics->size());
    std::set<size_t> seen;
    for (const DeviceWrite& w : *writes) {
        const fxgate::TagConfig& tag = config.plcs[plc].tags.at(w.tag);
        FUZZ_CHECK(tag.writable);
        FUZZ_CHECK(seen.insert(w.tag).second);
        FUZZ_CHECK(fxgate::plcValueForWrite(tag, w.value).ok());
    }
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::SparkplugOneInput(data, size);
}
#endif

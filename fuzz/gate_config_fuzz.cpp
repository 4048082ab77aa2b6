// Fuzz target: fxgate's configuration loader, the fuzz input as the text of
// a TOML file.
//
// Checked: the loader returns either a configuration and no errors, or
// errors and no configuration; every error names the file, says what, and
// points at a line of the text (or 0, the file as a whole); the same text
// gives the same answer twice; and an accepted configuration holds what it
// promises: unique PLC and tag names that findPlc/findTag find, devices and
// types that read back from their text, devices the PLC's family has, and
// min not above max.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz_support.h"

namespace zelfuzz {
namespace {

constexpr const char* kFile = "fuzz.toml";

void checkAccepted(const fxgate::Config& c) {
    FUZZ_CHECK(c.document != nullptr);
    for (size_t p = 0; p < c.plcs.size(); ++p) {
        const fxgate::PlcConfig& plc = c.plcs[p];
        FUZZ_CHECK(c.findPlc(plc.name) == p);
        FUZZ_CHECK(!plc.port.empty());
        FUZZ_CHECK(plc.attempts >= 1);
        for (size_t t = 0; t < plc.tags.size(); ++t) {
            const fxgate::TagConfig& tag = plc.tags[t];
            FUZZ_CHECK(plc.findTag(tag.name) == t);
            const auto device = fxclient::parseDevice(tag.deviceText);
            FUZZ_CHECK(device.ok() && *device == tag.device);
            const auto type = fxclient::parseType(tag.typeText);
            FUZZ_CHECK(type.ok() && *type == tag.type);
            FUZZ_CHECK(!fxclient::checkDevice(plc.family, tag.device).has_value() ||
                       plc.family == fxclient::Family::kAuto);
            FUZZ_CHECK(!(tag.min && tag.max) || *tag.min <= *tag.max);
        }
    }
}

std::string errorsText(const fxgate::LoadResult& r) {
    std::string s;
    for (const fxgate::ConfigError& e : r.errors) {
        s += e.text();
        s += '\n';
    }
    return s;
}

}  // namespace

int GateConfigOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    uint32_t lines = 1;
    for (const char ch : text) {
        lines += ch == '\n' ? 1u : 0u;
    }

    const fxgate::LoadResult r = fxgate::parseConfig(text, kFile);
    FUZZ_CHECK(r.config.has_value() == r.errors.empty());
    for (const fxgate::ConfigError& e : r.errors) {
        FUZZ_CHECK(e.file == kFile);
        FUZZ_CHECK(!e.what.empty());
        FUZZ_CHECK(e.line <= lines);
        FUZZ_CHECK(std::string_view(e.text()).starts_with(kFile));
    }
    if (r.config) {
        checkAccepted(*r.config);
    }

    const fxgate::LoadResult again = fxgate::parseConfig(text, kFile);
    FUZZ_CHECK(again.config.has_value() == r.config.has_value());
    FUZZ_CHECK(errorsText(again) == errorsText(r));
    return 0;
}

}  // namespace zelfuzz

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zelfuzz::GateConfigOneInput(data, size);
}
#endif

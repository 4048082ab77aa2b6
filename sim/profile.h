// The PLCs that fxsim plays and the devices they hold.
//
// "classic" serves the driver's memory map (driver/address/memmap.h) with
// the classic commands alone. The family profiles serve a family's whole
// device set through the rows of client/devmap.h: every row a client uses
// and every row the PLC also answers, each device one storage however it is
// reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devmap.h"

namespace fxsim {

using fxclient::DeviceKind;
using fxclient::Family;
using fxclient::map::Space;

// One device: X and Y numbers are the plain values, not their octal text
// (X17 is 15).
struct Device {
    DeviceKind kind = DeviceKind::kD;
    uint32_t number = 0;
    friend bool operator==(const Device&, const Device&) = default;
};

// The PLC that fxsim plays.
struct Profile {
    std::string_view name;  // as --profile takes it
    Family family;          // kAuto: the driver's memory map, classic commands only
    uint16_t d8001;         // model code put into D8001 at start (0: none)
    uint16_t d8101;         // model code put into D8101 at start (0: none)
};

// The profiles, "classic" first. The model codes are this simulator's
// choice; their thousands agree with client/devmap.h's kModelCodes (the
// FX3 PLCs answer D8001 with the code of an older family, as real ones do).
inline constexpr Profile kProfiles[] = {
    {"classic", Family::kAuto, 0, 0},      {"fx1s", Family::kFX1S, 22210, 0},
    {"fx1n", Family::kFX1N, 26210, 0},     {"fx2n", Family::kFX2N, 24100, 0},
    {"fx3g", Family::kFX3G, 26100, 28100}, {"fx3u", Family::kFX3U, 24100, 16100},
};

const Profile& classicProfile();
// Case-insensitive; nullptr for an unknown name.
const Profile* findProfile(std::string_view name);
// "classic, fx1s, fx1n, fx2n, fx3g, fx3u".
std::string profileNames();

// How a profile's images name timer and counter values: "T5"/"C5" as the
// driver's hosts do (classic), or "TN5"/"CN5" as fxclient does.
enum class Naming : uint8_t { kClassic, kClient };

// Device names, upper or lower case: S5, X17, Y17 (octal), M10, TS5, CS5,
// T5 or TN5, C5 or CN5, D100. nullopt for text that names no device of any
// PLC; whether a profile has the device is the memory's question.
std::optional<Device> parseDevice(std::string_view name);
std::string deviceName(const Device& d, Naming naming = Naming::kClassic);

}  // namespace fxsim

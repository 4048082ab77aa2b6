// Pieces of fxclient shared between its source files: text helpers and the
// frames of the programming-port commands the library sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelfx/fxclient.hpp"

namespace fxclient::detail {

std::string_view trim(std::string_view s);
std::string upperCase(std::string_view s);
std::string lowerCase(std::string_view s);

// "X17" for X 15, "D100"; and the number alone ("17").
std::string deviceText(DeviceKind kind, uint32_t number);
std::string numberText(DeviceKind kind, uint32_t number);
// "D0-D7999, D8000-D8511": the family's ranges of one kind.
std::string rangesText(Family f, DeviceKind kind);
}  // namespace fxclient::detail
namespace fxclient::map {
struct FamilyMap;
}
namespace fxclient::detail {
// checkDevice() through the rows of one protocol's map.
std::optional<Error> checkDeviceOn(const map::FamilyMap& fam, const Device& d);
// The rows through which MC protocol 1E reaches a family's devices.
const map::FamilyMap& mc1eDeviceMap(Family f);
// The rows through which SLMP reaches an FX5 family's devices; nullptr for
// other families.
const map::FamilyMap* slmpDeviceMap(Family f);
// A family's map: the programming port's, or for FX5 SLMP's.
const map::FamilyMap* anyFamilyMap(Family f);

// ---- Frames ----------------------------------------------------------------
// The commands, each a complete frame from STX through the two sum digits.

enum class Command : uint8_t {
    kRead,         // '0'
    kWrite,        // '1'
    kForceOn,      // '7'
    kForceOff,     // '8'
    kExtRead,      // E00
    kExtWrite,     // E10
    kExtForceOn,   // E7
    kExtForceOff,  // E8
};

std::string enqFrame();
std::string readFrame(bool extended, uint32_t address, uint32_t bytes);
std::string writeFrame(bool extended, uint32_t address, std::span<const uint8_t> data);
// The bit address goes low byte first.
std::string forceFrame(bool extended, bool on, uint32_t bitAddress);

// Characters of a read request and of its data reply.
uint32_t readRequestChars(bool extended);
uint32_t dataReplyChars(uint32_t bytes);

// The request as a person reads it: "E00 4000 02", "7 0005", "ENQ".
std::string describeFrame(std::string_view frame);

// The data bytes of a reply that the frame check accepted.
std::vector<uint8_t> replyData(std::string_view reply);

// Bits per character on the line: start, data, parity, stop.
uint32_t bitsPerChar(const Line& line);

}  // namespace fxclient::detail

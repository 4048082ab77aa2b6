// Where a tag's bits lie: the runs of PLC memory a device and a type cover,
// and how bits come out of (and go into) the bytes of those runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "devmap.h"
#include "zelfx/fxclient.hpp"

namespace fxclient::detail {

// One run of bytes inside one row of the family's map.
struct Region {
    map::Space space;
    uint32_t address;  // first byte
    uint32_t bytes;
    uint32_t firstBit;  // bit of the first byte where the run's devices start
    uint32_t bits;      // bits of the run's devices
    DeviceKind kind;
    uint32_t firstNumber;      // the first device of the run
    uint32_t width;            // bytes per device, 0 for bit devices
    const map::Row* row;       // the row of the map the run lies in
    const DeviceRange* range;  // the family's range of the run's devices
};

// The regions of a tag, in order, and the window of their concatenated bits
// that holds the value (a bit of a register starts inside its word).
struct Layout {
    std::vector<Region> regions;
    uint32_t skipBits = 0;
    uint32_t valueBits = 0;
};

// Checks the device against the family (range, type) and lays it out.
Result<Layout> layOut(Family f, const Device& d, const TypeSpec& t);
// The same through the rows of another map of the family (a protocol's).
Result<Layout> layOut(const map::FamilyMap& fam, const Device& d, const TypeSpec& t);

// Bytes of one element of the type on the device: the unit that a frame
// boundary must never cut (a 32-bit value, a whole string); 1 for bit
// devices, whose bits stand alone.
uint32_t elementBytes(const Device& d, const TypeSpec& t);

// Null when every element of the layout lies inside one region (two
// regions are two frames with their own commands); otherwise the refusal
// that names the two places.
std::optional<Error> elementAcrossRegions(const Device& d, const TypeSpec& t, const Layout& l);

// `bits` bits from `bytes`, starting at bit `start` (bit 0 of byte 0 first),
// packed into 16-bit words, low bit first.
std::vector<uint16_t> takeBits(std::span<const uint8_t> bytes, uint64_t start, uint64_t bits);
// Stores the low `bits` bits of `words` into `bytes` from bit `start` on.
void putBits(std::span<uint8_t> bytes, uint64_t start, std::span<const uint16_t> words,
             uint64_t bits);

}  // namespace fxclient::detail

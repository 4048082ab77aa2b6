// Where each device of each PLC family lies in the address spaces that the
// programming port reaches, and which commands reach it. The one table of
// these facts: fxclient reads and writes through it, fxsim answers through
// it, fxgate and the tools learn the ranges from it.
//
// Rows that rest on a single source or on inference carry their mark, so
// that a correction is a change of data, not of code (docs/fxclient.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zelfx/fxclient.hpp"

namespace fxclient::map {

// The address spaces of the programming port.
enum class Space : uint8_t {
    kClassic,   // '0' read, '1' write; '7'/'8' force at byte address * 8 + bit
    kExtended,  // E00 read, E10 write; E7/E8 force at (byte address - forceOrigin) * 8 + bit
};

// How sure a row is.
// kNoSource: nothing backs the row; it is a placeholder that detection or a
// user's naming of the family must confirm.
enum class Mark : uint8_t { kSure, kOneSource, kInferred, kDisputed, kNoSource };
std::string_view markName(Mark m);

// One run of devices at one place: devices first..last of `kind` start at
// byte address `base`; bit devices take one bit each (the first one at bit
// 0 of `base`), word devices `width` bytes each.
struct Row {
    DeviceKind kind;
    uint32_t first;
    uint32_t last;
    Space space;
    uint32_t base;
    uint8_t width;  // 0 for bit devices, 2 or 4 bytes for values
    Mark mark;
};

// How a family reaches its devices: rows are tried in order and the first
// that holds the device wins, so that the classic commands serve wherever
// they reach.
struct FamilyMap {
    Family family;
    std::string_view name;  // "FX3U"
    std::span<const DeviceRange> ranges;
    std::span<const Row> rows;
    uint32_t forceOrigin;  // subtracted from extended byte addresses for E7/E8
    // Data bytes the PLC takes in one frame (reads and E10 writes) and in one
    // classic '1' write, and how sure these figures are. No vendor figure
    // is known: 64 is what programming tools send; 32 for '1' writes on the
    // old models, whose receive buffers are said to be smaller.
    uint8_t frameBytes;
    uint8_t classicWriteBytes;
    Mark limitsMark;
};

// ---- Ranges of each family (the vendor's device counts) -------------------

inline constexpr DeviceRange kFx1sRanges[] = {
    {DeviceKind::kX, 0, 017},     {DeviceKind::kY, 0, 015},    {DeviceKind::kM, 0, 511},
    {DeviceKind::kM, 8000, 8255}, {DeviceKind::kS, 0, 127},    {DeviceKind::kTS, 0, 63},
    {DeviceKind::kTN, 0, 63},     {DeviceKind::kCS, 0, 31},    {DeviceKind::kCS, 235, 255},
    {DeviceKind::kCN, 0, 31},     {DeviceKind::kCN, 235, 255}, {DeviceKind::kD, 0, 255},
    {DeviceKind::kD, 8000, 8255},
};
inline constexpr DeviceRange kFx1nRanges[] = {
    {DeviceKind::kX, 0, 0177},    {DeviceKind::kY, 0, 0177},    {DeviceKind::kM, 0, 1535},
    {DeviceKind::kM, 8000, 8255}, {DeviceKind::kS, 0, 999},     {DeviceKind::kTS, 0, 255},
    {DeviceKind::kTN, 0, 255},    {DeviceKind::kCS, 0, 255},    {DeviceKind::kCN, 0, 255},
    {DeviceKind::kD, 0, 7999},    {DeviceKind::kD, 8000, 8255},
};
inline constexpr DeviceRange kFx2nRanges[] = {
    {DeviceKind::kX, 0, 0377},    {DeviceKind::kY, 0, 0377},    {DeviceKind::kM, 0, 3071},
    {DeviceKind::kM, 8000, 8255}, {DeviceKind::kS, 0, 999},     {DeviceKind::kTS, 0, 255},
    {DeviceKind::kTN, 0, 255},    {DeviceKind::kCS, 0, 255},    {DeviceKind::kCN, 0, 255},
    {DeviceKind::kD, 0, 7999},    {DeviceKind::kD, 8000, 8255},
};
inline constexpr DeviceRange kFx3gRanges[] = {
    {DeviceKind::kX, 0, 0177},    {DeviceKind::kY, 0, 0177},    {DeviceKind::kM, 0, 7679},
    {DeviceKind::kM, 8000, 8511}, {DeviceKind::kS, 0, 4095},    {DeviceKind::kTS, 0, 319},
    {DeviceKind::kTN, 0, 319},    {DeviceKind::kCS, 0, 255},    {DeviceKind::kCN, 0, 255},
    {DeviceKind::kD, 0, 7999},    {DeviceKind::kD, 8000, 8511}, {DeviceKind::kR, 0, 23999},
};
inline constexpr DeviceRange kFx3uRanges[] = {
    {DeviceKind::kX, 0, 0377},    {DeviceKind::kY, 0, 0377},    {DeviceKind::kM, 0, 7679},
    {DeviceKind::kM, 8000, 8511}, {DeviceKind::kS, 0, 4095},    {DeviceKind::kTS, 0, 511},
    {DeviceKind::kTN, 0, 511},    {DeviceKind::kCS, 0, 255},    {DeviceKind::kCN, 0, 255},
    {DeviceKind::kD, 0, 7999},    {DeviceKind::kD, 8000, 8511}, {DeviceKind::kR, 0, 32767},
};

// ---- Where devices lie ------------------------------------------------------

// The classic map of '0'/'1' (and '7'/'8' at byte * 8 + bit), as old and new
// families answer it.
#define FXCLIENT_CLASSIC_ROWS(mLast)                                             \
    {DeviceKind::kS, 0, 999, Space::kClassic, 0x0000, 0, Mark::kSure},           \
        {DeviceKind::kX, 0, 0177, Space::kClassic, 0x0080, 0, Mark::kSure},      \
        {DeviceKind::kY, 0, 0177, Space::kClassic, 0x00A0, 0, Mark::kSure},      \
        {DeviceKind::kTS, 0, 255, Space::kClassic, 0x00C0, 0, Mark::kSure},      \
        {DeviceKind::kM, 0, mLast, Space::kClassic, 0x0100, 0, Mark::kSure},     \
        {DeviceKind::kCS, 0, 255, Space::kClassic, 0x01C0, 0, Mark::kSure},      \
        {DeviceKind::kM, 8000, 8255, Space::kClassic, 0x01E0, 0, Mark::kSure},   \
        {DeviceKind::kTN, 0, 255, Space::kClassic, 0x0800, 2, Mark::kSure},      \
        {DeviceKind::kCN, 0, 199, Space::kClassic, 0x0A00, 2, Mark::kSure},      \
        {DeviceKind::kCN, 200, 255, Space::kClassic, 0x0C00, 4, Mark::kSure},    \
        {DeviceKind::kD, 8000, 8255, Space::kClassic, 0x0E00, 2, Mark::kSure}, { \
        DeviceKind::kD, 0, 511, Space::kClassic, 0x1000, 2, Mark::kSure          \
    }

// FX1S/FX1N/FX2N: the classic map, then the FX2N-class map of the 'E'
// commands for what the classic map cannot reach.
inline constexpr Row kClassicFamilyRows[] = {
    FXCLIENT_CLASSIC_ROWS(1023),
    // M1024-M1535 lie on in the classic force space (0x0800 + n); reading them
    // takes the FX2N-class E map.
    {DeviceKind::kM, 1024, 3071, Space::kExtended, 0x0080, 0, Mark::kInferred},
    {DeviceKind::kX, 0200, 0377, Space::kExtended, 0x0250, 0, Mark::kInferred},
    {DeviceKind::kY, 0200, 0377, Space::kExtended, 0x0190, 0, Mark::kInferred},
    {DeviceKind::kD, 512, 7999, Space::kExtended, 0x4400, 2, Mark::kOneSource},
};

// FX3G/FX3U: the extended map through E00/E10 and E7/E8; the classic
// commands for the special devices they reach on every family.
inline constexpr Row kFx3FamilyRows[] = {
    {DeviceKind::kM, 8000, 8255, Space::kClassic, 0x01E0, 0, Mark::kSure},
    {DeviceKind::kD, 8000, 8255, Space::kClassic, 0x0E00, 2, Mark::kSure},
    {DeviceKind::kD, 0, 7999, Space::kExtended, 0x4000, 2, Mark::kSure},
    {DeviceKind::kTN, 0, 511, Space::kExtended, 0x1000, 2, Mark::kSure},
    {DeviceKind::kCN, 0, 199, Space::kExtended, 0x0A00, 2, Mark::kSure},
    {DeviceKind::kCN, 200, 255, Space::kExtended, 0x0C00, 4, Mark::kSure},
    {DeviceKind::kM, 0, 7679, Space::kExtended, 0x8800, 0, Mark::kSure},
    {DeviceKind::kM, 8256, 8511, Space::kExtended, 0x8C20, 0, Mark::kDisputed},
    {DeviceKind::kD, 8256, 8511, Space::kExtended, 0x8200, 2, Mark::kDisputed},
    {DeviceKind::kY, 0, 0377, Space::kExtended, 0x8BC0, 0, Mark::kOneSource},
    {DeviceKind::kX, 0, 0377, Space::kExtended, 0x8CA0, 0, Mark::kOneSource},
    {DeviceKind::kS, 0, 4095, Space::kExtended, 0x8CE0, 0, Mark::kSure},
    {DeviceKind::kCS, 0, 255, Space::kExtended, 0x9340, 0, Mark::kOneSource},
    {DeviceKind::kTS, 0, 511, Space::kExtended, 0x9360, 0, Mark::kOneSource},
};

// Rows that the PLCs also answer, beside the rows above (which are all a
// client needs): the classic map on every family, with M1024-M1535 where the
// force map places them, and on the classic families the FX2N-class map of
// the 'E' commands for the devices that other rows reach too; on the FX3
// families M8000-M8255 and D8000-D8255 also at their disputed extended
// places. fxsim serves them, so that a device is the same storage whichever
// command reaches it.
inline constexpr Row kClassicFamilyAlsoRows[] = {
    {DeviceKind::kM, 1024, 1535, Space::kClassic, 0x0180, 0, Mark::kInferred},
    {DeviceKind::kM, 0, 1535, Space::kExtended, 0x0000, 0, Mark::kOneSource},
    {DeviceKind::kY, 0, 0377, Space::kExtended, 0x0180, 0, Mark::kOneSource},
    {DeviceKind::kM, 8000, 8255, Space::kExtended, 0x01C0, 0, Mark::kOneSource},
    {DeviceKind::kX, 0, 0377, Space::kExtended, 0x0240, 0, Mark::kOneSource},
    {DeviceKind::kS, 0, 999, Space::kExtended, 0x0280, 0, Mark::kOneSource},
    {DeviceKind::kD, 8000, 8255, Space::kExtended, 0x0E00, 2, Mark::kOneSource},
    {DeviceKind::kTN, 0, 255, Space::kExtended, 0x1000, 2, Mark::kOneSource},
    {DeviceKind::kD, 0, 7999, Space::kExtended, 0x4000, 2, Mark::kOneSource},
};
inline constexpr Row kFx3FamilyAlsoRows[] = {
    FXCLIENT_CLASSIC_ROWS(1023),
    {DeviceKind::kM, 1024, 1535, Space::kClassic, 0x0180, 0, Mark::kInferred},
    {DeviceKind::kM, 8000, 8255, Space::kExtended, 0x8C00, 0, Mark::kDisputed},
    {DeviceKind::kD, 8000, 8255, Space::kExtended, 0x8000, 2, Mark::kDisputed},
};

#undef FXCLIENT_CLASSIC_ROWS

inline constexpr FamilyMap kFamilies[] = {
    {Family::kFX1S, "FX1S", kFx1sRanges, kClassicFamilyRows, 0, 64, 32, Mark::kInferred},
    {Family::kFX1N, "FX1N", kFx1nRanges, kClassicFamilyRows, 0, 64, 32, Mark::kInferred},
    {Family::kFX2N, "FX2N", kFx2nRanges, kClassicFamilyRows, 0, 64, 32, Mark::kInferred},
    {Family::kFX3G, "FX3G", kFx3gRanges, kFx3FamilyRows, 0x8000, 64, 64, Mark::kInferred},
    {Family::kFX3U, "FX3U", kFx3uRanges, kFx3FamilyRows, 0x8000, 64, 64, Mark::kInferred},
};

// The map of a family; nullptr for kAuto.
const FamilyMap* familyMap(Family f);

// Where one device lies under a family's map.
struct Place {
    const Row* row;
    Space space;
    uint32_t byteAddress;  // the byte holding a bit device, the first byte of a value
    uint8_t bitInByte;     // bit devices: 0-7
    uint32_t bytes;        // bytes of one value (1 for a bit device's byte)
};

// The first row of the family that holds the device (the word of a
// bit-of-word device), or nullopt.
std::optional<Place> locate(const FamilyMap& fam, const Device& d);

// The force command's bit address of a bit device's place.
uint32_t forceBitAddress(const FamilyMap& fam, const Place& p);

// The rows a family's PLC answers beside its own (the tables above); empty
// for kAuto.
std::span<const Row> alsoAnswered(Family f);

// ---- Model codes ------------------------------------------------------------

// D8001 (or D8101) model codes: a code whose value / 1000 is `prefix` names
// the family ("26xxx" is FX1N).
struct ModelCode {
    uint16_t register_;  // 8001 or 8101
    uint16_t prefix;     // value / 1000
    Family family;
    Mark mark;
};

// D8101 first: FX3 PLCs answer D8001 with an FX2N code for compatibility.
// No source at all was found for the two D8101 codes: they are placeholders
// until a PLC or a document confirms them.
inline constexpr ModelCode kModelCodes[] = {
    {8101, 16, Family::kFX3U, Mark::kNoSource},  {8101, 28, Family::kFX3G, Mark::kNoSource},
    {8001, 22, Family::kFX1S, Mark::kOneSource}, {8001, 26, Family::kFX1N, Mark::kSure},
    {8001, 24, Family::kFX2N, Mark::kOneSource},
};

}  // namespace fxclient::map

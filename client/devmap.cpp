/*
 * Answers questions about the device tables of devmap.h: which map a family has, where a device
 * lies in it, how many bytes a frame may carry, and which bit address the force command uses.
 * locate walks a family's rows in order and builds a Place from the first row that holds the
 * device. forceBitAddress then turns a bit device's Place into the force command's bit number.
 * familyFrameLimits uses the family's own figures, and for a family without a map it uses the
 * smallest figures of all families.
 */
#include "devmap.h"

#include <algorithm>

namespace fxclient::map {

// Names for reports; a value outside the five marks prints as "?".
std::string_view markName(Mark m) {
    switch (m) {
        case Mark::kSure:
            return "sure";
        case Mark::kOneSource:
            return "one source";
        case Mark::kInferred:
            return "inferred";
        case Mark::kDisputed:
            return "disputed";
        case Mark::kNoSource:
            return "no source found";
    }
    return "?";
}

const FamilyMap* familyMap(Family f) {
    for (const FamilyMap& fam : kFamilies) {
        if (fam.family == f) {
            return &fam;
        }
    }
    return nullptr;
}

}  // namespace fxclient::map

namespace fxclient {

FrameLimits familyFrameLimits(Family f) {
    if (const map::FamilyMap* fam = map::familyMap(f)) {
        return {fam->frameBytes, fam->classicWriteBytes};
    }
    // Without a family, the smallest figure of every family is used (64 and 32 with the current
    // table), so no frame exceeds what any known family accepts.
    FrameLimits least{0xFF, 0xFF};
    for (const map::FamilyMap& fam : map::kFamilies) {
        least.frameBytes = std::min<uint32_t>(least.frameBytes, fam.frameBytes);
        least.classicWriteBytes =
            std::min<uint32_t>(least.classicWriteBytes, fam.classicWriteBytes);
    }
    return least;
}

}  // namespace fxclient

namespace fxclient::map {

// Rows are tried in order and the first that holds the device wins. For FX2N, M1030 falls in the
// M1024-3071 row at 0x0080: index 6 gives byte 0x0080, bit 6. D600 falls in the row at 0x4400:
// 0x4400 + 88 * 2 gives 0x44B0, 2 bytes.
std::optional<Place> locate(const FamilyMap& fam, const Device& d) {
    for (const Row& row : fam.rows) {
        if (row.kind != d.kind || d.number < row.first || d.number > row.last) {
            continue;
        }
        const uint32_t index = d.number - row.first;
        if (row.width == 0) {
            return Place{&row, row.space, row.base + index / 8, static_cast<uint8_t>(index % 8), 1};
        }
        return Place{&row, row.space, row.base + index * row.width, 0, row.width};
    }
    return std::nullopt;
}

std::span<const Row> alsoAnswered(Family f) {
    switch (f) {
        case Family::kFX1S:
        case Family::kFX1N:
        case Family::kFX2N:
            return kClassicFamilyAlsoRows;
        case Family::kFX3G:
        case Family::kFX3U:
            return kFx3FamilyAlsoRows;
        default:  // kAuto; FX5 answers through SLMP's own map
            break;
    }
    return {};
}

// Only extended places subtract forceOrigin. FX3U M0 at 0x8800 gives (0x8800 - 0x8000) * 8 =
// 0x4000, and classic X0 at 0x0080 gives 0x400.
uint32_t forceBitAddress(const FamilyMap& fam, const Place& p) {
    const uint32_t origin = p.space == Space::kExtended ? fam.forceOrigin : 0;
    return (p.byteAddress - origin) * 8 + p.bitInByte;
}

}  // namespace fxclient::map

/*
 * Turns a device and a value type into a Layout: the runs of bytes in a protocol's family map that
 * the value covers, and the bit window inside them that holds it. parseTag splits "device:type"
 * text, and defaultType fills in the type when none is given. layOut checks the first and last
 * device against the map and refuses values that would join two family ranges. It then walks the
 * map rows through map::locate, giving one Region per row it touches. elementAcrossRegions refuses
 * layouts whose multi-byte elements would straddle two regions, and takeBits and putBits move bits
 * between the regions' bytes and 16-bit words.
 */
#include "layout.h"

#include "internal.h"

namespace fxclient {

TypeSpec defaultType(const Device& d) {
    TypeSpec t;
    // Bit devices default to bool, the 32-bit devices to int32, and every other device to int16.
    t.type = d.isBit() ? ValueType::kBool : d.is32Bit() ? ValueType::kInt32 : ValueType::kInt16;
    return t;
}

Result<TagRef> parseTag(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    // With no colon, find returns npos and substr(0, npos) keeps the whole text, so the device is
    // parsed alone and gets the default type.
    const size_t colon = trimmed.find(':');
    auto device = parseDevice(trimmed.substr(0, colon));
    if (!device) {
        return device.error();
    }
    if (colon == std::string_view::npos) {
        return TagRef{*device, defaultType(*device)};
    }
    auto type = parseType(trimmed.substr(colon + 1));
    if (!type) {
        return type.error();
    }
    return TagRef{*device, *type};
}

}  // namespace fxclient

namespace fxclient::detail {
namespace {

Error badType(const Device& d, const TypeSpec& t, const std::string& why) {
    return Error{ErrorCode::kBadType, d.name() + " as " + typeName(t) + ": " + why};
}

// Every type but bool occupies whole 16-bit words.
bool wordType(ValueType t) {
    return t != ValueType::kBool;
}

// The family's range that holds the device, or nullptr.
const DeviceRange* rangeOf(Family f, const Device& d) {
    for (const DeviceRange& r : familyRanges(f)) {
        if (r.kind == d.kind && d.number >= r.first && d.number <= r.last) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

Result<Layout> layOut(Family f, const Device& d, const TypeSpec& t) {
    return layOut(*map::familyMap(f), d, t);
}

Result<Layout> layOut(const map::FamilyMap& fam, const Device& d, const TypeSpec& t) {
    const Family f = fam.family;
    // The bit is cleared to -1 so that the register itself is range-checked, not the named bit.
    if (auto e = checkDeviceOn(fam, Device{d.kind, d.number, -1})) {
        return *std::move(e);
    }
    // A string is one element however large it is; its size comes from wordsPerElement. For
    // example, bool with count 10 gives valueBits 10.
    const uint64_t count = t.type == ValueType::kString ? 1 : t.count;
    const uint64_t elementBits = t.type == ValueType::kBool ? 1 : 16ull * t.wordsPerElement();
    Layout out;
    out.valueBits = static_cast<uint32_t>(count * elementBits);
    uint64_t units = 0;  // devices the tag covers
    uint32_t unitBits = 1;
    if (d.bit >= 0) {
        if (wordType(t.type)) {
            return badType(d, t, "a bit of a register is read as bool");
        }
        out.skipBits = static_cast<uint32_t>(d.bit);
        unitBits = 16;
        // Number of registers the bits reach into. For example, bit 14 with count 4 gives (14 + 4
        // + 15) / 16 = 2 registers, with skipBits 14.
        units = (static_cast<uint64_t>(d.bit) + count + 15) / 16;
    } else if (d.isBit()) {
        // One device per bit, so a word type on bit devices packs consecutive bit devices.
        units = out.valueBits;  // bool, or words packed from consecutive bits
    } else if (d.is32Bit()) {
        // A raw count must be even so that its words pair up into whole 32-bit counters.
        const bool fits = t.type == ValueType::kInt32 || t.type == ValueType::kUInt32 ||
                          (t.type == ValueType::kRaw && count % 2 == 0);
        if (!fits) {
            return badType(d, t, "C200-C255 hold 32-bit values: int32, uint32 or raw[2n]");
        }
        unitBits = 32;
        units = out.valueBits / 32;
    } else {
        if (!wordType(t.type)) {
            return badType(d, t,
                           "a register is not a bit; name one of its bits (" + d.name() + ".0-" +
                               d.name() + ".F) or take a register type");
        }
        unitBits = 16;
        units = out.valueBits / 16;
    }
    // For a one-device tag, lastNumber equals d.number and the end checks below are skipped.
    const uint64_t lastNumber = d.number + units - 1;
    if (lastNumber != d.number) {
        const Device last{d.kind,
                          static_cast<uint32_t>(std::min<uint64_t>(lastNumber, 0xFFFFFFFFu)), -1};
        if (auto e = checkDeviceOn(fam, last)) {
            return Error{e->code, d.name() + " as " + typeName(t) + " runs to " + last.name() +
                                      ": " + e->message};
        }
        // One value never joins two ranges (D7999 and the special D8000).
        const DeviceRange* range = rangeOf(f, d);
        if (range != rangeOf(f, last)) {
            return Error{ErrorCode::kOutOfRange, d.name() + " as " + typeName(t) + " runs to " +
                                                     last.name() + ", past the end of " +
                                                     Device{d.kind, range->first, -1}.name() + "-" +
                                                     Device{d.kind, range->last, -1}.name()};
        }
    }
    uint64_t n = d.number;
    // Emits one region per map row the tag touches. Each region takes devices up to the end of its
    // row or up to the tag's last device, whichever comes first.
    while (n <= lastNumber) {
        const Device at{d.kind, static_cast<uint32_t>(n), -1};
        const auto place = map::locate(fam, at);
        if (!place) {
            return Error{ErrorCode::kUnsupported,
                         at.name() + ": no known address on " + std::string(fam.name)};
        }
        const map::Row& row = *place->row;
        const uint64_t take = std::min<uint64_t>(lastNumber, row.last) - n + 1;
        Region r{row.space,
                 place->byteAddress,
                 0,
                 place->bitInByte,
                 0,
                 d.kind,
                 static_cast<uint32_t>(n),
                 row.width,
                 &row,
                 rangeOf(f, at)};
        // On a bit row the bytes cover firstBit plus the devices, rounded up. For example,
        // firstBit 3 and take 10 give (3 + 10 + 7) / 8 = 2 bytes.
        if (row.width == 0) {
            r.bits = static_cast<uint32_t>(take);
            r.bytes = static_cast<uint32_t>((r.firstBit + take + 7) / 8);
        } else {
            // The row's bytes per device must match the unit chosen above; for example, 32-bit
            // counters need a row 4 bytes wide.
            if (row.width * 8u != unitBits) {
                return Error{ErrorCode::kUnsupported, at.name() + ": the map's width does not fit"};
            }
            r.bytes = static_cast<uint32_t>(take * row.width);
            r.bits = r.bytes * 8;
        }
        // The programming port's rows lie in a 16-bit space; MC protocol's
        // own map puts the R registers above it (protocols/mc1e/protocol_mc1e.cpp)
        // and SLMP's gives each FX5 device type 64 KiB (protocols/slmp).
        if (uint64_t{r.address} + r.bytes > 0x1000000) {
            return Error{ErrorCode::kUnsupported, at.name() + ": beyond the map's address space"};
        }
        out.regions.push_back(r);
        n += take;
    }
    return out;
}

uint32_t elementBytes(const Device& d, const TypeSpec& t) {
    // Bits stand alone, so each bit device or bool element counts as 1 byte.
    if (d.isBit() || t.type == ValueType::kBool) {
        return 1;
    }
    return 2 * t.wordsPerElement();
}

std::optional<Error> elementAcrossRegions(const Device& d, const TypeSpec& t, const Layout& l) {
    const uint32_t element = elementBytes(d, t);
    uint64_t before = 0;
    // before is the byte count of all regions ahead of region k. If it is not a multiple of the
    // element size, that boundary cuts an element: an int32 (4 bytes) over regions of 6 and 2
    // bytes gives 6 % 4 = 2 and is refused.
    for (size_t k = 1; k < l.regions.size(); ++k) {
        before += l.regions[k - 1].bytes;
        if (element > 1 && before % element != 0) {
            const Region& a = l.regions[k - 1];
            const Region& b = l.regions[k];
            return Error{ErrorCode::kUnsupported,
                         d.name() + " as " + typeName(t) + ": a value would span " +
                             deviceText(a.kind, a.firstNumber + a.bytes / a.width - 1) + " and " +
                             deviceText(b.kind, b.firstNumber) +
                             ", which are not adjacent in the PLC's map (two frames, two "
                             "commands); read and write them as separate tags"};
        }
    }
    return std::nullopt;
}

std::vector<uint16_t> takeBits(std::span<const uint8_t> bytes, uint64_t start, uint64_t bits) {
    std::vector<uint16_t> words(static_cast<size_t>((bits + 15) / 16));
    // Fast path: when the start is byte-aligned and the bits fill whole words, each word is a
    // little-endian byte pair.
    if (start % 8 == 0 && bits % 16 == 0) {
        for (size_t i = 0; i < words.size(); ++i) {
            const size_t b = static_cast<size_t>(start / 8) + 2 * i;
            words[i] = static_cast<uint16_t>(bytes[b] | bytes[b + 1] << 8);
        }
        return words;
    }
    // Otherwise the bits are copied one at a time. The words start at zero, so only the set bits
    // need writing.
    for (size_t i = 0; i < bits; ++i) {
        const auto at = static_cast<size_t>(start + i);
        if ((bytes[at / 8] >> (at % 8)) & 1) {
            words[i / 16] = static_cast<uint16_t>(words[i / 16] | 1u << (i % 16));
        }
    }
    return words;
}

void putBits(std::span<uint8_t> bytes, uint64_t start, std::span<const uint16_t> words,
             uint64_t bits) {
    // Each bit is set or cleared on its own, which keeps the neighbouring bits of the first and
    // last byte. Bits of the last word beyond `bits` are ignored.
    for (size_t i = 0; i < bits; ++i) {
        const auto at = static_cast<size_t>(start + i);
        const auto mask = static_cast<uint8_t>(1u << (at % 8));
        if ((words[i / 16] >> (i % 16)) & 1) {
            bytes[at / 8] = static_cast<uint8_t>(bytes[at / 8] | mask);
        } else {
            bytes[at / 8] = static_cast<uint8_t>(bytes[at / 8] & ~mask);
        }
    }
}

}  // namespace fxclient::detail

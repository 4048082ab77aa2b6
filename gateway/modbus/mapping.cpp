/*
 * Builds and queries the map from Modbus addresses in the four tables to PLC devices.
 * Mapping::make checks each configured segment: which kinds fit its table, the PLC family's device
 * ranges, the address space and overlaps. It then clips the default layout to the family's ranges,
 * cuts it around those segments, and keeps everything sorted by table and address. With
 * highWordFirst it records in swapped_ the start address of each register pair whose two words are
 * exchanged. locate uses binary search to turn an address into a segment index, device and word,
 * and addressOf goes the other way by linear scan.
 */
#include "modbus/mapping.h"

#include <algorithm>
#include <array>

namespace fxgate::modbus {
namespace {

using fxclient::Device;
using fxclient::DeviceKind;
using fxclient::DeviceRange;
using fxclient::Error;
using fxclient::ErrorCode;
using fxclient::Family;

// tableName indexes this array with the Table value, and parseTable turns the index back into a
// Table.
constexpr std::array<std::string_view, 4> kTableNames = {"coils", "discrete_inputs",
                                                         "holding_registers", "input_registers"};

// One default row maps devices first..last of one kind to consecutive addresses from address. make
// clips each row to every matching family range.
struct DefaultRow {
    Table table;
    uint32_t address;
    DeviceKind kind;
    uint32_t first;
    uint32_t last;
};

// The default layout (mapping.h and docs/fxgate-modbus.md describe it).
constexpr DefaultRow kDefaults[] = {
    {Table::kHoldingRegisters, 0, DeviceKind::kD, 0, 7999},
    {Table::kHoldingRegisters, 8000, DeviceKind::kD, 8000, 8511},
    {Table::kCoils, 0, DeviceKind::kM, 0, 7679},
    {Table::kCoils, 8000, DeviceKind::kM, 8000, 8511},
    {Table::kCoils, 10000, DeviceKind::kY, 0, 0377},
    {Table::kCoils, 20000, DeviceKind::kS, 0, 4095},
    {Table::kDiscreteInputs, 0, DeviceKind::kX, 0, 0377},
    {Table::kDiscreteInputs, 10000, DeviceKind::kTS, 0, 511},
    {Table::kDiscreteInputs, 20000, DeviceKind::kCS, 0, 255},
    {Table::kInputRegisters, 0, DeviceKind::kTN, 0, 511},
    {Table::kInputRegisters, 1000, DeviceKind::kCN, 0, 199},
    {Table::kInputRegisters, 1200, DeviceKind::kCN, 200, 255},
};

// Asks a Device of that kind, with number 0, whether it is a bit device.
bool isBitKind(DeviceKind k) {
    return Device{k, 0, -1}.isBit();
}

// kAuto uses the FX3U ranges.
std::span<const DeviceRange> rangesOf(Family f) {
    return fxclient::familyRanges(f == Family::kAuto ? Family::kFX3U : f);
}

std::string deviceText(DeviceKind k, uint32_t n) {
    return Device{k, n, -1}.name();
}

// Orders segments by table, then by start address. Both sorting and the binary search in locate
// depend on it.
bool before(const Segment& a, const Segment& b) {
    return a.table != b.table ? a.table < b.table : a.address < b.address;
}

// The parts of `s` outside addresses [cutFrom, cutTo), whole devices only.
void keepOutside(const Segment& s, uint32_t cutFrom, uint32_t cutTo, std::vector<Segment>& out) {
    // The cut misses the segment, so it is kept whole.
    if (cutTo <= s.address || cutFrom >= s.end()) {
        out.push_back(s);
        return;
    }
    if (cutFrom > s.address) {
        Segment head = s;
        // Only whole devices before the cut are kept. With address 0, 2 words per device and a cut
        // from 5, this gives count 2 (addresses 0-3), and address 4 is dropped.
        head.count = (cutFrom - s.address) / s.words;
        if (head.count > 0) {
            out.push_back(head);
        }
    }
    if (cutTo < s.end()) {
        // Rounds up to the first whole device at or past cutTo. With address 0, 2 words per device
        // and cutTo 5, skip is 3, so the tail starts at address 6.
        const uint32_t skip = (cutTo - s.address + s.words - 1) / s.words;
        if (skip < s.count) {
            Segment tail = s;
            tail.first += skip;
            tail.count -= skip;
            tail.address += skip * s.words;
            out.push_back(tail);
        }
    }
}

// Every mapping error is kBadValue, prefixed with the segment's description.
Error bad(const Segment& s, std::string why) {
    return Error{ErrorCode::kBadValue, "mapping " + s.describe() + ": " + why};
}

}  // namespace

std::string_view tableName(Table t) {
    // The Table value is used directly as the array index.
    return kTableNames[static_cast<size_t>(t)];
}

std::optional<Table> parseTable(std::string_view text) {
    for (size_t i = 0; i < kTableNames.size(); ++i) {
        if (kTableNames[i] == text) {
            return static_cast<Table>(i);
        }
    }
    return std::nullopt;
}

// Bit tables take bit kinds at one word each, except that X is kept out of coils. Register tables
// take D, TN and CN: 2 words for a 32-bit device, otherwise 1.
uint32_t wordsInTable(Table t, DeviceKind kind, uint32_t number) {
    if (isBitTable(t)) {
        if (!isBitKind(kind)) {
            return 0;
        }
        return t == Table::kCoils && kind == DeviceKind::kX ? 0 : 1;
    }
    if (kind != DeviceKind::kD && kind != DeviceKind::kTN && kind != DeviceKind::kCN) {
        return 0;
    }
    return Device{kind, number, -1}.is32Bit() ? 2 : 1;
}

TagSpan tagSpan(const fxclient::TypeSpec& t) {
    // A count of 0 is treated as 1.
    const uint32_t count = std::max<uint32_t>(t.count, 1);
    if (t.type == fxclient::ValueType::kString) {
        return {count, 0};  // count is the string's registers
    }
    const uint32_t per = t.wordsPerElement();
    // The second field counts the 2-word elements. For example, count 3 of a 2-word type gives {6,
    // 3}, and a 1-word type gives 0.
    return {per * count, per == 2 ? count : 0};
}

uint32_t tagDevices(const Device& d, const fxclient::TypeSpec& t) {
    const uint32_t units = tagSpan(t).units;
    // For example, bit 12 with 8 units covers (12+8+15)/16 = 2 registers. On a 32-bit device, 3
    // units need (3+1)/2 = 2 devices.
    const uint32_t n = d.bit >= 0    ? (static_cast<uint32_t>(d.bit) + units + 15) / 16
                       : d.is32Bit() ? (units + 1) / 2
                                     : units;
    return std::max<uint32_t>(n, 1);
}

std::string Segment::describe() const {
    if (count == 0) {
        return std::string(tableName(table)) + " " + std::to_string(address) + ": no devices";
    }
    return std::string(tableName(table)) + " " + std::to_string(address) + "-" +
           std::to_string(end() - 1) + ": " + deviceText(kind, first) + "-" +
           deviceText(kind, first + count - 1);
}

fxclient::Result<Mapping> Mapping::make(const MappingOptions& options) {
    const auto ranges = rangesOf(options.family);
    const auto inOneRange = [&](DeviceKind k, uint32_t first, uint32_t last) {
        return std::any_of(ranges.begin(), ranges.end(), [&](const DeviceRange& r) {
            return r.kind == k && first >= r.first && last <= r.last;
        });
    };

    // The configured segments, checked.
    std::vector<Segment> added = options.segments;
    // Works on copies. The words field is recomputed here, replacing whatever the options held.
    for (Segment& s : added) {
        if (s.count == 0) {
            return bad(s, "count must be at least 1");
        }
        s.words = wordsInTable(s.table, s.kind, s.first);
        if (s.words == 0) {
            return bad(s, std::string(deviceText(s.kind, s.first)) + " devices cannot appear in " +
                              std::string(tableName(s.table)));
        }
        const uint32_t last = s.first + s.count - 1;
        // The first and last devices must need the same words. For example, CN190 with count 20
        // reaches CN209 and is refused.
        if (wordsInTable(s.table, s.kind, last) != s.words) {
            return bad(s,
                       "16-bit counters (CN0-CN199) and 32-bit ones (CN200-CN255) "
                       "need separate segments");
        }
        if (!inOneRange(s.kind, s.first, last)) {
            // The first device past the run that the first one starts.
            uint32_t n = s.first;
            // n stops at the last device that still shares a range with first. The device reported
            // is n+1, or first itself when first lies in no range.
            while (n < last && inOneRange(s.kind, s.first, n + 1)) {
                ++n;
            }
            const auto err = fxclient::checkDevice(
                options.family == Family::kAuto ? Family::kFX3U : options.family,
                Device{s.kind, inOneRange(s.kind, s.first, s.first) ? n + 1 : s.first, -1});
            return bad(s, err ? err->message : "the devices are not one range of the PLC");
        }
        // Computed in 64 bits so that a large count cannot wrap.
        if (uint64_t{s.address} + uint64_t{s.count} * s.words > kAddressSpace) {
            return bad(s, "the addresses run past 65535");
        }
    }
    std::sort(added.begin(), added.end(), before);
    // After sorting, each segment only has to be checked against the one just before it in the
    // same table.
    for (size_t i = 1; i < added.size(); ++i) {
        if (added[i].table == added[i - 1].table && added[i].address < added[i - 1].end()) {
            return bad(added[i], "overlaps " + added[i - 1].describe());
        }
    }

    // The defaults, cut to the family's ranges and around the added segments.
    std::vector<Segment> all;
    if (options.defaults) {
        for (const DefaultRow& row : kDefaults) {
            for (const DeviceRange& r : ranges) {
                // Intersects the row with one family range. A D range ending at 511, for example,
                // would leave D0-511 of the first row.
                const uint32_t first = std::max(row.first, r.first);
                const uint32_t last = std::min(row.last, r.last);
                if (r.kind != row.kind || first > last) {
                    continue;
                }
                Segment s;
                s.table = row.table;
                s.kind = row.kind;
                s.words = wordsInTable(row.table, row.kind, row.first);
                // Shifts the start address by the devices clipped from the row's front, times
                // their words.
                s.address = row.address + (first - row.first) * s.words;
                s.first = first;
                s.count = last - first + 1;
                std::vector<Segment> pieces{s};
                // Each configured segment in the same table cuts every piece left so far.
                for (const Segment& a : added) {
                    if (a.table != s.table) {
                        continue;
                    }
                    std::vector<Segment> next;
                    for (const Segment& p : pieces) {
                        keepOutside(p, a.address, a.end(), next);
                    }
                    pieces = std::move(next);
                }
                all.insert(all.end(), pieces.begin(), pieces.end());
            }
        }
    }
    all.insert(all.end(), added.begin(), added.end());
    // The final order that locate's binary search relies on.
    std::sort(all.begin(), all.end(), before);

    Mapping m;
    m.segments_ = std::move(all);
    if (options.highWordFirst) {
        for (const Segment& s : m.segments_) {
            // Each 32-bit device is one swapped pair, recorded by its first address.
            for (uint32_t i = 0; s.words == 2 && i < s.count; ++i) {
                m.swapped_.emplace_back(s.table, s.address + 2 * i);
            }
        }
        for (const Device& d : options.pairs) {
            for (const Table t : {Table::kHoldingRegisters, Table::kInputRegisters}) {
                const auto lo = m.addressOf(t, d);
                const auto hi = m.addressOf(t, Device{d.kind, d.number + 1, -1});
                // Two 16-bit devices form a swapped pair only when both are mapped at adjacent
                // addresses of the same table.
                if (lo && hi && *hi == *lo + 1 && wordsInTable(t, d.kind, d.number) == 1) {
                    m.swapped_.emplace_back(t, *lo);
                }
            }
        }
        // Sorted and deduplicated, since a pair can be added both ways and locate searches it with
        // upper_bound.
        std::sort(m.swapped_.begin(), m.swapped_.end());
        m.swapped_.erase(std::unique(m.swapped_.begin(), m.swapped_.end()), m.swapped_.end());
    }
    return m;
}

std::optional<Source> Mapping::locate(Table t, uint32_t address) const {
    uint32_t a = address;
    if (!swapped_.empty()) {
        // The pair starting at `address`, or the one starting just before it.
        const auto it = std::upper_bound(swapped_.begin(), swapped_.end(), std::pair{t, address});
        if (it != swapped_.begin()) {
            const auto& [pt, start] = *std::prev(it);
            if (pt == t && address - start <= 1) {
                // Exchanges the pair's words. With a pair at 100, address 100 reads 101 and
                // address 101 reads 100.
                a = address == start ? start + 1 : start;
            }
        }
    }
    Segment key;
    key.table = t;
    key.address = a;
    // prev(it) is the last segment starting at or before a, which may belong to an earlier table.
    const auto it = std::upper_bound(segments_.begin(), segments_.end(), key, before);
    if (it == segments_.begin()) {
        return std::nullopt;
    }
    const Segment& s = *std::prev(it);
    if (s.table != t || a >= s.end()) {
        return std::nullopt;
    }
    const uint32_t offset = a - s.address;
    // offset / words gives the device and offset % words the word. With address 1200, first 200
    // and 2 words per device, address 1205 gives device 202, word 1.
    return Source{static_cast<uint32_t>(std::prev(it) - segments_.begin()),
                  s.first + offset / s.words, offset % s.words};
}

// Linear scan that ignores swapped_, so it returns the address before any exchange.
std::optional<uint32_t> Mapping::addressOf(Table t, const Device& d, uint32_t word) const {
    for (const Segment& s : segments_) {
        if (s.table == t && s.kind == d.kind && d.number >= s.first &&
            d.number < s.first + s.count && word < s.words) {
            return s.address + (d.number - s.first) * s.words + word;
        }
    }
    return std::nullopt;
}

}  // namespace fxgate::modbus

// Where a PLC's devices appear in the four Modbus tables.
//
// A mapping is a list of segments: devices first..first+count-1 of one kind
// at consecutive addresses of one table. Every PLC starts with the default
// layout below, cut to its family's ranges; the configuration may add
// segments (which take the place of the defaults they overlap) or drop the
// defaults altogether.
//
// Default layout (addresses are 0-based protocol addresses):
//   holding registers  D0-D7999 at 0-7999, D8000-D8511 at 8000-8511
//   coils              M0-M7679 at 0-7679, M8000-M8511 at 8000-8511,
//                      Y0-Y377 at 10000 + the octal number (Y17 at 10015),
//                      S0-S4095 at 20000-24095
//   discrete inputs    X0-X377 at the octal number (X17 at 15),
//                      TS0-TS511 at 10000-10511, CS0-CS255 at 20000-20255
//   input registers    TN0-TN511 at 0-511, CN0-CN199 at 1000-1199,
//                      CN200-CN255 at 1200-1311, two registers each
//
// Values of two registers (CN200-CN255, and the int32, uint32 and float32
// tags in the register tables, element by element) are low word first, as
// the PLC keeps them; with word order "high_first" the two registers of
// each such value change places. Strings and 16-bit values keep their
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelfx/fxclient.hpp"

namespace fxgate::modbus {

enum class Table : uint8_t { kCoils, kDiscreteInputs, kHoldingRegisters, kInputRegisters };

// "coils", "discrete_inputs", "holding_registers", "input_registers".
std::string_view tableName(Table t);
std::optional<Table> parseTable(std::string_view text);
inline bool isBitTable(Table t) {
    return t == Table::kCoils || t == Table::kDiscreteInputs;
}

// Highest protocol address + 1.
inline constexpr uint32_t kAddressSpace = 65536;

struct Segment {
    Table table = Table::kHoldingRegisters;
    uint32_t address = 0;  // first protocol address
    fxclient::DeviceKind kind = fxclient::DeviceKind::kD;
    uint32_t first = 0;       // first device number
    uint32_t count = 0;       // devices
    uint32_t words = 1;       // addresses per device: 2 for CN200-CN255 in a register table
    uint32_t sourceLine = 0;  // where the configuration set it; 0 for a default

    uint32_t end() const { return address + count * words; }  // one past the last address
    std::string describe() const;  // "holding_registers 0-7999: D0-D7999"
};

// Where one protocol address leads.
struct Source {
    uint32_t segment;  // index into Mapping::segments()
    uint32_t device;   // device number
    uint32_t word;     // 0 or 1: which word of a two-register value, low word first
};

struct MappingOptions {
    fxclient::Family family = fxclient::Family::kAuto;  // kAuto: the widest ranges (FX3U)
    bool defaults = true;
    bool highWordFirst = false;
    std::vector<Segment> segments;  // added by the configuration
    // Two-register values outside CN200-CN255 (the 32-bit and float tags):
    // their first device, whose registers change places with highWordFirst.
    std::vector<fxclient::Device> pairs;
};

class Mapping {
  public:
    // Checks the configured segments (a kind that fits its table, devices
    // that the family has, addresses inside 0-65535, no overlap among them)
    // and builds the mapping. The error names the segment.
    static fxclient::Result<Mapping> make(const MappingOptions& options);

    std::optional<Source> locate(Table t, uint32_t address) const;
    // The protocol address of a device's word in a table, if mapped there.
    std::optional<uint32_t> addressOf(Table t, const fxclient::Device& d, uint32_t word = 0) const;

    std::span<const Segment> segments() const { return segments_; }

  private:
    std::vector<Segment> segments_;                    // sorted by table, then address
    std::vector<std::pair<Table, uint32_t>> swapped_;  // first address of each swapped pair, sorted
};

// Registers (or bits) one device of `kind` takes in table `t`; 0 when the
// kind does not belong in the table.
uint32_t wordsInTable(Table t, fxclient::DeviceKind kind, uint32_t number);

// How a tag's value lies in the Modbus tables: `units` registers (bits for
// bool), and `pairs` two-register numbers (int32, uint32, float32: one per
// element) that word order applies to. A string:N is N registers and no
// pairs. The one reckoning of a tag's size for reads, writes and word order.
struct TagSpan {
    uint32_t units = 0;
    uint32_t pairs = 0;
};
TagSpan tagSpan(const fxclient::TypeSpec& t);
// The devices a tag at `d` covers (at least 1): its registers, its
// relays, or the registers that hold its bits.
uint32_t tagDevices(const fxclient::Device& d, const fxclient::TypeSpec& t);

}  // namespace fxgate::modbus

/*
 * Turns one Modbus request PDU for a unit id into a reply PDU by reading from or writing to a PLC
 * through the Backend. handle finds the unit and the function in kFunctions, and checks the
 * length, the quantity and the address span. It then hands a Request to read or write. Both call
 * resolve, which maps every address through the unit's Mapping to a segment, device and word, and
 * runs, which groups items so each group becomes one backend call. write does every check first
 * and makes a single Backend::write call, so a refused request sends nothing to the PLC.
 */
#include "modbus/handler.h"

#include <algorithm>
#include <optional>

namespace fxgate::modbus {
namespace {

using fxclient::Device;
using fxclient::DeviceKind;
using fxclient::ErrorCode;
using fxclient::ValueType;

enum Function : uint8_t {
    kReadCoils = 0x01,
    kWriteSingleCoil = 0x05,
    kWriteSingleRegister = 0x06,
    kWriteMultipleCoils = 0x0F,
};

// The functions the server answers, with their table and largest quantity.
struct FunctionInfo {
    uint8_t code;
    Table table;
    // kRead is a 5-byte PDU of address and quantity. kWriteSingle puts the value where the
    // quantity would be. kWriteMultiple adds a byte count at byte 5 and then the data.
    enum Shape { kRead, kWriteSingle, kWriteMultiple } shape;
    // The largest quantity accepted. It is 1 for single writes, where handle sets the quantity to
    // 1 itself.
    uint32_t limit;
};
constexpr FunctionInfo kFunctions[] = {
    {0x01, Table::kCoils, FunctionInfo::kRead, kMaxReadBits},
    {0x02, Table::kDiscreteInputs, FunctionInfo::kRead, kMaxReadBits},
    {0x03, Table::kHoldingRegisters, FunctionInfo::kRead, kMaxReadRegisters},
    {0x04, Table::kInputRegisters, FunctionInfo::kRead, kMaxReadRegisters},
    {0x05, Table::kCoils, FunctionInfo::kWriteSingle, 1},
    {0x06, Table::kHoldingRegisters, FunctionInfo::kWriteSingle, 1},
    {0x0F, Table::kCoils, FunctionInfo::kWriteMultiple, kMaxWriteBits},
    {0x10, Table::kHoldingRegisters, FunctionInfo::kWriteMultiple, kMaxWriteRegisters},
};

// Linear search of kFunctions. nullptr means the code is not served, and handle answers it with
// exception 01.
const FunctionInfo* functionInfo(uint8_t code) {
    for (const FunctionInfo& f : kFunctions) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

// Reads a big-endian word from bytes at and at+1. The caller must have checked that both bytes
// exist, as handle's length check does.
uint16_t be16(std::span<const uint8_t> p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

// Appends the low 16 bits of v, high byte first. Higher bits are dropped.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

Reply exception(uint8_t function, Exception code, std::string why) {
    return exceptionReply(function, code, std::move(why));
}

// A malformed reply carries no PDU, only the reason.
Reply malformed(std::string why) {
    Reply r;
    r.kind = Reply::Kind::kMalformed;
    r.why = std::move(why);
    return r;
}

// The exception that tells a client why the PLC side failed.
Exception exceptionFor(ErrorCode code) {
    switch (code) {
        case ErrorCode::kTimeout:
        case ErrorCode::kTransportDown:
            return Exception::kGatewayTargetFailed;
        case ErrorCode::kBadName:
        case ErrorCode::kOutOfRange:
        case ErrorCode::kReadOnly:
            return Exception::kIllegalDataAddress;
        case ErrorCode::kBadType:
        case ErrorCode::kBadValue:
            return Exception::kIllegalDataValue;
        case ErrorCode::kNak:
        case ErrorCode::kChecksum:
        case ErrorCode::kInvalidReply:
        case ErrorCode::kUnsupported:
        // These codes fall out of the switch to the 04 below. So would any value the switch does
        // not list.
        case ErrorCode::kOutcomeUnknown:
            break;
    }
    return Exception::kServerDeviceFailure;
}

// The exception for a write that failed on the PLC side: 0B only when
// nothing was sent (the line was busy or stopped, or the write's deadline
// passed before it started); 04 when it may have reached the PLC (no
// acknowledgement in time) or the PLC refused it.
Exception writeExceptionFor(ErrorCode code) {
    // Only these two codes differ from exceptionFor. kTransportDown still gives 0B.
    if (code == ErrorCode::kTimeout || code == ErrorCode::kOutcomeUnknown) {
        return Exception::kServerDeviceFailure;
    }
    return exceptionFor(code);
}

// Address text for messages. For example, address 10 with quantity 3 gives "10-12", and quantity 1
// gives just "10".
std::string range(uint32_t address, uint32_t quantity) {
    return quantity == 1 ? std::to_string(address)
                         : std::to_string(address) + "-" + std::to_string(address + quantity - 1);
}

// One address of a request and where it leads.
struct Item {
    // Comes from Mapping::locate: the segment index, the device number and the word within the
    // device.
    Source src;
    // The kind is copied from the item's segment, so indexOf can match items against a tag's
    // device kind.
    DeviceKind kind;
    uint16_t value = 0;  // register value, or 0/1 for a bit
};

// Consecutive items of one segment: devices lo..hi.
struct Run {
    // begin and end are a half-open range of item indexes. lo and hi are the smallest and largest
    // device numbers among those items.
    size_t begin;
    size_t end;
    uint32_t lo;
    uint32_t hi;
};

// A new run starts whenever an item's segment differs from that of the current run's first item.
// lo..hi may span devices that no item names: items for D10 and D12 give lo 10 and hi 12, and the
// callers index by device - lo.
std::vector<Run> runs(const std::vector<Item>& items) {
    std::vector<Run> out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (out.empty() || items[out.back().begin].src.segment != items[i].src.segment) {
            out.push_back({i, i + 1, items[i].src.device, items[i].src.device});
        } else {
            Run& r = out.back();
            r.end = i + 1;
            r.lo = std::min(r.lo, items[i].src.device);
            r.hi = std::max(r.hi, items[i].src.device);
        }
    }
    return out;
}

// The (device, word) units a tag occupies in a table, in value order (low
// word first); empty when the tag does not live in that kind of table.
std::vector<std::pair<uint32_t, uint32_t>> tagUnits(const TagInfo& t, Table table) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // 0 means the tag's device kind cannot appear in this table at all. 2 means a 32-bit device
    // (two words per device).
    const uint32_t words = wordsInTable(table, t.device.kind, t.device.number);
    if (words == 0) {
        return out;
    }
    if (t.device.bit >= 0) {
        // Bits of a register: the registers that hold them.
        if (!isBitTable(table)) {
            // The index of the last register the bits reach. For example, bit 14 with count 4
            // covers bits 14..17, so last = 17/16 = 1, and the registers are number and number+1.
            const uint32_t last = (static_cast<uint32_t>(t.device.bit) + t.type.count - 1) / 16;
            for (uint32_t k = 0; k <= last; ++k) {
                out.emplace_back(t.device.number + k, 0);
            }
        }
        return out;
    }
    // For a whole-device tag, a bool lives only in bit tables and any other type lives only in
    // register tables.
    if (isBitTable(table) != (t.type.type == ValueType::kBool)) {
        return out;
    }
    // For a string this is its register count. For other types it is wordsPerElement times the
    // element count.
    const uint32_t n = tagSpan(t.type).units;
    for (uint32_t k = 0; k < n; ++k) {
        // On a 32-bit device the units alternate low and high word. Units 0..3 give (n,0), (n,1),
        // (n+1,0) and (n+1,1).
        if (words == 2) {
            out.emplace_back(t.device.number + k / 2, k % 2);
        } else {
            out.emplace_back(t.device.number + k, 0);
        }
    }
    return out;
}

// Where each address of a request leads, or the exception for the first
// one that is not mapped. `values` (writes) go with their addresses.
std::optional<Reply> resolve(const Unit& u, uint8_t function, Table table, uint32_t address,
                             uint32_t quantity, const std::vector<uint16_t>& values,
                             std::vector<Item>& items) {
    items.reserve(quantity);
    for (uint32_t i = 0; i < quantity; ++i) {
        // locate already applies any swapped pair, so an item's word can differ from the order of
        // its address.
        const auto src = u.mapping.locate(table, address + i);
        if (!src) {
            return exception(function, Exception::kIllegalDataAddress,
                             u.plcName + ": " + std::string(tableName(table)) + " " +
                                 std::to_string(address + i) + " is not mapped");
        }
        // Reads pass no values and get 0. Writes pass one value per address, so values[i] lines up
        // with address + i.
        items.push_back({*src, u.mapping.segments()[src->segment].kind,
                         values.empty() ? uint16_t{0} : values[i]});
    }
    // nullopt means every address was mapped and items holds one entry per address, in request
    // order.
    return std::nullopt;
}

// Bounds are inclusive. One matching range of the same kind is enough.
bool inWritable(const Unit& u, DeviceKind kind, uint32_t device) {
    return std::any_of(u.writable.begin(), u.writable.end(), [&](const WritableRange& w) {
        return w.kind == kind && device >= w.first && device <= w.last;
    });
}

}  // namespace

// For a single write, handle first reads the value into quantity and then moves it into values.
struct Handler::Request {
    uint8_t function;
    Table table;
    uint32_t address;
    uint32_t quantity;
    std::vector<uint16_t> values;  // writes: registers, or 0/1 per coil
};

// Sets the high bit of the function code. For example, function 0x03 with code 02 gives the PDU
// 0x83 0x02.
Reply exceptionReply(uint8_t function, Exception code, std::string why) {
    Reply r;
    r.kind = Reply::Kind::kException;
    r.pdu = {static_cast<uint8_t>(function | 0x80), static_cast<uint8_t>(code)};
    r.why = std::move(why);
    return r;
}

bool isSupportedFunction(uint8_t function) {
    return functionInfo(function) != nullptr;
}

// backend_ is a reference, so the Backend must outlive the Handler.
Handler::Handler(std::vector<Unit> units, Backend& backend)
    : units_(std::move(units)), backend_(backend) {}

const Unit* Handler::findUnit(uint8_t id) const {
    for (const Unit& u : units_) {
        if (u.id == id) {
            return &u;
        }
    }
    return nullptr;
}

Reply Handler::handle(uint8_t unitId, std::span<const uint8_t> pdu, std::string_view client) const {
    if (pdu.empty()) {
        return malformed("empty request");
    }
    const uint8_t fc = pdu[0];
    const Unit* unit = findUnit(unitId);
    // The unit is checked before the function code, so any request to an unknown unit id gets 0A,
    // even one with an unsupported function.
    if (unit == nullptr) {
        return exception(fc, Exception::kGatewayPathUnavailable,
                         "no PLC of this gateway has unit id " + std::to_string(unitId));
    }
    const FunctionInfo* f = functionInfo(fc);
    if (f == nullptr) {
        return exception(fc, Exception::kIllegalFunction,
                         "function " + std::to_string(fc) + " is not supported");
    }
    const bool multiple = f->shape == FunctionInfo::kWriteMultiple;
    const size_t fixed = multiple ? 6 : 5;
    // For multiple writes, the byte count at pdu[5] sets the expected length. A 0x10 request with
    // byte count 4 must be 10 bytes long. A 5-byte multiple write is compared against 6 and is
    // malformed without pdu[5] ever being read.
    const size_t expected = multiple && pdu.size() >= 6 ? fixed + pdu[5] : fixed;
    if (pdu.size() != expected) {
        return malformed("function " + std::to_string(fc) + ": " + std::to_string(pdu.size()) +
                         " bytes, " + std::to_string(expected) + " expected");
    }

    // The length check guarantees bytes 1..4, which hold the address and the quantity (or the
    // value for single writes).
    Request r{fc, f->table, be16(pdu, 1), be16(pdu, 3), {}};
    if (f->shape == FunctionInfo::kWriteSingle) {
        const auto v = static_cast<uint16_t>(r.quantity);
        r.quantity = 1;
        // A coil accepts only 0xFF00 (on) or 0x0000 (off). The stored value becomes 1 or 0.
        if (fc == kWriteSingleCoil && v != 0xFF00 && v != 0x0000) {
            return exception(fc, Exception::kIllegalDataValue,
                             "a coil is written 0xFF00 (on) or 0x0000 (off)");
        }
        r.values.push_back(fc == kWriteSingleCoil ? (v == 0xFF00 ? 1 : 0) : v);
        // Single writes skip the quantity and address-span checks below.
        return write(*unit, r, client);
    }
    const bool coils = isBitTable(f->table);
    const uint32_t bytes = multiple ? pdu[5] : 0;
    // Data bytes a multiple write must carry. For example, 10 coils need (10+7)/8 = 2 bytes, and 3
    // registers need 6 bytes.
    const uint32_t need = coils ? (r.quantity + 7) / 8 : r.quantity * 2;
    // A quantity of 0 fails here. Reads have bytes 0, but for them the byte-count test is skipped.
    if (r.quantity < 1 || r.quantity > f->limit || (multiple && bytes != need)) {
        return exception(fc, Exception::kIllegalDataValue,
                         "quantity " + std::to_string(r.quantity) + " (1-" +
                             std::to_string(f->limit) + ")" +
                             (multiple ? " with " + std::to_string(bytes) + " data bytes" : ""));
    }
    // Both values come from 16-bit fields, so the sum cannot wrap in 32 bits.
    if (r.address + r.quantity > kAddressSpace) {
        return exception(fc, Exception::kIllegalDataAddress,
                         "addresses " + range(r.address, r.quantity) + " run past 65535");
    }
    if (!multiple) {
        return read(*unit, r);
    }
    for (uint32_t i = 0; i < r.quantity; ++i) {
        // Coils are packed least significant bit first: coil i is bit i%8 of data byte i/8, so
        // coil 9 is bit 1 of the second data byte.
        r.values.push_back(coils ? static_cast<uint16_t>(pdu[6 + i / 8] >> (i % 8) & 1)
                                 : be16(pdu, 6 + 2 * i));
    }
    return write(*unit, r, client);
}

Reply Handler::read(const Unit& u, const Request& r) const {
    std::vector<Item> items;
    if (auto refused = resolve(u, r.function, r.table, r.address, r.quantity, {}, items)) {
        return std::move(*refused);
    }
    const bool bits = isBitTable(r.table);
    // One backend call per run, covering every device from lo to hi.
    for (const Run& run : runs(items)) {
        const Segment& seg = u.mapping.segments()[items[run.begin].src.segment];
        const Device first{seg.kind, run.lo, -1};
        const uint32_t n = run.hi - run.lo + 1;
        if (bits) {
            auto got = backend_.readBits(u.plc, first, n);
            // A backend error is mapped by exceptionFor. Fewer values than asked for counts as a
            // device failure (04).
            if (!got || got->size() < n) {
                return got ? exception(r.function, Exception::kServerDeviceFailure, "short read")
                           : exception(r.function, exceptionFor(got.error().code),
                                       u.plcName + ": " + got.error().message);
            }
            for (size_t i = run.begin; i < run.end; ++i) {
                // The result is indexed by device offset from lo, so devices inside the run that
                // the request skipped are read but ignored.
                items[i].value = (*got)[items[i].src.device - run.lo] != 0 ? 1 : 0;
            }
        } else {
            auto got = backend_.readRegisters(u.plc, first, n);
            // Expects n devices times the words per device. For example, 3 32-bit counters need 6
            // values.
            if (!got || got->size() < size_t{n} * seg.words) {
                return got ? exception(r.function, Exception::kServerDeviceFailure, "short read")
                           : exception(r.function, exceptionFor(got.error().code),
                                       u.plcName + ": " + got.error().message);
            }
            for (size_t i = run.begin; i < run.end; ++i) {
                const Source& s = items[i].src;
                // For example, with 2 words per device and lo 200, device 201 word 1 is at index
                // (201-200)*2+1 = 3.
                items[i].value = (*got)[(s.device - run.lo) * seg.words + s.word];
            }
        }
    }

    Reply reply;
    reply.pdu.push_back(r.function);
    if (bits) {
        // Byte count, then coil i goes into bit i%8 of byte i/8, as in the request.
        reply.pdu.push_back(static_cast<uint8_t>((r.quantity + 7) / 8));
        reply.pdu.resize(2 + (r.quantity + 7) / 8, 0);
        for (uint32_t i = 0; i < r.quantity; ++i) {
            if (items[i].value != 0) {
                reply.pdu[2 + i / 8] = static_cast<uint8_t>(reply.pdu[2 + i / 8] | 1u << (i % 8));
            }
        }
    } else {
        // The quantity is at most the register read limit, so twice it is sent as a single byte.
        // Values go out in request order.
        reply.pdu.push_back(static_cast<uint8_t>(r.quantity * 2));
        for (const Item& it : items) {
            put16(reply.pdu, it.value);
        }
    }
    return reply;
}

Reply Handler::write(const Unit& u, const Request& r, std::string_view client) const {
    const auto refuse = [&](Exception code, std::string why) {
        return exception(r.function, code, u.plcName + ": " + std::move(why));
    };
    std::vector<Item> items;
    if (auto refused = resolve(u, r.function, r.table, r.address, r.quantity, r.values, items)) {
        return std::move(*refused);
    }
    const bool bits = isBitTable(r.table);
    // Finds the first request item at this device and word of this kind. The search is linear over
    // all items.
    const auto indexOf = [&](DeviceKind kind, uint32_t device,
                             uint32_t word) -> std::optional<size_t> {
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            if (it.kind == kind && it.src.device == device && it.src.word == word) {
                return i;
            }
        }
        return std::nullopt;
    };
    // The Modbus address of item i, used in messages.
    const auto address = [&](size_t i) {
        return std::string(tableName(r.table)) + " " + std::to_string(r.address + i);
    };

    // Every check before anything is sent. Each part of the request gets
    // its place (the index of its first address), so that the parts go out
    // in the request's order.
    std::vector<std::pair<size_t, PlannedWrite>> parts;
    // Marks items a whole-device tag takes, so the pass over the other items skips them.
    std::vector<bool> byTag(items.size(), false);
    for (const TagInfo& t : u.tags) {
        const auto units = tagUnits(t, r.table);
        std::vector<size_t> at;
        for (const auto& [device, word] : units) {
            // Only the tag units the request touches are collected, in the tag's unit order.
            if (const auto i = indexOf(t.device.kind, device, word)) {
                at.push_back(*i);
            }
        }
        if (at.empty()) {
            continue;
        }
        const std::string what =
            "tag '" + t.name + "' (" + t.device.name() + ", " + fxclient::typeName(t.type) + ")";
        // A read-only tag touched by even one address refuses the whole request.
        if (!t.writable) {
            return refuse(Exception::kIllegalDataAddress,
                          address(at.front()) + ": " + what + " is read-only");
        }
        // Items under a bit-of-register tag are not marked in byTag, so they go through the
        // writable-range check below.
        if (t.device.bit >= 0) {
            continue;  // a writable bit of a register: the register's own rules apply
        }
        // A partial overlap is refused. For example, a two-register tag at D200 with the request
        // covering only D201 fails here.
        if (at.size() != units.size()) {
            return refuse(Exception::kIllegalDataValue,
                          address(at.front()) + ": " + what + " is written whole, " +
                              std::to_string(units.size()) + (bits ? " coils" : " registers"));
        }
        std::vector<uint16_t> words;
        // at is in the tag's unit order (low word first), so words is in value order even where
        // request order differs.
        for (const size_t i : at) {
            byTag[i] = true;
            words.push_back(items[i].value);
        }
        fxclient::Value raw;
        raw.type = t.type;
        if (t.type.type == ValueType::kBool) {
            for (const uint16_t w : words) {
                raw.items.emplace_back(w != 0);
            }
        } else {
            auto decoded = fxclient::decodeWords(t.type, words);
            if (!decoded) {
                return refuse(Exception::kIllegalDataValue, what + ": " + decoded.error().message);
            }
            raw = std::move(*decoded);
        }
        // checkTag sends nothing. It yields the value that Backend::write will send for this tag.
        auto checked = backend_.checkTag(u.plc, t.index, raw);
        if (!checked) {
            return refuse(exceptionFor(checked.error().code),
                          what + ": " + checked.error().message);
        }
        if (t.type.type != ValueType::kBool) {
            // The registers as the PLC will hold them are the ones sent, or
            // the write is refused (a string's bytes after its end, ...).
            const auto stored = fxclient::encodeWords(t.type, *checked);
            // Encoding the checked value back must give exactly the words received. Otherwise the
            // client would be acknowledged for registers the PLC does not hold.
            if (!stored || *stored != words) {
                return refuse(Exception::kIllegalDataValue,
                              what + ": the registers sent cannot be stored as they are");
            }
        }
        // The tag's place is its lowest request index, which is not always at.front().
        const size_t first = *std::min_element(at.begin(), at.end());
        parts.push_back({first, PlannedWrite{t.device, std::move(*checked), t.index, what, words}});
    }

    // The rest must lie in the writable ranges; two-register values whole.
    std::vector<Item> raw;
    std::vector<size_t> rawAt;  // each raw item's index in the request
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (byTag[i]) {
            continue;
        }
        const Device d{it.kind, it.src.device, -1};
        // Each remaining item's device must lie in a writable range of its kind.
        if (!inWritable(u, it.kind, it.src.device)) {
            return refuse(Exception::kIllegalDataAddress,
                          address(i) + " (" + d.name() + ") is not writable");
        }
        // The other word of a 32-bit device must also be somewhere in the request.
        if (u.mapping.segments()[it.src.segment].words == 2 &&
            !indexOf(it.kind, it.src.device, 1 - it.src.word)) {
            return refuse(Exception::kIllegalDataValue,
                          d.name() + " holds 32 bits and is written whole, two registers");
        }
        raw.push_back(it);
        rawAt.push_back(i);
    }
    // Each run of the remaining items is laid out by device and split into parts.
    for (const Run& run : runs(raw)) {
        const Segment& seg = u.mapping.segments()[raw[run.begin].src.segment];
        const uint32_t n = run.hi - run.lo + 1;
        // Values in device order; a run may skip devices that a tag took.
        std::vector<uint16_t> words(size_t{n} * seg.words);
        std::vector<bool> have(words.size(), false);
        // items.size() marks a position with no request index.
        std::vector<size_t> firstAt(words.size(), items.size());
        for (size_t i = run.begin; i < run.end; ++i) {
            const size_t at = (raw[i].src.device - run.lo) * seg.words + raw[i].src.word;
            words[at] = raw[i].value;
            have[at] = true;
            firstAt[at] = rawAt[i];
        }
        // Each stretch of devices that the request covers is one part.
        size_t k = 0;
        // Splits the run into maximal stretches of filled positions. For example, with D10, D11
        // and D13 filled and lo 10, this gives the parts D10-D11 and D13.
        while (k < words.size()) {
            if (!have[k]) {
                ++k;
                continue;
            }
            size_t e = k;
            // The part's place is the smallest request index within the stretch.
            size_t place = items.size();
            while (e < words.size() && have[e]) {
                place = std::min(place, firstAt[e]);
                ++e;
            }
            // The number of devices in the stretch, counted from the device of position k.
            const uint32_t devices = static_cast<uint32_t>((e - k) / seg.words);
            const Device first{seg.kind, run.lo + static_cast<uint32_t>(k / seg.words), -1};
            PlannedWrite p;
            p.device = first;
            p.requested.assign(words.begin() + static_cast<ptrdiff_t>(k),
                               words.begin() + static_cast<ptrdiff_t>(e));
            // For messages, for example "D13" for one device or "D10-D11" for a stretch.
            p.what = devices == 1 ? first.name()
                                  : first.name() + "-" +
                                        Device{seg.kind, first.number + devices - 1, -1}.name();
            fxclient::TypeSpec type;
            type.count = devices;
            type.array = true;
            if (bits) {
                type.type = ValueType::kBool;
                for (const uint16_t b : p.requested) {
                    p.value.items.emplace_back(b != 0);
                }
            } else if (seg.words == 2) {
                type.type = ValueType::kUInt32;
                for (size_t i = 0; i + 1 < p.requested.size(); i += 2) {
                    // Low word first: requested {0x5678, 0x1234} becomes 0x12345678.
                    p.value.items.emplace_back(
                        int64_t{p.requested[i] | uint32_t{p.requested[i + 1]} << 16});
                }
            } else {
                type.type = ValueType::kRaw;
                for (const uint16_t w : p.requested) {
                    p.value.items.emplace_back(int64_t{w});
                }
            }
            p.value.type = type;
            parts.emplace_back(place, std::move(p));
            k = e;
        }
    }

    // Puts parts in the order of their first request address. The sort is stable, so equal places
    // keep the order they were added in.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PlannedWrite> plan;
    for (auto& [place, p] : parts) {
        plan.push_back(std::move(p));
    }
    // All parts go out as one backend job. A failure is mapped by writeExceptionFor.
    if (auto st = backend_.write(u.plc, std::move(plan), client); !st) {
        return refuse(writeExceptionFor(st.error().code), st.error().message);
    }

    Reply reply;
    reply.pdu.push_back(r.function);
    // The reply echoes the address. Single writes also echo the value (a coil as 0xFF00 or
    // 0x0000), and multiple writes echo the quantity.
    put16(reply.pdu, r.address);
    if (r.function == kWriteSingleCoil) {
        put16(reply.pdu, r.values[0] != 0 ? 0xFF00 : 0x0000);
    } else if (r.function == kWriteSingleRegister) {
        put16(reply.pdu, r.values[0]);
    } else {
        put16(reply.pdu, r.quantity);
    }
    return reply;
}

}  // namespace fxgate::modbus

// Picking the protocol the options name, and the protocols' names.
#include "protocol.h"

#include <algorithm>

#include "internal.h"
#include "protocols/mc1e/mc1e.h"

namespace fxclient::detail {

// A one-point run prints a single device; a longer run prints first-last, for example D100-D103
// for 4 points.
std::string DeviceRun::text() const {
    std::string s = deviceText(row->kind, first);
    if (points > 1) {
        s += "-" + deviceText(row->kind, first + points - 1);
    }
    return s;
}

Result<DeviceRun> deviceRunAt(std::span<const map::Row> rows, Family f, uint32_t address,
                              uint32_t bytes, std::string_view protocol) {
    // Finds the row whose byte span holds the address. A bit row spans one byte per eight devices,
    // rounded up, so 100 bits take 13 bytes.
    for (const map::Row& row : rows) {
        const uint32_t count = row.last - row.first + 1;
        const uint32_t span = row.width == 0 ? (count + 7) / 8 : count * row.width;
        if (address < row.base || address >= row.base + span) {
            continue;
        }
        const uint32_t offset = address - row.base;
        if (row.width != 0) {
            // On a word row the points are bytes / width; a trailing partial device is dropped.
            return DeviceRun{&row, row.first + offset / row.width, bytes / row.width};
        }
        // On a bit row the offset counts bytes of eight devices each. The run is clipped to the
        // row's last device and to the end of the family range that holds the first device, so it
        // never reaches into the next range.
        const uint32_t first = row.first + offset * 8;
        uint32_t last = row.last;
        // With the family still auto, FX3U's ranges are used for the clipping.
        for (const DeviceRange& range : familyRanges(f == Family::kAuto ? Family::kFX3U : f)) {
            if (range.kind == row.kind && first >= range.first && first <= range.last) {
                last = std::min(last, range.last);
            }
        }
        return DeviceRun{&row, first, std::min(bytes * 8, last - first + 1)};
    }
    return Error{ErrorCode::kUnsupported, "no device of " + std::string(protocol) + " lies there"};
}

Result<std::unique_ptr<ProtocolImpl>> makeProtocol(const Options& options) {
    // The family check runs before anything is built, so a protocol that cannot reach the family
    // never gets constructed.
    if (auto e = checkProtocolFamily(options.protocol, options.family)) {
        return *e;
    }
    switch (options.protocol) {
        case Protocol::kProgramming:
            return makeProgrammingProtocol();
        case Protocol::kComputerLink:
            return makeComputerLinkProtocol(options.link);
        case Protocol::kMc1e:
            return makeMc1eProtocol(options.mc, options.timeout);
        case Protocol::kSlmp:
            return makeSlmpProtocol(options.slmp, options.family);
    }
    // Reached only for a value outside the four protocols listed in the switch.
    return Error{ErrorCode::kUnsupported, "options: protocol " +
                                              std::string(protocolName(options.protocol)) +
                                              " is not built into this fxclient"};
}

}  // namespace fxclient::detail

namespace fxclient {

std::string_view protocolName(Protocol p) {
    switch (p) {
        case Protocol::kProgramming:
            return "programming";
        case Protocol::kComputerLink:
            return "computer-link";
        case Protocol::kMc1e:
            return "mc1e";
        case Protocol::kSlmp:
            return "slmp";
    }
    return "?";
}

Family widestFamily(Protocol p) {
    // SLMP's widest family is FX5U; every other protocol's is FX3U.
    return p == Protocol::kSlmp ? Family::kFX5U : Family::kFX3U;
}

std::optional<std::string> timeoutProblem(Protocol p, std::chrono::milliseconds timeout) {
    // Only MC protocol 1E has a lower bound on the time-out; every other protocol accepts any
    // value.
    if (p == Protocol::kMc1e && timeout < mc1e::kShortestTimeout) {
        return "MC protocol 1E needs a reply time-out of at least " +
               std::to_string(mc1e::kShortestTimeout.count()) + " ms, not " +
               std::to_string(timeout.count()) +
               " ms: the adapter's monitoring timer (250 ms steps) is set to half the time-out, "
               "so that the adapter's own error reply comes back before the client gives up";
    }
    return std::nullopt;
}

std::optional<Protocol> parseProtocol(std::string_view text) {
    // Case and surrounding whitespace are ignored, so " MC1E " matches mc1e.
    const std::string t = detail::lowerCase(detail::trim(text));
    for (const Protocol p :
         {Protocol::kProgramming, Protocol::kComputerLink, Protocol::kMc1e, Protocol::kSlmp}) {
        if (t == protocolName(p)) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<Error> checkProtocolFamily(Protocol p, Family f) {
    // The FX5 generation speaks SLMP on its Ethernet port, and SLMP is
    // spoken by nothing older.
    const bool fx5 = detail::slmpDeviceMap(f) != nullptr;
    if (p == Protocol::kSlmp && f != Family::kAuto && !fx5) {
        return Error{ErrorCode::kBadValue,
                     "slmp reaches FX5 PLCs only (FX5U, FX5UC, FX5UJ, FX5S), not " +
                         std::string(familyName(f)) + "; use fx5u, fx5uc, fx5uj, fx5s or auto"};
    }
    if (p != Protocol::kSlmp && fx5) {
        return Error{ErrorCode::kBadValue, std::string(protocolName(p)) + " does not reach " +
                                               std::string(familyName(f)) +
                                               ": an FX5 is reached over slmp (its Ethernet port)"};
    }
    // MC protocol 1E: the FX3 Ethernet adapters (FX3U-ENET-ADP, FX3U-ENET,
    // FX3GE's built-in port) are the only ones that speak it.
    if (p == Protocol::kMc1e && f != Family::kAuto && !mc1e::modelOfFamily(f)) {
        // modelOfFamily gives no model for a family that has no MC protocol 1E adapter; the auto
        // family skips this check.
        return Error{ErrorCode::kBadValue,
                     "mc1e reaches FX3 PLCs only (FX3U-ENET-ADP, FX3U-ENET, FX3GE), not " +
                         std::string(familyName(f)) + "; use fx3u, fx3g or auto"};
    }
    return std::nullopt;
}

}  // namespace fxclient

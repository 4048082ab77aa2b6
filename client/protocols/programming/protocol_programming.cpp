// The programming-port protocol behind the protocol seam: byte addresses of
// the family's map, '0'/'1'/'7'/'8' and the 'E' commands, ENQ/ACK.
#include <algorithm>

#include "fxlink/frames.h"
#include "internal.h"
#include "protocol.h"

namespace fxclient::detail {
namespace {

namespace fx = zel::fx;

std::string hex2(uint8_t b) {
    uint8_t d[2];
    fx::PutHex2(d, b);
    return std::string(reinterpret_cast<const char*>(d), 2);
}

// Holds no state. Reads, writes and forces become frames from frames.cpp. Model read, loop-back
// and remote run/stop are refused with kUnsupported.
class ProgrammingProtocol final : public ProtocolImpl {
  public:
    Protocol id() const override { return Protocol::kProgramming; }
    std::string describe() const override { return "programming port"; }

    const map::FamilyMap& deviceMap(Family f) const override { return *map::familyMap(f); }

    // Nonzero option values replace the family's defaults. Classic-space writes have their own
    // cap, separate from the frame limit that applies to everything else.
    uint32_t limit(Family f, const map::Row& row, bool write,
                   const Options& options) const override {
        const FrameLimits d = familyFrameLimits(f);
        const uint32_t frame = options.maxFrameBytes != 0 ? options.maxFrameBytes : d.frameBytes;
        if (write && row.space == map::Space::kClassic) {
            return options.maxClassicWriteBytes != 0 ? options.maxClassicWriteBytes
                                                     : d.classicWriteBytes;
        }
        return frame;
    }

    Result<Request> read(Family, map::Space space, uint32_t address,
                         uint32_t bytes) const override {
        Request r;
        r.frame = readFrame(space == map::Space::kExtended, address, bytes);
        r.reply = ReplyKind::kData;
        r.dataBytes = bytes;
        r.text = describeFrame(r.frame);
        return r;
    }

    Result<Request> write(Family, map::Space space, uint32_t address,
                          std::span<const uint8_t> data) const override {
        Request r;
        r.frame = writeFrame(space == map::Space::kExtended, address, data);
        r.text = describeFrame(r.frame);
        return r;
    }

    // The device is placed on the family's map first. Its force bit address must fit the 16 bits
    // that forceFrame() sends as two bytes.
    Result<Request> force(Family f, const Device& d, bool on) const override {
        const map::FamilyMap& fam = *map::familyMap(f);
        const auto place = map::locate(fam, d);
        if (!place) {
            return Error{ErrorCode::kUnsupported,
                         d.name() + ": no known address on " + std::string(fam.name)};
        }
        const uint32_t bitAddress = map::forceBitAddress(fam, *place);
        if (bitAddress > 0xFFFF) {
            return Error{ErrorCode::kUnsupported,
                         d.name() + ": no force address on " + std::string(fam.name)};
        }
        Request r;
        r.frame = forceFrame(place->space == map::Space::kExtended, on, bitAddress);
        r.text = describeFrame(r.frame);
        r.device = d.name();
        return r;
    }

    Request linkCheck() const override {
        Request r;
        r.frame = enqFrame();
        r.text = "ENQ";
        return r;
    }

    Result<Request> modelRead() const override { return unsupported("a model read command"); }
    Family familyOfModel(std::span<const uint8_t>, std::string*) const override {
        return Family::kAuto;
    }
    Result<Request> loopback(std::string_view) const override {
        return unsupported("a loopback command");
    }
    Result<Request> runStop(bool run) const override {
        return unsupported(run ? "remote RUN" : "remote STOP");
    }

    // A leading NAK completes the reply at once. Otherwise a data reply needs fx::DataReplyLength
    // characters, an ACK needs 1, and any other reply kind needs nothing.
    size_t replyNeeds(const Request& r, std::string_view got) const override {
        if (!got.empty() && static_cast<uint8_t>(got[0]) == fx::kNak) {
            return 0;
        }
        const size_t want = r.reply == ReplyKind::kData  ? fx::DataReplyLength(r.dataBytes)
                            : r.reply == ReplyKind::kAck ? 1
                                                         : 0;
        return want > got.size() ? want - got.size() : 0;
    }

    Result<std::vector<uint8_t>> takeReply(const Request& r, std::string_view reply,
                                           const std::string& where) const override {
        // Reads the first character, so the reply must hold at least one.
        const uint8_t first = static_cast<uint8_t>(reply[0]);
        if (first == fx::kNak) {
            return Error{ErrorCode::kNak, where + ": the PLC answered NAK (refused the request)"};
        }
        if (r.reply == ReplyKind::kAck) {
            if (first == fx::kAck) {
                return std::vector<uint8_t>{};
            }
            return Error{ErrorCode::kInvalidReply,
                         where + ": expected ACK, got a character 0x" + hex2(first)};
        }
        const auto* p = reinterpret_cast<const uint8_t*>(reply.data());
        const size_t expected = fx::DataReplyLength(r.dataBytes);
        // A status other than accepted or a sum error is described by length. A reply shorter than
        // expected is reported as cut short, and anything else as not a data frame.
        switch (fx::CheckDataReply(p, static_cast<uint32_t>(reply.size()), r.dataBytes)) {
            case fx::ReplyStatus::kAccepted:
                return replyData(reply);
            case fx::ReplyStatus::kSumError:
                return Error{ErrorCode::kChecksum, where + ": the reply's checksum is wrong"};
            default:
                return Error{ErrorCode::kInvalidReply,
                             where + ": " +
                                 (reply.size() < expected
                                      ? "the reply stopped after " + std::to_string(reply.size()) +
                                            " of " + std::to_string(expected) + " characters"
                                      : std::string("the reply is not a data frame"))};
        }
    }

    // Adds the characters of the request and of its data reply. The address and family do not
    // change either count.
    uint32_t readLineChars(Family, map::Space space, uint32_t, uint32_t bytes) const override {
        return readRequestChars(space == map::Space::kExtended) + dataReplyChars(bytes);
    }

  private:
    static Error unsupported(const std::string& what) {
        return Error{ErrorCode::kUnsupported, "the programming port has no " + what};
    }
};

}  // namespace

std::unique_ptr<ProtocolImpl> makeProgrammingProtocol() {
    return std::make_unique<ProgrammingProtocol>();
}

}  // namespace fxclient::detail

/*
 * Passes whole frames to and from the serial layer and turns a host IoRequest into a GatePlan for
 * a request frame. PlanGate comes first: it refuses what cannot be framed and otherwise fills the
 * plan. PutHeader writes the plan's address and byte count, and the caller puts data digits from
 * kDataOffset. PutTrailer then closes the frame and returns the length that SendFrame needs.
 */
#include "fxlink/frames.h"

namespace zel::fx {

int32_t SendFrame(const uint8_t* frame, uint32_t length, serial::Handle handle) {
    uint32_t written = 0;
    const int32_t rc = serial::SerWrite(handle, frame, length, &written);
    // A short write counts as failure: success needs the layer's OK and every character written.
    return rc == serial::kOk && written == length ? 0 : 2;
}

int32_t ReceiveFrame(uint8_t* buffer, uint32_t* count, serial::Handle handle) {
    // Capped at 0xFFFF: a *count of 70000 asks for 65535 characters.
    const uint16_t wanted = *count > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(*count);
    uint32_t received = 0;
    const int32_t rc = serial::SerRead(handle, buffer, wanted, &received);
    *count = rc != serial::kOk ? 0 : received < wanted ? received : wanted;
    return rc;
}

namespace {

// Whether `elementBits` is a width that rows of `kind` hold.
bool WidthFitsKind(char kind, int32_t elementBits) {
    switch (kind) {
        case 'P':
            return elementBits == 1 || elementBits == 8;
        case 'W':
            return elementBits == 16;
        case 'D':
            return elementBits == 16 || elementBits == 32;
        case 'L':
            return elementBits == 32;
        default:
            return false;
    }
}

}  // namespace

int32_t PlanGate(const IoRequest& io, bool single, bool write, GatePlan* plan) {
    const AddrDesc& addr = io.addr;
    const MemArea* row = memArea(addr.area);
    if (row == nullptr || !WidthFitsKind(row->kind, addr.elementBits)) {
        return 1;
    }
    // A bit number matters only to a single request of a bits area.
    if (single && row->kind == 'P' && (addr.bit < -1 || addr.bit > 7)) {
        return 1;
    }
    const uint32_t size = row->kind == 'P' ? 1 : static_cast<uint32_t>(addr.elementBits) / 8;
    const int32_t count = single ? 1 : io.count;
    // Dividing the limit avoids overflow; words (size 2) allow up to 32 elements, so 33 returns 1.
    if (count < 0 || static_cast<uint32_t>(count) > kMaxDataBytes / size) {
        return 1;
    }
    // Values come from and go to the host's data; without it there is
    // nothing to carry.
    if (io.data == nullptr && count != 0) {
        return 1;
    }
    // int64_t keeps the product and the write offset from overflowing before the range check.
    int64_t address = int64_t{addr.address} * unitBytes(row->kind);
    if (write) {
        address += row->writeOffset;
    }
    if (address < 0 || address > kMaxFrameAddress) {
        return 1;
    }
    plan->row = row;
    plan->elementSize = size;
    plan->elements = static_cast<uint32_t>(count);
    plan->dataBytes = size * static_cast<uint32_t>(count);
    plan->frameAddress = static_cast<uint32_t>(address);
    return 0;
}

void PutHeader(uint8_t* frame, uint8_t command, const GatePlan& plan) {
    frame[0] = kStx;
    frame[1] = command;
    PutHex4(frame + kAddressOffset, plan.frameAddress);
    PutHex2(frame + kCountOffset, plan.dataBytes);
}

uint32_t PutTrailer(uint8_t* frame, uint32_t etxOffset) {
    frame[etxOffset] = kEtx;
    // The sum runs from the command character through ETX; a read request with ETX at kDataOffset
    // ends at 11 = ReadRequestLength().
    PutHex2(frame + etxOffset + 1, FrameSum(frame + 1, frame + etxOffset));
    return etxOffset + 3;
}

}  // namespace zel::fx

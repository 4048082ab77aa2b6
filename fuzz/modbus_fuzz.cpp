// Fuzz target: arbitrary bytes as a Modbus TCP byte stream into one server
// connection (libmodbus framing, the request handler, libmodbus replies),
// over a socket pair, against a PLC memory. Every PDU that the stream
// carries is also handed to the handler directly, and its answer checked:
// an exception of the request's function that left the PLC's memory as it
// was, or a reply of the right form.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "memory_backend.h"
#include "modbus/handler.h"
#include "modbus/session.h"

namespace {

using fxgate::modbus::Handler;
using fxgate::modbus::Reply;

struct Plant {
    fxgate::modbus::testing::MemoryBackend backend;
    std::unique_ptr<Handler> handler;

    Plant() {
        using fxclient::Device;
        using fxclient::DeviceKind;
        std::vector<fxgate::modbus::Unit> units;
        for (const uint8_t id : {uint8_t{1}, uint8_t{2}}) {
            fxgate::modbus::MappingOptions o;
            o.family = id == 1 ? fxclient::Family::kFX3U : fxclient::Family::kFX1S;
            o.highWordFirst = id == 2;
            o.pairs = {Device{DeviceKind::kD, 100, -1}};
            fxgate::modbus::Segment extra;
            extra.table = fxgate::modbus::Table::kHoldingRegisters;
            extra.address = 30000;
            extra.kind = DeviceKind::kCN;
            extra.first = 235;  // every family has CN235-CN255
            extra.count = 20;
            o.segments.push_back(extra);
            auto m = fxgate::modbus::Mapping::make(o);
            if (!m.ok()) {
                std::fprintf(stderr, "%s\n", m.error().message.c_str());
            }
            FUZZ_CHECK(m.ok());
            fxgate::modbus::Unit u;
            u.id = id;
            u.plc = id - 1u;
            u.plcName = std::string(1, static_cast<char>('a' + id - 1));
            u.mapping = *m;
            u.writable = {
                {DeviceKind::kD, 0, 99}, {DeviceKind::kM, 0, 99}, {DeviceKind::kCN, 235, 245}};
            fxclient::TypeSpec f32;
            f32.type = fxclient::ValueType::kFloat32;
            fxclient::TypeSpec str;
            str.type = fxclient::ValueType::kString;
            str.count = 3;
            u.tags = {{0, "speed", Device{DeviceKind::kD, 100, -1}, f32, true},
                      {1, "recipe", Device{DeviceKind::kD, 110, -1}, str, true},
                      {2, "total", Device{DeviceKind::kD, 50, -1}, f32, false}};
            units.push_back(std::move(u));
        }
        handler = std::make_unique<Handler>(std::move(units), backend);
    }
};

// Checks one answer of the handler against the request it got.
void checkReply(std::span<const uint8_t> pdu, const Reply& r) {
    if (r.kind == Reply::Kind::kMalformed) {
        FUZZ_CHECK(r.pdu.empty());
        return;
    }
    FUZZ_CHECK(!pdu.empty() && !r.pdu.empty());
    if (r.kind == Reply::Kind::kException) {
        FUZZ_CHECK(r.pdu.size() == 2 && r.pdu[0] == (pdu[0] | 0x80));
        return;
    }
    FUZZ_CHECK(r.pdu[0] == pdu[0]);
    if (pdu[0] <= 4) {
        const uint32_t qty = uint32_t{pdu[3]} << 8 | pdu[4];
        const uint32_t bytes = pdu[0] <= 2 ? (qty + 7) / 8 : qty * 2;
        FUZZ_CHECK(r.pdu.size() == 2 + bytes && r.pdu[1] == bytes);
    } else {
        FUZZ_CHECK(r.pdu.size() == 5);
        FUZZ_CHECK(std::equal(pdu.begin() + 1, pdu.begin() + 3, r.pdu.begin() + 1));
    }
}

}  // namespace

int ModbusOneInput(const uint8_t* data, size_t size) {
    static Plant plant;
    if (size > 2048) {
        return 0;
    }
    // Frames the handler sees directly: length-prefixed pieces of the input.
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        const std::span<const uint8_t> pdu(data + at + 2, n);
        const auto before = plant.backend.snapshot();
        const Reply r = plant.handler->handle(data[at], pdu);
        checkReply(pdu, r);
        // A refused request changed nothing in the PLC.
        FUZZ_CHECK(r.kind == Reply::Kind::kNormal || plant.backend.snapshot() == before);
        at += 2 + n;
    }

    // The same bytes as a stream into a connection.
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    FUZZ_CHECK(write(sv[0], data, size) == static_cast<ssize_t>(size));
    shutdown(sv[0], SHUT_WR);
    fxgate::modbus::SessionLimits limits;
    limits.idle = std::chrono::milliseconds(200);
    limits.byteTimeout = std::chrono::milliseconds(50);
    fxgate::modbus::serveConnection(sv[1], *plant.handler, limits);
    close(sv[1]);
    close(sv[0]);
    return 0;
}

#ifdef ZELFX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ModbusOneInput(data, size);
}
#endif

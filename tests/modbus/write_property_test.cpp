// Random Modbus write requests through fxgate's Modbus handler and the
// gateway core into simulated PLCs (fxsim's responder in process), checked
// against the PLC's memory after each one: a normal reply exactly when the
// PLC holds every register and coil as sent, an exception exactly when
// nothing changed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/config.h"
#include "core/gateway.h"
#include "core/log.h"
#include "modbus/config.h"
#include "modbus/core_backend.h"
#include "modbus/handler.h"
#include "plc.h"

namespace fxgate::modbus {
namespace {

using fxclient::DeviceKind;
using Bytes = std::vector<uint8_t>;

// Tags of every type in and next to the writable ranges D100-D199, M0-M63
// and CN200-CN201 (at holding register 30000); D0-D49 is raw.
const char* kPlcTags = R"(
  [[plc.tag]]
  name = "i16"
  device = "D100"
  type = "int16"
  writable = true
  min = -100
  max = 100
  [[plc.tag]]
  name = "u16"
  device = "D101"
  type = "uint16"
  writable = true
  [[plc.tag]]
  name = "i32"
  device = "D102"
  type = "int32"
  writable = true
  [[plc.tag]]
  name = "u32"
  device = "D104"
  type = "uint32"
  writable = true
  max = 70000
  [[plc.tag]]
  name = "f32"
  device = "D106"
  type = "float32"
  writable = true
  [[plc.tag]]
  name = "scaled"
  device = "D108"
  type = "int16"
  writable = true
  scale = 0.1
  min = -5
  max = 10.06
  [[plc.tag]]
  name = "text"
  device = "D110"
  type = "string:3"
  writable = true
  [[plc.tag]]
  name = "fixed"
  device = "D113"
  type = "int16"
  [[plc.tag]]
  name = "fixed32"
  device = "D114"
  type = "float32"
  [[plc.tag]]
  name = "level"
  device = "D120"
  type = "uint16"
  writable = true
  max = 50
  [[plc.tag]]
  name = "run"
  device = "M10"
  type = "bool"
  writable = true
  [[plc.tag]]
  name = "alarm"
  device = "M11"
  type = "bool"
  [plc.modbus]
  writable = ["D0-D49", "D100-D199", "M0-M63", "CN200-CN201"]
  [[plc.modbus.map]]
  table = "holding_registers"
  address = 30000
  device = "CN200"
  count = 2
)";

// Emits the same tag list twice, as PLCs named low_first and high_first; the names steer each
// client to plcs[0] or plcs[1] in SetUp, and each PLC gets its own word_order.
std::string configText() {
    std::string text = "[modbus]\nlisten = \"127.0.0.1:0\"\n";
    for (const char* order : {"low_first", "high_first"}) {
        text += std::string("\n[[plc]]\nname = \"") + order +
                "\"\nport = \"tcp://127.0.0.1:" + (order[0] == 'l' ? "1" : "2") +
                "\"\nfamily = \"fx3u\"\ntimeout_ms = 1000\n"
                "attempts = 1\npoll_ms = 600000\n" +
                kPlcTags;
        // rfind finds the [plc.modbus] header just appended, and 13 is its 12 characters plus the
        // newline, so word_order lands as the first key of this PLC's modbus table.
        text.insert(text.rfind("[plc.modbus]") + 13,
                    std::string("  word_order = \"") + order + "\"\n");
    }
    return text;
}

// A simulated PLC shared by the line worker and the test; `hold` keeps
// every request waiting until `release`.
struct SimPlc {
    fxsim::Plc plc{*fxsim::findProfile("fx3u")};
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    size_t waiting = 0;

    // Runs on the gateway's line thread. waiting is raised and announced before the hold check so
    // a test can tell a request has reached the PLC; cv.wait drops the lock while held, so get and
    // snapshot still work then, and respond runs under the lock so it never interleaves with them.
    std::optional<std::string> answer(std::string_view request) {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
        --waiting;
        return plc.respond(request).reply;
    }
    uint32_t get(DeviceKind k, uint32_t n) {
        std::lock_guard lock(mu);
        return plc.memory().get(fxsim::Device{k, n});
    }
    void hold(bool on) {
        std::lock_guard lock(mu);
        held = on;
        cv.notify_all();
    }
    // The devices the requests can reach.
    std::map<std::pair<DeviceKind, uint32_t>, uint32_t> snapshot() {
        // Covers D0-D199, M0-M79 and CN200-CN201, wider than the writable M range, so a write past
        // M63 would show as a change.
        std::lock_guard lock(mu);
        std::map<std::pair<DeviceKind, uint32_t>, uint32_t> out;
        for (uint32_t n = 0; n < 200; ++n) {
            out[{DeviceKind::kD, n}] = plc.memory().get(fxsim::Device{DeviceKind::kD, n});
        }
        for (uint32_t n = 0; n < 80; ++n) {
            out[{DeviceKind::kM, n}] = plc.memory().get(fxsim::Device{DeviceKind::kM, n});
        }
        for (uint32_t n = 200; n < 202; ++n) {
            out[{DeviceKind::kCN, n}] = plc.memory().get(fxsim::Device{DeviceKind::kCN, n});
        }
        return out;
    }
};

class ModbusWrites : public ::testing::Test {
  protected:
    // Order matters: the configuration is parsed, the gateway built with a client factory over
    // memory transports, units and warnings derived from its config, the gateway started, and only
    // then the backend and handler built on it. A failing ASSERT here ends the test before the
    // handler exists.
    void SetUp() override {
        setLogLevel(LogLevel::kWarning);
        ConfigHooks hooks = ConfigHooks::defaults();
        installConfigHooks(hooks);
        auto loaded = parseConfig(configText(), "plant.toml", hooks);
        ASSERT_TRUE(loaded.config) << loaded.errors.front().text();
        gateway = std::make_unique<Gateway>(
            std::move(*loaded.config),
            [this](const PlcConfig& p) -> fxclient::Result<std::unique_ptr<fxclient::Client>> {
                // Any PLC not named low_first gets the second simulator.
                SimPlc& sim = p.name == "low_first" ? plcs[0] : plcs[1];
                return fxclient::Client::create(
                    p.clientOptions(), fxclient::makeMemoryTransport(
                                           [&sim](std::string_view r) { return sim.answer(r); }));
            });
        ConfigDiagnostics d("plant.toml");
        auto units = unitsOf(gateway->config(), d);
        ASSERT_TRUE(d.errors().empty());
        warnings = warningsOf(gateway->config(), units);
        gateway->start();
        backend = std::make_unique<CoreBackend>(*gateway);
        handler = std::make_unique<Handler>(std::move(units), *backend);
    }
    void TearDown() override {
        // Holds are released before stop, so no request stays blocked in answer while the gateway
        // stops.
        for (SimPlc& p : plcs) {
            p.hold(false);
        }
        if (gateway) {
            gateway->stop();
        }
    }

    // Declared before gateway so the simulators outlive the gateway, whose transports hold
    // references to them.
    SimPlc plcs[2];
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<CoreBackend> backend;
    std::unique_ptr<Handler> handler;
    std::vector<std::string> warnings;
};

// Where holding register `address` (or coil) of unit 1 (low word first) or
// 2 (high word first) leads, worked out here from the tag list above.
std::pair<std::pair<DeviceKind, uint32_t>, uint32_t> target(bool coil, bool highFirst,
                                                            uint32_t address) {
    // Coil n is M n directly.
    if (coil) {
        return {{DeviceKind::kM, address}, 0};
    }
    if (address >= 30000) {
        const uint32_t k = address - 30000;
        // Each CN device spans two registers. k = 3, for instance, is CN201, word 1 (high) in
        // low_first order and word 0 in high_first.
        return {{DeviceKind::kCN, 200 + k / 2}, highFirst ? 1 - k % 2 : k % 2};
    }
    // Registers 102-107 and 114-115 hold the 32-bit tags i32, u32, f32 and fixed32, each starting
    // on an even register; in high_first order the two registers of such a tag trade places, so
    // 105 leads to D104 and 104 to D105.
    const bool pair = (address >= 102 && address <= 107) || (address >= 114 && address <= 115);
    if (highFirst && pair) {
        address ^= 1u;
    }
    // A plain D device holds one word, so the word is 0.
    return {{DeviceKind::kD, address}, 0};
}

std::string hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (const uint8_t x : b) {
        // Three characters and the terminator fill buf exactly.
        std::snprintf(buf, sizeof buf, "%02X ", x);
        out += buf;
    }
    return out;
}

TEST_F(ModbusWrites, EveryReplyMatchesWhatThePlcHolds) {
    // A fixed seed makes a failure replay; where records it with the request index.
    const uint32_t seed = 20240617;
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    // Starting points: each tag's first register, and raw ones around them.
    const uint32_t registerStarts[] = {0,   40,  48,  98,  100, 101,   102,   103,
                                       104, 106, 108, 109, 110, 111,   113,   114,
                                       115, 116, 120, 122, 150, 30000, 30001, 30002};
    const uint32_t coilStarts[] = {0, 5, 8, 10, 11, 12, 60, 62, 63};
    size_t normal = 0;
    for (int n = 0; n < 400; ++n) {
        const uint8_t unit = static_cast<uint8_t>(pick(1, 2));
        // 5 writes one coil, 6 one register, 15 several coils, 16 several registers.
        const uint8_t fc = std::array<uint8_t, 4>{5, 6, 15, 16}[pick(0, 3)];
        const bool coil = fc == 5 || fc == 15;
        uint32_t address = coil ? coilStarts[pick(0, std::size(coilStarts) - 1)]
                                : registerStarts[pick(0, std::size(registerStarts) - 1)];
        const uint32_t quantity = fc == 5 || fc == 6 ? 1 : pick(1, coil ? 20 : 8);
        std::vector<uint16_t> values;
        for (uint32_t i = 0; i < quantity; ++i) {
            // Four kinds of value: small numbers around the tags' limits, two printable characters
            // for the string tag, any 16-bit word, and 0 or 0x4120.
            switch (pick(0, 3)) {
                case 0:
                    values.push_back(static_cast<uint16_t>(pick(0, 120)));
                    break;
                case 1:
                    values.push_back(
                        static_cast<uint16_t>(pick(0x20, 0x7E) | pick(0x20, 0x7E) << 8));
                    break;
                case 2:
                    values.push_back(static_cast<uint16_t>(pick(0, 0xFFFF)));
                    break;
                default:
                    values.push_back(static_cast<uint16_t>(pick(0, 1) * 0x4120));
                    break;
            }
            if (coil) {
                values.back() = values.back() & 1u;
            }
        }
        Bytes pdu{fc, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        if (fc == 5) {
            // A single-coil write encodes on as FF 00 and off as 00 00.
            pdu.insert(pdu.end(), {static_cast<uint8_t>(values[0] ? 0xFF : 0), 0});
        } else if (fc == 6) {
            pdu.insert(pdu.end(),
                       {static_cast<uint8_t>(values[0] >> 8), static_cast<uint8_t>(values[0])});
        } else {
            // Quantity never exceeds 20, so its high byte is 0.
            pdu.insert(pdu.end(), {0, static_cast<uint8_t>(quantity)});
            if (coil) {
                // Coil i goes to bit i % 8 of byte i / 8: ten coils need two bytes, the tenth at
                // bit 1 of the second.
                Bytes packed((quantity + 7) / 8, 0);
                for (uint32_t i = 0; i < quantity; ++i) {
                    packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | values[i] << (i % 8));
                }
                pdu.push_back(static_cast<uint8_t>(packed.size()));
                pdu.insert(pdu.end(), packed.begin(), packed.end());
            } else {
                pdu.push_back(static_cast<uint8_t>(2 * quantity));
                for (const uint16_t v : values) {
                    pdu.insert(pdu.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
                }
            }
        }

        // Unit 1 is low_first and unit 2 high_first, matching target's highFirst.
        SimPlc& sim = plcs[unit - 1];
        const auto before = sim.snapshot();
        const Reply reply = handler->handle(unit, pdu, "property");
        const auto after = sim.snapshot();
        const std::string where = "seed " + std::to_string(seed) + ", request " +
                                  std::to_string(n) + ": unit " + std::to_string(unit) + " PDU " +
                                  hex(pdu) + "-> " + hex(reply.pdu) + " " + reply.why;
        // Every PDU built above is well formed, so kMalformed could only come from the handler
        // misreading it.
        ASSERT_NE(reply.kind, Reply::Kind::kMalformed) << where;
        // Addresses that must be refused: read-only tags, outside the ranges.
        bool mustRefuse = false;
        // Coil 11 (alarm) and registers 113-115 (fixed, fixed32) are read-only; 50-99 and
        // 200-29999 lie outside the writable ranges, and past 30003 the four registers of
        // CN200-CN201 end. A request not caught here may still be refused, for example by a tag's
        // limits; only the match between reply and memory is checked.
        for (uint32_t i = 0; i < quantity; ++i) {
            const uint32_t a = address + i;
            mustRefuse |= coil ? (a == 11 || a > 63)
                               : (a == 113 || a == 114 || a == 115 || (a >= 50 && a < 100) ||
                                  (a >= 200 && a < 30000) || a > 30003);
        }
        // An exception must leave every snapshotted device as it was.
        if (reply.kind == Reply::Kind::kException) {
            EXPECT_EQ(after, before) << "an exception, but the PLC changed: " << where;
            continue;
        }
        ++normal;
        EXPECT_FALSE(mustRefuse) << where;
        auto expected = before;
        for (uint32_t i = 0; i < quantity; ++i) {
            const auto [device, word] = target(coil, unit == 2, address + i);
            uint32_t& v = expected[device];
            // Each sent register replaces the half that target names: CN200 holding 0x00050003
            // with 7 sent to word 1 expects 0x00070003.
            v = word == 0 ? (v & 0xFFFF0000u) | values[i]
                          : (v & 0xFFFFu) | uint32_t{values[i]} << 16;
            if (device.first == DeviceKind::kD || device.first == DeviceKind::kM) {
                // D devices keep 16 bits and M devices one, so the sent value is cut to what the
                // device holds; CN keeps all 32 bits.
                v &= device.first == DeviceKind::kM ? 1u : 0xFFFFu;
            }
        }
        EXPECT_EQ(after, expected) << "a normal reply, but the PLC holds something else: " << where;
        // The loop stops at the first failing request so its where message is the one reported.
        if (HasFailure()) {
            break;
        }
    }
    std::printf("seed %u: %zu of 400 requests answered normally\n", seed, normal);
    // Enough normal replies are required that a handler refusing everything cannot pass through
    // the exception branch alone.
    EXPECT_GT(normal, 40u) << "too few writes went through to test anything";
}

TEST_F(ModbusWrites, TheConfigurationWarnsOfReadOnlyTagsInWritableRanges) {
    ASSERT_EQ(warnings.size(), 6u);  // fixed, fixed32, alarm in each PLC
    // The first warning must name the file and quote the tag.
    EXPECT_NE(warnings[0].find("plant.toml:"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("'fixed'"), std::string::npos) << warnings[0];
}

TEST_F(ModbusWrites, AWriteThatWaitedPastItsBoundIsNeverSent) {
    // The line is held: the first write's job (or a poll) waits at the PLC,
    // the second waits in the queue past its deadline (the wait bound).
    SimPlc& sim = plcs[0];
    // Held before the first write, so its job (or a poll) blocks in answer and keeps the line
    // busy.
    sim.hold(true);
    auto first = std::async(std::launch::async, [&] {
        return handler->handle(1, Bytes{6, 0, 5, 0, 11}, "first");
    });
    {
        // Waits until a request sits in answer, so the second write is queued behind a busy line.
        std::unique_lock lock(sim.mu);
        sim.cv.wait(lock, [&] { return sim.waiting > 0; });
    }
    // The second write's deadline is counted from here.
    const auto queuedAt = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] {
        return handler->handle(1, Bytes{6, 0, 6, 0, 22}, "second");
    });
    // Past the second write's deadline (1 s time-out: a 6 s bound), well
    // before its answer is due (3 s later), the line is let go.
    std::this_thread::sleep_until(queuedAt + std::chrono::milliseconds(6500));
    sim.hold(false);
    const Reply a = first.get();
    const Reply b = second.get();
    EXPECT_EQ(b.kind, Reply::Kind::kException) << b.why;
    // The expired write is refused with gateway target failed.
    EXPECT_EQ(b.exception(), Exception::kGatewayTargetFailed) << b.why;
    EXPECT_EQ(sim.get(DeviceKind::kD, 6), 0u) << "the expired write stayed unsent";
    // The first write may itself time out while held; only the match between its reply and D5 is
    // required.
    EXPECT_EQ(a.kind == Reply::Kind::kNormal, sim.get(DeviceKind::kD, 5) == 11u) << a.why;
}

}  // namespace
}  // namespace fxgate::modbus

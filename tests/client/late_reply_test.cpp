// A reply answers only its own request. Peers that answer after the
// client's time-out (a long scan, a busy adapter) on every protocol and
// wire: whatever the client reports as a value is what the PLC holds, and
// a write is "ok" only on its own acknowledgement.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "late_peer.h"

namespace {

using namespace std::chrono_literals;
using fxclient::Protocol;
using zeltest::LatePeer;
using zeltest::Wire;

using Case = zeltest::LateCase;
using zeltest::timeoutOf;

std::unique_ptr<fxclient::Client> connect(const Case& c, const std::string& port, int attempts) {
    fxclient::Options o;
    o.port = port;
    o.protocol = c.protocol;
    o.family = fxclient::Family::kFX3U;
    o.timeout = timeoutOf(c);
    o.attempts = attempts;
    o.transport.localPort = c.localPort;
    auto client = fxclient::Client::create(o);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? std::move(*client) : nullptr;
}

int64_t number(const fxclient::Value& v) {
    return std::get<int64_t>(v.scalar());
}

class LateReply : public ::testing::TestWithParam<Case> {};

// The first replies come half a time-out too late, the rest in time:
// reads of two registers, alternating, never return the other's value,
// and the line recovers once the peer is quick again.
TEST_P(LateReply, ReadsNeverTakeAnotherRequestsReply) {
    const Case c = GetParam();
    const auto late = timeoutOf(c) * 3 / 2;
    LatePeer peer(c.protocol, c.wire, [&](size_t n) { return n < 4 ? late : 0ms; });
    auto client = connect(c, peer.port(), 3);
    ASSERT_TRUE(client);
    int good = 0;
    for (int i = 0; i < 8; ++i) {
        const char* device = i % 2 == 0 ? "D100" : "D300";
        auto v = client->read(device);
        if (v) {
            EXPECT_EQ(number(*v), i % 2 == 0 ? 111 : 333) << device << " read " << i;
            ++good;
        }
    }
    EXPECT_GE(good, 4) << "the line did not recover once the peer answered in time";
}

// Every reply late: a write is never "ok" on another request's
// acknowledgement, and reports that its outcome is unknown.
TEST_P(LateReply, AWriteWithOnlyLateRepliesIsNotOk) {
    const Case c = GetParam();
    const auto late = timeoutOf(c) * 3 / 2;
    LatePeer peer(c.protocol, c.wire, [&](size_t) { return late; });
    auto client = connect(c, peer.port(), 2);
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
        auto w = client->write("D200", "", std::to_string(1000 + i));
        ASSERT_FALSE(w) << "write " << i << " was answered ok";
        // Unknown when the write went out; a time-out when the line's
        // opening check (D8001) got no answer and nothing was written.
        const auto code = w.error().code;
        EXPECT_TRUE(code == fxclient::ErrorCode::kOutcomeUnknown ||
                    (code == fxclient::ErrorCode::kTimeout &&
                     w.error().message.find("model code") != std::string::npos))
            << w.error().message;
    }
    auto r = client->read("D300");
    EXPECT_FALSE(r && number(*r) != 333) << "D300 read as " << number(*r);
}

// A refusal is the PLC's answer: the request is sent once, not again.
TEST_P(LateReply, ARefusalIsNotAskedAgain) {
    const Case c = GetParam();
    LatePeer peer(
        c.protocol, c.wire, [](size_t) { return 0ms; }, "nak,nak,nak,nak,nak,nak");
    auto client = connect(c, peer.port(), 3);
    ASSERT_TRUE(client);
    auto w = client->write("D200", "", "7");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, fxclient::ErrorCode::kNak) << w.error().message;
    const auto heard = peer.requests();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(std::count(heard.begin(), heard.end(), heard.back()), 1) << w.error().message;
    EXPECT_EQ(peer.get("D200"), 0u);
}

// Random replies late: every value read and every write reported ok agrees
// with the PLC's memory.
TEST_P(LateReply, AnswersAgreeWithThePlcWhenRepliesAreLateAtRandom) {
    const Case c = GetParam();
    std::mt19937 rng(7);
    const auto late = timeoutOf(c) * 3 / 2;
    std::vector<bool> lateAt(40);
    for (size_t i = 0; i < lateAt.size(); ++i) {
        lateAt[i] = rng() % 4 == 0;
    }
    LatePeer peer(c.protocol, c.wire,
                  [&](size_t n) { return n < lateAt.size() && lateAt[n] ? late : 0ms; });
    auto client = connect(c, peer.port(), 2);
    ASSERT_TRUE(client);
    for (int i = 0; i < 8; ++i) {
        const int64_t v = 500 + i;
        auto w = client->write("D200", "", std::to_string(v));
        if (w) {
            EXPECT_EQ(peer.get("D200"), static_cast<uint32_t>(v)) << "write " << i << " ok";
        } else {
            EXPECT_NE(w.error().code, fxclient::ErrorCode::kNak) << w.error().message;
        }
        auto r = client->read(i % 2 == 0 ? "D100" : "D200");
        if (r) {
            EXPECT_EQ(number(*r), i % 2 == 0 ? 111 : int64_t{peer.get("D200")}) << "read " << i;
        }
    }
}

uint16_t freeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

INSTANTIATE_TEST_SUITE_P(
    Wires, LateReply,
    ::testing::Values(Case{"ProgrammingPty", Protocol::kProgramming, Wire::kPty, 0},
                      Case{"ProgrammingTcp", Protocol::kProgramming, Wire::kTcp, 0},
                      Case{"ComputerLinkPty", Protocol::kComputerLink, Wire::kPty, 0},
                      Case{"ComputerLinkTcp", Protocol::kComputerLink, Wire::kTcp, 0},
                      Case{"Mc1eTcp", Protocol::kMc1e, Wire::kTcp, 0},
                      Case{"Mc1eUdp", Protocol::kMc1e, Wire::kUdp, 0},
                      Case{"Mc1eUdpFixedPort", Protocol::kMc1e, Wire::kUdp, freeUdpPort()}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

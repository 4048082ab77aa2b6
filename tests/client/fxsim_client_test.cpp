// The client against the real fxsim in its FX3U profile, on a
// pseudo-terminal and over TCP, and against TCP peers that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "fxsim_process.h"
#include "zelfx/fxclient.hpp"

namespace {

using namespace fxclient;
using namespace std::chrono_literals;

// fxsim in the FX3U profile on a pty and on a free TCP port.
struct Sim {
    explicit Sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--profile", "fx3u", "--tcp", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<zeltest::FxsimProcess>(FXSIM_PATH, args);
        tcp = "tcp://" + proc->nextLine();
    }
    std::unique_ptr<zeltest::FxsimProcess> proc;
    std::string tcp;
};

std::unique_ptr<Client> connect(const std::string& port, Family f = Family::kAuto,
                                std::chrono::milliseconds timeout = 1000ms) {
    Options o;
    o.port = port;
    o.family = f;
    o.timeout = timeout;
    auto c = Client::create(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? std::move(*c) : nullptr;
}

// A loopback port nobody listens on (taken and given back).
uint16_t freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class OverBoth : public ::testing::TestWithParam<bool> {};

TEST_P(OverBoth, TypedValuesRoundTripAndPlansReadThemBack) {
    Sim sim;
    auto c = connect(GetParam() ? sim.tcp : sim.proc->portName());
    ASSERT_TRUE(c);
    auto f = c->family();
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(*f, Family::kFX3U) << c->detection()->note;

    const char* values[][3] = {
        {"D7100", "float32", "-12.75"}, {"D100", "int32", "-100000"},
        {"D200", "string:4", "HELLO"},  {"D300", "int16[3]", "[7, -8, 9]"},
        {"CN200", "int32", "123456"},   {"M200", "bool[3]", "[1, 0, 1]"},
        {"D8300", "uint16", "4660"},    {"S4095", "bool", "1"},
        {"Y377", "bool", "1"},          {"TN511", "int16", "-5"},
    };
    std::vector<TagRef> tags;
    for (const auto& v : values) {
        SCOPED_TRACE(v[0]);
        auto s = c->write(v[0], v[1], v[2]);
        ASSERT_TRUE(s) << s.error().message;
        auto r = c->read(v[0], v[1]);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(formatValue(*r), formatValue(*parseValue(*parseType(v[1]), v[2])));
        tags.push_back(*parseTag(std::string(v[0]) + ":" + v[1]));
    }
    ASSERT_TRUE(c->setBit(*parseDevice("D20.3"), true));
    EXPECT_EQ(formatValue(*c->read("D20")), "8");
    EXPECT_EQ(formatValue(*c->read("X0")), "0");

    // Two more tags that lie inside or next to others take no frame of their own.
    tags.push_back(*parseTag("D7102"));
    tags.push_back(*parseTag("D302"));
    auto plan = c->plan(tags);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->transactions(), std::size(values));
    auto results = c->execute(*plan);
    ASSERT_EQ(results.size(), tags.size());
    EXPECT_EQ(formatValue(*results.back()), "9");
    for (size_t i = 0; i < std::size(values); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(formatValue(*results[i]), formatValue(*parseValue(tags[i].type, values[i][2])));
    }
}

INSTANTIATE_TEST_SUITE_P(Client, OverBoth, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Tcp" : "Pty"; });

TEST(FxsimClient, ForcedBitsLeaveTheirNeighboursToTheProgram) {
    // The program drives M101-M107 from its tick count; M100 is ours.
    Sim sim({"--scan", "--trace"});
    auto c = connect(sim.proc->portName(), Family::kFX3U);
    ASSERT_TRUE(c);
    const Device m100 = *parseDevice("M100");
    ASSERT_TRUE(c->setBit(m100, true));
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        // Forcing again while the program runs must not disturb M101-M107.
        ASSERT_TRUE(c->setBit(m100, true));
        auto v = c->read("M100", "bool[8]");
        ASSERT_TRUE(v);
        EXPECT_TRUE(std::get<bool>(v->items[0])) << "M100 lost its forced state";
        seen.insert(formatValue(*v));
        std::this_thread::sleep_for(120ms);
    }
    EXPECT_GT(seen.size(), 1u) << "the program did not change M101-M107";
    ASSERT_TRUE(c->setBit(m100, false));
    EXPECT_EQ(formatValue(*c->read("M100")), "0");
    const std::string trace = sim.proc->stop();
    EXPECT_NE(trace.find("force on M100 (E7 4064)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("force off M100 (E8 4064)"), std::string::npos);
    EXPECT_EQ(trace.find("E10"), std::string::npos) << "a bit went out as a word write";
}

TEST(FxsimClient, TcpDropMidScanAndReconnect) {
    const uint16_t port = freePort();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"--profile", "fx3u", "--tcp", std::to_string(port)};
    auto first = std::make_unique<zeltest::FxsimProcess>(FXSIM_PATH, args);
    first->nextLine();
    auto c = connect(address, Family::kFX3U, 300ms);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("D0", "int16", "42"));
    std::vector<TagRef> tags = {*parseTag("D0"), *parseTag("D5000"), *parseTag("M8000")};
    auto plan = c->plan(tags);
    ASSERT_TRUE(plan);
    for (const auto& r : c->execute(*plan)) {
        EXPECT_TRUE(r);
    }

    first.reset();  // the device server goes away mid-scan
    for (const auto& r : c->execute(*plan)) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::kTransportDown);
        EXPECT_NE(r.error().message.find(address), std::string::npos) << r.error().message;
    }

    zeltest::FxsimProcess second(FXSIM_PATH, args);
    second.nextLine();
    auto again = c->execute(*plan);
    for (const auto& r : again) {
        EXPECT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(c->counters().reconnects, 1u);
    EXPECT_GE(c->counters().transportErrors, 1u);
}

TEST(FxsimClient, AServerThatAcceptsAndNeverAnswers) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    auto c = connect(address, Family::kFX3U, 100ms);
    ASSERT_TRUE(c);
    auto v = c->read("D0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, ErrorCode::kTimeout);
    EXPECT_NE(v.error().message.find("no reply within 100 ms"), std::string::npos)
        << v.error().message;
    EXPECT_NE(v.error().message.find(address), std::string::npos);
    EXPECT_EQ(c->counters().attempts, 3u);
    close(listener);

    // Nobody listening at all: the connection is refused, not waited for.
    auto gone = connect("tcp://127.0.0.1:" + std::to_string(freePort()), Family::kFX3U);
    auto r = gone->read("D0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kTransportDown);
    EXPECT_NE(r.error().message.find("cannot connect"), std::string::npos) << r.error().message;
}

}  // namespace

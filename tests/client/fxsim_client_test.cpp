// The client against the real fxsim in its FX3U profile, on a
// pseudo-terminal and over TCP, against TCP peers that misbehave, and on a
// port link that moves to another PLC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "fake_plc.h"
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
                                std::chrono::milliseconds timeout = 1000ms, int attempts = 3) {
    Options o;
    o.port = port;
    o.family = f;
    o.timeout = timeout;
    o.attempts = attempts;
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

// A device server on a loopback port that a test scripts connection by
// connection: it answers with a FakePlc, closes a connection after one
// answer (an idle close), keeps silent on it (a stalled link whose bytes
// stay in the socket), answers 450 ms late, or floods it with junk. It counts the requests each
// connection carried.
class ScriptedServer {
  public:
    enum class Mode { kAnswer, kAnswerThenClose, kSilent, kFlood, kLate };

    explicit ScriptedServer(std::vector<Mode> modes) : modes_(std::move(modes)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        address = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        for (auto& t : connections_) {
            t.join();
        }
        close(listener_);
    }

    std::string address;
    std::atomic<int> closed{0};  // connections ended (by either side)

    // Requests each connection carried so far.
    std::vector<int> requests() {
        std::lock_guard lock(m_);
        return perConnection_;
    }
    uint16_t word(uint32_t addr) {
        std::lock_guard lock(m_);
        return plc_.word(true, addr);
    }
    void setWord(uint32_t addr, uint16_t v) {
        std::lock_guard lock(m_);
        plc_.setWord(true, addr, v);
    }
    void waitClosed(int n) const {
        for (int i = 0; i < 500 && closed < n; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    bool waitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    void run() {
        for (size_t k = 0; !stop_; ++k) {
            if (!waitReadable(listener_)) {
                return;
            }
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            {
                std::lock_guard lock(m_);
                perConnection_.push_back(0);
            }
            connections_.emplace_back([this, fd, k] {
                serve(fd, k < modes_.size() ? modes_[k] : Mode::kAnswer, k);
                close(fd);
                ++closed;
            });
        }
    }

    void serve(int fd, Mode mode, size_t k) {
        std::string in;
        auto responder = plc_.responder();
        while (!stop_) {
            if (mode == Mode::kFlood) {
                const std::string junk(4096, '\x06');
                if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0) {
                    return;
                }
                continue;
            }
            if (!waitReadable(fd)) {
                return;
            }
            char buf[512];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            in.append(buf, static_cast<size_t>(n));
            // Whole requests: ENQ, or STX ... ETX and two sum characters.
            while (!in.empty()) {
                size_t end = 0;
                if (in[0] == '\x05') {
                    end = 1;
                } else if (const size_t etx = in.find('\x03');
                           etx != std::string::npos && in.size() >= etx + 3) {
                    end = etx + 3;
                } else {
                    break;
                }
                const std::string request = in.substr(0, end);
                in.erase(0, end);
                std::optional<std::string> answer;
                {
                    std::lock_guard lock(m_);
                    ++perConnection_[k];
                    if (mode != Mode::kSilent) {
                        answer = responder(request);
                    }
                }
                if (mode == Mode::kLate) {
                    std::this_thread::sleep_for(450ms);
                }
                if (answer) {
                    send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
                }
                if (mode == Mode::kAnswerThenClose) {
                    return;
                }
            }
        }
    }

    std::vector<Mode> modes_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    fxtest::FakePlc plc_;
    std::vector<int> perConnection_;
    std::vector<std::thread> connections_;  // one thread per connection
    std::thread thread_;
};

using Mode = ScriptedServer::Mode;

TEST(TcpLinks, AnIdleCloseIsReconnectedForReadsAndWrites) {
    ScriptedServer server({Mode::kAnswerThenClose, Mode::kAnswerThenClose, Mode::kAnswer});
    auto c = connect(server.address, Family::kFX3U, 500ms);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read("D0")) << "first read";
    server.waitClosed(1);
    // The server closed the idle link: the read goes out on a new one.
    auto r = c->read("D0");
    ASSERT_TRUE(r) << r.error().message;
    server.waitClosed(2);
    // Nothing of the write had left when the close was seen: it goes out
    // on a new link too.
    auto w = c->write("D0", "int16", "77");
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(server.word(0x4000), 77);
    EXPECT_EQ(c->counters().reconnects, 2u);
    EXPECT_EQ(server.requests(), (std::vector<int>{1, 1, 1}));
}

TEST(TcpLinks, AHostNameIsResolvedWithinTheConnectTimeOut) {
    ScriptedServer server({Mode::kAnswer});
    const std::string byName =
        "tcp://localhost:" + server.address.substr(server.address.rfind(':') + 1);
    auto c = connect(byName, Family::kFX3U);
    ASSERT_TRUE(c);
    auto r = c->read("D0");
    ASSERT_TRUE(r) << r.error().message;
    auto none = connect("tcp://no-such-host.invalid:502", Family::kFX3U);
    auto v = none->read("D0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, ErrorCode::kTransportDown);
    EXPECT_NE(v.error().message.find("cannot resolve host 'no-such-host.invalid'"),
              std::string::npos)
        << v.error().message;
}

TEST(TcpLinks, AWriteIsRetriedOnlyOnAFreshLink) {
    // The first link stalls with the request in it; the retry goes on a new
    // link, and the old one is closed, so its copy can never be carried out
    // after the retry.
    ScriptedServer server({Mode::kSilent, Mode::kAnswer});
    auto c = connect(server.address, Family::kFX3U, 200ms);
    ASSERT_TRUE(c);
    auto w = c->write("D0", "int16", "5");
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(server.word(0x4000), 5);
    server.waitClosed(1);
    EXPECT_EQ(server.requests(), (std::vector<int>{1, 1}));
    EXPECT_EQ(server.closed, 1);  // the stalled link was closed by the client
}

TEST(TcpLinks, AWriteNobodyAnsweredHasAnUnknownOutcome) {
    ScriptedServer server(
        {Mode::kSilent, Mode::kSilent, Mode::kSilent, Mode::kSilent, Mode::kSilent, Mode::kSilent});
    auto c = connect(server.address, Family::kFX3U, 100ms);
    ASSERT_TRUE(c);
    auto w = c->write("D0", "int16", "5");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, ErrorCode::kOutcomeUnknown);
    EXPECT_NE(w.error().message.find("may have reached the PLC"), std::string::npos)
        << w.error().message;
    server.waitClosed(2);
    EXPECT_EQ(server.requests(), (std::vector<int>{1, 1, 1}));
    // Reads are retried on a fresh link too: a late reply to the first
    // copy must not reach the second.
    c->close();
    server.waitClosed(3);
    auto r = c->read("D0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
    server.waitClosed(5);
    EXPECT_EQ(server.requests(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

TEST(TcpLinks, ALateReplyIsNeverTakenForTheNextRequest) {
    ScriptedServer server({Mode::kLate, Mode::kAnswer});
    server.setWord(0x4000, 1111);
    server.setWord(0x4002, 2222);
    auto c = connect(server.address, Family::kFX3U, 300ms, 1);
    ASSERT_TRUE(c);
    auto first = c->read("D0");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, ErrorCode::kTimeout);
    // D0's reply, on its way in the old link, is not D1's.
    auto second = c->read("D1");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(formatValue(*second), "2222");
}

TEST(TcpLinks, APeerThatFloodsTheLinkDoesNotHoldTheClient) {
    ScriptedServer server({Mode::kFlood});
    auto c = connect(server.address, Family::kFX3U, 100ms, 1);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping());  // the first ACK of the flood
    auto r = c->read("D0");  // the drain before it ends; the junk is no reply
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidReply) << r.error().message;
}

// A port named by a link that is moved to another PLC: every open follows the
// link, and a reopened port that leads to a PLC with another model code is
// not used.
TEST(SerialLinks, APortLinkThatMovesToAnotherPlcIsRefused) {
    zeltest::FxsimProcess fx1n(FXSIM_PATH, {"--profile", "fx1n"});
    zeltest::FxsimProcess fx2n(FXSIM_PATH, {"--profile", "fx2n"});
    char dir[] = "/tmp/fxclient-links-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/usb-plc-alpha";
    auto pointAt = [&](const std::string& target) {
        const std::string next = link + ".new";
        ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
        ASSERT_EQ(std::rename(next.c_str(), link.c_str()), 0);
    };
    pointAt(fx1n.path());
    auto c = connect(link, Family::kAuto, 500ms);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("D0", "int16", "11"));
    EXPECT_EQ(*c->family(), Family::kFX1N);

    pointAt(fx2n.path());
    c->close();  // as after a drop: the next request reopens the port
    auto w = c->write("D0", "int16", "22");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, ErrorCode::kTransportDown);
    EXPECT_NE(w.error().message.find("another PLC (D8001=24100"), std::string::npos)
        << w.error().message;
    EXPECT_NE(w.error().message.find("had D8001=26210"), std::string::npos) << w.error().message;
    auto other = connect(fx2n.portName(), Family::kFX2N);
    EXPECT_EQ(formatValue(*other->read("D0")), "0");  // nothing reached the other PLC

    // Back where it was: the same PLC, used again.
    pointAt(fx1n.path());
    auto r = c->read("D0");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(formatValue(*r), "11");
    std::filesystem::remove_all(dir);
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
    // Room in the backlog for every attempt's fresh connection.
    ASSERT_EQ(listen(listener, 8), 0);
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

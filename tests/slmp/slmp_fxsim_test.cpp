// fxsim serving SLMP over TCP and UDP, driven with raw frames written out
// here: several connections on one memory, frames split and joined on the
// stream, 4E requests outstanding together, the remote password per
// connection, datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fxsim_process.h"
#include "slmp_bytes.h"

namespace {

using zeltest::FxsimProcess;

using slmptest::bin;

// "slmp tcp://127.0.0.1:PORT" -> PORT.
uint16_t portOf(const std::string& line) {
    return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

class Socket {
  public:
    Socket(int type, uint16_t port) : fd_(socket(AF_INET, type, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send(const std::string& bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Up to `n` bytes (a stream: until n; a datagram: one), or what came
    // within the wait.
    std::string receive(size_t n, int waitMs = 2000) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buf[4096];
            const ssize_t k = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (k <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    }
    // Sends a request and reads a reply of the length `expected` has.
    std::string ask(const std::string& request, const std::string& expected) {
        send(request);
        return receive(expected.size());
    }

  private:
    int fd_;
};

const std::string kWriteD100 =
    bin("50 00 00 FF FF 03 00 0E 00 00 00 01 14 00 00 64 00 00 A8 01 00 34 12");
const std::string kReadD100 = bin("50 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 64 00 00 A8 01 00");
const std::string kOk = bin("D0 00 00 FF FF 03 00 02 00 00 00");
const std::string kD100Is1234 = bin("D0 00 00 FF FF 03 00 04 00 00 00 34 12");

TEST(SlmpFxsim, TcpConnectionsShareOneMemoryAndFramesMayBeSplitOrJoined) {
    FxsimProcess sim(FXSIM_PATH, {"--profile", "fx5u", "--slmp-tcp", "0", "--slmp-udp", "0"});
    ASSERT_EQ(sim.path().rfind("slmp tcp://127.0.0.1:", 0), 0u) << sim.path();
    const uint16_t tcp = portOf(sim.path());
    Socket a(SOCK_STREAM, tcp);
    Socket b(SOCK_STREAM, tcp);
    EXPECT_EQ(a.ask(kWriteD100, kOk), kOk);
    EXPECT_EQ(b.ask(kReadD100, kD100Is1234), kD100Is1234);
    // Split in two sends, then two requests in one.
    b.send(kReadD100.substr(0, 4));
    b.send(kReadD100.substr(4));
    EXPECT_EQ(b.receive(kD100Is1234.size()), kD100Is1234);
    b.send(kReadD100 + kReadD100);
    EXPECT_EQ(b.receive(2 * kD100Is1234.size()), kD100Is1234 + kD100Is1234);
    // 4E: two requests outstanding, each reply with its serial.
    const std::string e4 =
        bin("54 00 07 00 00 00 00 FF FF 03 00 0C 00 00 00 01 04 00 00 64 00 00 A8 01 00");
    std::string e4b = e4;
    e4b[2] = 0x08;
    a.send(e4 + e4b);
    EXPECT_EQ(a.receive(2 * 17), bin("D4 00 07 00 00 00 00 FF FF 03 00 04 00 00 00 34 12") +
                                     bin("D4 00 08 00 00 00 00 FF FF 03 00 04 00 00 00 34 12"));

    // UDP: the type name, and the same memory.
    Socket u(SOCK_DGRAM, portOf(sim.nextLine()));
    const std::string typeName =
        bin("D0 00 00 FF FF 03 00 14 00 00 00 46 58 35 55 2D 33 32 4D 52 2F 44 53 20 20 20 20 41 "
            "4A");
    EXPECT_EQ(u.ask(bin("50 00 00 FF FF 03 00 06 00 00 00 01 01 00 00"), typeName), typeName);
    EXPECT_EQ(u.ask(kReadD100, kD100Is1234), kD100Is1234);
    // A frame in the other code gets no answer at all.
    u.send("500000FF03FF00000C000001010000");
    EXPECT_EQ(u.receive(64, 300), "");
}

TEST(SlmpFxsim, PasswordIsPerConnectionAndLocksAgainOnReconnect) {
    FxsimProcess sim(FXSIM_PATH,
                     {"--profile", "fx5uc", "--slmp-tcp", "0", "--slmp-password", "1234"});
    const uint16_t tcp = portOf(sim.path());
    const std::string unlock =
        bin("50 00 00 FF FF 03 00 0C 00 00 00 30 16 00 00 04 00 31 32 33 34");
    const std::string locked = bin("D0 00 00 FF FF 03 00 0B 00 01 C2 00 FF FF 03 00 01 04 00 00");
    {
        Socket a(SOCK_STREAM, tcp);
        EXPECT_EQ(a.ask(kReadD100, locked), locked);
        EXPECT_EQ(a.ask(unlock, kOk), kOk);
        EXPECT_EQ(a.ask(kWriteD100, kOk), kOk);
    }
    Socket again(SOCK_STREAM, tcp);
    EXPECT_EQ(again.ask(kReadD100, locked), locked);
    EXPECT_EQ(again.ask(unlock, kOk), kOk);
    EXPECT_EQ(again.ask(kReadD100, kD100Is1234), kD100Is1234);
}

TEST(SlmpFxsim, OptionsThatDoNotFitAnFx5AreRefused) {
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"--profile", "fx5u"},
             std::vector<std::string>{"--profile", "fx5u", "--slmp-tcp", "0", "--tcp", "0"},
             std::vector<std::string>{"--profile", "fx3u", "--slmp-tcp", "0"},
         }) {
        EXPECT_THROW(FxsimProcess(FXSIM_PATH, args), std::runtime_error);
    }
}

}  // namespace

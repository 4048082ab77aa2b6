// The few socket calls the TCP and UDP transports make, per platform
// (Winsock or POSIX), and the millisecond waits they are bounded by.
// Internal to fxclient.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#if defined(_WIN32)
// winsock2.h comes before the headers that use its types.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "zelfx/fxclient.hpp"

namespace fxclient::detail {

#if defined(_WIN32)
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

inline bool startSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
inline void closeSocket(Socket s) {
    closesocket(s);
}
inline bool setNonBlocking(Socket s) {
    u_long on = 1;
    return ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0;
}
inline int pollOne(Socket s, short events, int ms, short* revents) {
    WSAPOLLFD p{s, events, 0};
    const int r = WSAPoll(&p, 1, ms);
    *revents = p.revents;
    return r;
}
inline bool wouldBlock() {
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}
inline std::string lastSocketError() {
    return "socket error " + std::to_string(WSAGetLastError());
}
inline long sendSome(Socket s, const uint8_t* p, size_t n) {
    return ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
}
inline long recvSome(Socket s, uint8_t* p, size_t n) {
    return ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
}
inline int pendingError(Socket s) {
    int e = 0;
    int len = sizeof e;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len);
    return e;
}
inline std::string errorText(int e) {
    return "socket error " + std::to_string(e);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;

inline bool startSockets() {
    return true;
}
inline void closeSocket(Socket s) {
    ::close(s);
}
inline bool setNonBlocking(Socket s) {
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
inline int pollOne(Socket s, short events, int ms, short* revents) {
    pollfd p{s, events, 0};
    int r = 0;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    *revents = p.revents;
    return r;
}
inline bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR;
}
inline std::string lastSocketError() {
    return std::strerror(errno);
}
inline long sendSome(Socket s, const uint8_t* p, size_t n) {
    return ::send(s, p, n, MSG_NOSIGNAL);
}
inline long recvSome(Socket s, uint8_t* p, size_t n) {
    return ::recv(s, p, n, 0);
}
inline int pendingError(Socket s) {
    int e = 0;
    socklen_t len = sizeof e;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len);
    return e;
}
inline std::string errorText(int e) {
    return std::strerror(e);
}
#endif

// Milliseconds left until `deadline`, rounded up, for poll().
inline int msUntil(Transport::Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Transport::Clock::now());
    return left.count() <= 0
               ? 0
               : static_cast<int>(std::min<int64_t>((left.count() + 999) / 1000, 0x7FFFFFFF));
}

// The addresses of host:port, or nullptr with the reason: a numeric address
// as it is, a name looked up within the deadline (tcp/transport_tcp.cpp).
addrinfo* resolveHost(const std::string& host, const std::string& port,
                      Transport::Clock::time_point deadline, std::string* why);

}  // namespace fxclient::detail

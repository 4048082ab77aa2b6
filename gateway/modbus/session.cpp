/*
 * Serves one Modbus TCP connection and uses libmodbus for framing. serveConnection attaches a
 * libmodbus TCP context to an accepted descriptor, sets send, idle and byte timeouts, then
 * receives requests in a loop. Each frame's MBAP header is checked against what libmodbus read,
 * the PDU goes to the Handler, and sendReply turns the Reply into a frame: by hand for exceptions,
 * otherwise through modbus_reply over a scratch mapping reused for every request. When a
 * SessionActivity is given, it moves from idle to busy while a request is in hand. The loop ends
 * only by returning a SessionEnd with its reason and counts.
 */
#include "modbus/session.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace fxgate::modbus {
namespace {

// Transaction 2 bytes, protocol 2, length 2, unit 1; the function code is req[7].
constexpr int kHeader = 7;  // MBAP header: transaction, protocol, length, unit

struct ContextDeleter {
    void operator()(modbus_t* c) const { modbus_free(c); }
};
struct MappingDeleter {
    void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};

uint16_t be16(const uint8_t* p) {
    // Big-endian: bytes 0x01 0x2C give 300.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Reads and drops `n` bytes that follow a frame libmodbus could not size
// (a function it does not know), each wait bounded by `limit`.
bool drop(int fd, size_t n, std::chrono::milliseconds limit) {
    std::array<uint8_t, 256> sink{};
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        // A timeout (0) or a poll error gives false, as does recv returning 0 when the peer
        // closes.
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        const ssize_t got = recv(fd, sink.data(), std::min(n, sink.size()), 0);
        if (got <= 0) {
            return false;
        }
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Sends `reply` for request `req` through libmodbus: the reply's data goes
// into a mapping placed at the request's addresses, and modbus_reply builds
// the frame from it (for writes it stores into the scratch mapping and
// echoes the request).
int sendReply(modbus_t* ctx, const uint8_t* req, int length, const Reply& reply,
              modbus_mapping_t* m) {
    if (reply.kind == Reply::Kind::kException) {
        // Built here, not by libmodbus: it adds 0x80 to any function code,
        // which wraps for a request whose code has that bit already.
        const std::array<uint8_t, kHeader + 2> frame = {req[0], req[1],       0,           0, 0, 3,
                                                        req[6], reply.pdu[0], reply.pdu[1]};
        return static_cast<int>(
            send(modbus_get_socket(ctx), frame.data(), frame.size(), MSG_NOSIGNAL));
    }
    const uint8_t* pdu = req + kHeader;
    // Bytes 1-2 and 3-4 of the PDU: address and quantity, or the value for 0x05 and 0x06, where
    // that field is not used.
    const int address = be16(pdu + 1);
    const int quantity = be16(pdu + 3);
    // Read replies carry their data after the function code and byte count.
    const uint8_t* data = reply.pdu.data() + 2;
    // Starting every table at the request's address puts address..address+quantity-1 on scratch
    // entries 0..quantity-1, so the small scratch tables serve any address; zeroing all counts
    // lets only this function's table pass libmodbus's range check.
    m->start_bits = m->start_input_bits = m->start_registers = m->start_input_registers = address;
    m->nb_bits = m->nb_input_bits = m->nb_registers = m->nb_input_registers = 0;
    switch (pdu[0]) {
        case 0x01:
        case 0x02: {
            uint8_t* bits = pdu[0] == 0x01 ? m->tab_bits : m->tab_input_bits;
            (pdu[0] == 0x01 ? m->nb_bits : m->nb_input_bits) = quantity;
            for (int i = 0; i < quantity; ++i) {
                // Bits are packed low bit first: bit 10 is bit 2 of data[1].
                bits[i] = static_cast<uint8_t>(data[i / 8] >> (i % 8) & 1);
            }
            break;
        }
        case 0x03:
        case 0x04: {
            uint16_t* regs = pdu[0] == 0x03 ? m->tab_registers : m->tab_input_registers;
            (pdu[0] == 0x03 ? m->nb_registers : m->nb_input_registers) = quantity;
            for (int i = 0; i < quantity; ++i) {
                regs[i] = be16(data + 2 * i);
            }
            break;
        }
        // For writes, libmodbus stores the values into the scratch mapping, where they are
        // discarded, and echoes the request; the count only has to make its range check pass.
        case 0x05:
            m->nb_bits = 1;
            break;
        case 0x0F:
            m->nb_bits = quantity;
            break;
        case 0x06:
            m->nb_registers = 1;
            break;
        // The remaining case, 0x10, writes multiple registers and takes the quantity.
        default:  // 0x10
            m->nb_registers = quantity;
            break;
    }
    return modbus_reply(ctx, req, length, m);
}

}  // namespace

std::string_view reasonName(SessionEnd::Reason r) {
    switch (r) {
        case SessionEnd::Reason::kClosed:
            return "closed";
        case SessionEnd::Reason::kIdle:
            return "idle";
        case SessionEnd::Reason::kMalformed:
            return "malformed request";
        case SessionEnd::Reason::kTaken:
            return "closed for a newcomer (max_connections)";
        case SessionEnd::Reason::kError:
            break;
    }
    return "error";
}

SessionEnd serveConnection(int fd, const Handler& handler, const SessionLimits& limits,
                           const ExceptionListener& onException, std::string_view client,
                           SessionActivity* activity) {
    SessionEnd end;
    // fail records the reason and text and returns a copy of end that keeps the counts reached so
    // far.
    const auto fail = [&](SessionEnd::Reason r, std::string why) {
        end.reason = r;
        end.why = std::move(why);
        return end;
    };
    // The context only frames data: its socket is set from fd and it never connects or listens.
    std::unique_ptr<modbus_t, ContextDeleter> ctx(modbus_new_tcp(nullptr, 0));
    // Each table is sized to the most a single read may ask for.
    std::unique_ptr<modbus_mapping_t, MappingDeleter> scratch(
        modbus_mapping_new(MODBUS_MAX_READ_BITS, MODBUS_MAX_READ_BITS, MODBUS_MAX_READ_REGISTERS,
                           MODBUS_MAX_READ_REGISTERS));
    if (!ctx || !scratch) {
        return fail(SessionEnd::Reason::kError, "out of memory");
    }
    modbus_set_socket(ctx.get(), fd);
    // For example, sendTimeout 2500 ms becomes 2 s and 500000 µs; SO_SNDTIMEO bounds a send to a
    // peer that stops reading.
    const timeval sendLimit{static_cast<time_t>(limits.sendTimeout.count() / 1000),
                            static_cast<suseconds_t>(limits.sendTimeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    const auto split = [](std::chrono::milliseconds t) {
        return std::pair{static_cast<uint32_t>(t.count() / 1000),
                         static_cast<uint32_t>(t.count() % 1000 * 1000)};
    };
    const auto [idleS, idleUs] = split(limits.idle);
    const auto [byteS, byteUs] = split(limits.byteTimeout);
    // The indication timeout bounds the wait for a request to begin; the byte timeout bounds gaps
    // inside a frame.
    modbus_set_indication_timeout(ctx.get(), idleS, idleUs);
    modbus_set_byte_timeout(ctx.get(), byteS, byteUs);

    std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> req{};
    for (;;) {
        // Cleared so that a receive ending without an errno, as when the peer closes, is read as
        // kClosed.
        errno = 0;
        const int n = modbus_receive(ctx.get(), req.data());
        if (n < 0) {
            // Either timeout gives ETIMEDOUT, hence the note about an unfinished frame.
            if (errno == ETIMEDOUT) {
                return fail(SessionEnd::Reason::kIdle, "no request for " +
                                                           std::to_string(limits.idle.count()) +
                                                           " ms (or a frame left unfinished)");
            }
            if (errno == ECONNRESET || errno == 0 || errno == EBADF || errno == ENOTCONN ||
                errno == EPIPE) {
                return fail(SessionEnd::Reason::kClosed, "");
            }
            // Any other errno, including libmodbus's own frame errors, counts as malformed.
            return fail(SessionEnd::Reason::kMalformed, modbus_strerror(errno));
        }
        // n counts the whole frame; 7 bytes or fewer hold no function code.
        if (n <= kHeader) {
            continue;  // nothing to answer
        }
        int idle = SessionActivity::kIdle;
        if (activity != nullptr &&
            !activity->state.compare_exchange_strong(idle, SessionActivity::kBusy)) {
            return fail(SessionEnd::Reason::kTaken, "");
        }
        struct Idle {
            SessionActivity* a;
            // Runs on every way out of this iteration, early returns included, so lastAt records
            // when the last request finished.
            ~Idle() {
                if (a != nullptr) {
                    a->lastAt = std::chrono::steady_clock::now().time_since_epoch().count();
                    a->state = SessionActivity::kIdle;
                }
            }
        } idleAfter{activity};
        // libmodbus sizes a frame from its function code; the header's own
        // fields must agree, or the stream has lost its frame boundaries.
        const uint16_t protocol = be16(&req[2]);
        // The MBAP length counts the unit and PDU, so it should equal n - 6: for a 12-byte
        // read-registers request, got and declared are both 6.
        const size_t declared = be16(&req[4]);
        const size_t got = static_cast<size_t>(n) - 6;
        if (protocol != 0) {
            return fail(SessionEnd::Reason::kMalformed,
                        "protocol id " + std::to_string(protocol) + " (Modbus is 0)");
        }
        // A frame shorter than its header says (a function libmodbus does
        // not know, or a byte count below the data sent): the rest is
        // dropped and the request answered; a longer one has lost its
        // boundaries.
        bool shortCount = false;
        if (declared != got) {
            // Only a shortfall can be skipped, and only up to 254 declared bytes; got above
            // declared means libmodbus has read into the next frame.
            const bool canSkip = declared > got && declared <= MODBUS_TCP_MAX_ADU_LENGTH - 6;
            if (!canSkip || !drop(fd, declared - got, limits.byteTimeout)) {
                return fail(SessionEnd::Reason::kMalformed,
                            "header says " + std::to_string(declared) + " bytes, function " +
                                std::to_string(req[kHeader]) + " frame has " + std::to_string(got));
            }
            // After the drop, a supported function whose own counts disagree with the header gets
            // illegal data value; any other function goes to the handler as libmodbus read it.
            shortCount = isSupportedFunction(req[kHeader]);
        }
        // Counts leave out the unit and function: got 6 and declared 9 read "4 bytes by its own
        // counts, 7 by the header".
        const Reply reply =
            shortCount ? exceptionReply(req[kHeader], Exception::kIllegalDataValue,
                                        "function " + std::to_string(req[kHeader]) + ": " +
                                            std::to_string(got - 2) + " bytes by its own counts, " +
                                            std::to_string(declared - 2) + " by the header")
                       : handler.handle(req[6],
                                        std::span<const uint8_t>(req.data() + kHeader,
                                                                 static_cast<size_t>(n - kHeader)),
                                        client);
        // A malformed reply ends the session without answering it.
        if (reply.kind == Reply::Kind::kMalformed) {
            return fail(SessionEnd::Reason::kMalformed, reply.why);
        }
        // Requests count once a reply is due; exceptions include the short-count replies built
        // here.
        ++end.requests;
        if (reply.kind == Reply::Kind::kException) {
            ++end.exceptions;
            if (onException) {
                onException(req[6], reply);
            }
        }
        // A failed send ends the session as closed, with the errno text.
        if (sendReply(ctx.get(), req.data(), n, reply, scratch.get()) < 0) {
            return fail(SessionEnd::Reason::kClosed, std::strerror(errno));
        }
    }
}

}  // namespace fxgate::modbus

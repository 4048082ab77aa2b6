/*
 * Runs the HTTP server on one Boost.Asio thread. The acceptor admits sockets into Sessions, and
 * each Session reads a request with Beast and passes its header to the HeadCheck. It then hands
 * the whole request, with an Exchange, to the Handler. The Exchange may answer from any thread and
 * posts the answer to the io thread. There respond writes it, after which the session reads the
 * next request, lingers or closes. An answer that carries an EventHub stream turns the session
 * into a chunked Server-Sent Events writer fed by the hub and the Snapshot.
 */
#include "server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <thread>

#include "core/fd_budget.h"
#include "core/log.h"

namespace fxgate::http {

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Sent with every answer.
constexpr std::pair<const char*, const char*> kSecurityFields[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'"},
};

// After an error answer that leaves part of a request unread, the rest is
// discarded for a moment so that the client sees the answer and not a
// reset; neither its time nor its bytes are unbounded.
constexpr auto kLingerTime = std::chrono::seconds(1);
// 1 << 20 bytes, so at most 1 MiB of a request is read and dropped while lingering.
constexpr size_t kLingerBytes = 1 << 20;

}  // namespace

struct Session;

// Shared by Server, the io thread's lambda and pending accept handlers. Sessions hold only a raw
// pointer to it.
struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(ServerLimits l, EventHub& h, HeadCheck c, Handler fn, Snapshot s)
        : limits(l), hub(h), check(std::move(c)), handler(std::move(fn)), snapshot(std::move(s)) {}

    const ServerLimits limits;
    EventHub& hub;
    const HeadCheck check;
    const Handler handler;
    const Snapshot snapshot;

    // One io_context with a concurrency hint of 1 for the single server thread. Wake callbacks
    // keep their own shared reference so they can still post to it.
    std::shared_ptr<net::io_context> ioc = std::make_shared<net::io_context>(1);
    tcp::acceptor acceptor{*ioc};
    net::steady_timer acceptRetry{*ioc};
    std::thread thread;
    uint16_t port = 0;
    // Set by the first failed accept and cleared by the next success, so a run of failures logs
    // one warning.
    bool acceptFailing = false;

    // The server's thread alone touches the list.
    std::list<std::weak_ptr<Session>> sessions;

    // connections counts every socket that admit() saw, refused ones included. open and streams
    // are rewritten by recount() and read by stats().
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> evicted{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> timedOut{0};
    std::atomic<uint64_t> open{0};
    std::atomic<uint64_t> streams{0};

    void accept();
    void admit(tcp::socket socket);
    bool evictOne();
    void closeAll();
    void recount();
};

struct Session : std::enable_shared_from_this<Session> {
    // kReading is waiting for or reading a request, kBusy is in the handler or writing its answer,
    // and kStreaming is an event stream. kClosed is final, and callbacks check for it before
    // touching the session.
    enum class State { kReading, kBusy, kStreaming, kClosed };

    // The buffer's limit is a full header and body plus 4096 bytes, and past it reads fail with
    // buffer_overflow, answered as 431. remote stays empty when the peer's address cannot be read.
    Session(Server::Impl* s, tcp::socket sock)
        : server(s),
          socket(std::move(sock)),
          deadline(*s->ioc),
          keepAlive(*s->ioc),
          buffer(s->limits.headerBytes + s->limits.bodyBytes + 4096) {
        ErrorCode ec;
        const auto ep = socket.remote_endpoint(ec);
        if (!ec) {
            remote = ep.address().to_string();
        }
    }

    Server::Impl* server;
    tcp::socket socket;
    net::steady_timer deadline;
    net::steady_timer keepAlive;
    boost::beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    bhttp::response<bhttp::string_body> res;
    Request req;
    std::string remote;
    State state = State::kReading;
    bool readingStarted = false;  // the current request has sent something
    // When the current wait for a request began. evictOne closes the reading session with the
    // oldest value.
    Clock::time_point waitingSince = Clock::now();
    bool keepOpen = true;

    // Event streams.
    std::shared_ptr<EventHub::Stream> stream;
    std::string out;
    // Only one async_write may be in flight, so pump waits while this is set.
    bool writing = false;
    // False until the first pump, which sends the snapshot instead of queued events.
    bool started = false;
    // Set by the keep-alive timer so that the next pump sends a comment line when it has nothing
    // else.
    bool keepAliveDue = false;
    std::array<char, 4096> scratch{};
    size_t lingered = 0;

    // One timer serves the request, write and linger phases. expires_after cancels the earlier
    // wait, whose handler then sees an error and returns. The weak pointer lets the session end
    // while the timer is armed, and only request deadlines count as timeouts.
    void armDeadline(std::chrono::milliseconds d, bool isRequest) {
        deadline.expires_after(d);
        deadline.async_wait([weak = weak_from_this(), isRequest](ErrorCode ec) {
            auto self = weak.lock();
            if (ec || !self || self->state == State::kClosed) {
                return;
            }
            if (isRequest) {
                ++self->server->timedOut;
            }
            self->close();
        });
    }

    // A fresh parser per request, with the header and body limits. The single deadline covers both
    // header and body and is cancelled in onRequest.
    void readRequest() {
        state = State::kReading;
        waitingSince = Clock::now();
        parser.emplace();
        parser->header_limit(static_cast<uint32_t>(server->limits.headerBytes));
        parser->body_limit(server->limits.bodyBytes);
        armDeadline(server->limits.requestTimeout, true);
        bhttp::async_read_header(
            socket, buffer, *parser,
            [self = shared_from_this()](ErrorCode ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(ErrorCode ec) {
        if (state == State::kClosed) {
            return;
        }
        if (ec) {
            onReadError(ec);
            return;
        }
        const auto& h = parser->get();
        req = Request{};
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        req.version = h.version();
        for (const auto& f : h) {
            req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        req.remote = remote;
        // Read from the header now so that a refusal knows whether to keep the connection.
        // onRequest reads it again from the finished message.
        keepOpen = h.keep_alive();
        if (auto refusal = server->check(req)) {
            // A refused request whose body is still unread must close after the answer, or its
            // body bytes would be parsed as the next request.
            refusal->close = refusal->close || !parser->is_done();
            respond(std::move(*refusal));
            return;
        }
        if (parser->is_done()) {
            onRequest();
            return;
        }
        auto readBody = [self = shared_from_this()] {
            bhttp::async_read(self->socket, self->buffer, *self->parser,
                              [self](ErrorCode e, size_t) {
                                  if (self->state == State::kClosed) {
                                      return;
                                  }
                                  if (e) {
                                      self->onReadError(e);
                                      return;
                                  }
                                  self->onRequest();
                              });
        };
        // 100 Continue goes out only after the header passed the checks, so a refused client is
        // never asked for its body.
        if (boost::beast::iequals(req.field("Expect"), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(socket, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this(), readBody](ErrorCode e, size_t) {
                                 if (e) {
                                     self->close();
                                 } else {
                                     readBody();
                                 }
                             });
            return;
        }
        readBody();
    }

    void onReadError(ErrorCode ec) {
        // The peer's end, a reset or an abort closes quietly, with no answer.
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == bhttp::error::partial_message) {
            close();
        } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            respond(tooLarge(431, "the request header is larger than " +
                                      std::to_string(server->limits.headerBytes) + " bytes"));
        } else if (ec == bhttp::error::body_limit) {
            respond(tooLarge(413, "the request body is larger than " +
                                      std::to_string(server->limits.bodyBytes) + " bytes"));
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
            Response r = errorResponse(400, "bad request",
                                       "the request is malformed (" + ec.message() + ")");
            r.close = true;
            respond(std::move(r));
        } else {
            close();
        }
    }

    static Response tooLarge(int status, const std::string& reason) {
        Response r = errorResponse(status, "too large", reason);
        r.close = true;
        return r;
    }

    void onRequest();

    void respond(Response r) {
        // A late answer to a closed session is dropped. A stream in it is closed at the hub so
        // that it stops collecting events.
        if (state == State::kClosed) {
            if (r.events) {
                server->hub.close(std::static_pointer_cast<EventHub::Stream>(r.events));
            }
            return;
        }
        if (r.events) {
            startStream(std::static_pointer_cast<EventHub::Stream>(r.events));
            return;
        }
        state = State::kBusy;
        res = {};
        res.version(11);
        res.result(static_cast<unsigned>(r.status));
        if (!r.contentType.empty()) {
            res.set(bhttp::field::content_type, r.contentType);
        }
        // The security fields are set after the content type and before the handler's fields, so a
        // handler field of the same name replaces them.
        for (const auto& [n, v] : kSecurityFields) {
            res.set(n, v);
        }
        for (const auto& [n, v] : r.fields) {
            res.set(n, v);
        }
        res.body() = std::move(r.body);
        // The answer closes when the handler asked or the client did not ask for keep-alive.
        // keep_alive sets the Connection field to match.
        const bool closeAfter = r.close || !keepOpen;
        res.keep_alive(!closeAfter);
        res.prepare_payload();
        armDeadline(server->limits.writeTimeout, false);
        bhttp::async_write(socket, res,
                           [self = shared_from_this(), closeAfter](ErrorCode ec, size_t) {
                               if (self->state == State::kClosed) {
                                   return;
                               }
                               if (ec) {
                                   self->close();
                               } else if (closeAfter) {
                                   self->linger();
                               } else {
                                   self->readRequest();
                               }
                           });
    }

    // Closes after the answer: no more sending, the rest of the request is
    // read and dropped for a moment, then the socket closes.
    void linger() {
        // A half-close: the client sees the end of the answer, while reading goes on so that
        // unread data does not turn into a reset.
        ErrorCode ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        armDeadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime), false);
        drain();
    }
    void drain() {
        socket.async_read_some(net::buffer(scratch),
                               [self = shared_from_this()](ErrorCode ec, size_t n) {
                                   self->lingered += n;
                                   // Stops at any error, the peer's end included, or after more
                                   // than 1 MiB. Otherwise the 1 s deadline ends it.
                                   if (ec || self->lingered > kLingerBytes) {
                                       self->close();
                                   } else {
                                       self->drain();
                                   }
                               });
    }

    void startStream(std::shared_ptr<EventHub::Stream> s) {
        state = State::kStreaming;
        stream = std::move(s);
        // Moves this session from the open count to the stream count.
        server->recount();
        // The head is written by hand since events go out as raw chunks. It waits in out and
        // leaves with the first pump's write.
        out =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Transfer-Encoding: chunked\r\n";
        for (const auto& [n, v] : kSecurityFields) {
            out += std::string(n) + ": " + v + "\r\n";
        }
        out += "\r\n";
        // The wake callback posts pump onto the io thread, so pump runs there whichever thread
        // calls the wake.
        server->hub.setWake(stream, [ioc = server->ioc, weak = weak_from_this()] {
            net::post(*ioc, [weak] {
                if (auto self = weak.lock()) {
                    self->pump();
                }
            });
        });
        // Whatever the client sends now is dropped; its end ends the stream.
        drainStream();
        armKeepAlive();
        pump();
    }
    void drainStream() {
        socket.async_read_some(net::buffer(scratch),
                               [self = shared_from_this()](ErrorCode ec, size_t) {
                                   if (ec) {
                                       self->close();
                                   } else {
                                       self->drainStream();
                                   }
                               });
    }
    void armKeepAlive() {
        keepAlive.expires_after(server->limits.streamKeepAlive);
        keepAlive.async_wait([weak = weak_from_this()](ErrorCode ec) {
            auto self = weak.lock();
            if (ec || !self || self->state != State::kStreaming) {
                return;
            }
            self->keepAliveDue = true;
            self->pump();
            self->armKeepAlive();
        });
    }
    void pump() {
        // Nothing happens unless the session is streaming and no write is in flight. The write's
        // completion calls pump again, so events that arrived meanwhile still go out.
        if (state != State::kStreaming || writing) {
            return;
        }
        std::string text;
        if (!started) {
            started = true;
            text = server->snapshot();
        } else {
            // A zero wait takes what is queued now without blocking the io thread.
            auto batch = server->hub.wait(stream, std::chrono::milliseconds(0));
            if (batch.closed) {
                close();
                return;
            }
            // A batch marked resync is replaced by a fresh snapshot.
            text = batch.resync ? server->snapshot() : std::move(batch.text);
        }
        if (text.empty() && keepAliveDue) {
            // An SSE comment line, sent only when nothing else is due.
            text = ": keep-alive\n\n";
        }
        keepAliveDue = false;
        if (!text.empty()) {
            // Chunked framing is the hex length, CRLF, the data and CRLF. For example, 13 bytes of
            // text go out as "d\r\n", the text and "\r\n".
            char size[24];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", text.size());
            out.append(size, static_cast<size_t>(n));
            out += text;
            out += "\r\n";
        }
        if (out.empty()) {
            return;
        }
        writing = true;
        // A stream that cannot take its events within the time is dropped.
        armDeadline(server->limits.writeTimeout, false);
        net::async_write(socket, net::buffer(out),
                         [self = shared_from_this()](ErrorCode ec, size_t) {
                             self->writing = false;
                             self->out.clear();
                             if (self->state != State::kStreaming) {
                                 return;
                             }
                             if (ec) {
                                 self->close();
                                 return;
                             }
                             // The write finished in time, so its deadline is lifted before the
                             // next round.
                             self->deadline.cancel();
                             self->pump();
                         });
    }

    // The first call shuts the socket, cancels both timers, ends the hub stream and updates the
    // counts. Later calls return at once.
    void close() {
        if (state == State::kClosed) {
            return;
        }
        state = State::kClosed;
        ErrorCode ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        deadline.cancel();
        keepAlive.cancel();
        if (stream) {
            server->hub.close(stream);
            stream.reset();
        }
        server->recount();
    }
};

// One request's answer; the first one given counts.
class Exchange : public Responder, public std::enable_shared_from_this<Exchange> {
  public:
    // Holding the session keeps it alive until the handler answers, even if it has closed by then.
    explicit Exchange(std::shared_ptr<Session> s) : ioc_(s->server->ioc), session_(std::move(s)) {}

    void answer(Response r) override {
        // Only the first answer gets through, whether it comes from the handler, its fallback
        // timer or the 500 path.
        if (done_.exchange(true)) {
            return;
        }
        // Runs respond on the io thread after stopping any fallback timer.
        net::post(*ioc_, [self = shared_from_this(), r = std::move(r)]() mutable {
            if (self->timer_) {
                self->timer_->cancel();
            }
            self->session_->respond(std::move(r));
        });
    }

    // If the timer fires first, the fallback answers and a later real answer is dropped by done_.
    // A cancelled timer gives an error and is ignored.
    void answerBy(std::chrono::milliseconds deadline, Response fallback) override {
        timer_ = std::make_unique<net::steady_timer>(*ioc_, deadline);
        timer_->async_wait(
            [self = shared_from_this(), f = std::move(fallback)](ErrorCode ec) mutable {
                if (!ec) {
                    self->answer(std::move(f));
                }
            });
    }

  private:
    std::shared_ptr<net::io_context> ioc_;
    std::shared_ptr<Session> session_;
    std::atomic<bool> done_{false};
    std::unique_ptr<net::steady_timer> timer_;  // the server's thread alone
};

void Session::onRequest() {
    deadline.cancel();
    state = State::kBusy;
    keepOpen = parser->get().keep_alive();
    // The body is moved out, and the parser is released. readRequest makes a new one for the next
    // request.
    req.body = std::move(parser->get().body());
    parser.reset();
    auto exchange = std::make_shared<Exchange>(shared_from_this());
    try {
        server->handler(req, exchange);
    } catch (const std::exception& e) {
        logError(std::string("http: ") + e.what());
        // If the handler answered before throwing, done_ drops this 500.
        exchange->answer(errorResponse(500, "internal error", "the request failed"));
    }
}

void Server::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
        // operation_aborted or a closed acceptor means closeAll ran, so no new accept is started.
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, mostly: make room, and try again after a
            // pause instead of spinning on the failing call.
            if (!self->acceptFailing) {
                logWarning("http: cannot accept connections (" + ec.message() +
                           "); closing the longest-waiting one and retrying");
                self->acceptFailing = true;
            }
            // Closing one idle reader may free a descriptor for the retry 100 ms later.
            self->evictOne();
            self->acceptRetry.expires_after(std::chrono::milliseconds(100));
            self->acceptRetry.async_wait([self](ErrorCode e) {
                if (!e) {
                    self->accept();
                }
            });
            return;
        }
        self->acceptFailing = false;
        self->admit(std::move(socket));
        self->accept();
    });
}

void Server::Impl::recount() {
    uint64_t n = 0;
    uint64_t s = 0;
    // Drops expired and closed sessions while counting the rest: streaming ones into streams, all
    // others into open.
    sessions.remove_if([&](const std::weak_ptr<Session>& w) {
        auto p = w.lock();
        if (!p || p->state == Session::State::kClosed) {
            return true;
        }
        (p->state == Session::State::kStreaming ? s : n) += 1;
        return false;
    });
    open = n;
    streams = s;
}

bool Server::Impl::evictOne() {
    std::shared_ptr<Session> oldest;
    for (const auto& w : sessions) {
        auto p = w.lock();
        // Only sessions waiting for a request can be evicted. Busy and streaming ones are never
        // closed here.
        if (p && p->state == Session::State::kReading &&
            (!oldest || p->waitingSince < oldest->waitingSince)) {
            oldest = std::move(p);
        }
    }
    if (!oldest) {
        return false;
    }
    ++evicted;
    oldest->close();
    return true;
}

void Server::Impl::admit(tcp::socket socket) {
    ++connections;
    recount();
    // Room needs both fewer open sessions than maxConnections and descriptors to spare. With
    // maxConnections 2 and two open, the longest-waiting reader is closed, and with no reader the
    // new socket is refused.
    const bool room = open < limits.maxConnections && descriptorsToSpare(limits.descriptorReserve);
    if (!room && !evictOne()) {
        ++refused;
        ErrorCode ec;
        socket.close(ec);
        return;
    }
    auto s = std::make_shared<Session>(this, std::move(socket));
    sessions.push_back(s);
    // recount ran before this session was added, so open is raised by hand.
    ++open;
    s->readRequest();
}

void Server::Impl::closeAll() {
    ErrorCode ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    // Closing a session may drop it from the list: walk a copy.
    const auto all = sessions;
    for (const auto& w : all) {
        if (auto p = w.lock()) {
            p->close();
        }
    }
}

Server::Server(ServerLimits limits, EventHub& hub, HeadCheck check, Handler handler,
               Snapshot snapshot)
    : impl_(std::make_shared<Impl>(limits, hub, std::move(check), std::move(handler),
                                   std::move(snapshot))) {}

Server::~Server() {
    stop();
}

bool Server::listen(const std::string& host, uint16_t port, std::string& why) {
    ErrorCode ec;
    tcp::resolver resolver(*impl_->ioc);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        why = "cannot resolve '" + host + "'";
        return false;
    }
    // Only the first resolved endpoint is bound.
    const tcp::endpoint ep = found.begin()->endpoint();
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) {
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        a.bind(ep, ec);
    }
    if (!ec) {
        a.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        why = ec.message();
        a.close(ec);
        return false;
    }
    // Read back from the socket, so a requested port 0 gives the port the system chose.
    impl_->port = a.local_endpoint(ec).port();
    return true;
}

uint16_t Server::port() const {
    return impl_->port;
}

void Server::start() {
    // The thread holds its own reference to Impl, so the io loop keeps it alive while it runs.
    impl_->thread = std::thread([impl = impl_] {
        impl->accept();
        impl->ioc->run();
    });
}

void Server::stop() {
    // Does nothing before start or after an earlier stop.
    if (!impl_->thread.joinable()) {
        return;
    }
    // closeAll runs on the io thread, where the sessions live, before the loop stops.
    net::post(*impl_->ioc, [impl = impl_.get()] {
        impl->closeAll();
        impl->ioc->stop();
    });
    impl_->thread.join();
    // The handlers of the operations just ended still hold their sessions.
    impl_->ioc->restart();
    // poll runs those handlers once with their errors, so they release the sessions.
    impl_->ioc->poll();
}

ServerStats Server::stats() const {
    // Each counter is loaded on its own, so the figures may come from slightly different moments.
    const Impl& i = *impl_;
    return {i.connections.load(), i.evicted.load(), i.refused.load(),
            i.timedOut.load(),    i.open.load(),    i.streams.load()};
}

}  // namespace fxgate::http

// The Server-Sent Events streams of /api/events. Every stream has its own
// bounded queue of ready-made event texts; the cache's listener only
// appends to the queues (it runs on a line worker and must not wait for a
// slow browser). A stream that falls too far behind is told to start over
// with a fresh snapshot instead of growing without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fxgate::http {

class EventHub {
  public:
    struct Stream {
        std::deque<std::string> queue;
        bool resync = false;  // the queue overflowed and was dropped
        bool closed = false;
        // Called (under the hub's lock; it must only hand off) when the
        // stream gets something to send after having had nothing.
        std::function<void()> wake;
    };

    EventHub(size_t maxStreams, size_t maxQueued)
        : maxStreams_(maxStreams), maxQueued_(maxQueued) {}

    // Takes effect for streams opened from now on.
    void setMaxStreams(size_t n);
    // A new stream, or null when maxStreams are open or the hub is closed.
    std::shared_ptr<Stream> open();
    void close(const std::shared_ptr<Stream>& s);
    void setWake(const std::shared_ptr<Stream>& s, std::function<void()> wake);
    // Ends every stream; open() fails from now on.
    void shutdown();

    // Every stream starts over with a snapshot (the plant changed).
    void resyncAll();
    // Appends an event to every stream.
    void publish(const std::string& event);
    bool anyStreams() const;

    // Waits up to `timeout` for events; takes them all. The text is empty
    // after a time-out. `resync` is set when the stream overflowed; `closed`
    // when the hub shut down.
    struct Batch {
        std::string text;
        bool resync = false;
        bool closed = false;
    };
    Batch wait(const std::shared_ptr<Stream>& s, std::chrono::milliseconds timeout);

  private:
    size_t maxStreams_;
    const size_t maxQueued_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool shutdown_ = false;
};

// One SSE event: "event: NAME\ndata: JSON\n\n" (the JSON has no line breaks).
std::string sseEvent(std::string_view name, std::string_view data);

}  // namespace fxgate::http

/*
 * Keeps every SSE stream in one list guarded by one mutex and one condition variable. publish and
 * resyncAll only append to or reset each stream's queue and call its wake hook, while a reader
 * blocks in wait and drains its whole queue at once. A stream whose queue reaches maxQueued_ is
 * emptied and flagged resync, so a slow reader costs bounded memory. Wake hooks run with the lock
 * held, and the mutex is not recursive, so a hook that calls back into the hub would deadlock.
 */
#include "event_hub.h"

#include <algorithm>

namespace fxgate::http {

void EventHub::setMaxStreams(size_t n) {
    std::lock_guard lock(mutex_);
    maxStreams_ = n;
}

std::shared_ptr<EventHub::Stream> EventHub::open() {
    std::lock_guard lock(mutex_);
    // Refusing after shutdown keeps a stream from opening that would never be marked closed. The
    // limit counts the streams open now, so lowering it closes none of them.
    if (shutdown_ || streams_.size() >= maxStreams_) {
        return nullptr;
    }
    streams_.push_back(std::make_shared<Stream>());
    return streams_.back();
}

void EventHub::close(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mutex_);
    // Removes by pointer identity; a stream that is not in the list is left alone.
    std::erase(streams_, s);
}

void EventHub::setWake(const std::shared_ptr<Stream>& s, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    s->wake = std::move(wake);
    // publish wakes only when a queue goes from empty to non-empty, so events that arrived before
    // the hook was set need this immediate call or they would wait unseen.
    if (s->closed || s->resync || !s->queue.empty()) {
        s->wake();
    }
}

namespace {

void wakeUp(EventHub::Stream& s) {
    if (s.wake) {
        s.wake();
    }
}

}  // namespace

void EventHub::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        for (auto& s : streams_) {
            s->closed = true;
            wakeUp(*s);
        }
    }
    changed_.notify_all();
}

void EventHub::resyncAll() {
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) {
            s->queue.clear();
            s->resync = true;
            wakeUp(*s);
        }
    }
    changed_.notify_all();
}

void EventHub::publish(const std::string& event) {
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_) {
            if (s->resync) {
                continue;  // it starts over with a snapshot anyway
            }
            // With maxQueued_ at 100, the 101st pending event empties the queue and sets resync
            // instead of being added. Later events are then skipped until wait clears the flag.
            if (s->queue.size() >= maxQueued_) {
                s->queue.clear();
                s->resync = true;
                continue;
            }
            // Waking only on the first event of a batch gives one wake per batch, not one per
            // event.
            if (s->queue.empty()) {
                wakeUp(*s);
            }
            s->queue.push_back(event);
        }
    }
    changed_.notify_all();
}

bool EventHub::anyStreams() const {
    std::lock_guard lock(mutex_);
    return !streams_.empty();
}

EventHub::Batch EventHub::wait(const std::shared_ptr<Stream>& s,
                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Also returns on time-out with an empty batch; the predicate guards against spurious
    // wake-ups.
    changed_.wait_for(lock, timeout, [&] { return s->closed || s->resync || !s->queue.empty(); });
    Batch b;
    b.closed = s->closed;
    b.resync = s->resync;
    // Resync is reported once; clearing it lets publish queue events for this stream again.
    s->resync = false;
    for (auto& e : s->queue) {
        b.text += e;
    }
    s->queue.clear();
    return b;
}

std::string sseEvent(std::string_view name, std::string_view data) {
    std::string out;
    // 16 is exactly the fixed text: "event: " and "\ndata: " (7 each) plus the closing blank line
    // (2).
    out.reserve(name.size() + data.size() + 16);
    out += "event: ";
    out += name;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
    return out;
}

}  // namespace fxgate::http

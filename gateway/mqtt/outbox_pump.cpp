/*
 * Replays one outbox stream on a worker thread. start() sets the store, window and callbacks and
 * launches run(), which peeks the entries after cursor_ and hands them to send_ while fewer than
 * window_ are unacknowledged. acknowledged() removes an entry from the store when its PUBACK
 * comes. connectionLost() forgets what is in flight and rewinds cursor_, so the oldest entry still
 * stored goes first.
 */
#include "mqtt/outbox_pump.h"

namespace fxgate {

void OutboxPump::start(std::shared_ptr<store::Store> store, size_t window, Send send,
                       std::function<bool()> ready) {
    stop();
    {
        std::lock_guard lock(storeMutex_);
        store_ = std::move(store);
    }
    // A window of 0 would never let run() send, so it is raised to 1.
    window_ = std::max<size_t>(window, 1);
    send_ = std::move(send);
    ready_ = std::move(ready);
    stopping_ = false;
    cursor_ = 0;
    inflight_.clear();
    inflightCount_ = 0;
    backlog_ = !store_->empty(stream_);
    heldAtStart_ = backlog_.load();
    thread_ = std::thread([this] { run(); });
}

void OutboxPump::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_ so run() cannot miss it between its check and its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void OutboxPump::release() {
    // Joined first so run() never peeks into a store that was just reset.
    stop();
    std::lock_guard lock(storeMutex_);
    store_.reset();
}

std::shared_ptr<store::Store> OutboxPump::store() const {
    std::lock_guard lock(storeMutex_);
    return store_;
}

void OutboxPump::append(std::vector<store::Entry> entries) {
    const auto st = store();
    if (entries.empty() || !st) {
        return;
    }
    st->append(stream_, std::move(entries));
    backlog_ = true;
    wake_.notify_all();
}

uint64_t OutboxPump::reserveId() const {
    const auto st = store();
    return st ? st->reserveId() : 0;
}

void OutboxPump::acknowledged(int mid) {
    std::lock_guard lock(mutex_);
    auto it = inflight_.find(mid);
    // Ids this pump did not hand over, or ones cleared by connectionLost(), are ignored.
    if (it == inflight_.end()) {
        return;
    }
    if (const auto st = store()) {
        st->ack(it->second);
    }
    inflight_.erase(it);
    inflightCount_ = inflight_.size();
    wake_.notify_all();
}

void OutboxPump::connectionLost() {
    std::lock_guard lock(mutex_);
    // What was not acknowledged goes again, from the oldest on.
    inflight_.clear();
    inflightCount_ = 0;
    cursor_ = 0;
}

void OutboxPump::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        // With a window of 50 and 48 in flight, the peek below asks for at most 2 entries.
        while (!stopping_ && backlog_ && inflight_.size() < window_) {
            // ready_ runs unlocked, so a PUBACK arriving meanwhile can take mutex_ in
            // acknowledged().
            lock.unlock();
            const bool ready = ready_();
            lock.lock();
            if (!ready || stopping_) {
                break;
            }
            const auto batch = store_->peek(stream_, cursor_, window_ - inflight_.size());
            if (batch.empty()) {
                // Entries in flight are still in the store, so the backlog holds until they are
                // acknowledged.
                backlog_ = !inflight_.empty();
                break;
            }
            bool sent = true;
            for (const store::Entry& e : batch) {
                const auto mid = send_(e);
                if (!mid) {
                    sent = false;  // not connected any more: tried again later
                    break;
                }
                cursor_ = e.id;
                ++replayed_;
                if (*mid == 0) {
                    store_->ack(e);
                } else {
                    inflight_[*mid] = e;
                    inflightCount_ = inflight_.size();
                }
            }
            if (!sent) {
                break;
            }
        }
    }
}

}  // namespace fxgate

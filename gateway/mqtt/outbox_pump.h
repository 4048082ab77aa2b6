// Replays a front end's outbox to its broker: in order, at most `window`
// messages in flight, each entry removed from the store only once its
// PUBACK arrives (QoS 0: once handed over). A lost connection sends what
// was in flight again from the oldest unacknowledged entry, so a consumer
// may see a message twice (QoS 1's at-least-once), never a gap.
//
//   OutboxPump pump("mqtt");
//   pump.start(store, 50, send, ready);   // send(entry) -> message id
//   pump.acknowledged(mid);               // from the connection's PUBACK
//   pump.connectionLost();
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace fxgate {

class OutboxPump {
  public:
    // Publishes one entry: its message id, 0 when nothing will acknowledge
    // it (QoS 0), nullopt when it could not be handed over.
    using Send = std::function<std::optional<int>(const store::Entry&)>;

    explicit OutboxPump(std::string stream) : stream_(std::move(stream)) {}
    ~OutboxPump() { stop(); }
    OutboxPump(const OutboxPump&) = delete;
    OutboxPump& operator=(const OutboxPump&) = delete;

    // `ready` says whether replay may go on now (connected; the host online).
    void start(std::shared_ptr<store::Store> store, size_t window, Send send,
               std::function<bool()> ready);
    // Stops replaying; release() also lets the store go.
    void stop();
    void release();

    void append(std::vector<store::Entry> entries);
    // An id for an entry that may be appended later in its place (0 without a store).
    uint64_t reserveId() const;
    void acknowledged(int mid);
    void connectionLost();
    void wake() { wake_.notify_all(); }

    // True while the outbox holds entries of this stream (or sends them).
    bool backlog() const { return backlog_; }
    // Replayed messages waiting for their PUBACK now.
    size_t inflight() const { return inflightCount_; }
    uint64_t replayed() const { return replayed_; }
    std::shared_ptr<store::Store> store() const;
    // Whether the outbox held entries of this stream when it started (an
    // outage that goes on from a run before).
    bool heldAtStart() const { return heldAtStart_; }

  private:
    void run();

    std::string stream_;
    mutable std::mutex storeMutex_;  // guards store_ against start() and release()
    std::shared_ptr<store::Store> store_;
    std::atomic<bool> heldAtStart_{false};
    size_t window_ = 50;
    Send send_;
    std::function<bool()> ready_;

    std::mutex mutex_;  // held while an entry is handed over, so its PUBACK waits for the record
    std::condition_variable wake_;
    std::map<int, store::Entry> inflight_;  // by message id
    uint64_t cursor_ = 0;                   // the last entry handed over
    bool stopping_ = false;
    std::atomic<bool> backlog_{false};
    std::atomic<size_t> inflightCount_{0};
    std::atomic<uint64_t> replayed_{0};
    std::thread thread_;
};

}  // namespace fxgate

// The store room: what fxgate keeps on disk so that nothing is lost while a
// broker is away and a tag's past survives restarts. One SQLite file in WAL
// mode holds two things:
//
//   the outbox   changes a front end could not hand to its broker yet, in
//                order per stream ("mqtt", "sparkplug"); a front end peeks
//                them in order, publishes, and acks each after its PUBACK.
//                Bounded by a disk budget: at the budget the oldest entries
//                are dropped first, and each drop is counted.
//   the history  every tag's numeric changes for a retention (default 7
//                days) under a disk budget of its own, read back downsampled
//                (min, max and mean per bucket).
//
// Writes are gathered in memory and committed together at least every
// `commit` (default 200 ms), so a process killed with SIGKILL loses at most
// what arrived since the last commit; with sync = "full" a commit is on the
// platter when it returns, with "normal" (the default) a power failure may
// also take the last commits before the WAL's next checkpoint.
//
// When the file cannot be used (a read-only or missing directory, a full
// disk, a corrupt file) the store carries on in memory under the memory
// budget and says why in degraded(); fxgate keeps running either way.
//
// Every call is thread-safe. The writers that PLC line workers call
// (append, record, ack) never touch the disk nor wait for it: they hand
// their change to an intake in memory, which the store's thread drains into
// SQLite at every commit (and a reader drains before it reads). A disk that
// hangs rather than fails therefore holds up the store's thread and the
// replay (peek), never a line; a range read waits for it a bounded time
// and then says the disk does not answer (the page and the API do not hang). The intake is bounded
// by the memory budget: past it the oldest waiting changes are dropped, each counted. outboxStats,
// historyRows, degraded and fileBytes do not wait for a busy disk either: they answer from the
// figures of the last commit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cache.h"
#include "core/config.h"

struct sqlite3;

namespace fxgate::store {

struct Settings {
    std::string path;                     // empty: memory only
    uint64_t diskBudget = 1024ull << 20;  // outbox bytes on disk
    uint64_t memoryBudget = 64ull << 20;  // outbox bytes when in memory
    uint64_t historyBudget = 1024ull << 20;
    std::chrono::hours retention{24 * 7};
    std::chrono::milliseconds commit{200};
    bool syncFull = false;
    int liveSharePct = 50;  // of the in-flight window kept for live changes during a replay
    friend bool operator==(const Settings&, const Settings&) = default;
};

// One change waiting in the outbox.
struct Entry {
    uint64_t id = 0;    // assigned by append, rising
    std::string key;    // "plc/tag"
    int64_t tsMs = 0;   // when the change happened (Unix ms)
    int quality = 0;    // Quality as an integer
    std::string value;  // the value as JSON text
    std::string error;  // why the quality is not good
};

struct OutboxStats {
    uint64_t depth = 0;    // entries waiting, every stream
    uint64_t bytes = 0;    // their size as the budget counts it
    uint64_t dropped = 0;  // entries dropped at the budget since start
    int64_t oldestMs = 0;  // time stamp of the oldest waiting entry; 0 when empty
};

// One bucket of a downsampled range.
struct Bucket {
    int64_t fromMs = 0;
    double min = 0;
    double max = 0;
    double mean = 0;
    uint64_t count = 0;
};

class Store {
  public:
    // Opens the file at settings.path (made when missing); on failure the
    // store runs in memory and degraded() says why.
    explicit Store(Settings settings);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Outbox. `stream` names the front end ("mqtt", "sparkplug"). An entry
    // gets the next id, unless it carries one from reserveId(): then it
    // takes its place in the order from when the id was reserved (a change
    // sent live whose connection was lost before the broker took it goes
    // before those kept since).
    void append(std::string_view stream, std::vector<Entry> entries);
    uint64_t reserveId();
    // Up to `max` entries of the stream with an id above `afterId`, oldest first.
    std::vector<Entry> peek(std::string_view stream, uint64_t afterId, size_t max);
    // Removes an entry that the broker has acknowledged.
    void ack(const Entry& entry);
    // Whether the stream holds nothing; false when the store stays busy for
    // kReadWait (it may hold something).
    bool empty(std::string_view stream);
    OutboxStats outboxStats() const;

    // History of numeric values (bools as 0/1).
    void record(std::string_view key, int64_t tsMs, double value);
    // [fromMs, toMs] in `points` equal buckets; empty buckets are left out.
    // Nothing (nullopt) when the store stays busy for `wait`: a commit that
    // does not return (a hung disk).
    static constexpr std::chrono::milliseconds kReadWait{2000};
    std::optional<std::vector<Bucket>> range(std::string_view key, int64_t fromMs, int64_t toMs,
                                             size_t points,
                                             std::chrono::milliseconds wait = kReadWait);
    uint64_t historyRows() const;

    // Commits what is pending now.
    void flush();
    // Why the store runs in memory; empty while it is on disk.
    // Also says so while a commit has not finished for a few seconds (a
    // disk that hangs).
    std::string degraded() const;
    const Settings& settings() const { return settings_; }
    // On-disk size of the file and its WAL, in bytes (0 in memory).
    uint64_t fileBytes() const;
    // History points dropped before they reached the store (the intake full
    // while the disk did not take them).
    uint64_t historyDropped() const;

    // For tests: runs on the store's thread just before each commit, under
    // the store's lock, as a disk that hangs would; returning lets it go on.
    void setCommitHook(std::function<void()> hook);

  private:
    struct Pending {
        std::string stream;
        Entry entry;
    };
    struct Point {
        int64_t tsMs;
        double value;
    };

  public:
    // What an entry counts against the budgets.
    static uint64_t cost(const Entry& e) { return 24 + e.value.size() + e.error.size(); }

  private:
    bool openFile(std::string& why);
    void closeFile();
    void fail(const std::string& why);  // the disk failed: on to memory
    bool commitLocked();
    std::vector<Entry> peekLocked(std::string_view stream, uint64_t afterId, size_t max);
    void drainLocked();
    void ackLocked(uint64_t id, uint64_t bytes);
    void recordLocked(std::string key, Point point);
    void noteLocked();  // the figures that readers get without the lock
    void dropOldestLocked();
    void memInsertLocked(const std::string& stream, Entry entry);
    void pruneHistoryLocked(int64_t nowMs);
    int64_t keyId(const std::string& key);
    int streamId(std::string_view stream);
    void committer();

    Settings settings_;
    mutable std::timed_mutex mutex_;
    sqlite3* db_ = nullptr;
    std::string degraded_;

    // Disk: interned keys and streams, and what waits for the next commit.
    std::unordered_map<std::string, int64_t> keys_;
    std::map<std::string, int, std::less<>> streams_;
    std::vector<Pending> pendingOut_;
    std::vector<std::pair<std::string, Point>> pendingHistory_;
    std::vector<uint64_t> pendingAcks_;
    std::set<uint64_t> memAcked_;  // acked, not yet at the front of their queue

    // Memory: the outbox per stream and the history per key.
    std::map<std::string, std::deque<Entry>, std::less<>> memOut_;
    std::map<std::string, std::deque<Point>, std::less<>> memHistory_;
    uint64_t memHistoryPoints_ = 0;

    uint64_t nextId_ = 1;  // under intakeMutex_ once the store runs
    uint64_t depth_ = 0;
    uint64_t bytes_ = 0;
    uint64_t dropped_ = 0;
    uint64_t historyRows_ = 0;
    int64_t lastPrune_ = 0;

    // The intake: what writers hand over, in order, until the next drain.
    // Its lock is taken after mutex_ when both are held, never before.
    struct Ack {
        uint64_t id;
        uint64_t bytes;
    };
    mutable std::mutex intakeMutex_;
    std::deque<Pending> intakeOut_;
    std::deque<std::pair<std::string, Point>> intakeHistory_;
    std::vector<Ack> intakeAcks_;
    uint64_t intakeBytes_ = 0;
    uint64_t intakeDropped_ = 0;  // outbox entries dropped in the intake, not yet in dropped_
    uint64_t historyDropped_ = 0;

    // What readers get while the store's lock is busy (mutex_, then this).
    mutable std::mutex infoMutex_;
    OutboxStats noted_;
    uint64_t notedHistoryRows_ = 0;
    std::string notedDegraded_;
    bool notedOnDisk_ = false;
    std::atomic<int64_t> commitSince_{0};  // steady ms when the commit in progress began; 0: none

    std::function<void()> commitHook_;
    std::condition_variable_any wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The outbox entry of a tag's change, and the state it stands for.
Entry entryOf(std::string key, const TagState& state);
TagState stateOf(const Entry& entry);

// The process's one store: opened on first use with `settings`, opened
// again when they change; front ends share it.
std::shared_ptr<Store> shared(const Settings& settings);
// The store open now, or null.
std::shared_ptr<Store> current();

// The [store] section: its check for `fxgate --check`, and its settings.
void installConfigHooks(ConfigHooks& hooks);
// Defaults when the section is absent: a file beside the configuration.
Settings settingsOf(const Config& config);

}  // namespace fxgate::store

/*
 * Keeps an outbox of tag changes per stream, plus a history of numeric points, in an SQLite file,
 * and falls back to memory when the path is empty or the file fails. Producers call append, ack
 * and record, which take only intakeMutex_. Every settings.commit, the committer thread takes
 * mutex_, drains the intake into pending lists, writes them in one transaction, prunes history
 * once a minute and publishes counts under infoMutex_, so readers need not wait on a slow disk.
 * peek and range also drain and commit before they read, so they see everything accepted before
 * the call. A failed write makes fail move the pending work into memory, and budgets drop the
 * oldest outbox entries and history points, each counted. shared hands out one Store for equal
 * Settings.
 */
#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/log.h"

namespace fxgate::store {
namespace {

// Wall-clock milliseconds, on the same scale as recorded time stamps, so the prune cutoff can be
// compared with them.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Monotonic milliseconds, used only to time a running commit, so a clock change cannot fake or
// hide a hang.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A commit that has not finished after this long is said to hang.
constexpr int64_t kHangMs = 3000;

// What a history row costs on disk, as the budget counts it.
constexpr uint64_t kHistoryRowBytes = 24;
// Points kept in memory per byte of the memory budget, when off disk.
constexpr uint64_t kMemPointBytes = 48;
constexpr auto kPruneEvery = std::chrono::seconds(60);

// history is keyed by (key, ts), so each key holds one value per millisecond. history_minute keeps
// min, max, sum and count per key and minute, so means can be combined across minutes. outbox rows
// use the entry's own id, so id order is append order.
constexpr const char* kSchema = R"(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS streams(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY, stream INTEGER NOT NULL,
  key INTEGER NOT NULL, ts INTEGER NOT NULL, quality INTEGER NOT NULL, value TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS history(key INTEGER NOT NULL, ts INTEGER NOT NULL, value REAL,
  PRIMARY KEY(key, ts)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history_minute(key INTEGER NOT NULL, minute INTEGER NOT NULL,
  lo REAL NOT NULL, hi REAL NOT NULL, sum REAL NOT NULL, n INTEGER NOT NULL,
  PRIMARY KEY(key, minute)) WITHOUT ROWID;
)";

// Ranges whose buckets span a minute or more are read from the per-minute
// summaries (a week: 10,080 rows instead of 604,800 for a tag changing every
// second); a bucket then starts on the minute.
constexpr int64_t kMinuteMs = 60000;

// A prepared statement, finalized when it goes.
class Stmt {
  public:
    // rc_ keeps the prepare result; ok() is false when the SQL did not prepare.
    Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string may end before step().
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return sqlite3_step(s_); }
    // Clearing the bindings as well makes each loop pass start with no value left over from the
    // row before.
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    double f64(int c) const { return sqlite3_column_double(s_, c); }
    std::string text(int c) const {
        const auto* p = sqlite3_column_text(s_, c);
        // A NULL column gives an empty string; the length comes from column_bytes, so embedded NUL
        // bytes are kept.
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string();
    }

  private:
    sqlite3_stmt* s_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

// The id of `name` in a table of names (keys, streams), added when new; -1
// when the file refuses.
int64_t intern(sqlite3* db, const std::string& table, std::string_view name) {
    // INSERT OR IGNORE leaves an existing name and its id alone; the SELECT then finds the id
    // whether the name is new or old. The table name is pasted in, and the callers here pass only
    // "keys" or "streams".
    Stmt ins(db, ("INSERT OR IGNORE INTO " + table + "(name) VALUES(?)").c_str());
    ins.bind(1, name).step();
    Stmt sel(db, ("SELECT id FROM " + table + " WHERE name = ?").c_str());
    sel.bind(1, name);
    return sel.step() == SQLITE_ROW ? sel.i64(0) : -1;
}

}  // namespace

Store::Store(Settings settings) : settings_(std::move(settings)) {
    // With no path there is no file at all: outbox and history live only in memory.
    if (settings_.path.empty()) {
        logInfo("store: path = \"\": the outbox is kept in memory, the history is not kept");
    } else if (std::string why; !openFile(why)) {
        closeFile();
        degraded_ = why;
        logError("store: " + why + "; keeping the outbox in memory (" +
                 std::to_string(settings_.memoryBudget >> 20) + " MiB) and no lasting history");
    } else {
        logInfo("store: " + settings_.path + " (" + std::to_string(depth_) +
                " changes waiting in the outbox, " + std::to_string(historyRows_) +
                " history points)");
    }
    {
        std::lock_guard lock(mutex_);
        // Publishes the first counts before the thread starts, so outboxStats has figures at once.
        noteLocked();
    }
    // The thread starts last, so it sees a fully opened or fully degraded store.
    thread_ = std::thread([this] { committer(); });
}

Store::~Store() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under mutex_, so the committer's wait predicate cannot miss it.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mutex_);
    // After the join, one last drain and commit writes whatever producers queued since the final
    // cycle.
    drainLocked();
    if (db_) {
        commitLocked();
    }
    closeFile();
}

bool Store::openFile(std::string& why) {
    const std::filesystem::path p(settings_.path);
    std::error_code ec;
    if (p.has_parent_path()) {
        // Parent directories are made first, so a path in a directory that does not exist yet can
        // still be opened.
        std::filesystem::create_directories(p.parent_path(), ec);
    }
    if (sqlite3_open_v2(settings_.path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // A null handle means SQLite could not allocate one; otherwise its message says why the
        // open failed.
        why = "cannot open " + settings_.path + ": " +
              (db_ ? sqlite3_errmsg(db_) : std::string("out of memory"));
        return false;
    }
    // A statement waits up to 1 s on a lock held by another connection before it fails.
    sqlite3_busy_timeout(db_, 1000);
    char* err = nullptr;
    const std::string sync =
        std::string("PRAGMA synchronous = ") + (settings_.syncFull ? "FULL" : "NORMAL") + ";";
    // The synchronous setting applies per connection, so it is sent on every open, after the
    // schema.
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db_, sync.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        why = settings_.path + ": " + (err ? err : "cannot be used");
        sqlite3_free(err);
        return false;
    }
    {
        Stmt check(db_, "PRAGMA quick_check");
        // quick_check returns a single row "ok" when the file is sound; any other first row
        // describes damage.
        if (!check.ok() || check.step() != SQLITE_ROW || check.text(0) != "ok") {
            why = settings_.path + " is damaged (" + sqlite3_errmsg(db_) + ")";
            return false;
        }
    }
    // Bytes are counted with the same 24-plus-lengths formula that dropOldestLocked uses, so the
    // budget figures agree. MAX(id) + 1 makes new entries sort after those left from an earlier
    // run; an empty outbox starts at 1.
    Stmt count(db_,
               "SELECT COUNT(*), IFNULL(SUM(24 + LENGTH(value) + LENGTH(error)), 0), "
               "IFNULL(MAX(id), 0) FROM outbox");
    if (!count.ok() || count.step() != SQLITE_ROW) {
        why = settings_.path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    depth_ = static_cast<uint64_t>(count.i64(0));
    bytes_ = static_cast<uint64_t>(count.i64(1));
    nextId_ = static_cast<uint64_t>(count.i64(2)) + 1;
    Stmt rows(db_, "SELECT COUNT(*) FROM history");
    if (rows.ok() && rows.step() == SQLITE_ROW) {
        historyRows_ = static_cast<uint64_t>(rows.i64(0));
    }
    Stmt keys(db_, "SELECT id, name FROM keys");
    while (keys.ok() && keys.step() == SQLITE_ROW) {
        // Caches name-to-id mappings, so commits skip the intern queries for names already known.
        keys_[keys.text(1)] = keys.i64(0);
    }
    Stmt streams(db_, "SELECT id, name FROM streams");
    while (streams.ok() && streams.step() == SQLITE_ROW) {
        streams_[streams.text(1)] = static_cast<int>(streams.i64(0));
    }
    return true;
}

void Store::closeFile() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Store::memInsertLocked(const std::string& stream, Entry entry) {
    // memOut_ holds one deque per stream, sorted by id.
    auto& q = memOut_[stream];
    // In id order (an entry may come with an id reserved earlier).
    const auto at = std::upper_bound(q.begin(), q.end(), entry.id,
                                     [](uint64_t id, const Entry& e) { return id < e.id; });
    q.insert(at, std::move(entry));
}

// Runs after a rollback, or on a handle that can no longer be used, and closes the file. depth_
// and bytes_ then count only the pending entries that move to memory; rows already in the file are
// not counted.
void Store::fail(const std::string& why) {
    degraded_ = why;
    // Zeroing commitSince_ makes degraded() report this failure rather than a hang.
    commitSince_ = 0;
    logError("store: " + why + "; the outbox carries on in memory (" +
             std::to_string(settings_.memoryBudget >> 20) +
             " MiB); what the file holds is replayed once it can be opened again");
    closeFile();
    depth_ = 0;
    bytes_ = 0;
    for (auto& p : pendingOut_) {
        ++depth_;
        bytes_ += cost(p.entry);
        memInsertLocked(p.stream, std::move(p.entry));
    }
    pendingOut_.clear();
    pendingAcks_.clear();
    for (auto& [key, point] : pendingHistory_) {
        memHistory_[key].push_back(point);
        ++memHistoryPoints_;
    }
    pendingHistory_.clear();
    // Memory has its own, usually smaller, budget, so the moved entries may already be over it.
    dropOldestLocked();
}

int64_t Store::keyId(const std::string& key) {
    if (auto it = keys_.find(key); it != keys_.end()) {
        return it->second;
    }
    const int64_t id = intern(db_, "keys", key);
    // A failed lookup (-1) is not cached, so a later commit asks the file again.
    if (id >= 0) {
        keys_[key] = id;
    }
    return id;
}

int Store::streamId(std::string_view stream) {
    if (auto it = streams_.find(stream); it != streams_.end()) {
        return it->second;
    }
    const auto id = static_cast<int>(intern(db_, "streams", stream));
    if (id >= 0) {
        streams_[std::string(stream)] = id;
    }
    return id;
}

// Writes what is pending in one transaction. False (and on to memory) when
// the disk refuses it.
bool Store::commitLocked() {
    if (!db_ || (pendingOut_.empty() && pendingAcks_.empty() && pendingHistory_.empty())) {
        // With nothing pending, the result only says whether the file is still open, which
        // peekLocked and range use to choose where to read.
        return db_ != nullptr;
    }
    commitSince_ = steadyMs();
    if (commitHook_) {
        // The hook runs inside the commit with mutex_ held, before BEGIN.
        commitHook_();
    }
    // Rolls back, then hands everything pending to fail(), which closes the file and moves it to
    // memory; the caller gets false.
    auto failed = [&](const char* what) {
        const std::string why =
            std::string("cannot ") + what + " " + settings_.path + ": " + sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(why);
        return false;
    };
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed("write to");
    }
    {
        Stmt ins(db_,
                 "INSERT INTO outbox(id, stream, key, ts, quality, value, error) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?)");
        // Entries are written with the ids they already carry, so ids order the outbox the same on
        // disk as in memory.
        for (const auto& p : pendingOut_) {
            const int64_t key = keyId(p.entry.key);
            const int stream = streamId(p.stream);
            ins.bind(1, static_cast<int64_t>(p.entry.id))
                .bind(2, static_cast<int64_t>(stream))
                .bind(3, key)
                .bind(4, p.entry.tsMs)
                .bind(5, static_cast<int64_t>(p.entry.quality))
                .bind(6, p.entry.value)
                .bind(7, p.entry.error);
            // A key or stream id of -1 counts as a failed write and rolls back the whole
            // transaction.
            if (key < 0 || stream < 0 || ins.step() != SQLITE_DONE) {
                return failed("write to");
            }
            ins.reset();
        }
        Stmt del(db_, "DELETE FROM outbox WHERE id = ?");
        // Acks become deletes by id; deleting an id that is not in the table still returns
        // SQLITE_DONE.
        for (const uint64_t id : pendingAcks_) {
            del.bind(1, static_cast<int64_t>(id));
            if (del.step() != SQLITE_DONE) {
                return failed("write to");
            }
            del.reset();
        }
        Stmt hist(db_, "INSERT OR REPLACE INTO history(key, ts, value) VALUES(?, ?, ?)");
        // The first point of a minute sets lo, hi and sum to the value with n = 1; later points
        // widen lo and hi, add to sum and count in n.
        Stmt minute(db_,
                    "INSERT INTO history_minute(key, minute, lo, hi, sum, n) "
                    "VALUES(?1, ?2, ?3, ?3, ?3, 1) ON CONFLICT(key, minute) DO UPDATE SET "
                    "lo = MIN(lo, ?3), hi = MAX(hi, ?3), sum = sum + ?3, n = n + 1");
        for (const auto& [k, point] : pendingHistory_) {
            const int64_t key = keyId(k);
            hist.bind(1, key).bind(2, point.tsMs).bind(3, point.value);
            if (key < 0 || hist.step() != SQLITE_DONE) {
                return failed("write to");
            }
            hist.reset();
            // A NaN gap goes into history, where SQLite stores a NaN bound as a double as NULL and
            // range skips it. It stays out of the minute summary, where it would spoil MIN, MAX
            // and SUM. Example: ts 125,000 falls in minute 2.
            if (!std::isnan(point.value)) {
                minute.bind(1, key).bind(2, point.tsMs / kMinuteMs).bind(3, point.value);
                if (minute.step() != SQLITE_DONE) {
                    return failed("write to");
                }
                minute.reset();
            }
        }
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed("commit to");
    }
    commitSince_ = 0;
    // The pending lists are cleared only after COMMIT succeeds, so after a failure fail() still
    // finds them to move.
    historyRows_ += pendingHistory_.size();
    pendingOut_.clear();
    pendingAcks_.clear();
    pendingHistory_.clear();
    return true;
}

uint64_t Store::reserveId() {
    // Taken under the same mutex as append, so a reserved id and an id that append assigns never
    // coincide.
    std::lock_guard lock(intakeMutex_);
    return nextId_++;
}

void Store::append(std::string_view stream, std::vector<Entry> entries) {
    std::lock_guard lock(intakeMutex_);
    for (auto& e : entries) {
        // Example: with nextId_ at 10, an entry carrying reserved id 7 keeps it, while one with id
        // 0 or 12 gets 10.
        if (e.id == 0 || e.id >= nextId_) {
            e.id = nextId_++;
        }
        intakeBytes_ += cost(e);
        intakeOut_.push_back({std::string(stream), std::move(e)});
    }
    // Full while the store's thread cannot drain it: the oldest go.
    while (intakeBytes_ > settings_.memoryBudget && !intakeOut_.empty()) {
        intakeBytes_ -= std::min(intakeBytes_, cost(intakeOut_.front().entry));
        intakeOut_.pop_front();
        ++intakeDropped_;
    }
}

// Takes over what the intake holds: outbox entries, acks and history
// points, in the order they came.
void Store::drainLocked() {
    std::deque<Pending> out;
    std::deque<std::pair<std::string, Point>> history;
    std::vector<Ack> acks;
    uint64_t droppedInIntake = 0;
    {
        // The intake mutex is held only for the swaps, so producers are not blocked while a commit
        // writes.
        std::lock_guard lock(intakeMutex_);
        out.swap(intakeOut_);
        history.swap(intakeHistory_);
        acks.swap(intakeAcks_);
        droppedInIntake = intakeDropped_;
        intakeDropped_ = 0;
        // The whole intake was taken, so its byte count starts again from zero.
        intakeBytes_ = 0;
    }
    dropped_ += droppedInIntake;
    for (auto& p : out) {
        ++depth_;
        bytes_ += cost(p.entry);
        // With the file open, entries wait in pendingOut_ for the next commit; without it, they go
        // straight into memOut_.
        if (db_) {
            pendingOut_.push_back(std::move(p));
        } else {
            memInsertLocked(p.stream, std::move(p.entry));
        }
    }
    // Acks run after the new entries are placed, so in memory an ack for an entry from the same
    // batch finds its queue.
    for (const Ack& a : acks) {
        ackLocked(a.id, a.bytes);
    }
    for (auto& [key, point] : history) {
        recordLocked(std::move(key), point);
    }
    // The budget is checked only when the outbox has grown.
    if (!out.empty()) {
        dropOldestLocked();
    }
    // The counts for readers at once (a commit that hangs next must not
    // hide what it holds); the oldest time stamp waits for noteLocked.
    std::lock_guard lock(infoMutex_);
    noted_.depth = depth_;
    noted_.bytes = bytes_;
    noted_.dropped = dropped_;
    // The front of pendingOut_ is only an estimate of the oldest entry, because the file may hold
    // older rows; noteLocked reads the exact one.
    if (noted_.oldestMs == 0 && !pendingOut_.empty()) {
        noted_.oldestMs = pendingOut_.front().entry.tsMs;
    }
    if (depth_ == 0) {
        noted_.oldestMs = 0;
    }
}

// Reads the file, so it runs under mutex_: from the constructor, the committer, flush, and
// outboxStats when the store is free.
void Store::noteLocked() {
    OutboxStats s;
    s.depth = depth_;
    s.bytes = bytes_;
    s.dropped = dropped_;
    int64_t oldest = 0;
    auto older = [&](int64_t ts) { oldest = oldest == 0 ? ts : std::min(oldest, ts); };
    if (db_) {
        // The lowest id is the first entry appended; its time stamp is taken as the oldest.
        Stmt sel(db_, "SELECT ts FROM outbox ORDER BY id LIMIT 1");
        if (sel.ok() && sel.step() == SQLITE_ROW) {
            older(sel.i64(0));
        }
        if (!pendingOut_.empty()) {
            older(pendingOut_.front().entry.tsMs);
        }
    } else {
        for (const auto& [name, q] : memOut_) {
            // Per stream, the first entry not yet acked in id order; older keeps the smallest
            // across streams.
            for (const auto& e : q) {
                if (!memAcked_.contains(e.id)) {
                    older(e.tsMs);
                    break;
                }
            }
        }
    }
    s.oldestMs = s.depth > 0 ? oldest : 0;
    // Counts committed rows plus those pending while on file, and the in-memory points otherwise.
    const uint64_t rows = db_ ? historyRows_ + pendingHistory_.size() : memHistoryPoints_;
    std::lock_guard lock(infoMutex_);
    noted_ = s;
    notedHistoryRows_ = rows;
    notedDegraded_ = degraded_;
    notedOnDisk_ = db_ != nullptr;
}

// At the budget, the oldest entries go first (across streams), each counted.
void Store::dropOldestLocked() {
    const uint64_t budget = db_ ? settings_.diskBudget : settings_.memoryBudget;
    if (bytes_ <= budget) {
        return;
    }
    if (db_) {
        // The oldest on disk (a tenth of the budget at once, so that a full
        // outbox does not run this for every change); then the pending ones.
        commitLocked();
        if (!db_) {
            return;  // on to memory: dropOldestLocked ran there
        }
        // Example: a 100 MiB budget trims down to 90 MiB, so the next trim comes only after about
        // 10 MiB more.
        const uint64_t target = budget - budget / 10;
        Stmt oldest(db_, "SELECT id, 24 + LENGTH(value) + LENGTH(error) FROM outbox ORDER BY id");
        uint64_t upTo = 0;
        uint64_t n = 0;
        uint64_t freed = 0;
        // Walks rows in id order across all streams, adding up their cost until the rest fits the
        // target; upTo is the last id taken, so a single DELETE removes them all.
        while (bytes_ - freed > target && oldest.step() == SQLITE_ROW) {
            upTo = static_cast<uint64_t>(oldest.i64(0));
            freed += static_cast<uint64_t>(oldest.i64(1));
            ++n;
        }
        if (n > 0) {
            Stmt del(db_, "DELETE FROM outbox WHERE id <= ?");
            if (del.bind(1, static_cast<int64_t>(upTo)).step() != SQLITE_DONE) {
                fail(std::string("cannot write to ") + settings_.path + ": " + sqlite3_errmsg(db_));
                return;
            }
            // Rows still in the outbox have not been acked, so each one removed counts as dropped.
            depth_ -= n;
            bytes_ -= freed;
            dropped_ += n;
        }
        return;
    }
    while (bytes_ > budget) {
        std::deque<Entry>* first = nullptr;
        // Picks the stream whose front has the smallest id, that is the oldest entry across
        // streams.
        for (auto& [name, q] : memOut_) {
            if (!q.empty() && (!first || q.front().id < first->front().id)) {
                first = &q;
            }
        }
        if (!first) {
            break;
        }
        const bool acked = memAcked_.erase(first->front().id) > 0;
        bytes_ -= std::min(bytes_, cost(first->front()));
        depth_ -= depth_ > 0 ? 1 : 0;
        // An entry already acked leaves without being counted as dropped.
        dropped_ += acked ? 0 : 1;
        first->pop_front();
    }
}

std::vector<Entry> Store::peek(std::string_view stream, uint64_t afterId, size_t max) {
    std::lock_guard lock(mutex_);
    return peekLocked(stream, afterId, max);
}

std::vector<Entry> Store::peekLocked(std::string_view stream, uint64_t afterId, size_t max) {
    // Draining and committing first means the read includes everything appended or acked before
    // the call. If the commit fails, the read falls through to memory.
    drainLocked();
    std::vector<Entry> out;
    if (db_ && commitLocked()) {
        auto it = streams_.find(stream);
        if (it == streams_.end()) {
            // No id for this stream on file means nothing was ever appended to it there.
            return out;
        }
        Stmt sel(db_,
                 "SELECT o.id, k.name, o.ts, o.quality, o.value, o.error FROM outbox o "
                 "JOIN keys k ON k.id = o.key WHERE o.stream = ? AND o.id > ? "
                 "ORDER BY o.id LIMIT ?");
        // afterId is exclusive: a caller passes the last id it has seen and gets up to max entries
        // after it.
        sel.bind(1, static_cast<int64_t>(it->second))
            .bind(2, static_cast<int64_t>(afterId))
            .bind(3, static_cast<int64_t>(max));
        while (sel.step() == SQLITE_ROW) {
            Entry e;
            e.id = static_cast<uint64_t>(sel.i64(0));
            e.key = sel.text(1);
            e.tsMs = sel.i64(2);
            e.quality = static_cast<int>(sel.i64(3));
            e.value = sel.text(4);
            e.error = sel.text(5);
            out.push_back(std::move(e));
        }
        return out;
    }
    auto it = memOut_.find(stream);
    if (it == memOut_.end()) {
        return out;
    }
    const auto& q = it->second;
    // The same exclusive start in memory: upper_bound finds the first id above afterId.
    auto from = std::upper_bound(q.begin(), q.end(), afterId,
                                 [](uint64_t id, const Entry& e) { return id < e.id; });
    for (; from != q.end() && out.size() < max; ++from) {
        // Acked entries behind an unacked front stay in the deque and are skipped here.
        if (!memAcked_.contains(from->id)) {
            out.push_back(*from);
        }
    }
    return out;
}

void Store::ack(const Entry& entry) {
    std::lock_guard lock(intakeMutex_);
    // The cost travels with the ack, so bytes_ can shrink later without looking the entry up.
    intakeAcks_.push_back({entry.id, cost(entry)});
}

void Store::ackLocked(uint64_t id, uint64_t bytes) {
    if (db_) {
        pendingAcks_.push_back(id);
        // On file, the row is deleted at the next commit, but the counts drop now.
        depth_ -= depth_ > 0 ? 1 : 0;
        bytes_ -= std::min(bytes_, bytes);
        return;
    }
    for (auto& [name, q] : memOut_) {
        // An id outside every queue's range is ignored.
        if (q.empty() || id < q.front().id || id > q.back().id) {
            continue;
        }
        // A second ack of the same id changes nothing.
        if (!memAcked_.insert(id).second) {
            return;  // acked already
        }
        depth_ -= depth_ > 0 ? 1 : 0;
        bytes_ -= std::min(bytes_, bytes);
        // Pops acked entries from the front. Example: with ids 3, 4 and 5 queued, acking 4 only
        // marks it; acking 3 then pops both 3 and 4.
        while (!q.empty() && memAcked_.erase(q.front().id) > 0) {
            q.pop_front();
        }
        return;
    }
}

bool Store::empty(std::string_view stream) {
    // A store held up by its disk may hold entries: a replay finds out.
    std::unique_lock lock(mutex_, kReadWait);
    return lock && peekLocked(stream, 0, 1).empty();
}

OutboxStats Store::outboxStats() const {
    // Exact when the store is free; while a commit holds it (a slow or hung
    // disk), the figures of the last one with what waits in the intake.
    auto* self = const_cast<Store*>(this);
    // try_to_lock never waits on a commit; when the store is busy, the figures are the last ones
    // noted plus what the intake holds.
    if (std::unique_lock lock(mutex_, std::try_to_lock); lock) {
        self->drainLocked();
        self->noteLocked();
    }
    OutboxStats s;
    {
        std::lock_guard lock(infoMutex_);
        s = noted_;
    }
    std::lock_guard lock(intakeMutex_);
    s.depth += intakeOut_.size();
    s.bytes += intakeBytes_;
    s.dropped += intakeDropped_;
    if (s.oldestMs == 0 && !intakeOut_.empty()) {
        s.oldestMs = intakeOut_.front().entry.tsMs;
    }
    return s;
}

void Store::record(std::string_view key, int64_t tsMs, double value) {
    std::lock_guard lock(intakeMutex_);
    intakeHistory_.emplace_back(std::string(key), Point{tsMs, value});
    // Full while the store's thread cannot drain it: the oldest go (the
    // same share of the memory budget that history has off disk).
    if (intakeHistory_.size() * kMemPointBytes > settings_.memoryBudget / 4) {
        intakeHistory_.pop_front();
        ++historyDropped_;
    }
}

void Store::recordLocked(std::string key, Point point) {
    if (db_) {
        pendingHistory_.emplace_back(std::move(key), point);
        return;
    }
    auto it = memHistory_.find(key);
    if (it == memHistory_.end()) {
        it = memHistory_.emplace(std::move(key), std::deque<Point>{}).first;
    }
    it->second.push_back(point);
    ++memHistoryPoints_;
    // Off disk, history shares the memory budget: a quarter of it at most,
    // the oldest points of the series written to go first.
    if (memHistoryPoints_ * kMemPointBytes > settings_.memoryBudget / 4) {
        it->second.pop_front();
        --memHistoryPoints_;
    }
}

std::optional<std::vector<Bucket>> Store::range(std::string_view key, int64_t fromMs, int64_t toMs,
                                                size_t points, std::chrono::milliseconds wait) {
    std::vector<Bucket> out;
    if (toMs < fromMs || points == 0) {
        return out;
    }
    // The bucket width is the span divided by points, rounded up, and at least 1. Example: 0 to
    // 999 with 10 points gives 100 ms; a week with 300 points gives 2,016,000 ms, which goes to
    // the minute table.
    const int64_t width = std::max<int64_t>(
        1, (toMs - fromMs + 1 + static_cast<int64_t>(points) - 1) / static_cast<int64_t>(points));
    std::unique_lock lock(mutex_, wait);
    // The store stayed busy for longer than wait; nullopt tells the caller apart from an empty
    // range.
    if (!lock) {
        return std::nullopt;
    }
    drainLocked();
    if (db_ && commitLocked()) {
        auto it = keys_.find(std::string(key));
        if (it == keys_.end()) {
            return out;
        }
        // Each minute's start, taken relative to fromMs, picks its bucket. The minute range starts
        // at fromMs rounded up to a minute, so a partial first minute is left out. The mean is
        // SUM(sum) / SUM(n), weighted by point count.
        if (width >= kMinuteMs) {
            Stmt sum(db_,
                     "SELECT (minute * 60000 - ?1) / ?2 AS b, MIN(lo), MAX(hi), SUM(sum) / SUM(n), "
                     "SUM(n) FROM history_minute WHERE key = ?3 AND minute BETWEEN ?5 AND ?6 "
                     "GROUP BY b ORDER BY b");
            sum.bind(1, fromMs)
                .bind(2, width)
                .bind(3, it->second)
                .bind(5, (fromMs + kMinuteMs - 1) / kMinuteMs)
                .bind(6, toMs / kMinuteMs);
            while (sum.step() == SQLITE_ROW) {
                out.push_back({fromMs + std::max<int64_t>(0, sum.i64(0)) * width, sum.f64(1),
                               sum.f64(2), sum.f64(3), static_cast<uint64_t>(sum.i64(4))});
            }
            return out;
        }
        // Raw rows: bucket b = (ts - fromMs) / width, with NULL gaps left out.
        Stmt sel(db_,
                 "SELECT (ts - ?1) / ?2 AS b, MIN(value), MAX(value), AVG(value), COUNT(*) "
                 "FROM history WHERE key = ?3 AND ts BETWEEN ?1 AND ?4 AND value IS NOT NULL "
                 "GROUP BY b ORDER BY b");
        sel.bind(1, fromMs).bind(2, width).bind(3, it->second).bind(4, toMs);
        while (sel.step() == SQLITE_ROW) {
            out.push_back({fromMs + sel.i64(0) * width, sel.f64(1), sel.f64(2), sel.f64(3),
                           static_cast<uint64_t>(sel.i64(4))});
        }
        return out;
    }
    auto it = memHistory_.find(key);
    if (it == memHistory_.end()) {
        return out;
    }
    for (const Point& p : it->second) {
        if (p.tsMs < fromMs || p.tsMs > toMs || std::isnan(p.value)) {
            continue;
        }
        // Aligned the same way as the SQL. Example: fromMs 1000, width 100, ts 1250 gives a start
        // of 1200. A new bucket opens whenever the start differs from the last one's.
        const int64_t start = fromMs + (p.tsMs - fromMs) / width * width;
        if (out.empty() || out.back().fromMs != start) {
            out.push_back({start, p.value, p.value, 0, 0});
        }
        Bucket& b = out.back();
        b.min = std::min(b.min, p.value);
        b.max = std::max(b.max, p.value);
        // Running mean: after values 2 and 4, the mean is 2, then 2 + (4 - 2) / 2 = 3.
        b.mean += (p.value - b.mean) / static_cast<double>(++b.count);
    }
    return out;
}

uint64_t Store::historyRows() const {
    // Answers without mutex_: the last noted rows plus points still in the intake.
    uint64_t rows = 0;
    {
        std::lock_guard lock(infoMutex_);
        rows = notedHistoryRows_;
    }
    std::lock_guard lock(intakeMutex_);
    return rows + intakeHistory_.size();
}

uint64_t Store::historyDropped() const {
    std::lock_guard lock(intakeMutex_);
    return historyDropped_;
}

void Store::setCommitHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    commitHook_ = std::move(hook);
}

void Store::pruneHistoryLocked(int64_t now) {
    if (!db_) {
        return;
    }
    // Example: a retention of 30 days cuts at now - 2,592,000,000 ms; minute rows before the
    // cutoff's minute go too.
    const int64_t cutoff =
        now - std::chrono::duration_cast<std::chrono::milliseconds>(settings_.retention).count();
    Stmt del(db_, "DELETE FROM history WHERE ts < ?");
    del.bind(1, cutoff).step();
    // sqlite3_changes gives the rows removed by the DELETE just run.
    historyRows_ -= std::min<uint64_t>(historyRows_, static_cast<uint64_t>(sqlite3_changes(db_)));
    Stmt minutes(db_, "DELETE FROM history_minute WHERE minute < ?");
    minutes.bind(1, cutoff / kMinuteMs).step();
    // Over its disk budget: the oldest tenth of the time covered goes.
    while (historyRows_ * kHistoryRowBytes > settings_.historyBudget) {
        Stmt first(db_, "SELECT MIN(ts) FROM history");
        if (first.step() != SQLITE_ROW) {
            return;
        }
        const int64_t from = first.i64(0);
        const int64_t until = from + std::max<int64_t>(1, (now - from) / 10);
        Stmt cut(db_, "DELETE FROM history WHERE ts < ?");
        cut.bind(1, until).step();
        const auto gone = static_cast<uint64_t>(sqlite3_changes(db_));
        Stmt cutMinutes(db_, "DELETE FROM history_minute WHERE minute < ?");
        cutMinutes.bind(1, until / kMinuteMs).step();
        historyRows_ -= std::min(historyRows_, gone);
        if (gone == 0) {
            return;
        }
    }
}

void Store::flush() {
    // Blocks on mutex_ until any running commit ends, then writes and publishes synchronously.
    std::lock_guard lock(mutex_);
    drainLocked();
    commitLocked();
    noteLocked();
}

std::string Store::degraded() const {
    // commitSince_ is read without mutex_, so the hang can be reported while the commit still
    // holds it; a recorded failure takes precedence over a hang.
    const int64_t since = commitSince_;
    std::lock_guard lock(infoMutex_);
    if (notedDegraded_.empty() && since != 0 && steadyMs() - since >= kHangMs) {
        return "writes to " + settings_.path + " have not finished for " +
               std::to_string((steadyMs() - since) / 1000) +
               " s (the disk does not answer); changes wait in memory";
    }
    return notedDegraded_;
}

uint64_t Store::fileBytes() const {
    {
        std::lock_guard lock(infoMutex_);
        if (!notedOnDisk_) {
            return 0;
        }
    }
    // Counts the database and its WAL file; a file that is missing adds 0.
    uint64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(settings_.path + suffix, ec);
        total += ec ? 0 : n;
    }
    return total;
}

void Store::committer() {
    // mutex_ is held through drain, commit, prune and note, and released only while waiting.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Wakes every settings.commit, or at once when the destructor notifies.
        wake_.wait_for(lock, settings_.commit, [this] { return stopping_; });
        if (stopping_) {
            return;
        }
        drainLocked();
        commitLocked();
        const int64_t now = nowMs();
        if (db_ && now - lastPrune_ >= std::chrono::milliseconds(kPruneEvery).count()) {
            lastPrune_ = now;
            pruneHistoryLocked(now);
        }
        noteLocked();
    }
}

Entry entryOf(std::string key, const TagState& state) {
    Entry e;
    e.key = std::move(key);
    e.tsMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.ts.time_since_epoch()).count();
    e.quality = static_cast<int>(state.quality);
    // The value is kept as JSON text; the error text only when the quality is not good.
    e.value = state.value.dump();
    if (state.quality != Quality::kGood) {
        e.error = state.error;
    }
    return e;
}

TagState stateOf(const Entry& e) {
    TagState s;
    // Parses without exceptions; text that does not parse becomes null. The quality is clamped to
    // 0–2, and the state is marked known.
    s.value = nlohmann::json::parse(e.value, nullptr, false);
    if (s.value.is_discarded()) {
        s.value = nullptr;
    }
    s.quality = static_cast<Quality>(std::clamp(e.quality, 0, 2));
    s.ts = SystemTime(std::chrono::milliseconds(e.tsMs));
    s.error = e.error;
    s.known = true;
    return s;
}

namespace {
// sharedStore is weak: the store lives while holders keep it, and the next call after the last one
// lets go makes a new store.
std::mutex sharedMutex;
std::weak_ptr<Store> sharedStore;
}  // namespace

std::shared_ptr<Store> shared(const Settings& settings) {
    std::lock_guard lock(sharedMutex);
    auto s = sharedStore.lock();
    // Equal settings reuse the live store; any difference makes a new one.
    if (s && s->settings() == settings) {
        return s;
    }
    // This only drops this function's reference; the old store is destroyed, and its file closed,
    // only when nothing else holds it.
    s.reset();  // the file closes before it opens again
    s = std::make_shared<Store>(settings);
    sharedStore = s;
    return s;
}

// Null when no holder keeps a store alive.
std::shared_ptr<Store> current() {
    std::lock_guard lock(sharedMutex);
    return sharedStore.lock();
}

}  // namespace fxgate::store

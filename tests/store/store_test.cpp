// The store on a real SQLite file: the outbox keeps its order and what was
// committed across a reopen, drops the oldest at its budget (counted), falls
// back to memory when the file cannot be used, and the history comes back
// downsampled.
#include "store/store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using fxgate::store::Entry;
using fxgate::store::Settings;
using fxgate::store::Store;

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelfx-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    Settings settings(std::string path) const {
        Settings s;
        s.path = std::move(path);
        s.commit = std::chrono::milliseconds(10);
        return s;
    }
    static std::vector<Entry> changes(int from, int to, const std::string& key = "plc/tag") {
        std::vector<Entry> out;
        for (int i = from; i <= to; ++i) {
            Entry e;
            e.key = key;
            e.tsMs = 1000 + i;
            e.value = std::to_string(i);
            out.push_back(e);
        }
        return out;
    }
    static std::vector<std::string> values(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            out.push_back(e.value);
        }
        return out;
    }

    std::string dir_;
};

TEST_F(StoreTest, TheOutboxKeepsOrderAndWhatWasCommittedAcrossAReopen) {
    const std::string path = dir_ + "/s.db";
    {
        Store s(settings(path));
        ASSERT_EQ(s.degraded(), "");
        s.append("mqtt", changes(1, 5));
        s.append("sparkplug", changes(6, 7));
        const auto first = s.peek("mqtt", 0, 3);
        ASSERT_EQ(values(first), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(first[0].key, "plc/tag");
        EXPECT_EQ(first[0].tsMs, 1001);
        // Peeking on from the last one handed over; acks in any order.
        EXPECT_EQ(values(s.peek("mqtt", first[2].id, 10)), (std::vector<std::string>{"4", "5"}));
        s.ack(first[1]);
        s.ack(first[0]);
        // The figures are the last commit's: flushed, they count the acks.
        s.flush();
        EXPECT_EQ(s.outboxStats().depth, 5u);
    }
    // A reopen (as after a SIGKILL once committed): what was not acked is
    // there, in order, and new entries come after it.
    Store s(settings(path));
    EXPECT_EQ(values(s.peek("mqtt", 0, 10)), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_EQ(values(s.peek("sparkplug", 0, 10)), (std::vector<std::string>{"6", "7"}));
    s.append("mqtt", changes(8, 8));
    EXPECT_EQ(values(s.peek("mqtt", 0, 10)), (std::vector<std::string>{"3", "4", "5", "8"}));
    const auto stats = s.outboxStats();
    EXPECT_EQ(stats.depth, 6u);
    EXPECT_EQ(stats.oldestMs, 1003);
}

// A change sent live and lost with its connection comes back in the place
// its reserved id gives it: before what was kept after it was sent.
TEST_F(StoreTest, AReservedIdTakesItsPlaceInTheOrder) {
    for (const bool onDisk : {true, false}) {
        SCOPED_TRACE(onDisk ? "on disk" : "in memory");
        Store s(settings(onDisk ? dir_ + "/r.db" : ""));
        s.append("mqtt", changes(1, 1));
        auto sentLive = changes(2, 2);
        sentLive[0].id = s.reserveId();
        s.append("mqtt", changes(3, 4));  // kept while 2 was in flight
        s.append("mqtt", sentLive);       // 2's connection is lost
        s.append("mqtt", changes(5, 5));
        EXPECT_EQ(values(s.peek("mqtt", 0, 10)),
                  (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    }
}

// At its budget the outbox drops the oldest first and counts each drop; on
// disk and in memory alike.
TEST_F(StoreTest, AtTheBudgetTheOldestAreDroppedAndCounted) {
    for (const bool onDisk : {true, false}) {
        SCOPED_TRACE(onDisk ? "disk" : "memory");
        Settings st = settings(onDisk ? dir_ + "/budget.db" : "");
        const uint64_t each = Store::cost(changes(100, 100)[0]);
        st.diskBudget = st.memoryBudget = each * 50;
        Store s(st);
        s.append("mqtt", changes(100, 199));
        const auto stats = s.outboxStats();
        EXPECT_LE(stats.bytes, st.diskBudget);
        EXPECT_GT(stats.dropped, 0u);
        EXPECT_EQ(stats.depth + stats.dropped, 100u);
        const auto left = s.peek("mqtt", 0, 1000);
        ASSERT_EQ(left.size(), stats.depth);
        EXPECT_EQ(left.back().value, "199");  // the newest are kept
        EXPECT_EQ(left.front().value, std::to_string(200 - left.size()));
    }
}

// A file that cannot be used: the store runs in memory, says why, and
// serves the outbox all the same.
TEST_F(StoreTest, AFileThatCannotBeUsedFallsBackToMemory) {
    std::ofstream(dir_ + "/corrupt.db") << std::string(8192, 'x');
    std::ofstream(dir_ + "/file") << "a file, not a directory";
    const std::pair<const char*, std::string> cases[] = {
        {"corrupt", dir_ + "/corrupt.db"},
        {"parent is a file", dir_ + "/file/s.db"},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        Store s(settings(path));
        EXPECT_NE(s.degraded(), "");
        s.append("mqtt", changes(1, 3));
        const auto got = s.peek("mqtt", 0, 10);
        EXPECT_EQ(values(got), (std::vector<std::string>{"1", "2", "3"}));
        s.ack(got[0]);
        EXPECT_EQ(values(s.peek("mqtt", 0, 10)), (std::vector<std::string>{"2", "3"}));
        s.record("plc/tag", 5, 1.5);
        EXPECT_EQ(s.range("plc/tag", 0, 10, 1)->size(), 1u);
    }
}

// The history, downsampled: min, max and mean per bucket, gaps left out,
// kept across a reopen.
TEST_F(StoreTest, HistoryIsDownsampledPerBucket) {
    const std::string path = dir_ + "/h.db";
    {
        Store s(settings(path));
        for (int i = 0; i < 100; ++i) {
            s.record("plc/level", i * 1000, i);  // one a second for 100 s
        }
        s.record("plc/level", 100500, NAN);  // a gap: not a point
        s.record("plc/other", 0, 99);
    }
    Store s(settings(path));
    const auto b = s.range("plc/level", 0, 99999, 10).value();
    ASSERT_EQ(b.size(), 10u);
    EXPECT_EQ(b[0].fromMs, 0);
    EXPECT_EQ(b[0].count, 10u);
    EXPECT_DOUBLE_EQ(b[0].min, 0);
    EXPECT_DOUBLE_EQ(b[0].max, 9);
    EXPECT_DOUBLE_EQ(b[0].mean, 4.5);
    EXPECT_EQ(b[9].fromMs, 90000);
    EXPECT_DOUBLE_EQ(b[9].max, 99);
    // Buckets of a minute or more come from the per-minute summaries: the
    // same figures.
    const auto whole = s.range("plc/level", 0, 199999, 2).value();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].count, 100u);
    EXPECT_DOUBLE_EQ(whole[0].min, 0);
    EXPECT_DOUBLE_EQ(whole[0].max, 99);
    EXPECT_DOUBLE_EQ(whole[0].mean, 49.5);
    EXPECT_EQ(s.range("plc/level", 100000, 200000, 10)->size(), 0u);
    EXPECT_EQ(s.range("plc/none", 0, 200000, 10)->size(), 0u);
}

}  // namespace

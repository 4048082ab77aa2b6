// A disk that hangs rather than fails: while the store's commit does not
// return, the PLC's line worker goes on scanning, writing and publishing
// live values; what it handed to the store (history and outbox) is all
// there, in order, once the disk answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "core/gateway.h"
#include "fxsim_process.h"
#include "mosquitto_process.h"
#include "store/recorder.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
namespace store = fxgate::store;

TEST(StoreHang, ALineDoesNotWaitForAHungDisk) {
    char tmpl[] = "/tmp/zelfx-hang-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    const uint16_t port = zeltest::freeLoopbackPort();
    zeltest::FxsimProcess sim(FXSIM_PATH, {"--profile", "fx3u", "--tcp", std::to_string(port)});
    auto hooks = fxgate::ConfigHooks::defaults();
    store::installConfigHooks(hooks);
    auto loaded = fxgate::parseConfig(
        "[store]\npath = \"" + dir +
            "/s.db\"\ncommit_ms = 20\n"
            "[[plc]]\nname = \"press\"\nport = \"tcp://127.0.0.1:" +
            std::to_string(port) +
            "\"\nfamily = \"fx3u\"\npoll_ms = 20\ntimeout_ms = 300\n"
            "  [[plc.tag]]\n  name = \"seq\"\n  device = \"D200\"\n  writable = true\n",
        dir + "/plant.toml", hooks);
    ASSERT_TRUE(loaded.config) << loaded.errors.front().text();

    fxgate::Gateway gw(*loaded.config);
    // The two writers of the store on the line's thread: the history, and
    // the outbox as an MQTT front end hands it changes while its broker is
    // away.
    store::HistoryRecorder recorder;
    std::string why;
    ASSERT_TRUE(recorder.attach(gw, why)) << why;
    const auto st = store::current();
    ASSERT_TRUE(st);
    ASSERT_EQ(st->degraded(), "");
    auto outbox = gw.cache().subscribe([&](const fxgate::CacheEvent& e) {
        if (const auto* c = std::get_if<fxgate::TagChange>(&e)) {
            std::vector<store::Entry> one;
            one.push_back(store::entryOf("press/seq", c->state));
            st->append("mqtt", std::move(one));
        }
    });
    gw.start();
    const auto write = [&](int v) {
        auto done = gw.write("press", "seq", v);
        if (done.wait_for(5s) != std::future_status::ready) {
            return false;
        }
        return done.get().ok() && gw.cache().tag(0, 0).value == v;
    };
    ASSERT_TRUE(write(1));

    // The disk hangs: the next commit does not return until released (also
    // when the test fails, so that nothing waits for ever).
    std::promise<void> disk;
    const auto held = std::make_shared<std::atomic<bool>>(false);
    struct Release {
        std::promise<void>& disk;
        bool done = false;
        void operator()() {
            if (!done) {
                done = true;
                disk.set_value();
            }
        }
        ~Release() { (*this)(); }
    } release{disk};
    st->setCommitHook([held, hung = disk.get_future().share()] {
        *held = true;
        hung.wait();
    });
    ASSERT_TRUE(write(2));
    for (int i = 0; i < 100 && !*held; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(*held) << "no commit was attempted";

    // Meanwhile the line scans, writes and publishes as before.
    const uint64_t scans = gw.cache().status(0).scans;
    for (int v = 3; v <= 12; ++v) {
        ASSERT_TRUE(write(v)) << "the line waited for the disk at " << v;
    }
    for (int i = 0; i < 100 && gw.cache().status(0).scans < scans + 3; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(gw.cache().status(0).scans, scans + 3);
    // The outbox's figures are answered too (the page and /metrics), and a
    // history read (the page's chart) gives up after its wait, not never.
    EXPECT_GE(st->outboxStats().depth, 11u);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(st->range("press/seq", 0, 1, 10, 200ms)) << "a read while the disk hangs";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

    // The disk answers again: every change is kept, in order.
    release();
    st->setCommitHook({});
    st->flush();
    std::vector<int> seen;
    for (const auto& e : st->peek("mqtt", 0, 1000)) {
        if (seen.empty() || seen.back() != std::stoi(e.value)) {
            seen.push_back(std::stoi(e.value));
        }
    }
    // Every value from the first write on (before it, whatever D200 held).
    const auto first = std::find(seen.begin(), seen.end(), 1);
    EXPECT_EQ(std::vector<int>(first, seen.end()),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto history = st->range("press/seq", now - 60000, now, 10000).value();
    ASSERT_FALSE(history.empty());
    EXPECT_DOUBLE_EQ(history.back().max, 12);
    EXPECT_EQ(st->historyDropped(), 0u);
    outbox.reset();
    recorder.shutdown();
    gw.stop();
}

}  // namespace

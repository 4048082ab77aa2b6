// The store room's costs on this machine: changes per second into the
// outbox and the history with batched commits, disk bytes per stored value,
// CPU per value, and a 7-day range of one tag changing every second
// (604,800 points) read back as 1,000 buckets.
//
//   zelfx_store_bench [DIR]     (default: a fresh directory under /tmp)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using fxgate::store::Entry;
using fxgate::store::Settings;
using fxgate::store::Store;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

uint64_t fileSize(const std::string& path) {
    uint64_t n = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        const auto s = std::filesystem::file_size(path + suffix, ec);
        n += ec ? 0 : s;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/zelfx-store-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            return 1;
        }
        dir = tmpl;
    }
    std::filesystem::create_directories(dir);
    Settings s;
    s.commit = std::chrono::milliseconds(200);

    // 1. The outbox: 3,200 tags (32 PLCs x 100), changes appended in scan
    // batches of 100, committed every 200 ms.
    constexpr int kOutbox = 320000;
    {
        s.path = dir + "/outbox.db";
        std::filesystem::remove(s.path);
        std::vector<Entry> batch;
        const auto t0 = Clock::now();
        const double c0 = cpuSeconds();
        {
            Store st(s);
            for (int i = 0; i < kOutbox; ++i) {
                Entry e;
                e.key = "plc" + std::to_string(i / 100 % 32) + "/tag" + std::to_string(i % 100);
                e.tsMs = 1'800'000'000'000 + i;
                e.value = std::to_string(i % 30000);
                batch.push_back(std::move(e));
                if (batch.size() == 100) {
                    st.append("mqtt", std::move(batch));
                    batch.clear();
                }
            }
            st.flush();
            const double wall = seconds(t0);
            const double cpu = cpuSeconds() - c0;
            std::printf("outbox: %d changes in %.2f s: %.0f values/s, CPU %.2f us/value\n", kOutbox,
                        wall, kOutbox / wall, cpu * 1e6 / kOutbox);
        }
        std::printf("outbox: %.1f bytes/value on disk (after the checkpoint at close)\n",
                    static_cast<double>(fileSize(s.path)) / kOutbox);
        // Replay: peek in order and ack, as a drain does.
        Store st(s);
        const auto t1 = Clock::now();
        uint64_t after = 0;
        int n = 0;
        while (true) {
            const auto got = st.peek("mqtt", after, 50);
            if (got.empty()) {
                break;
            }
            for (const auto& e : got) {
                st.ack(e);
                after = e.id;
                ++n;
            }
        }
        st.flush();
        std::printf("outbox: drained %d changes (peek 50, ack each) in %.2f s: %.0f values/s\n", n,
                    seconds(t1), n / seconds(t1));
    }

    // 2. The history: one tag changing every second for 7 days, plus the
    // write rate of 604,800 points.
    constexpr int kWeek = 7 * 24 * 3600;
    {
        s.path = dir + "/history.db";
        std::filesystem::remove(s.path);
        // The week up to now (older points would fall to the retention).
        const int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              int64_t{kWeek} * 1000;
        const auto t0 = Clock::now();
        const double c0 = cpuSeconds();
        {
            Store st(s);
            for (int i = 0; i < kWeek; ++i) {
                st.record("press/level", start + int64_t{i} * 1000, 50 + (i % 600) / 10.0);
            }
            st.flush();
            const double wall = seconds(t0);
            std::printf("history: %d points in %.2f s: %.0f values/s, CPU %.2f us/value\n", kWeek,
                        wall, kWeek / wall, (cpuSeconds() - c0) * 1e6 / kWeek);
        }
        std::printf("history: %.1f bytes/value on disk\n",
                    static_cast<double>(fileSize(s.path)) / kWeek);
        Store st(s);
        std::vector<double> ms;
        size_t buckets = 0;
        for (int run = 0; run < 7; ++run) {
            const auto t = Clock::now();
            buckets = st.range("press/level", start, start + int64_t{kWeek} * 1000, 1000)->size();
            ms.push_back(seconds(t) * 1000);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("history: 7 days (%d points) to %zu buckets: median %.1f ms, worst %.1f ms\n",
                    kWeek, buckets, ms[ms.size() / 2], ms.back());
    }
    if (argc <= 1) {
        std::filesystem::remove_all(dir);
    }
    return 0;
}

// The web server's threads: one per connection being served, started when
// a connection arrives and no thread is free, up to a limit; threads that
// stay idle for a while end. A burst of slow or silent clients then costs
// threads (each bounded by the read time-out), not the service of everyone
// else, as a small fixed pool would.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fxgate::http {

class TaskPool : public httplib::TaskQueue {
  public:
    explicit TaskPool(size_t maxThreads, std::chrono::milliseconds idle = std::chrono::seconds(30))
        : max_(maxThreads), idle_(idle) {}
    ~TaskPool() override { shutdown(); }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void enqueue(std::function<void()> fn) override {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            ended = takeEnded();
            jobs_.push_back(std::move(fn));
            if (waiting_ == 0 && running_ < max_) {
                ++running_;
                threads_.emplace_back([this] { work(); });
            } else {
                ready_.notify_one();
            }
        }
        for (auto& t : ended) {
            t.join();  // already returned from work(), or about to
        }
    }

    // Runs the jobs still queued, then joins every thread.
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (auto& t : threads) {
            t.join();
        }
    }

    size_t threads() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            const bool woke =
                ready_.wait_for(lock, idle_, [this] { return stopping_ || !jobs_.empty(); });
            --waiting_;
            if (jobs_.empty()) {
                // Idle for long enough, or stopping. The next enqueue (or
                // the shutdown) joins the thread that ends here.
                if (stopping_ || !woke) {
                    --running_;
                    ended_.push_back(std::this_thread::get_id());
                    return;
                }
                continue;
            }
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    // The threads that left work(), out of threads_ (lock held).
    std::vector<std::thread> takeEnded() {
        std::vector<std::thread> out;
        for (const auto id : ended_) {
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == id) {
                    out.push_back(std::move(*it));
                    threads_.erase(it);
                    break;
                }
            }
        }
        ended_.clear();
        return out;
    }

    const size_t max_;
    const std::chrono::milliseconds idle_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    size_t running_ = 0;
    size_t waiting_ = 0;
    bool stopping_ = false;
};

}  // namespace fxgate::http

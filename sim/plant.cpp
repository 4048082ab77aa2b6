// The event loop over every PLC: one epoll set, one timer queue.
#include "serve.h"

namespace fxsim::serve {

// Serial ptys are opened only for a non-fx5 plant, and then only for a single PLC or when a link
// prefix is set. Otherwise no inotify instance is created here.
void Plant::open() {
    const bool ptys = !opt_.fx5 && (sims_.size() == 1 || !opt_.linkPrefix.empty());
    if (ptys) {
        // One instance for every pty: each would cost one of the user's few.
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    for (size_t i = 0; i < sims_.size(); ++i) {
        Sim& sim = *sims_[i];
        sim.openControl();
        if (ptys) {
            // A negative watch means this PLC's pty gets no inotify watch, so onInotify never
            // routes slave events to it. Non-negative watches map back to the PLC's index.
            if (const int watch = sim.openPty(inotify_); watch >= 0) {
                watches_[watch] = i;
            }
        }
        sim.openTcp();
        sim.openMc1e();
        sim.openSlmp();
        sim.makeLink();
    }
    // A single PLC announces through announce() and returns before the flush. With several PLCs,
    // each one uses announceOne() and stdout is flushed once after all of them.
    if (sims_.size() == 1) {
        sims_[0]->announce();
        return;
    }
    for (const auto& sim : sims_) {
        sim->announceOne();
    }
    std::fflush(stdout);
}

// An entry is pushed only when the PLC's next due time has changed. The old entry stays in the
// heap, and run() discards it because its time no longer equals scheduled(). A due of
// time_point::max pushes nothing, but it is still recorded, so any queued entry for that PLC
// becomes stale.
void Plant::schedule(size_t i) {
    Sim& sim = *sims_[i];
    const auto due = sim.nextDue();
    if (due != sim.scheduled()) {
        sim.scheduled() = due;  // an earlier entry in the queue is now stale
        if (due != Clock::time_point::max()) {
            timers_.push({due, i});
        }
    }
}

// The demo program runs on every PLC at the same tick.
void Plant::scanTick(Clock::time_point now) {
    if (!opt_.scan) {
        return;
    }
    // This catches up on missed ticks with fixed 100 ms steps, so scans do not drift. For example,
    // if the loop wakes 350 ms after nextScan_, four scans run here with consecutive tick numbers.
    while (now >= nextScan_) {
        for (const auto& sim : sims_) {
            sim->scan(scanTicks_);
        }
        ++scanTicks_;
        nextScan_ += std::chrono::milliseconds(100);
    }
}

void Plant::onInotify() {
    // touched_ may already hold PLCs from earlier events in the same epoll batch. Only the entries
    // appended below are settled here, but run() reschedules all of them afterwards.
    const size_t first = touched_.size();
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // The descriptor is non-blocking, so this drains every queued record and stops when read
    // returns 0 or -1. Each record is a fixed header followed by e->len name bytes, which is why p
    // advances by both.
    while ((n = read(inotify_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (const auto it = watches_.find(e->wd); it != watches_.end()) {
                sims_[it->second]->onSlaveEvent(e->mask);
                touched_.push_back(it->second);
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    // Settling happens only after every record is read. A PLC with several records is settled once
    // per record.
    for (size_t k = first; k < touched_.size(); ++k) {
        sims_[touched_[k]]->settleSlave();
    }
}

// Exact to the nanosecond: a wait rounded to whole milliseconds would hold
// every paced reply up to a millisecond longer than the line takes.
timespec Plant::pollTimeout(Clock::time_point now) const {
    // The wait is at most one second even when nothing is due. A stale timer entry can only
    // shorten the wait; the loop then pops and ignores it.
    auto next = now + std::chrono::seconds(1);
    if (opt_.scan) {
        next = std::min(next, nextScan_);
    }
    if (!timers_.empty()) {
        next = std::min(next, timers_.top().first);
    }
    // An overdue deadline gives a zero wait instead of a negative one. For example, 1.5 ms becomes
    // {0, 1500000}.
    const auto ns = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count(), 0);
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void Plant::run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        failErrno("epoll_create1");
    }
    // Every epoll entry's data is decoded below as follows: kind in the low byte, PLC index in the
    // next 24 bits, and a descriptor in the top 32 bits.
    watchFd(epoll_, gSignalPipe[0], kSignal);
    watchFd(epoll_, inotify_, kInotify);
    for (size_t i = 0; i < sims_.size(); ++i) {
        sims_[i]->attach(epoll_);
        schedule(i);
    }
    std::array<epoll_event, 64> ready{};
    for (;;) {
        const auto now = Clock::now();
        scanTick(now);
        touched_.clear();
        // Every entry due by now is popped. scheduled() is set to max before onTimer, so the later
        // schedule() call sees a change and pushes the PLC's next time.
        while (!timers_.empty() && timers_.top().first <= now) {
            const auto [at, i] = timers_.top();
            timers_.pop();
            if (at == sims_[i]->scheduled()) {
                sims_[i]->scheduled() = Clock::time_point::max();
                sims_[i]->onTimer(now);
                touched_.push_back(i);
            }
        }
        for (const size_t i : touched_) {
            schedule(i);
        }
        // The clock is read again because the timers above may have taken time.
        const timespec timeout = pollTimeout(Clock::now());
        int n =
            epoll_pwait2(epoll_, ready.data(), static_cast<int>(ready.size()), &timeout, nullptr);
        // ppoll waits on the epoll descriptor with the same nanosecond timeout. A zero-timeout
        // epoll_wait then collects the ready entries.
        if (n < 0 && errno == ENOSYS) {  // a kernel before 5.11: the same wait in two calls
            pollfd set{epoll_, POLLIN, 0};
            n = ppoll(&set, 1, &timeout, nullptr);
            if (n > 0) {
                n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 0);
            }
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failErrno("epoll_pwait2");
        }
        touched_.clear();
        // Events are handled kind by kind across the whole batch, in ascending kind value. A
        // signal makes run() return as soon as its kind is reached, leaving any later kinds in the
        // batch unhandled.
        for (uint32_t kind = 0; kind < kKinds; ++kind) {
            for (int k = 0; k < n; ++k) {
                const uint64_t tag = ready[static_cast<size_t>(k)].data.u64;
                if ((tag & 0xFF) != kind) {
                    continue;
                }
                const auto i = static_cast<size_t>((tag >> 8) & 0xFFFFFF);
                if (kind == kSignal) {
                    return;
                }
                if (kind == kInotify) {
                    onInotify();
                    continue;
                }
                // The PLC gets its own descriptor from the tag's top half, together with the kind
                // and epoll's event mask.
                sims_[i]->onEvent(static_cast<Kind>(kind), static_cast<int>(tag >> 32),
                                  ready[static_cast<size_t>(k)].events);
                touched_.push_back(i);
            }
        }
        // Each handled event may change a PLC's next due time, so it is rescheduled before the
        // next wait.
        for (const size_t i : touched_) {
            schedule(i);
        }
    }
}

void Plant::finish() {
    close(epoll_);
    for (const auto& sim : sims_) {
        sim->finish();
    }
}

// The counters of every PLC are summed field by field through operator+=.
fxsim::Stats Plant::stats() const {
    fxsim::Stats total;
    for (const auto& sim : sims_) {
        total += sim->stats();
    }
    return total;
}

}  // namespace fxsim::serve

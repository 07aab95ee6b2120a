// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/MessageLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "qvsensor/core/MessageLoopCore.h"

namespace qv {
namespace {

/// epoll keys of the loop's own descriptors; watch handles count up from 1 and never reach them.
constexpr uint64_t kEventFdKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTimerFdKey = kEventFdKey - 1;

int AddToEpoll(int epollFd, int fd, uint32_t events, uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

/// Reads a counter descriptor (eventfd, timerfd) so that it stops being readable; true when it was.
bool DrainCounter(int fd) {
    uint64_t count = 0;
    ssize_t got;
    while ((got = read(fd, &count, sizeof count)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof count);
}

/// The wait of a loop without a toolkit: epoll_wait on the loop's own descriptor, whose answer the next
/// pass takes over (one system call fewer per wake-up than a poll followed by the pass's own look).
class TEpollWaiter final : public TLoopWaiter {
public:
    explicit TEpollWaiter(TLoopCore& core) : fCore(core) {}
    void Wait(int, int timeoutMs) override {
        fCore.WaitReadyCount = epoll_wait(fCore.EpollFd, fCore.WaitReady.data(), TLoopCore::kMaxReady, timeoutMs);
    }
    void Wake() override {}  // the loop's eventfd already makes its descriptor readable

private:
    TLoopCore& fCore;
};

int CeilMilliseconds(TLoopClock::duration span) {
    if (span <= TLoopClock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

thread_local std::unique_ptr<TMessageLoop> tCurrentLoop;

}  // namespace

// ---- the shared core

TLoopCore::TLoopCore()
    : Owner(std::this_thread::get_id()),
      EventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      TimerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      EpollFd(epoll_create1(EPOLL_CLOEXEC)) {
    AddToEpoll(EpollFd, EventFd, EPOLLIN, kEventFdKey);
    AddToEpoll(EpollFd, TimerFd, EPOLLIN, kTimerFdKey);
}

TLoopCore::~TLoopCore() {
    Waiter.reset();  // a relay of the waiter may still look at EpollFd
    for (int fd : {EpollFd, TimerFd, EventFd})
        if (fd >= 0) close(fd);
}

void TLoopCore::Wake() {
    uint64_t one = 1;
    while (write(EventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    WakePending.store(true, std::memory_order_release);  // after the write: a pass that sees it finds the count
    std::shared_ptr<TLoopWaiter> waiter;
    {
        TMutexLock lock(Mutex);
        waiter = Waiter;
    }
    if (waiter) waiter->Wake();
}

void TLoopCore::ArmTimerFd(TLoopClock::time_point due) {
    if (due == TimerFdDue) return;
    TimerFdDue = due;
    itimerspec spec{};
    if (due != TLoopClock::time_point::max()) {
        auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        if (since <= 0) since = 1;  // zero would disarm
        spec.it_value.tv_sec = since / 1000000000;
        spec.it_value.tv_nsec = since % 1000000000;
    }
    timerfd_settime(TimerFd, TFD_TIMER_ABSTIME, &spec, nullptr);  // steady_clock is CLOCK_MONOTONIC
}

// ---- the loop

namespace {

TLoopClock::time_point EarliestDue(const TLoopCore& core) {
    auto first = TLoopClock::time_point::max();
    for (auto& [handle, timer] : core.Timers) first = std::min(first, timer->Due);
    return first;
}

/// One pass over the sources: the calls queued when it began, the due timers, the ready descriptors.
/// Checks done after every handler. Answers whether any handler ran.
class TLoopPass {
public:
    TLoopPass(TLoopCore& core, const std::function<bool()>& done) : fCore(core), fDone(done) {}

    bool Run() {
        // The wait's answer is copied: a run nested in a handler below waits, and answers, again.
        fReadyCount = std::exchange(fCore.WaitReadyCount, -1);
        if (fReadyCount > 0) std::copy_n(fCore.WaitReady.begin(), fReadyCount, fReady.begin());
        // The counters are read only when they can hold something (a read that finds nothing is a system
        // call per pass for nothing). A wake whose flag is not up yet keeps the descriptor readable, so
        // the wait returns at once and the next pass takes it.
        if (fCore.WakePending.exchange(false, std::memory_order_acquire)) DrainCounter(fCore.EventFd);
        // An expired timer descriptor is disarmed: the end of the pass arms it again if a timer remains.
        if (fCore.TimerFdDue <= TLoopClock::now() && DrainCounter(fCore.TimerFd))
            fCore.TimerFdDue = TLoopClock::time_point::max();
        RunCalls();
        if (!fDone() && !fCore.Timers.empty()) RunTimers();
        if (!fDone() && !fCore.Watches.empty()) RunWatches();
        fCore.ArmTimerFd(EarliestDue(fCore));
        return fRan;
    }

private:
    void RunCalls() {
        size_t queued;
        {
            TMutexLock lock(fCore.Mutex);
            queued = fCore.Stopped ? 0 : fCore.Calls.size();
        }
        for (size_t i = 0; i < queued && !fDone(); ++i) {
            auto call = fCore.TakeFirst();
            if (!call) break;
            fRan = true;
            fCore.Finish(call, true);
        }
    }

    void RunTimers() {
        auto now = TLoopClock::now();
        std::vector<std::pair<TLoopHandle, std::shared_ptr<TLoopTimer>>> due;
        for (auto& [handle, timer] : fCore.Timers)
            if (timer->Due <= now) due.emplace_back(handle, timer);
        for (auto& [handle, timer] : due) {
            if (fDone()) return;
            if (timer->Killed || timer->Due > TLoopClock::now()) continue;  // a handler killed or ran it
            if (timer->Periodic) {
                timer->Due += timer->Interval;
                if (timer->Due <= now) timer->Due = now + timer->Interval;  // skip missed beats, no burst
            } else {
                timer->Killed = true;
                fCore.Timers.erase(handle);
            }
            fRan = true;
            auto handler = timer->Handler;  // the handler may kill its timer, which frees the original
            RunDiscardingExceptions("timer", handler);
        }
    }

    void RunWatches() {
        // The wait's answer stands for the descriptors as long as no call or timer of this pass ran since
        // (one may have read a descriptor); a descriptor that became ready after it is level-triggered, so
        // the next wait returns at once for it.
        epoll_event* events = fReady.data();
        int count = fReadyCount;
        if (count < 0 || fRan) count = epoll_wait(fCore.EpollFd, events, TLoopCore::kMaxReady, 0);
        bool handled = false;
        for (int i = 0; i < count && !fDone(); ++i) {
            uint64_t key = events[i].data.u64;
            if (key == kEventFdKey || key == kTimerFdKey) continue;
            auto found = fCore.Watches.find(key);
            if (found == fCore.Watches.end()) continue;
            // Held for the call: the handler may unwatch itself, and its function is never replaced.
            const std::shared_ptr<TLoopWatch> watch = found->second;
            uint32_t revents = events[i].events;
            if (handled && !watch->MayBeStale) {
                // An earlier handler of this pass may have drained this descriptor: ask again.
                pollfd entry{watch->Fd, static_cast<short>(watch->Events & 0xffff), 0};
                if (poll(&entry, 1, 0) <= 0 || entry.revents == 0) continue;
                revents = static_cast<uint16_t>(entry.revents);
            }
            handled = true;
            fRan = true;
            RunDiscardingExceptions("descriptor watch", watch->Handler, revents);
        }
    }

    TLoopCore& fCore;
    const std::function<bool()>& fDone;
    bool fRan = false;
    std::array<epoll_event, TLoopCore::kMaxReady> fReady;
    int fReadyCount = -1;
};

}  // namespace

TMessageLoop& TMessageLoop::Current() {
    if (!tCurrentLoop) tCurrentLoop.reset(new TMessageLoop());
    return *tCurrentLoop;
}

TMessageLoop::TMessageLoop() : fCore(std::make_shared<TLoopCore>()) {}

TMessageLoop::~TMessageLoop() {
    Stop();
    std::shared_ptr<TLoopWaiter> waiter;
    {
        TMutexLock lock(fCore->Mutex);
        waiter.swap(fCore->Waiter);  // toolkit waiters end with their thread, not with the last sender
    }
    waiter.reset();
    fCore->Timers.clear();
    for (auto& [handle, watch] : fCore->Watches) epoll_ctl(fCore->EpollFd, EPOLL_CTL_DEL, watch->Fd, nullptr);
    fCore->Watches.clear();
}

bool TMessageLoop::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    if (!IsOwnerThread()) return done();  // only the owner may run its handlers
    const bool limited = timeoutMs >= 0;
    const auto deadline = TLoopClock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    std::shared_ptr<TLoopWaiter> waiter;
    {
        TMutexLock lock(fCore->Mutex);
        waiter = fCore->Waiter;
    }
    TEpollWaiter defaultWaiter(*fCore);
    // A wait's answer is for the pass right after it: a run that ends after a wait, without that pass,
    // leaves none behind for a later pass to take for current.
    struct TForgetWaitAnswer {
        TLoopCore& Core;
        ~TForgetWaitAnswer() { Core.WaitReadyCount = -1; }
    } forget{*fCore};
    TLoopWaiter& wait = waiter ? *waiter : static_cast<TLoopWaiter&>(defaultWaiter);
    while (!done()) {
        if (Stopped()) return done();
        // After a pass that ran something, the plain wait on the loop's descriptor is the next look: it
        // returns at once when anything is ready (every source is a level-triggered descriptor in it),
        // which saves the empty pass that would otherwise precede each sleep. Not when a call is still
        // queued: a pass (or a run nested in one of its handlers) may have taken its wake-up and then
        // stopped early, so nothing in the descriptor tells of it any more.
        if (TLoopPass(*fCore, done).Run() && (waiter || done() || Stopped() || PendingCalls() > 0)) continue;
        int timeout = NextTimeoutMs();
        if (limited) {
            int left = CeilMilliseconds(deadline - TLoopClock::now());
            if (left == 0) return done();
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        wait.Wait(fCore->EpollFd, timeout);
    }
    return true;
}

void TMessageLoop::ProcessPending() {
    static const std::function<bool()> never = [] { return false; };
    if (IsOwnerThread() && !Stopped()) TLoopPass(*fCore, never).Run();
}

void TMessageLoop::Stop() {
    std::deque<std::shared_ptr<TPendingCall>> dropped;
    {
        TMutexLock lock(fCore->Mutex);
        if (fCore->Stopped) return;
        fCore->Stopped = true;
        dropped.swap(fCore->Calls);
        fCore->QueueChanged.notify_all();
    }
    for (const auto& call : dropped) fCore->Finish(call, false);
    fCore->Wake();
}

bool TMessageLoop::Stopped() const {
    TMutexLock lock(fCore->Mutex);
    return fCore->Stopped;
}

size_t TMessageLoop::PendingCalls() const {
    TMutexLock lock(fCore->Mutex);
    return fCore->Calls.size();
}

bool TMessageLoop::IsOwnerThread() const { return fCore->Owner == std::this_thread::get_id(); }

int TMessageLoop::Fd() const { return fCore->EpollFd; }

int TMessageLoop::NextTimeoutMs() const {
    if (fCore->Timers.empty()) return -1;
    return CeilMilliseconds(EarliestDue(*fCore) - TLoopClock::now());
}

void TMessageLoop::SetWaiter(std::unique_ptr<TLoopWaiter> waiter) {
    TMutexLock lock(fCore->Mutex);
    fCore->Waiter = std::move(waiter);
}

TLoopHandle TMessageLoop::StartTimer(uint32_t intervalMs, bool periodic, std::function<void()> handler) {
    if (!IsOwnerThread() || !handler) return 0;
    auto timer = std::make_shared<TLoopTimer>();
    timer->Interval = std::chrono::milliseconds(intervalMs);
    timer->Due = TLoopClock::now() + timer->Interval;
    timer->Periodic = periodic;
    timer->Handler = std::move(handler);
    TLoopHandle handle = fCore->NextHandle++;
    fCore->Timers.emplace(handle, std::move(timer));
    // So that a foreign loop polling Fd() sees the new deadline.
    fCore->ArmTimerFd(EarliestDue(*fCore));
    return handle;
}

bool TMessageLoop::KillTimer(TLoopHandle timer) {
    if (!IsOwnerThread()) return false;
    auto found = fCore->Timers.find(timer);
    if (found == fCore->Timers.end()) return false;
    found->second->Killed = true;
    fCore->Timers.erase(found);
    return true;
}

TLoopHandle TMessageLoop::WatchFd(int fd, uint32_t events, std::function<void(uint32_t)> handler) {
    if (!IsOwnerThread() || !handler) return 0;
    TLoopHandle handle = fCore->NextHandle++;
    if (AddToEpoll(fCore->EpollFd, fd, events, handle) != 0) return 0;
    auto watch = std::make_shared<TLoopWatch>();
    watch->Fd = fd;
    watch->Events = events;
    watch->Handler = std::move(handler);
    fCore->Watches.emplace(handle, std::move(watch));
    return handle;
}

bool TMessageLoop::UnwatchFd(TLoopHandle watch) {
    if (!IsOwnerThread()) return false;
    auto found = fCore->Watches.find(watch);
    if (found == fCore->Watches.end()) return false;
    epoll_ctl(fCore->EpollFd, EPOLL_CTL_DEL, found->second->Fd, nullptr);
    fCore->Watches.erase(found);
    return true;
}

TLoopHandle WatchFdMayBeStale(TMessageLoop& loop, int fd, uint32_t events, std::function<void(uint32_t)> handler) {
    const TLoopHandle handle = loop.WatchFd(fd, events, std::move(handler));
    if (handle != 0) loop.Core()->Watches.at(handle)->MayBeStale = true;
    return handle;
}

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Internal: the state shared by a message loop and the call targets bound to it. Not for users of
/// the library; include MessageLoop.h and CallTarget.h instead.
///
/// Thread contract: members above the line in TLoopCore are thread-safe (under its mutex); those below are
/// thread-bound to the owner thread.

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {

using TLoopClock = std::chrono::steady_clock;

/// One handed-over call. Its state changes only under the loop's mutex; its function is set by the
/// sender before queueing and then touched only by whoever took the call out of the queue.
struct TPendingCall {
    enum class TState { Pending, Ran, Failed };

    std::shared_ptr<TTargetState> Target;
    TLoopCall Call;
    bool Blocking = false;
    TState State = TState::Pending;
    std::condition_variable Finished;  ///< a blocking sender waits here
};

/// A target as its references see it. Alive is guarded by the loop's mutex.
struct TTargetState {
    explicit TTargetState(std::shared_ptr<TLoopCore> core) : Core(std::move(core)) {}
    const std::shared_ptr<TLoopCore> Core;
    bool Alive = true;
};

struct TLoopTimer {
    TLoopClock::time_point Due;
    std::chrono::milliseconds Interval;
    bool Periodic = false;
    bool Killed = false;
    std::function<void()> Handler;
};

struct TLoopWatch {
    int Fd = -1;
    uint32_t Events = 0;
    /// The handler never blocks and finds out itself that there was nothing to take (WatchFdMayBeStale).
    bool MayBeStale = false;
    std::function<void(uint32_t)> Handler;
};

/// Watches fd as TMessageLoop::WatchFd does, for a handler that never blocks and finds out itself that
/// there was nothing to take: the loop hands it the wait's answer as it stands, without asking the
/// descriptor again when an earlier handler of the same pass may have drained it (a system call saved
/// per ready descriptor). Owner thread.
TLoopHandle WatchFdMayBeStale(TMessageLoop& loop, int fd, uint32_t events, std::function<void(uint32_t)> handler);

/// The loop's shared state. Members above the line are guarded by Mutex and used from any thread;
/// those below belong to the owner thread.
struct TLoopCore {
    TLoopCore();
    ~TLoopCore();
    TLoopCore(const TLoopCore&) = delete;
    TLoopCore& operator=(const TLoopCore&) = delete;

    /// Queues a call and wakes the owner. False (nothing queued) when the target is gone or the loop stopped.
    bool Enqueue(const std::shared_ptr<TPendingCall>& call) QV_EXCLUDES(Mutex);
    /// Takes the oldest call out of the queue, or null.
    std::shared_ptr<TPendingCall> TakeFirst() QV_EXCLUDES(Mutex);
    /// Runs a call taken out of the queue, or drops it when run is false, and tells a blocking sender.
    void Finish(const std::shared_ptr<TPendingCall>& call, bool run) QV_EXCLUDES(Mutex);
    /// Wakes the owner thread out of its wait.
    void Wake() QV_EXCLUDES(Mutex);

    const std::thread::id Owner;
    const int EventFd;
    const int TimerFd;
    const int EpollFd;
    /// Raised after each write of EventFd: a pass reads the counter back only when there is one to take.
    std::atomic<bool> WakePending{false};

    TMutex Mutex;
    std::condition_variable QueueChanged;  ///< notified on every queued call and by Nudge
    std::deque<std::shared_ptr<TPendingCall>> Calls QV_GUARDED_BY(Mutex);
    bool Stopped QV_GUARDED_BY(Mutex) = false;
    std::shared_ptr<TLoopWaiter> Waiter QV_GUARDED_BY(Mutex);  ///< null: the default wait on EpollFd
    // ---- owner thread only
    std::map<TLoopHandle, std::shared_ptr<TLoopTimer>> Timers;
    std::map<TLoopHandle, std::shared_ptr<TLoopWatch>> Watches;
    TLoopHandle NextHandle = 1;
    TLoopClock::time_point TimerFdDue = TLoopClock::time_point::max();  ///< max: the timer descriptor is disarmed
    /// What the default wait's epoll_wait answered, for the pass right after it to use instead of asking
    /// again; WaitReadyCount -1 when no such answer is waiting (a toolkit's wait, or taken already).
    static constexpr int kMaxReady = 16;
    std::array<epoll_event, kMaxReady> WaitReady{};
    int WaitReadyCount = -1;

    /// Arms the timer descriptor for due (max disarms it), unless it is armed so already.
    void ArmTimerFd(TLoopClock::time_point due);
};

/// Runs a handler of the loop (what: "timer", "watch", "call"); what it throws is logged and goes no
/// further, so one failing handler does not end the loop.
template <class F, class... Args>
void RunDiscardingExceptions(const char* what, F& handler, Args&&... args) noexcept {
    try {
        handler(std::forward<Args>(args)...);
    } catch (...) {
        try {
            LogHandlerException("message loop", what);
        } catch (...) {  // no memory for the line: the exception is dropped after all
        }
    }
}

}  // namespace qv

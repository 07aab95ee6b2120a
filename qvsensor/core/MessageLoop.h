// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The per-thread message loop: the one place where a thread waits for work and runs it.
///
/// Work comes from four sources: calls handed over by other threads through call targets
/// (CallTarget.h), timers, watched file descriptors, and wake-ups. Each thread has at most one loop,
/// made on first use by TMessageLoop::Current(); it lives until the thread ends.
///
/// Thread contract. Run, ProcessPending, timers, fd watches and SetWaiter are thread-bound to the owner
/// thread (the thread the loop was made for). Stop, Stopped, Fd and the call targets' Send and Post are
/// thread-safe. Handlers run on the owner thread, one at a time; an exception thrown by a handler is
/// caught and discarded where it is dispatched.
///
/// A stopped loop runs nothing more: pending and later blocking sends fail at once, pending and later
/// posts are dropped. A loop stops when Stop is called or when its thread ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

struct TLoopCore;

/// How the owner thread sleeps until there is work, and how other threads wake it.
///
/// The default waits on the loop's descriptor with poll(). A foreign event loop (for instance a
/// window toolkit that waits in its own call) installs its own waiter: Wait blocks in the toolkit's
/// wait, and Wake (called on any thread after a call has been queued) pushes an empty event into it.
/// A waiter that cannot wait on the loop's descriptor must still return when the descriptor becomes
/// readable; a toolkit waiter can do that by giving the descriptor to a watcher of its own.
class TLoopWaiter {
public:
    virtual ~TLoopWaiter() = default;
    /// Thread-bound. Returns when loopFd is readable, after a Wake, or after timeoutMs (-1: no limit).
    /// May return early; must not return again and again without cause (the loop would spin).
    virtual void Wait(int loopFd, int timeoutMs) = 0;
    /// Thread-safe. Makes a Wait in progress, or the next one, return soon.
    virtual void Wake() = 0;
};

/// Identifies a timer or a descriptor watch of one loop; 0 is never used.
using TLoopHandle = uint64_t;

class TMessageLoop {
public:
    /// The calling thread's loop, made on first use.
    static TMessageLoop& Current();

    TMessageLoop(const TMessageLoop&) = delete;
    TMessageLoop& operator=(const TMessageLoop&) = delete;
    ~TMessageLoop();

    /// Runs handed-over calls, timers and descriptor handlers until done() holds (checked before
    /// waiting and after every handler), the loop stops, or timeoutMs passes (-1: no limit).
    /// Answers done(). Thread-bound; reentrant inside a handler.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = -1);

    /// Runs what is ready now and returns without waiting (for a foreign loop that saw Fd readable or
    /// was woken). Thread-bound.
    void ProcessPending();

    /// Stops the loop (see the file comment). Thread-safe; a second call does nothing.
    void Stop();
    bool Stopped() const;

    /// Calls handed over and not yet taken (diagnostics and tests). Thread-safe.
    size_t PendingCalls() const;

    /// True on the thread the loop belongs to.
    bool IsOwnerThread() const;

    /// A descriptor that is readable while the loop has work (a call, a due timer, a ready watched
    /// descriptor). Owned by the loop: poll it, never read or close it.
    int Fd() const;

    /// Milliseconds until the next timer is due (0 when one is due, -1 when there is none). Thread-bound.
    int NextTimeoutMs() const;

    /// Replaces how the owner thread waits (null restores the default); a RunUntil already running
    /// keeps the waiter it began with. Thread-bound.
    void SetWaiter(std::unique_ptr<TLoopWaiter> waiter);

    /// Calls handler after intervalMs and then, when periodic, every intervalMs (an interval of 0 runs
    /// at the next pass). The handler may kill its own timer. Thread-bound.
    TLoopHandle StartTimer(uint32_t intervalMs, bool periodic, std::function<void()> handler);
    /// Cancels a timer; answers whether it was still there. Thread-bound.
    bool KillTimer(TLoopHandle timer);

    /// Calls handler(revents) whenever fd is ready for events (EPOLLIN, EPOLLOUT, ...; level-triggered).
    /// The descriptor stays the caller's; unwatch it before closing it. Answers 0 when epoll refuses the
    /// descriptor (errno tells why). Thread-bound.
    TLoopHandle WatchFd(int fd, uint32_t events, std::function<void(uint32_t revents)> handler);
    /// Stops watching; answers whether the watch was there. Reentrant inside any handler. Thread-bound.
    bool UnwatchFd(TLoopHandle watch);

    /// The shared state that call targets hold; internal.
    const std::shared_ptr<TLoopCore>& Core() const { return fCore; }

private:
    TMessageLoop();

    std::shared_ptr<TLoopCore> fCore;
};

}  // namespace qv

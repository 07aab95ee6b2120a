// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TRelayWaiter: lets a toolkit that can only sleep in its own wait call (SDL_WaitEventTimeout, say)
/// run the message loop without missing descriptor events.
///
/// The owner thread sleeps in the toolkit's wait. Calls handed over wake it directly through the
/// toolkit's wake-up (pushing an empty user event, say). Timers need nothing more: the loop passes the
/// time to the next one as the timeout. Watched descriptors (device hot-plug, later sockets) are the
/// reason for the relay: while the owner sleeps, a small relay thread polls the loop's descriptor and
/// calls the wake-up once when it becomes readable. The relay is armed only during the owner's wait,
/// so it wakes at most once per wait and never spins.
///
/// The relay thread starts with every signal blocked, so that signals reach the program's own threads.
///
/// Thread contract: install with TMessageLoop::SetWaiter on the owner thread; toolkitWait is thread-bound
/// to the owner thread, toolkitWake thread-safe (the relay's thread, or a sender's). Destroying the waiter (when
/// the loop replaces it or ends) joins the relay.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {

class TRelayWaiter final : public TLoopWaiter {
public:
    /// Blocks in the toolkit until one of its events or timeoutMs (-1: no limit); may return early.
    using TToolkitWait = std::function<void(int timeoutMs)>;
    /// Makes a toolkit wait in progress, or the next one, return.
    using TToolkitWake = std::function<void()>;

    TRelayWaiter(TToolkitWait toolkitWait, TToolkitWake toolkitWake);
    ~TRelayWaiter() override;
    TRelayWaiter(const TRelayWaiter&) = delete;
    TRelayWaiter& operator=(const TRelayWaiter&) = delete;

    void Wait(int loopFd, int timeoutMs) override;
    void Wake() override;

private:
    void Relay() QV_EXCLUDES(fMutex);
    void Interrupt();

    TToolkitWait fToolkitWait;
    TToolkitWake fToolkitWake;
    int fInterruptFd;  ///< eventfd that pulls the relay out of its poll

    TMutex fMutex;
    std::condition_variable fArmed;
    int fWatchedFd QV_GUARDED_BY(fMutex) = -1;  ///< the loop's descriptor while the owner waits, else -1
    /// Counts the owner's waits, so that readiness the relay saw during one wait is
    /// never spent as the wake-up of the next one on the same descriptor.
    uint64_t fWaitNumber QV_GUARDED_BY(fMutex) = 0;
    bool fQuit QV_GUARDED_BY(fMutex) = false;
    std::thread fRelay;
};

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Call targets: addresses inside one thread's message loop to which other threads hand calls.
///
/// A target belongs to the loop of the thread that created it. Send runs a call there and waits until
/// it has run; Post queues it and returns at once. Calls of all targets of a loop run in the order in
/// which they were handed over. Destroying a target (on its own thread) drops its pending calls: a
/// waiting Send then fails, and a posted call is destroyed unrun, which frees whatever it captured.
///
/// A TCallTargetRef names a target without owning it; it may be copied to other threads and outlive
/// the target, in which case its Send and Post fail.
///
/// Thread contract: Send, Post and Wake are thread-safe; a target is made, served and destroyed thread-bound
/// to its own thread.

#include <functional>
#include <memory>

namespace qv {

struct TTargetState;
class TMessageLoop;

/// A call handed over. Whatever it captures is released when it has run or has been dropped.
using TLoopCall = std::function<void()>;

/// A copyable name for a target, usable from any thread.
class TCallTargetRef {
public:
    TCallTargetRef() = default;

    /// Runs call on the target's thread and waits until it has run. On that thread itself, runs it at
    /// once. Answers false, without running it, when the target is gone or its loop has stopped (also
    /// while waiting). An exception thrown by the call is discarded; the call still counts as run.
    /// The waiting thread serves nothing of its own meanwhile, so two threads must not Send to each
    /// other at the same time.
    bool Send(TLoopCall call) const;

    /// Queues call for the target's thread. Answers false, destroying call unrun, when the target is
    /// gone or its loop has stopped.
    bool Post(TLoopCall call) const;

    /// True while the target exists and its loop has not stopped.
    bool Alive() const;

    /// Wakes a ServeUntil of the target so that it checks its condition again; harmless when the
    /// target is gone.
    void Nudge() const;

private:
    friend class TCallTarget;
    explicit TCallTargetRef(std::shared_ptr<TTargetState> state) : fState(std::move(state)) {}

    std::shared_ptr<TTargetState> fState;
};

/// A call target owned by the thread that created it. Create and destroy it on that thread.
class TCallTarget {
public:
    /// Binds the new target to the calling thread's loop.
    TCallTarget();
    /// Drops the pending calls (see the file comment).
    ~TCallTarget();
    TCallTarget(const TCallTarget&) = delete;
    TCallTarget& operator=(const TCallTarget&) = delete;

    TCallTargetRef Ref() const { return TCallTargetRef(fState); }
    bool Send(TLoopCall call) const { return Ref().Send(std::move(call)); }
    bool Post(TLoopCall call) const { return Ref().Post(std::move(call)); }

    /// The filtered peek. Owner thread only. Sleeps until done() holds or a call for this target is
    /// pending; runs this target's blocking calls and drops its posted ones (unrun, freed); returns
    /// once done() holds. Nothing else of the loop runs meanwhile: no other target, timer or descriptor
    /// handler. done() is checked under the loop's lock, so it must be cheap and must not hand calls
    /// over; a thread that makes it true calls Nudge() afterwards.
    void ServeUntil(const std::function<bool()>& done);

    /// Thread-safe. Wakes a ServeUntil so that it checks its condition again.
    void Nudge() const { Ref().Nudge(); }

    /// True on the thread the target belongs to.
    bool IsOwnerThread() const;

private:
    std::shared_ptr<TTargetState> fState;
};

}  // namespace qv

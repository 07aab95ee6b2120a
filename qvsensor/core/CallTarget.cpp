// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/CallTarget.h"

#include <algorithm>
#include <vector>

#include "qvsensor/core/MessageLoopCore.h"

namespace qv {
namespace {

using TCallList = std::vector<std::shared_ptr<TPendingCall>>;

/// Fails every call of the list (outside the loop's lock: dropping a call runs destructors).
void FailAll(TLoopCore& core, const TCallList& calls) {
    // Finish takes the loop's lock itself, so the caller must not hold it; with run false it only
    // releases the call, marks it Failed and wakes a Send that waits on it.
    for (const auto& call : calls) core.Finish(call, false);
}

}  // namespace

// ---- TLoopCore: the queue

bool TLoopCore::Enqueue(const std::shared_ptr<TPendingCall>& call) {
    {
        TMutexLock lock(Mutex);
        // Alive is read under the same lock the destructor takes to clear it and sweep the queue,
        // so no call can be queued for a target after its sweep.
        if (Stopped || !call->Target->Alive) return false;
        Calls.push_back(call);
        // Wakes a ServeUntil sleeping on QueueChanged, so that a thread serving only this target
        // sees the new call.
        QueueChanged.notify_all();
    }
    // Wake takes the lock itself to read the waiter, so it runs after the locked block has ended.
    Wake();
    return true;
}

// Calls leave the queue in the order they were queued; null on an empty queue, which ends RunCalls
// early.
std::shared_ptr<TPendingCall> TLoopCore::TakeFirst() {
    TMutexLock lock(Mutex);
    if (Calls.empty()) return nullptr;
    auto call = std::move(Calls.front());
    Calls.pop_front();
    return call;
}

void TLoopCore::Finish(const std::shared_ptr<TPendingCall>& call, bool run) {
    // The call runs without the lock held, so it may itself Send, Post or touch the queue.
    if (run) RunDiscardingExceptions("cross-thread call", call->Call);
    call->Call = nullptr;  // releases what the call captured, on this thread and before the sender resumes
    TMutexLock lock(Mutex);
    // State is set under the lock that Send waits with, so a sender between its state check and
    // its wait cannot miss the notify.
    call->State = run ? TPendingCall::TState::Ran : TPendingCall::TState::Failed;
    call->Finished.notify_all();
}

// ---- references

bool TCallTargetRef::Send(TLoopCall call) const {
    if (!fState) return false;
    TLoopCore& core = *fState->Core;
    auto pending = std::make_shared<TPendingCall>();
    pending->Target = fState;
    pending->Call = std::move(call);
    pending->Blocking = true;
    // On the owner thread nothing else would serve the queue and waiting would never end, so the
    // call runs here at once.
    if (core.Owner == std::this_thread::get_id()) {
        if (!Alive()) return false;
        core.Finish(pending, true);
        return true;
    }
    if (!core.Enqueue(pending)) return false;
    TMutexLock lock(core.Mutex);
    while (pending->State == TPendingCall::TState::Pending) lock.Wait(pending->Finished);
    // Failed means the call was dropped by the target's destructor or by Stop before it ran.
    return pending->State == TPendingCall::TState::Ran;
}

bool TCallTargetRef::Post(TLoopCall call) const {
    if (!fState) return false;
    auto pending = std::make_shared<TPendingCall>();
    pending->Target = fState;
    pending->Call = std::move(call);
    // Blocking stays false: the loop's pass runs the call, but a ServeUntil drops it unrun.
    return fState->Core->Enqueue(pending);
}

bool TCallTargetRef::Alive() const {
    if (!fState) return false;
    TMutexLock lock(fState->Core->Mutex);
    return fState->Alive && !fState->Core->Stopped;
}

// ---- targets

TCallTarget::TCallTarget() : fState(std::make_shared<TTargetState>(TMessageLoop::Current().Core())) {}

TCallTarget::~TCallTarget() {
    TLoopCore& core = *fState->Core;
    TCallList dropped;
    {
        TMutexLock lock(core.Mutex);
        // Alive is cleared in the same locked block as the sweep, so Enqueue cannot slip a call in
        // after it.
        fState->Alive = false;
        for (auto it = core.Calls.begin(); it != core.Calls.end();) {
            // Targets are told apart by their shared state; calls of other targets keep their
            // places and order.
            if ((*it)->Target == fState) {
                dropped.push_back(std::move(*it));
                it = core.Calls.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock, because Finish locks and dropping a call runs the destructors of what it
    // captured.
    FailAll(core, dropped);
}

void TCallTarget::ServeUntil(const std::function<bool()>& done) {
    TLoopCore& core = *fState->Core;
    TMutexLock lock(core.Mutex);
    // done() is evaluated with the lock held.
    while (!done()) {
        // Takes the oldest call of this target only; calls of other targets stay queued for the
        // loop.
        auto mine = std::find_if(core.Calls.begin(), core.Calls.end(),
                                 [&](const auto& call) { return call->Target == fState; });
        if (mine == core.Calls.end()) {
            // Waiting releases the lock; Enqueue, Nudge and Stop notify QueueChanged.
            lock.Wait(core.QueueChanged);
            continue;
        }
        auto call = std::move(*mine);
        core.Calls.erase(mine);
        // Unlocked because Finish takes the lock and runs the call.
        lock.Unlock();
        core.Finish(call, call->Blocking);  // a blocking call runs; a posted one is dropped unrun
        lock.Lock();
    }
}

void TCallTargetRef::Nudge() const {
    if (!fState) return;
    TMutexLock lock(fState->Core->Mutex);
    // Notified under the lock, so a ServeUntil between its done() check and its wait cannot miss
    // it.
    fState->Core->QueueChanged.notify_all();
}

// The owner is the thread that made the loop core the target joined.
bool TCallTarget::IsOwnerThread() const { return fState->Core->Owner == std::this_thread::get_id(); }

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// CThread: the base of every worker thread, with the hand-over of calls to the thread that
/// constructed it (in this system always the main thread, which runs the message loop).
///
/// Lifecycle. The worker is created suspended; Execute runs only after Resume (or Stop). Execute polls
/// Stopped() and waits on wake-ups of its own; a subclass's stop wraps Stop with its wake-up and then
/// calls Wait. Construct and destroy on the constructing thread; Wait there too, or on a thread whose
/// loop the worker does not need (there it only joins).
///
/// Never Wait from inside one of this worker's own Synchronize calls: the worker is blocked on that very
/// call and cannot end. Defer such a stop (Queue or post it) instead.
///
/// Hand-over. Synchronize runs a call on the constructing thread and blocks the worker until it has
/// run, so the call may read buffers the worker reuses afterwards. Queue posts a call and returns; its
/// buffer must outlive the call, so it is best handed over owned (the TThreadBuffer form), which frees
/// it even when the call is dropped. Calls run in hand-over order inside the constructing thread's
/// message loop; an exception thrown by one is discarded there. After Stop nothing more is handed over.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/Component.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {

/// Handler with only the sender.
using TNotification = std::function<void(TObject* Sender)>;
/// A handed-over call: Buffer and Size mean what the caller makes them mean (the readers pass a data
/// pointer and a byte count).
using TThreadCallProc = std::function<void(void* Buffer, int32_t Size)>;
/// A buffer handed over with ownership.
using TThreadBuffer = std::unique_ptr<uint8_t[]>;
/// A handed-over call that receives its buffer's ownership.
using TThreadOwnedCallProc = std::function<void(TThreadBuffer Buffer, int32_t Size)>;

class CThread;

/// The record that travels with one hand-over. Released once the call has run or has been dropped,
/// together with an owned buffer it still holds.
struct TThreadCall {
    CThread* Thread = nullptr;
    TThreadCallProc Proc;
    void* Buffer = nullptr;
    int32_t Size = 0;
    TThreadBuffer OwnedBuffer;        ///< set with OwnedProc by the owned form of Queue
    TThreadOwnedCallProc OwnedProc;
};

/// Codes of HandleThreadMessage.
inline constexpr int32_t kThreadCallSynchronous = 1;  ///< run the call; the worker waits
inline constexpr int32_t kThreadStopNotice = 2;       ///< wait for the worker, then fire OnStop
inline constexpr int32_t kThreadCallQueued = 3;       ///< run the call; its record is released after

class CThread : public TObject {
public:
    /// Binds the hand-over to the calling thread's message loop and creates the worker, suspended.
    CThread();
    /// Thread-bound to the constructing thread. Drops the calls still queued (freeing their buffers). A
    /// worker that never started ends without running Execute; one that still runs is told to stop and
    /// joined, but the subclass should have stopped it before: by now its own part of the object is gone.
    ~CThread() override;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    /// The worker's body, on the worker thread; its result is the exit code.
    virtual int32_t Execute() = 0;

    /// Decrements the suspend count; the worker runs once it reaches 0. Answers the previous count.
    int32_t Resume();
    /// Increments the suspend count. A running worker pauses at its next hand-over until resumed (a
    /// thread cannot be frozen from outside here). Answers the previous count.
    int32_t Suspend();
    /// Requests the stop: no further hand-over, and the worker runs however often it was suspended.
    /// Does not wait.
    void Stop();
    /// Returns when the worker has ended. On the constructing thread it meanwhile runs this worker's
    /// blocking calls (so a worker blocked in Synchronize can finish) and drops its queued calls;
    /// nothing else of that thread's loop runs. Returns at once when the worker could not be created.
    void Wait();

    /// The dispatcher, on the constructing thread. Always answers 0.
    virtual int32_t HandleThreadMessage(int32_t Code, TThreadCall* Call);
    /// Worker thread: runs Proc(Buffer, Size) on the constructing thread and returns after it has run
    /// (or was dropped because the worker was stopped or its target is gone). Always answers 0.
    virtual int32_t Synchronize(void* Buffer, int32_t Size, TThreadCallProc Proc);
    /// Worker thread: queues Proc(Buffer, Size) for the constructing thread. False when stopped.
    virtual bool Queue(void* Buffer, int32_t Size, TThreadCallProc Proc);
    /// As above, handing the buffer over; a refused or dropped call frees it.
    bool Queue(TThreadBuffer Buffer, int32_t Size, TThreadOwnedCallProc Proc);

    bool Stopped() const { return fStopped.load(); }
    /// Set before Resume; runs on the constructing thread (stop notice).
    const TNotification& OnStop() const { return fOnStop; }
    void OnStop(TNotification handler) { fOnStop = std::move(handler); }
    /// Set before Resume; runs on the worker thread after Execute returns normally.
    const TNotification& OnTerminate() const { return fOnTerminate; }
    void OnTerminate(TNotification handler) { fOnTerminate = std::move(handler); }

    /// The worker's identifier (default-constructed when it could not be created).
    std::thread::id ID() const { return fID; }
    /// True once the worker has ended.
    bool Finished() const { return fFinished.load(); }
    /// Execute's result, or 0 when it raised; valid once Finished.
    int32_t ExitCode() const { return fExitCode.load(); }

private:
    void ThreadRoutine();
    /// Blocks while the suspend count is positive; false when the object is going away unstarted.
    bool PassGate() QV_EXCLUDES(fGateMutex);
    void Finish(int32_t exitCode);

    std::unique_ptr<TCallTarget> fTarget;  ///< the call window, on the constructing thread
    TCallTargetRef fTargetRef;             ///< how the worker reaches it
    std::atomic<bool> fStopped{false};
    std::atomic<bool> fFinished{false};
    std::atomic<int32_t> fExitCode{0};
    TNotification fOnStop;
    TNotification fOnTerminate;

    TMutex fGateMutex;
    std::condition_variable fGate;
    int32_t fSuspendCount QV_GUARDED_BY(fGateMutex) = 1;
    bool fAbandoned QV_GUARDED_BY(fGateMutex) = false;  ///< destroyed before the worker started
    bool fStarted QV_GUARDED_BY(fGateMutex) = false;    ///< Execute was entered

    std::thread fThread;
    std::thread::id fID;
};

}  // namespace qv

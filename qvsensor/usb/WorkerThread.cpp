// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/WorkerThread.h"

#include <system_error>

#include "qvsensor/core/DebugOutput.h"

namespace qv {

CThread::CThread() : fTarget(std::make_unique<TCallTarget>()), fTargetRef(fTarget->Ref()) {
    try {
        fThread = std::thread([this] { ThreadRoutine(); });
        fID = fThread.get_id();
    } catch (const std::system_error&) {
        fFinished = true;  // nothing to wait for
    }
}

// A worker still waiting at the gate is marked abandoned and leaves without running Execute. A
// worker that has started is only released by setting the suspend count to 0, then joined.
CThread::~CThread() {
    {
        TMutexLock lock(fGateMutex);
        fAbandoned = !fStarted;
        fSuspendCount = 0;
    }
    fGate.notify_all();
    // Set before the target is dropped, so any further Synchronize or Queue from the worker
    // returns at once.
    fStopped = true;
    fTarget.reset();  // drops queued calls and fails a blocked Synchronize, so the join cannot hang on us
    if (fThread.joinable()) fThread.join();
}

// fStarted is set under the same mutex the destructor reads. A worker therefore either has entered
// Execute or sees fAbandoned, never both. Calls from Synchronize and Queue on the worker find
// fStarted already true.
bool CThread::PassGate() {
    TMutexLock lock(fGateMutex);
    while (fSuspendCount > 0 && !fAbandoned) lock.Wait(fGate);
    if (fAbandoned) return false;
    fStarted = true;
    return true;
}

void CThread::ThreadRoutine() {
    if (!PassGate()) return Finish(0);
    int32_t result = 0;
    try {
        result = Execute();
    } catch (...) {
        LogHandlerException("worker thread", "Execute");
        // Finish still sets fFinished, so Wait and the destructor do not hang on a raising
        // Execute.
        return Finish(0);  // an Execute that raises ends the thread with 0 and skips OnTerminate
    }
    if (fOnTerminate) {
        try {
            fOnTerminate(this);
        } catch (...) {
            LogHandlerException("worker thread", "OnTerminate");
        }
    }
    Finish(result);
}

void CThread::Finish(int32_t exitCode) {
    // The exit code is stored before fFinished, so ExitCode is valid as soon as Finished reads
    // true.
    fExitCode = exitCode;
    fFinished = true;
    fTargetRef.Nudge();  // a Wait serving our calls looks again
}

// Example: a fresh worker has count 1, and Resume answers 1 and releases it. At 0 it answers 0 and
// changes nothing.
int32_t CThread::Resume() {
    int32_t previous;
    {
        TMutexLock lock(fGateMutex);
        previous = fSuspendCount;
        if (fSuspendCount > 0) --fSuspendCount;
    }
    fGate.notify_all();
    return previous;
}

int32_t CThread::Suspend() {
    TMutexLock lock(fGateMutex);
    return fSuspendCount++;
}

void CThread::Stop() {
    // The flag comes first, so that a worker released here sees it at its first look.
    fStopped = true;
    {
        TMutexLock lock(fGateMutex);
        fSuspendCount = 0;
    }
    fGate.notify_all();
}

void CThread::Wait() {
    // The predicate is read after Finish nudges the target, so serving ends as soon as the worker
    // has ended.
    if (fTarget && fTarget->IsOwnerThread()) fTarget->ServeUntil([this] { return fFinished.load(); });
    if (fThread.joinable()) fThread.join();
}

int32_t CThread::HandleThreadMessage(int32_t Code, TThreadCall* Call) {
    switch (Code) {
    case kThreadCallSynchronous:
    case kThreadCallQueued:
        if (!Call) break;
        // The owned form gets the buffer moved in, so the call decides its lifetime.
        if (Call->OwnedProc)
            Call->OwnedProc(std::move(Call->OwnedBuffer), Call->Size);
        else if (Call->Proc)
            Call->Proc(Call->Buffer, Call->Size);
        break;
    case kThreadStopNotice:
        Wait();
        if (fOnStop) fOnStop(this);
        break;
    default:
        break;
    }
    return 0;
}

int32_t CThread::Synchronize(void* Buffer, int32_t Size, TThreadCallProc Proc) {
    // The call record lives on the worker's stack. This is valid only because Send returns after
    // the call has run or been dropped.
    if (fStopped) return 0;
    if (std::this_thread::get_id() == fID) PassGate();  // a suspended worker pauses here
    TThreadCall call{this, std::move(Proc), Buffer, Size, nullptr, nullptr};
    fTargetRef.Send([this, &call] { HandleThreadMessage(kThreadCallSynchronous, &call); });
    return 0;
}

bool CThread::Queue(void* Buffer, int32_t Size, TThreadCallProc Proc) {
    if (fStopped) return false;
    if (std::this_thread::get_id() == fID) PassGate();
    // The shared record lives as long as the posted lambda, so a dropped call still releases it.
    auto call = std::make_shared<TThreadCall>(TThreadCall{this, std::move(Proc), Buffer, Size, nullptr, nullptr});
    return fTargetRef.Post([this, call] { HandleThreadMessage(kThreadCallQueued, call.get()); });
}

bool CThread::Queue(TThreadBuffer Buffer, int32_t Size, TThreadOwnedCallProc Proc) {
    if (fStopped) return false;  // Buffer is freed on return
    if (std::this_thread::get_id() == fID) PassGate();
    auto call = std::make_shared<TThreadCall>(
        TThreadCall{this, nullptr, Buffer.get(), Size, std::move(Buffer), std::move(Proc)});
    return fTargetRef.Post([this, call] { HandleThreadMessage(kThreadCallQueued, call.get()); });
}

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
// Waiting in SDL: the wake-up event, and how the message loop sleeps in SDL's wait.

#include <pthread.h>

#include <csignal>
#include <system_error>

#include "qvsensor/platform/RelayWaiter.h"
#include "qvsensor/platform/forms/SdlInternal.h"

namespace qv::sdl {
namespace {

/// Bound of a wait when the relay thread could not be started: watched descriptors are then seen only
/// when the wait ends.
constexpr int kUnrelayedWaitMs = 10;

/// The loop's waiter when no relay thread can be had: SDL's wait in short slices.
class TBoundedWaiter final : public TLoopWaiter {
public:
    TBoundedWaiter(TSdlWindowSystem& ASystem, std::shared_ptr<TWakeChannel> AChannel)
        : fSystem(ASystem), fChannel(std::move(AChannel)) {}
    void Wait(int, int timeoutMs) override {
        fSystem.WaitForEvents(timeoutMs < 0 || timeoutMs > kUnrelayedWaitMs ? kUnrelayedWaitMs : timeoutMs);
    }
    void Wake() override { fChannel->Push(); }

private:
    TSdlWindowSystem& fSystem;
    std::shared_ptr<TWakeChannel> fChannel;
};

}  // namespace

// ---- wake-up event

void TWakeChannel::Push() {
    if (fPending.exchange(true)) return;  // one queued wake-up serves every waker
    TMutexLock lock(fMutex);
    if (!fActive) {
        fPending.store(false);
        return;
    }
    SDL_Event event{};
    event.type = fEventType;
    if (SDL_PushEvent(&event) != 1) fPending.store(false);  // queue full or filtered: let the next push try
}

void TWakeChannel::Shutdown() {
    TMutexLock lock(fMutex);
    fActive = false;
}

// ---- the main thread's sleep

void TSdlWindowSystem::WaitForEvents(int timeoutMs) {
    // Events first: window events must not starve behind a busy loop, and one may end the run. A
    // wake-up taken here returns too, even one that seems stale: the relay may have spent this wait's
    // watch on it, and only the loop's next wait watches again.
    if (DispatchReady()) return;
    // SDL's queue is empty now, so no wake-up event is in it, whoever took the last one out: the next
    // push must not be held back.
    fChannel->Taken();
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, timeoutMs) == 1) {
        Handle(event);
        DispatchReady();
    }
}

std::unique_ptr<TLoopWaiter> TSdlWindowSystem::CreateWaiter() {
    if (!fInitialized) return nullptr;
    auto channel = fChannel;
    // The relay thread blocks every signal itself, so an interrupt reaches the main thread and ends its
    // wait (SDL turns it into a quit event there).
    std::unique_ptr<TLoopWaiter> waiter;
    try {
        waiter = std::make_unique<TRelayWaiter>([this](int timeoutMs) { WaitForEvents(timeoutMs); },
                                                [channel] { channel->Push(); });
    } catch (const std::system_error&) {
        waiter = std::make_unique<TBoundedWaiter>(*this, channel);
    }
    return waiter;
}

}  // namespace qv::sdl

// SPDX-License-Identifier: Apache-2.0
// Waiting in SDL: how the message loop sleeps under X11 (on the display connection and the loop's
// descriptor together), and elsewhere in SDL's wait with the wake-up event and a relay thread.

#include <poll.h>
#include <pthread.h>

#include <csignal>
#include <cstring>
#include <system_error>

#include "qvsensor/transport/RelayWaiter.h"
#include "qvsensor/forms/SdlInternal.h"

namespace qv::sdl {
namespace {

/// Bound of a wait that cannot watch everything: in SDL's wait when the relay thread could not be
/// started (watched descriptors are then seen only when the wait ends), and under X11 before a window
/// gave the display connection (SDL is then looked at only when the wait ends).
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

/// The loop's waiter under X11: the main thread polls the display connection and the loop's descriptor
/// itself. Calls handed over by other threads already make the loop's descriptor readable, so a wake
/// needs nothing more; no relay thread, no wake-up event through the X server.
class TDisplayWaiter final : public TLoopWaiter {
public:
    explicit TDisplayWaiter(TSdlWindowSystem& ASystem) : fSystem(ASystem) {}
    void Wait(int loopFd, int timeoutMs) override { fSystem.WaitOnDisplay(loopFd, timeoutMs); }
    void Wake() override {}

private:
    TSdlWindowSystem& fSystem;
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

void TSdlWindowSystem::WaitOnDisplay(int loopFd, int timeoutMs) {
    // Pumping reads what the connection holds into SDL's queue and flushes what was drawn: after it and
    // an empty queue, nothing of the display waits in a buffer, so the connection's descriptor tells.
    if (DispatchReady()) return;
    fChannel->Taken();  // the queue is empty: no wake-up event is in it
    if (fDisplayFd < 0) {
        // No window yet: the display has nothing for this program but a quit, which a signal brings
        // (it ends the poll). Look at SDL again now and then all the same.
        pollfd loop{loopFd, POLLIN, 0};
        poll(&loop, 1, timeoutMs < 0 || timeoutMs > kUnrelayedWaitMs ? kUnrelayedWaitMs : timeoutMs);
        return;
    }
    pollfd entries[2] = {{fDisplayFd, POLLIN, 0}, {loopFd, POLLIN, 0}};
    if (poll(entries, 2, timeoutMs) > 0 && entries[0].revents != 0) DispatchReady();
}

std::unique_ptr<TLoopWaiter> TSdlWindowSystem::CreateWaiter() {
    if (!fInitialized) return nullptr;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::strcmp(driver, "x11") == 0) return std::make_unique<TDisplayWaiter>(*this);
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

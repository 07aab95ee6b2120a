// Waiting in SDL: the wake-up event, the watcher of the loop's descriptor, and the loop's waiter.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "qvsensor/platform/forms/SdlInternal.h"

namespace qv::sdl {
namespace {

/// Bound of a wait when no watcher thread runs: the loop's descriptor is then only polled.
constexpr int kUnwatchedWaitMs = 10;

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void DrainCounter(int fd) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

// ---- wake-up event

void TWakeChannel::Push() {
    if (fPending.exchange(true)) return;  // one queued wake-up serves every waker
    std::lock_guard lock(fMutex);
    if (!fActive) {
        fPending.store(false);
        return;
    }
    SDL_Event event{};
    event.type = fEventType;
    if (SDL_PushEvent(&event) != 1) fPending.store(false);  // queue full or filtered: let the next push try
}

void TWakeChannel::Shutdown() {
    std::lock_guard lock(fMutex);
    fActive = false;
}

// ---- watcher of the loop's descriptor

TLoopFdWatcher::TLoopFdWatcher(std::shared_ptr<TWakeChannel> AChannel)
    : fChannel(std::move(AChannel)), fControlFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fControlFd < 0) return;
    // The thread inherits a mask that blocks every signal.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        fThread = std::thread([this] { Run(); });
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TLoopFdWatcher::~TLoopFdWatcher() {
    if (fThread.joinable()) {
        {
            std::lock_guard lock(fMutex);
            fQuit = true;
        }
        Signal();
        fThread.join();
    }
    if (fControlFd >= 0) close(fControlFd);
}

void TLoopFdWatcher::Signal() {
    uint64_t one = 1;
    while (write(fControlFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TLoopFdWatcher::Arm(int AFd) {
    {
        std::lock_guard lock(fMutex);
        if (fArmedFd == AFd) return;  // still watching since the last arming
        fArmedFd = AFd;
    }
    Signal();
}

void TLoopFdWatcher::Run() {
    for (;;) {
        int fd;
        {
            std::lock_guard lock(fMutex);
            if (fQuit) return;
            fd = fArmedFd;
        }
        pollfd entries[2] = {{fControlFd, POLLIN, 0}, {fd, POLLIN, 0}};
        const nfds_t count = fd >= 0 ? 2 : 1;
        if (poll(entries, count, -1) < 0) continue;  // EINTR cannot happen with every signal blocked
        if (entries[0].revents != 0) {
            DrainCounter(fControlFd);
            continue;
        }
        if (count == 2 && entries[1].revents != 0) {
            {
                std::lock_guard lock(fMutex);
                if (fArmedFd == fd) fArmedFd = -1;
            }
            fChannel->Push();
        }
    }
}

// ---- the loop's waiter

TSdlLoopWaiter::TSdlLoopWaiter(TSdlWindowSystem& ASystem, std::shared_ptr<TWakeChannel> AChannel)
    : fSystem(ASystem), fChannel(AChannel), fWatcher(std::move(AChannel)) {}

void TSdlLoopWaiter::Wait(int loopFd, int timeoutMs) {
    // Window events first: they must not starve behind a busy loop, and one may end the run.
    if (fSystem.DispatchReady()) return;
    if (Readable(loopFd)) return;
    if (fWatcher.Running())
        fWatcher.Arm(loopFd);
    else if (timeoutMs < 0 || timeoutMs > kUnwatchedWaitMs)
        timeoutMs = kUnwatchedWaitMs;
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, timeoutMs) == 1) {
        fSystem.Handle(event);
        fSystem.DispatchReady();
    }
}

}  // namespace qv::sdl

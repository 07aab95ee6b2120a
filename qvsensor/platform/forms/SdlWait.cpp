// Waiting in SDL: the wake-up event, the watcher of the loop's descriptor, and the loop's waiter.

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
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

namespace {
constexpr uint64_t kControlKey = 0;
constexpr uint64_t kLoopKey = 1;
}  // namespace

TLoopFdWatcher::TLoopFdWatcher(std::shared_ptr<TWakeChannel> AChannel)
    : fChannel(std::move(AChannel)),
      fControlFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fEpollFd(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event control{};
    control.events = EPOLLIN;
    control.data.u64 = kControlKey;
    if (fControlFd < 0 || fEpollFd < 0 || epoll_ctl(fEpollFd, EPOLL_CTL_ADD, fControlFd, &control) != 0) return;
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
        fQuit.store(true);
        uint64_t one = 1;
        while (write(fControlFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        fThread.join();
    }
    for (int fd : {fEpollFd, fControlFd})
        if (fd >= 0) close(fd);
}

bool TLoopFdWatcher::Watch(int AFd) {
    if (!fThread.joinable()) return false;
    if (AFd == fWatchedFd) return true;
    epoll_event loop{};
    loop.events = EPOLLIN | EPOLLET;
    loop.data.u64 = kLoopKey;
    if (fWatchedFd >= 0) epoll_ctl(fEpollFd, EPOLL_CTL_DEL, fWatchedFd, nullptr);
    fWatchedFd = epoll_ctl(fEpollFd, EPOLL_CTL_ADD, AFd, &loop) == 0 ? AFd : -1;
    return fWatchedFd >= 0;
}

void TLoopFdWatcher::Run() {
    epoll_event events[2];
    while (!fQuit.load()) {
        int count = epoll_wait(fEpollFd, events, 2, -1);  // no EINTR: every signal is blocked here
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kControlKey)
                DrainCounter(fControlFd);
            else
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
    // SDL's queue is empty now, so no wake-up event is in it, whoever took the last one out: the next
    // push must not be held back.
    fChannel->Taken();
    if (Readable(loopFd)) return;
    if (!fWatcher.Watch(loopFd) && (timeoutMs < 0 || timeoutMs > kUnwatchedWaitMs)) timeoutMs = kUnwatchedWaitMs;
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, timeoutMs) == 1) {
        fSystem.Handle(event);
        fSystem.DispatchReady();
    }
}

}  // namespace qv::sdl

// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/transport/RelayWaiter.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qv {
namespace {

// Starts a thread that inherits a mask with every signal blocked, then restores the caller's mask.
std::thread StartBlockingSignals(std::function<void()> body) {
    // The new thread takes the signal mask in force when it is created, so the mask must be full
    // before the thread's construction and restored only after it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace

// fRelay is declared last, so the relay starts only after the callbacks, the eventfd and the
// guarded state are initialised; Relay reads them at once.
TRelayWaiter::TRelayWaiter(TToolkitWait toolkitWait, TToolkitWake toolkitWake)
    : fToolkitWait(std::move(toolkitWait)),
      fToolkitWake(std::move(toolkitWake)),
      fInterruptFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fRelay(StartBlockingSignals([this] { Relay(); })) {}

// Setting fQuit, notifying fArmed and writing the eventfd reach the relay wherever it is: waiting
// to be armed, or inside poll. Without either step, join could block forever.
TRelayWaiter::~TRelayWaiter() {
    {
        TMutexLock lock(fMutex);
        fQuit = true;
    }
    fArmed.notify_all();
    Interrupt();
    fRelay.join();
    if (fInterruptFd >= 0) close(fInterruptFd);
}

void TRelayWaiter::Wait(int loopFd, int timeoutMs) {
    {
        TMutexLock lock(fMutex);
        fWatchedFd = loopFd;
        // Each wait gets its own number, so the relay can tell this wait from a later one on the
        // same descriptor.
        ++fWaitNumber;
    }
    fArmed.notify_all();
    fToolkitWait(timeoutMs);
    {
        TMutexLock lock(fMutex);
        fWatchedFd = -1;
    }
    Interrupt();  // the relay stops polling a descriptor nobody waits for
}

void TRelayWaiter::Wake() { fToolkitWake(); }

void TRelayWaiter::Interrupt() {
    uint64_t one = 1;
    while (write(fInterruptFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TRelayWaiter::Relay() {
    TMutexLock lock(fMutex);
    while (true) {
        while (!fQuit && fWatchedFd < 0) lock.Wait(fArmed);
        if (fQuit) return;
        const int watched = fWatchedFd;
        const uint64_t waitNumber = fWaitNumber;
        lock.Unlock();
        pollfd entries[2] = {{watched, POLLIN, 0}, {fInterruptFd, POLLIN, 0}};
        // There is no timeout: only the watched descriptor or the eventfd ends the poll.
        int ready = poll(entries, 2, -1);
        if (entries[1].revents) {
            uint64_t count;
            // Reading the eventfd resets its counter, so the next poll blocks until a new
            // Interrupt; left unread, POLLIN would stay set and the relay would spin.
            while (read(fInterruptFd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        lock.Lock();
        // Readiness counts only for the wait still in progress. For example, if wait 7 on
        // descriptor 12 ends and wait 8 begins on descriptor 12, a poll started in wait 7 sees
        // fWaitNumber 8 and is dropped.
        if (ready > 0 && entries[0].revents && fWatchedFd == watched && fWaitNumber == waitNumber) {
            fWatchedFd = -1;  // one wake-up per wait: the owner arms the relay again when it next waits
            // The wake-up runs without the mutex, so a toolkit wake that blocks or calls back
            // cannot deadlock with Wait.
            lock.Unlock();
            fToolkitWake();
            lock.Lock();
        }
    }
}

}  // namespace qv

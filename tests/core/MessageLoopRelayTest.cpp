// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/transport/RelayWaiter.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/MessageLoop.h"

namespace qv {
namespace {

// Cap on every toolkit wait and RunUntil. A long or unbounded wait that reaches it counts as a
// lost wake.
constexpr int kSafetyMs = 10000;

/// Stands in for a window toolkit: its wait knows only its own events, and anyone may push one.
class TToyToolkit {
public:
    void WaitEvent(int timeoutMs) {
        std::unique_lock lock(fMutex);
        // Negative or over-cap timeouts are clamped to kSafetyMs, so no wait blocks forever. For
        // example, -1 becomes 10000.
        int limit = (timeoutMs < 0 || timeoutMs > kSafetyMs) ? kSafetyMs : timeoutMs;
        bool woken = fEvent.wait_for(lock, std::chrono::milliseconds(limit), [this] { return fPending > 0; });
        // A short timeout that expires is normal; only waits clamped to the cap count as stuck.
        if (!woken && (timeoutMs < 0 || timeoutMs > kSafetyMs)) ++fStuck;  // the safety net caught a lost wake
        // Clearing the pending events makes the next wait block again until the next push.
        fPending = 0;
    }
    // May be called from any thread; it notifies every waiter under the mutex.
    void PushEvent() {
        std::lock_guard lock(fMutex);
        ++fPending;
        fEvent.notify_all();
    }
    int Stuck() {
        std::lock_guard lock(fMutex);
        return fStuck;
    }

private:
    std::mutex fMutex;
    std::condition_variable fEvent;
    int fPending = 0;
    int fStuck = 0;
};

// Three wake sources are tested in turn: a readable pipe, a timer and a call posted from another
// thread. Each one raises stage by one, and every wait runs through the toolkit's own wait.
TEST(MessageLoopRelay, AToolkitWaitIsWokenByCallsTimersAndDescriptors) {
    TToyToolkit toolkit;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::atomic<int> stage{0};
    std::promise<TCallTargetRef> made;
    std::thread owner([&] {
        TMessageLoop& loop = TMessageLoop::Current();
        // The relay gets the toolkit's wait and its push. A loop wake-up becomes a toolkit event
        // that ends WaitEvent early.
        loop.SetWaiter(std::make_unique<TRelayWaiter>([&](int timeoutMs) { toolkit.WaitEvent(timeoutMs); },
                                                      [&] { toolkit.PushEvent(); }));
        TCallTarget target;
        TLoopHandle watch = loop.WatchFd(pipeFds[0], EPOLLIN, [&](uint32_t) {
            char byte;
            EXPECT_EQ(read(pipeFds[0], &byte, 1), 1);
            ++stage;
        });
        // The target is handed out only after the watch exists, so the pipe write below always
        // finds it registered.
        made.set_value(target.Ref());
        EXPECT_TRUE(loop.RunUntil([&] { return stage.load() == 1; }, kSafetyMs));  // a descriptor
        loop.StartTimer(1, false, [&] { ++stage; });
        EXPECT_TRUE(loop.RunUntil([&] { return stage.load() == 2; }, kSafetyMs));  // a timer
        EXPECT_TRUE(loop.RunUntil([&] { return stage.load() == 3; }, kSafetyMs));  // a handed-over call
        loop.UnwatchFd(watch);
        loop.SetWaiter(nullptr);  // joins the relay
    });
    TCallTargetRef target = made.get_future().get();
    ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
    while (stage.load() < 2) std::this_thread::yield();
    EXPECT_TRUE(target.Post([&] { ++stage; }));
    owner.join();
    EXPECT_EQ(stage.load(), 3);
    // Zero means each stage ended its wait through a pushed event and never through the safety
    // cap.
    EXPECT_EQ(toolkit.Stuck(), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
}  // namespace qv

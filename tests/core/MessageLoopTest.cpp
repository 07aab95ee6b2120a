// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/MessageLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/MessageLoopCore.h"

namespace qv {
namespace {

/// Safety net only: every wait below ends on its condition long before this.
constexpr int kSafetyMs = 10000;

/// Counts how often it is destroyed, to see that dropped calls free what they captured.
struct TFreeCounter {
    explicit TFreeCounter(std::atomic<int>* counter) : fCounter(counter) {}
    ~TFreeCounter() { ++*fCounter; }
    std::atomic<int>* fCounter;
};

/// Runs body on a thread of its own that has a loop and a target, and keeps that loop running until
/// Finish(); the thread's target is available as Target().
class TLoopThread {
public:
    TLoopThread() {
        fThread = std::thread([this] {
            TCallTarget target;
            fRef.set_value(target.Ref());
            TMessageLoop::Current().RunUntil([this] { return fFinish.load(); });
        });
        fTarget = fRef.get_future().get();
    }
    ~TLoopThread() {
        fFinish = true;
        fTarget.Post([] {});  // wakes the loop to see the flag
        fThread.join();
    }
    const TCallTargetRef& Target() const { return fTarget; }

private:
    std::promise<TCallTargetRef> fRef;
    TCallTargetRef fTarget;
    std::atomic<bool> fFinish{false};
    std::thread fThread;
};

TEST(MessageLoop, CallsFromAnotherThreadRunOnTheOwnerInHandOverOrder) {
    TCallTarget target;
    std::vector<int> order;  // touched only on this thread
    std::atomic<bool> sendReturned{false};
    std::thread worker([&] {
        EXPECT_TRUE(target.Post([&] { order.push_back(1); }));
        EXPECT_TRUE(target.Post([&] { order.push_back(2); }));
        EXPECT_TRUE(target.Send([&] {
            order.push_back(3);
            EXPECT_FALSE(sendReturned.load());
        }));
        sendReturned = true;
        EXPECT_TRUE(target.Post([&] { order.push_back(4); }));
    });
    EXPECT_TRUE(TMessageLoop::Current().RunUntil([&] { return order.size() == 4; }, kSafetyMs));
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MessageLoop, SendToTheOwnThreadRunsAtOnce) {
    TCallTarget target;
    bool ran = false;
    EXPECT_TRUE(target.Send([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(target.Send([] { throw std::runtime_error("discarded"); }));
}

TEST(MessageLoop, ExceptionsOfHandlersAreDiscardedAndTheLoopGoesOn) {
    TMessageLoop& loop = TMessageLoop::Current();
    TCallTarget target;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int reached = 0;
    TLoopHandle watch = loop.WatchFd(pipeFds[0], EPOLLIN, [&](uint32_t) {
        char byte;
        EXPECT_EQ(read(pipeFds[0], &byte, 1), 1);
        ++reached;
        throw 42;
    });
    ASSERT_NE(watch, 0u);
    loop.StartTimer(0, false, [&] { ++reached; throw std::runtime_error("timer"); });
    std::thread worker([&] {
        EXPECT_TRUE(target.Post([&] { ++reached; throw std::runtime_error("post"); }));
        EXPECT_TRUE(target.Send([&] { ++reached; throw std::runtime_error("send"); }));
        EXPECT_EQ(write(pipeFds[1], "x", 1), 1);
    });
    EXPECT_TRUE(loop.RunUntil([&] { return reached == 4; }, kSafetyMs));
    worker.join();
    EXPECT_TRUE(loop.UnwatchFd(watch));
    EXPECT_FALSE(loop.UnwatchFd(watch));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

/// Yields until the loop holds count calls (the sender threads have queued theirs).
void AwaitPendingCalls(const TMessageLoop& loop, size_t count) {
    while (loop.PendingCalls() < count) std::this_thread::yield();
}

TEST(MessageLoop, DestroyingATargetDropsItsCallsAndFreesWhatTheyCarry) {
    TMessageLoop& loop = TMessageLoop::Current();
    std::atomic<int> freed{0};
    bool ran = false;
    auto target = std::make_unique<TCallTarget>();
    TCallTargetRef ref = target->Ref();
    auto carried = std::make_shared<TFreeCounter>(&freed);
    EXPECT_TRUE(ref.Post([&ran, carried] { ran = true; }));
    carried.reset();
    auto sent = std::async(std::launch::async, [&] { return ref.Send([&] { ran = true; }); });
    AwaitPendingCalls(loop, 2);

    target.reset();
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(loop.PendingCalls(), 0u);
    EXPECT_FALSE(ref.Alive());
    EXPECT_FALSE(ref.Post([] {}));
    EXPECT_FALSE(ref.Send([] {}));
    loop.ProcessPending();
    EXPECT_FALSE(ran);
}

TEST(MessageLoop, ALoopThatStopsFailsWaitingAndLaterCalls) {
    std::promise<std::pair<TCallTargetRef, TMessageLoop*>> made;
    std::promise<void> stopNow;
    std::atomic<int> freed{0};
    std::thread owner([&] {
        TCallTarget target;
        made.set_value({target.Ref(), &TMessageLoop::Current()});
        stopNow.get_future().wait();
        TMessageLoop::Current().Stop();
        EXPECT_FALSE(TMessageLoop::Current().RunUntil([] { return false; }));  // returns, does not hang
    });
    auto madeBy = made.get_future().get();  // not a structured binding: clang 14 cannot capture one
    auto& ref = madeBy.first;
    auto* ownerLoop = madeBy.second;
    auto carried = std::make_shared<TFreeCounter>(&freed);
    EXPECT_TRUE(ref.Post([carried] {}));
    carried.reset();
    auto sent = std::async(std::launch::async, [&] { return ref.Send([] {}); });
    AwaitPendingCalls(*ownerLoop, 2);
    stopNow.set_value();
    EXPECT_FALSE(sent.get());
    owner.join();
    EXPECT_EQ(freed.load(), 1);
    EXPECT_FALSE(ref.Send([] {}));
    EXPECT_FALSE(ref.Post([] {}));
}

TEST(MessageLoop, AThreadThatEndedTakesNoMoreCalls) {
    TCallTargetRef ref;
    std::thread([&] {
        TCallTarget target;
        ref = target.Ref();
        EXPECT_TRUE(ref.Alive());
    }).join();
    EXPECT_FALSE(ref.Send([] {}));
    EXPECT_FALSE(ref.Post([] {}));
}

TEST(MessageLoop, ServeUntilRunsOnlyItsTargetsBlockingCallsAndDropsItsPosts) {
    TMessageLoop& loop = TMessageLoop::Current();
    TCallTarget mine;
    TCallTarget other;
    std::vector<std::string> ran;
    std::atomic<int> freed{0};
    std::atomic<bool> finished{false};
    bool timerRan = false;
    TLoopHandle timer = loop.StartTimer(0, false, [&] { timerRan = true; });
    std::thread worker([&] {
        auto carried = std::make_shared<TFreeCounter>(&freed);
        EXPECT_TRUE(other.Post([&] { ran.push_back("other"); }));
        EXPECT_TRUE(mine.Post([&ran, carried] { ran.push_back("posted"); }));
        carried.reset();
        EXPECT_TRUE(mine.Send([&] { ran.push_back("sent"); }));
        finished = true;
        mine.Nudge();
    });
    mine.ServeUntil([&] { return finished.load(); });
    worker.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"sent"}));
    EXPECT_EQ(freed.load(), 1);
    EXPECT_FALSE(timerRan);
    EXPECT_EQ(loop.PendingCalls(), 1u);  // the other target's call waits for the loop
    EXPECT_TRUE(loop.RunUntil([&] { return ran.size() == 2 && timerRan; }, kSafetyMs));
    EXPECT_EQ(ran.back(), "other");
    EXPECT_FALSE(loop.KillTimer(timer));
}

TEST(MessageLoop, TimersFireOnceOrPeriodicallyAndMayKillThemselves) {
    TMessageLoop& loop = TMessageLoop::Current();
    int oneShot = 0;
    int periodic = 0;
    int killedEarly = 0;
    loop.StartTimer(1, false, [&] { ++oneShot; });
    TLoopHandle beat = 0;
    beat = loop.StartTimer(1, true, [&] {
        if (++periodic == 3) {
            EXPECT_TRUE(loop.KillTimer(beat));
        }
    });
    TLoopHandle early = loop.StartTimer(1, false, [&] { ++killedEarly; });
    EXPECT_TRUE(loop.KillTimer(early));
    EXPECT_TRUE(loop.RunUntil([&] { return periodic == 3 && oneShot == 1; }, kSafetyMs));
    // Nothing is left to fire: a further short run sees no more beats.
    int sentinel = 0;
    loop.StartTimer(20, false, [&] { ++sentinel; });
    EXPECT_TRUE(loop.RunUntil([&] { return sentinel == 1; }, kSafetyMs));
    EXPECT_EQ(periodic, 3);
    EXPECT_EQ(oneShot, 1);
    EXPECT_EQ(killedEarly, 0);
    EXPECT_EQ(loop.NextTimeoutMs(), -1);
}

TEST(MessageLoop, RunUntilReturnsAtItsTimeLimit) {
    EXPECT_FALSE(TMessageLoop::Current().RunUntil([] { return false; }, 5));
}

/// Stands in for a toolkit's wait: counts waits and wake-ups and waits on the loop's descriptor.
class TCountingWaiter final : public TLoopWaiter {
public:
    TCountingWaiter(std::atomic<int>* waits, std::atomic<int>* wakes) : fWaits(waits), fWakes(wakes) {}
    void Wait(int loopFd, int timeoutMs) override {
        ++*fWaits;
        pollfd entry{loopFd, POLLIN, 0};
        poll(&entry, 1, timeoutMs);
    }
    void Wake() override { ++*fWakes; }

private:
    std::atomic<int>* fWaits;
    std::atomic<int>* fWakes;
};

TEST(MessageLoop, AForeignWaitIsWokenByHandedOverCalls) {
    std::atomic<int> waits{0};
    std::atomic<int> wakes{0};
    TLoopThread host;  // a thread of its own, so that its waiter can be replaced freely
    ASSERT_TRUE(host.Target().Send([&] {
        TMessageLoop::Current().SetWaiter(std::make_unique<TCountingWaiter>(&waits, &wakes));
    }));
    // The replaced waiter takes effect at the loop's next RunUntil: end the current one by a nested run.
    std::atomic<int> ran{0};
    ASSERT_TRUE(host.Target().Post([&] {
        TMessageLoop::Current().RunUntil([&] { return ran.load() == 3; });
    }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(host.Target().Post([&] { ++ran; }));
    EXPECT_TRUE(host.Target().Send([] {}));
    EXPECT_EQ(ran.load(), 3);
    EXPECT_GE(wakes.load(), 3);
}

TEST(MessageLoop, ACallLeftQueuedByANestedRunIsRunWithoutAnotherWakeUp) {
    // A nested run takes the wake-ups of two queued calls, runs the first and ends: the second's wake-up
    // is spent, so the outer run must look at the queue again rather than sleep.
    TLoopThread host;
    std::atomic<bool> nesting{false}, bothQueued{false}, ranFirst{false}, ranSecond{false};
    ASSERT_TRUE(host.Target().Post([&] {
        nesting = true;
        while (!bothQueued.load()) std::this_thread::yield();
        TMessageLoop::Current().RunUntil([&] { return ranFirst.load(); });
    }));
    // Queued only once the outer pass runs the nesting call, so that the outer pass did not count them.
    while (!nesting.load()) std::this_thread::yield();
    ASSERT_TRUE(host.Target().Post([&] { ranFirst = true; }));
    ASSERT_TRUE(host.Target().Post([&] { ranSecond = true; }));
    bothQueued = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ranSecond.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ranSecond.load()) << "the second call waited for a wake-up that was already taken";
}

TEST(MessageLoop, AForeignLoopCanPollTheDescriptorAndProcessPending) {
    TMessageLoop& loop = TMessageLoop::Current();
    TCallTarget target;
    bool posted = false;
    int beats = 0;
    std::thread([&] { EXPECT_TRUE(target.Post([&] { posted = true; })); }).join();
    TLoopHandle timer = loop.StartTimer(2, true, [&] { ++beats; });
    // A foreign loop: it sleeps on the descriptor alone, so calls and timers must both make it readable.
    while (!posted || beats < 3) {
        pollfd entry{loop.Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, kSafetyMs), 1);
        loop.ProcessPending();
    }
    EXPECT_TRUE(loop.KillTimer(timer));
}


// Two ready descriptors in one pass, the first handler draining both: a checked watch is asked again and
// skipped, a watch whose handler takes stale readiness is called with the wait's answer as it stands.
TEST(MessageLoop, AStaleReadinessIsAskedAgainOnlyForCheckedWatches) {
    for (const bool mayBeStale : {false, true}) {
        SCOPED_TRACE(mayBeStale ? "may be stale" : "checked");
        int a[2], b[2];
        ASSERT_EQ(::pipe2(a, O_NONBLOCK), 0);
        ASSERT_EQ(::pipe2(b, O_NONBLOCK), 0);
        int calls = 0;
        const auto drainBoth = [&](uint32_t) {
            ++calls;
            char byte;
            while (::read(a[0], &byte, 1) == 1) {
            }
            while (::read(b[0], &byte, 1) == 1) {
            }
        };
        TMessageLoop& loop = TMessageLoop::Current();
        TLoopHandle watches[2];
        for (int i = 0; i < 2; ++i) {
            const int fd = i == 0 ? a[0] : b[0];
            watches[i] = mayBeStale ? WatchFdMayBeStale(loop, fd, EPOLLIN, drainBoth) : loop.WatchFd(fd, EPOLLIN, drainBoth);
            ASSERT_NE(watches[i], 0u);
        }
        ASSERT_EQ(::write(a[1], "x", 1), 1);
        ASSERT_EQ(::write(b[1], "x", 1), 1);
        loop.ProcessPending();
        EXPECT_EQ(calls, mayBeStale ? 2 : 1);
        for (TLoopHandle w : watches) loop.UnwatchFd(w);
        for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
    }
}

}  // namespace
}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/core/MessageLoop.h"

namespace qv {
namespace {

// Upper bound in milliseconds for every loop run that waits on a worker.
constexpr int kSafetyMs = 10000;

/// A worker whose body is given by the test.
class TScriptedThread final : public CThread {
public:
    using TBody = std::function<int32_t(TScriptedThread&)>;
    explicit TScriptedThread(TBody body) : fBody(std::move(body)) {}
    // Runs the test's body on the worker; what it returns becomes ExitCode, as the body returning
    // 5 below shows.
    int32_t Execute() override { return fBody(*this); }

private:
    TBody fBody;
};

/// Counts how often it is destroyed, to see that dropped calls free what they carry.
struct TFreeCounter {
    // Each destruction adds one, so a count of 1 after a shared_ptr was copied into calls shows
    // the last copy was freed exactly once.
    explicit TFreeCounter(std::atomic<int>* counter) : fCounter(counter) {}
    ~TFreeCounter() { ++*fCounter; }
    std::atomic<int>* fCounter;
};

TEST(CThread, SynchronizeAndQueueRunOnTheConstructingThreadInHandOverOrder) {
    std::vector<std::string> order;  // touched only on this thread
    std::atomic<bool> synchronizeReturned{false};
    const std::thread::id me = std::this_thread::get_id();
    char text[] = "abc";
    // Two queued calls, one blocking Synchronize, then one more queued call: all four run on this
    // thread in the order they were handed over.
    TScriptedThread worker([&](TScriptedThread& self) {
        self.Queue(nullptr, 1, [&](void*, int32_t size) { order.push_back("queued " + std::to_string(size)); });
        self.Queue(std::make_unique<uint8_t[]>(2), 2, [&](TThreadBuffer buffer, int32_t size) {
            EXPECT_NE(buffer, nullptr);
            order.push_back("owned " + std::to_string(size));
        });
        // Synchronize returns only after this call has run on the constructing thread.
        self.Synchronize(text, 3, [&](void* buffer, int32_t size) {
            EXPECT_EQ(std::this_thread::get_id(), me);
            EXPECT_FALSE(synchronizeReturned.load());  // the worker is still blocked
            order.push_back(std::string(static_cast<char*>(buffer), size));
        });
        synchronizeReturned = true;
        self.Queue(nullptr, 4, [&](void*, int32_t size) { order.push_back("queued " + std::to_string(size)); });
        return 0;
    });
    // Resume answers the suspend count before the call; a new worker starts at 1, so this resume
    // lets it run.
    EXPECT_EQ(worker.Resume(), 1);
    EXPECT_TRUE(TMessageLoop::Current().RunUntil([&] { return order.size() == 4; }, kSafetyMs));
    worker.Wait();
    EXPECT_EQ(order, (std::vector<std::string>{"queued 1", "owned 2", "abc", "queued 4"}));
}

TEST(CThread, WaitServesTheBlockedSynchronizeAndDropsQueuedCalls) {
    std::atomic<int> freed{0};
    std::vector<std::string> ran;
    TScriptedThread worker([&](TScriptedThread& self) {
        auto carried = std::make_shared<TFreeCounter>(&freed);
        EXPECT_TRUE(self.Queue(nullptr, 0, [&ran, carried](void*, int32_t) { ran.push_back("queued"); }));
        // Drops the local copy, so the queued call's capture is the only owner left.
        carried.reset();
        EXPECT_TRUE(self.Queue(std::make_unique<uint8_t[]>(64), 64,
                               [&](TThreadBuffer, int32_t) { ran.push_back("owned"); }));
        self.Synchronize(nullptr, 0, [&](void*, int32_t) { ran.push_back("synchronized"); });
        return 5;
    });
    worker.Resume();
    worker.Wait();  // never runs the loop: the blocked call can only have run inside Wait
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(worker.ExitCode(), 5);
    // Only the blocked Synchronize ran; both queued calls were dropped, and freed at 1 shows the
    // dropped call released what it carried.
    EXPECT_EQ(ran, (std::vector<std::string>{"synchronized"}));
    EXPECT_EQ(freed.load(), 1);
    // Running the loop afterwards runs nothing more, so the queued calls were discarded, not
    // deferred.
    TMessageLoop::Current().ProcessPending();
    EXPECT_EQ(ran.size(), 1u);
}

TEST(CThread, WaitServesNoOtherTargetNorTimer) {
    TCallTarget other;
    bool otherRan = false;
    bool timerRan = false;
    // A zero-delay timer and a post to another target are both pending while Wait runs; Wait runs
    // neither, and the loop runs both afterwards.
    TLoopHandle timer = TMessageLoop::Current().StartTimer(0, false, [&] { timerRan = true; });
    TScriptedThread worker([&](TScriptedThread& self) {
        EXPECT_TRUE(other.Post([&] { otherRan = true; }));
        self.Synchronize(nullptr, 0, [](void*, int32_t) {});
        return 0;
    });
    worker.Resume();
    worker.Wait();
    EXPECT_FALSE(otherRan);
    EXPECT_FALSE(timerRan);
    EXPECT_TRUE(TMessageLoop::Current().RunUntil([&] { return otherRan && timerRan; }, kSafetyMs));
    TMessageLoop::Current().KillTimer(timer);
}

TEST(CThread, AfterStopNothingIsHandedOverAndRefusedBuffersAreFreed) {
    std::atomic<int> freed{0};
    std::atomic<bool> ran{false};
    TScriptedThread worker([&](TScriptedThread& self) {
        // Stop came before any Resume, so the body already sees itself stopped.
        EXPECT_TRUE(self.Stopped());
        auto carried = std::make_shared<TFreeCounter>(&freed);
        // After Stop, Synchronize answers 0 without running the call and Queue answers false;
        // freed at 1 shows the refused calls kept no copy of carried.
        EXPECT_EQ(self.Synchronize(nullptr, 0, [&, carried](void*, int32_t) { ran = true; }), 0);
        EXPECT_FALSE(self.Queue(nullptr, 0, [&, carried](void*, int32_t) { ran = true; }));
        EXPECT_FALSE(self.Queue(std::make_unique<uint8_t[]>(16), 16, [&](TThreadBuffer, int32_t) { ran = true; }));
        return 0;
    });
    worker.Stop();  // also starts the never-resumed worker
    worker.Wait();
    TMessageLoop::Current().ProcessPending();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(freed.load(), 1);
}

TEST(CThread, SuspendCountsAndOneStopReleasesThemAll) {
    std::atomic<bool> executed{false};
    TScriptedThread worker([&](TScriptedThread&) {
        executed = true;
        return 0;
    });
    // Suspend and Resume answer the count before the call: from the start count of 1, three
    // suspends answer 1, 2 and 3 and the resume answers 4, leaving 3, so the body has not run.
    EXPECT_EQ(worker.Suspend(), 1);
    EXPECT_EQ(worker.Suspend(), 2);
    EXPECT_EQ(worker.Suspend(), 3);
    EXPECT_EQ(worker.Resume(), 4);
    EXPECT_FALSE(executed.load());
    // One Stop releases all remaining suspends; once the worker has finished, Resume answers 0.
    worker.Stop();
    worker.Wait();
    EXPECT_TRUE(executed.load());
    EXPECT_EQ(worker.Resume(), 0);
}

TEST(CThread, ExceptionsOfCallsAreDiscardedAndTheWorkerGoesOn) {
    bool after = false;
    TScriptedThread worker([&](TScriptedThread& self) {
        // An exception thrown by a handed-over call is discarded: Synchronize answers 0 and the
        // body goes on to its next call.
        EXPECT_EQ(self.Synchronize(nullptr, 0, [](void*, int32_t) { throw std::runtime_error("call"); }), 0);
        self.Synchronize(nullptr, 0, [&](void*, int32_t) { after = true; });
        return 1;
    });
    worker.Resume();
    worker.Wait();
    EXPECT_TRUE(after);
    EXPECT_EQ(worker.ExitCode(), 1);
}

TEST(CThread, OnTerminateRunsOnTheWorkerUnlessExecuteRaises) {
    struct Case {
        bool raise;
        int32_t exitCode;
        bool terminated;
    } cases[] = {{false, 7, true}, {true, 0, false}};
    for (const auto& c : cases) {
        std::atomic<bool> terminated{false};
        std::thread::id terminatedOn;
        TScriptedThread worker([&](TScriptedThread&) -> int32_t {
            if (c.raise) throw std::runtime_error("execute");
            return 7;
        });
        worker.OnTerminate([&](TObject* sender) {
            EXPECT_EQ(sender, &worker);
            terminatedOn = std::this_thread::get_id();
            terminated = true;
        });
        worker.Resume();
        worker.Wait();
        EXPECT_EQ(worker.ExitCode(), c.exitCode);
        EXPECT_EQ(terminated.load(), c.terminated);
        if (c.terminated) {
            EXPECT_EQ(terminatedOn, worker.ID());
        }
    }
}

TEST(CThread, AStopNoticeWaitsForTheWorkerAndFiresOnStop) {
    TScriptedThread worker([](TScriptedThread& self) {
        // The worker blocks in Synchronize, so handling the stop notice must serve that call for
        // the worker to finish before OnStop fires.
        self.Synchronize(nullptr, 0, [](void*, int32_t) {});
        return 0;
    });
    TObject* stoppedSender = nullptr;
    worker.OnStop([&](TObject* sender) {
        EXPECT_TRUE(worker.Finished());
        stoppedSender = sender;
    });
    worker.Resume();
    // The notice answers 0 and has fired OnStop with the worker as sender by the time it returns.
    EXPECT_EQ(worker.HandleThreadMessage(kThreadStopNotice, nullptr), 0);
    EXPECT_EQ(stoppedSender, &worker);
}

TEST(CThread, DestroyingAWorkerThatNeverStartedDoesNotRunIt) {
    std::atomic<bool> executed{false};
    {
        TScriptedThread worker([&](TScriptedThread&) {
            executed = true;
            return 0;
        });
    }
    EXPECT_FALSE(executed.load());
}

TEST(CThread, WaitOnAnotherThreadJustJoins) {
    TScriptedThread worker([](TScriptedThread&) { return 3; });
    worker.Resume();
    // Waiting from a thread other than the constructing one only joins; this body hands nothing
    // over.
    std::thread([&] { worker.Wait(); }).join();
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(worker.ExitCode(), 3);
}

}  // namespace
}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
// TTimer on the message loop: ticks, one-shot use by release from its own handler, restarts.

#include <gtest/gtest.h>

#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/core/Timer.h"

namespace qv {
namespace {

/// Safety net only: every wait below ends on its condition long before.
constexpr int kSafetyMs = 5000;

/// Runs the loop until a sentinel timer of AMs has fired: later than any tick expected before it.
void RunFor(uint32_t AMs) {
    bool passed = false;
    auto sentinel = TComponent::Make<TTimer>();
    sentinel->Interval(AMs);
    sentinel->OnTimer = [&](TObject*) { passed = true; };
    TMessageLoop::Current().RunUntil([&] { return passed; }, kSafetyMs);
}

TEST(Timer, FreedFromItsOwnHandlerFiresOnceAndIsGone) {
    int ticks = 0;
    TObject* sender = nullptr;
    TTimer* timer = TComponent::Create<TTimer>(nullptr);
    timer->Interval(1);
    timer->OnTimer = [&](TObject* Sender) {
        ++ticks;
        sender = Sender;
        TComponent::Free(timer);  // the handler's own captures die here
        timer = nullptr;
    };
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return ticks > 0; }, kSafetyMs));
    RunFor(20);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(timer, nullptr);
    EXPECT_NE(sender, nullptr);
}

TEST(Timer, RepeatsUntilDisabledAndRestartsWhenEnabledOrChanged) {
    int ticks = 0;
    auto timer = TComponent::Make<TTimer>();
    timer->Interval(1);
    timer->OnTimer = [&](TObject*) {
        if (++ticks == 3) timer->Enabled(false);
    };
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return ticks == 3; }, kSafetyMs));
    RunFor(20);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer->Enabled());

    timer->OnTimer = [&](TObject*) {
        ++ticks;
        timer->Enabled(false);
        timer->Interval(2);  // changing a disabled timer does not start it
    };
    timer->Enabled(true);
    ASSERT_TRUE(TMessageLoop::Current().RunUntil([&] { return ticks == 4; }, kSafetyMs));
    RunFor(20);
    EXPECT_EQ(ticks, 4);
}

TEST(Timer, NeverTicksWhenDisabledWithoutIntervalOrFreedByItsOwner) {
    int ticks = 0;
    auto count = [&](TObject*) { ++ticks; };
    auto disabled = TComponent::Make<TTimer>();
    disabled->Enabled(false);
    disabled->Interval(1);
    disabled->OnTimer = count;
    auto zero = TComponent::Make<TTimer>();
    zero->Interval(0);
    zero->OnTimer = count;
    auto unhandled = TComponent::Make<TTimer>();  // ticks with no handler do nothing
    unhandled->Interval(1);

    auto owner = TComponent::Make<TTimer>();
    owner->Enabled(false);
    TTimer* owned = TComponent::Create<TTimer>(owner.get());
    owned->Interval(1);
    owned->OnTimer = count;
    owner.reset();  // frees the owned timer before its first tick

    RunFor(20);
    EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TTimer: a component that calls its OnTimer handler every Interval milliseconds while Enabled, on the
/// message loop of the thread that created it.

#include <cstdint>

#include "qvsensor/core/Component.h"
#include "qvsensor/core/MessageLoop.h"

namespace qv {

/// A repeating timer on the creating thread's message loop.
///
/// The timer runs while Enabled() holds and Interval() is above 0; changing either restarts the
/// count from now. OnTimer may be assigned or cleared at any time; a tick with no handler does nothing.
///
/// Inside its own OnTimer the handler may disable the timer, change it, or free it (the usual way to
/// make a one-shot timer): the tick copies the handler before calling it and touches the timer no more
/// once the handler has returned.
///
/// Thread contract: thread-bound: made, used and freed on one thread, whose message loop runs the ticks. A timer
/// freed on another thread would leave its tick behind; that is not allowed.
class TTimer : public TComponent {
public:
    /// What a new timer starts with: enabled, one second.
    static constexpr uint32_t kDefaultInterval = 1000;

    TTimer(TCreateKey key, TComponent* AOwner);

    bool Enabled() const { return fEnabled; }
    void Enabled(bool AEnabled);
    uint32_t Interval() const { return fInterval; }
    void Interval(uint32_t AInterval);

    /// Called with the timer as Sender at every tick.
    TNotifyEvent OnTimer;

protected:
    ~TTimer() override;
    void AfterConstruction() override;

private:
    void UpdateTimer();
    void StopLoopTimer();
    void Tick();

    TMessageLoop& fLoop;
    TLoopHandle fLoopTimer = 0;
    uint32_t fInterval = kDefaultInterval;
    bool fEnabled = true;
};

}  // namespace qv

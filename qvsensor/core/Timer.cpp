// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/Timer.h"

namespace qv {

TTimer::TTimer(TCreateKey key, TComponent* AOwner) : TComponent(key, AOwner), fLoop(TMessageLoop::Current()) {}

TTimer::~TTimer() { StopLoopTimer(); }

void TTimer::AfterConstruction() { UpdateTimer(); }

void TTimer::Enabled(bool AEnabled) {
    if (AEnabled == fEnabled) return;
    fEnabled = AEnabled;
    UpdateTimer();
}

void TTimer::Interval(uint32_t AInterval) {
    if (AInterval == fInterval) return;
    fInterval = AInterval;
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    StopLoopTimer();
    if (fEnabled && fInterval > 0) fLoopTimer = fLoop.StartTimer(fInterval, true, [this] { Tick(); });
}

void TTimer::StopLoopTimer() {
    if (fLoopTimer != 0) fLoop.KillTimer(fLoopTimer);
    fLoopTimer = 0;
}

void TTimer::Tick() {
    // The handler may free this timer, and with it OnTimer: call a copy and touch nothing afterwards.
    TNotifyEvent handler = OnTimer;
    if (handler) handler(this);
}

}  // namespace qv

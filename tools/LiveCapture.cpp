// SPDX-License-Identifier: Apache-2.0
#include "LiveCapture.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "qvsensor/platform/MessageLoop.h"

namespace qv::tool {
namespace {

constexpr uint32_t kPresenceIntervalMs = 100;

}  // namespace

double RunLive(TToolSensor& sensor, const TCaptureSignals& signals, const TLiveLimits& limits, TLiveEnd& end,
               const std::function<bool()>& heard) {
    TMessageLoop& loop = TMessageLoop::Current();
    const auto started = std::chrono::steady_clock::now();
    std::vector<TLoopHandle> timers;
    timers.push_back(loop.StartTimer(kPresenceIntervalMs, true, [&] {
        if (end == TLiveEnd::Running && !DevicePresent(sensor.DevicePath())) end = TLiveEnd::Vanished;
    }));
    if (limits.Seconds > 0)
        timers.push_back(loop.StartTimer(static_cast<uint32_t>(limits.Seconds * 1000.0 + 0.5), false, [&] {
            if (end == TLiveEnd::Running) end = TLiveEnd::Done;
        }));
    if (limits.QuietMs > 0 && heard)
        timers.push_back(loop.StartTimer(limits.QuietMs, true, [&] {
            if (end == TLiveEnd::Running && !heard()) end = TLiveEnd::Silent;
        }));
    TLoopHandle watch = 0;
    if (signals.Fd() >= 0)
        watch = loop.WatchFd(signals.Fd(), EPOLLIN, [&](uint32_t) {
            char drain[16];
            while (::read(signals.Fd(), drain, sizeof drain) > 0) {
            }
            if (end == TLiveEnd::Running) end = TLiveEnd::Interrupted;
        });
    loop.RunUntil([&] { return end != TLiveEnd::Running; });
    for (const TLoopHandle timer : timers) loop.KillTimer(timer);
    if (watch != 0) loop.UnwatchFd(watch);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace qv::tool

// SPDX-License-Identifier: Apache-2.0
#include "LiveCapture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::tool {
namespace {

/// How often a capture looks whether its sensor went away (the library tells it within a quarter of a
/// second).
constexpr std::chrono::milliseconds kPresenceInterval{100};

}  // namespace

void TLiveLoop::Add(std::chrono::milliseconds interval, bool periodic, std::function<void()> handler) {
    // The first due time counts from the moment the timer is added, not from the start of Run.
    fTimers.push_back({std::chrono::steady_clock::now() + interval, interval, periodic, std::move(handler)});
}

void TLiveLoop::Run(const std::function<bool()>& done) {
    using clock = std::chrono::steady_clock;
    while (!done()) {
        // The timers that are due, each once (a handler may add timers: they wait for the next pass).
        const auto now = clock::now();
        const size_t count = fTimers.size();
        // done() is asked before each timer, so once a handler ends the capture the later due
        // timers of the pass do not run.
        for (size_t i = 0; i < count && !done(); ++i) {
            if (fTimers[i].Due > now) continue;
            // A late periodic timer moves to now rather than catching up: due at 1000 ms, interval
            // 100, run at 1350 gives 1350, so it fires once more, not three times; a one-shot
            // timer gets the maximum time and is removed below.
            fTimers[i].Due = fTimers[i].Periodic ? std::max(fTimers[i].Due + fTimers[i].Interval, now) : clock::time_point::max();
            std::function<void()> handler = fTimers[i].Handler;  // a copy: the handler may add timers
            handler();
        }
        fTimers.erase(std::remove_if(fTimers.begin(), fTimers.end(),
                                     [](const TTimer& t) { return t.Due == clock::time_point::max(); }),
                      fTimers.end());
        if (done()) break;
        // Wait for the context's work, a signal or the next timer.
        auto next = clock::time_point::max();
        for (const TTimer& t : fTimers) next = std::min(next, t.Due);
        int wait = -1;
        // With no timer poll waits without limit; otherwise the wait is rounded up to whole
        // milliseconds, so 2.3 ms waits 3 and the timer is due on waking, and kept between 0 and
        // 60000.
        if (next != clock::time_point::max())
            wait = static_cast<int>(std::clamp<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count(), 0, 60000));
        pollfd fds[2] = {{fContext.fd(), POLLIN, 0}, {fSignals.Fd(), POLLIN, 0}};
        // Without a signal descriptor only the context is watched.
        const nfds_t n = fSignals.Fd() >= 0 ? 2 : 1;
        // An interrupted poll is a normal wake; any other poll failure ends the loop.
        if (::poll(fds, n, wait) < 0 && errno != EINTR) break;
        if (n == 2 && (fds[1].revents & POLLIN) != 0) {
            char drain[16];
            // The pipe is read empty so that its bytes do not wake the next poll again.
            while (::read(fSignals.Fd(), drain, sizeof drain) > 0) {
            }
            if (fOnSignal) fOnSignal();
        }
        // With a zero time-out the context runs only the work already ready, which delivers the
        // frames, and returns at once.
        fContext.dispatch(std::chrono::milliseconds(0));
    }
}

double RunLive(qv::context& context, const qv::sensor& sensor, const TCaptureSignals& signals,
               const TLiveLimits& limits, TLiveEnd& end, const std::function<bool()>& heard) {
    const auto started = std::chrono::steady_clock::now();
    TLiveLoop loop(context, signals);
    loop.Every(kPresenceInterval, [&] {
        // Each handler changes end only while it is Running, so the first reason to end is the one
        // reported.
        if (end == TLiveEnd::Running && sensor.removed()) end = TLiveEnd::Vanished;
    });
    if (limits.Seconds > 0)
        loop.After(std::chrono::milliseconds(static_cast<int64_t>(limits.Seconds * 1000.0 + 0.5)), [&] {
            if (end == TLiveEnd::Running) end = TLiveEnd::Done;
        });
    if (limits.QuietMs > 0 && heard)
        loop.Every(std::chrono::milliseconds(limits.QuietMs), [&] {
            if (end == TLiveEnd::Running && !heard()) end = TLiveEnd::Silent;
        });
    loop.OnSignal([&] {
        if (end == TLiveEnd::Running) end = TLiveEnd::Interrupted;
    });
    loop.Run([&] { return end != TLiveEnd::Running; });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace qv::tool

// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The loop of the commands that take frames from running sensors as they come (stream, snapshot,
/// record, watch). The main thread is the event thread of the command's context: the loop waits on the
/// context's descriptor, the signal pipe of the capture and the command's own timers, and lets the
/// context dispatch, which delivers the sensors' frames to their callbacks right here.
///
/// Thread contract: thread-bound to the main thread (the context's event thread); the callbacks of the
/// sensors and of the timers run on it from inside Run.

#include <qvsensor/qvsensor.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "CaptureSignals.h"

namespace qv::tool {

/// A loop over a context run by the main thread, with timers of its own.
class TLiveLoop {
public:
    TLiveLoop(qv::context& context, const TCaptureSignals& signals) : fContext(context), fSignals(signals) {}

    /// Calls handler every interval (periodic) or once after it. Before Run, or from a handler.
    void Every(std::chrono::milliseconds interval, std::function<void()> handler) { Add(interval, true, std::move(handler)); }
    void After(std::chrono::milliseconds interval, std::function<void()> handler) { Add(interval, false, std::move(handler)); }
    /// Called when a signal asks the capture to end (Ctrl-C, SIGTERM).
    void OnSignal(std::function<void()> handler) { fOnSignal = std::move(handler); }

    /// Runs the timers and the context's work until done() holds (asked after each pass).
    void Run(const std::function<bool()>& done);

private:
    struct TTimer {
        std::chrono::steady_clock::time_point Due;
        std::chrono::milliseconds Interval;
        bool Periodic;
        std::function<void()> Handler;
    };
    void Add(std::chrono::milliseconds interval, bool periodic, std::function<void()> handler);

    qv::context& fContext;
    const TCaptureSignals& fSignals;
    std::vector<TTimer> fTimers;
    std::function<void()> fOnSignal;
};

/// How a live capture ended.
enum class TLiveEnd {
    Running,
    Done,         ///< the command has what it wanted, or --seconds ran out
    Interrupted,  ///< Ctrl-C or SIGTERM
    Vanished,     ///< the sensor went away
    Silent,       ///< nothing came for the quiet time given
    Failed,       ///< the command's own failure (a file it could not write)
};

struct TLiveLimits {
    double Seconds = 0;    ///< end (Done) after this long; 0: no limit
    uint32_t QuietMs = 0;  ///< end (Silent) when Heard() stays false this long; 0: never
};

/// Runs the loop until end is no longer Running; the sensor delivers its frames meanwhile. heard tells
/// whether anything came since the last ask (it is asked at every quiet check). Answers the seconds it
/// ran.
double RunLive(qv::context& context, const qv::sensor& sensor, const TCaptureSignals& signals,
               const TLiveLimits& limits, TLiveEnd& end, const std::function<bool()>& heard = {});

}  // namespace qv::tool

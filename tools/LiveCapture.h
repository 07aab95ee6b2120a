// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The loop of the commands that take frames from a running sensor as they come (stream, snapshot):
/// it runs until the command says it has what it wants, a time is up, a signal asks it to end or the
/// sensor goes away.
///
/// Thread contract: thread-bound to the main thread; the sensor's handlers run on it from inside RunLive.

#include <cstdint>

#include "CaptureSignals.h"
#include "Common.h"

namespace qv::tool {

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

/// Runs the main thread's loop until end is no longer Running; the sensor's readers deliver meanwhile.
/// heard tells whether anything came since the last ask (it is asked at every quiet check). Answers
/// the seconds it ran.
double RunLive(TToolSensor& sensor, const TCaptureSignals& signals, const TLiveLimits& limits, TLiveEnd& end,
               const std::function<bool()>& heard = {});

}  // namespace qv::tool

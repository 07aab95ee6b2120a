// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The process-wide debug-output channel: diagnostic lines of the library (firmware error packets,
/// pipe read errors, a failed command). Lines go to stderr unless a sink is installed.

#include <functional>
#include <string>
#include <string_view>

namespace qv {

/// Receives one debug line, without a line end. Called on the thread that wrote the line.
using TDebugSink = std::function<void(std::string_view line)>;

/// Writes one line to the channel. Safe from any thread; lines are never interleaved.
void OutputDebugString(std::string_view line);

/// Installs a sink (an empty one restores stderr) and answers the previous one.
TDebugSink SetDebugSink(TDebugSink sink);

/// Installs a sink for its lifetime and restores the previous one afterwards (tests, tools).
class TDebugCapture {
public:
    explicit TDebugCapture(TDebugSink sink) : fPrevious(SetDebugSink(std::move(sink))) {}
    ~TDebugCapture() { SetDebugSink(std::move(fPrevious)); }
    TDebugCapture(const TDebugCapture&) = delete;
    TDebugCapture& operator=(const TDebugCapture&) = delete;

private:
    TDebugSink fPrevious;
};

}  // namespace qv

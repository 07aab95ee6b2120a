// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/platform/DebugOutput.h"

#include <cstdio>
#include "qvsensor/platform/ThreadAnnotations.h"

namespace qv {
namespace {

TMutex& SinkMutex() {
    static TMutex mutex;
    return mutex;
}

/// The sink, read and replaced only under SinkMutex (a function, so the analysis can name the lock).
TDebugSink& CurrentSink() QV_REQUIRES(SinkMutex()) {
    static TDebugSink sink;
    return sink;
}

}  // namespace

void OutputDebugString(std::string_view line) {
    TMutexLock lock(SinkMutex());
    if (CurrentSink()) {
        CurrentSink()(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

TDebugSink SetDebugSink(TDebugSink sink) {
    TMutexLock lock(SinkMutex());
    TDebugSink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

}  // namespace qv

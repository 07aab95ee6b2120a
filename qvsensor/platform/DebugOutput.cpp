// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/platform/DebugOutput.h"

#include <cstdio>
#include <mutex>

namespace qv {
namespace {

std::mutex& SinkMutex() {
    static std::mutex mutex;
    return mutex;
}

TDebugSink& CurrentSink() {
    static TDebugSink sink;
    return sink;
}

}  // namespace

void OutputDebugString(std::string_view line) {
    std::lock_guard lock(SinkMutex());
    if (CurrentSink()) {
        CurrentSink()(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

TDebugSink SetDebugSink(TDebugSink sink) {
    std::lock_guard lock(SinkMutex());
    TDebugSink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

}  // namespace qv

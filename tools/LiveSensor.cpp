// SPDX-License-Identifier: Apache-2.0
#include "LiveSensor.h"

#include "Common.h"

namespace qv::tool {

std::string FailureText(const qv::error& e) { return e.detail.empty() ? e.message() : e.detail; }

std::optional<qv::context> MakeLiveContext(std::FILE* err) {
    qv::context_options options;
    // With no thread of its own, the context's work runs only when the caller dispatches it, as
    // TLiveLoop::Run does.
    options.own_thread = false;
    qv::result<qv::context> context = qv::context::create(options);
    if (!context) {
        // A failed create prints its reason and answers no context, so callers test the optional
        // before use.
        PrintError(err, FailureText(context.error()));
        return std::nullopt;
    }
    return std::move(*context);
}

int OpenLiveSensor(const qv::context& context, const std::string& name, qv::sensor& sensor, std::FILE* err) {
    return OpenSensor(TSensorSelector{name}, context, sensor, err);
}

}  // namespace qv::tool

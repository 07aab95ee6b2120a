// SPDX-License-Identifier: Apache-2.0
// qv::sensor's settings: by name through the library's one table, read from the sensor, held by the
// library, or (for a recording played back) as the recording notes them.
#include "qvsensor/api/FaceEngine.h"

#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

/// A setting as the library holds it, and where that came from: nothing is asked of the sensor.
setting_value HeldValue(const TOrlixUsbQVSensor& engine, const TQVSetting& s) {
    // Only Written and Read keep their meaning. Unknown, Failed, Unavailable and Stale all come
    // out as value_source::unknown, while the value is still whatever CachedSetting holds.
    const TQVSettingState state = engine.SettingState(s);
    const value_source source = state == TQVSettingState::Written ? value_source::written
                                : state == TQVSettingState::Read  ? value_source::read
                                                                  : value_source::unknown;
    return setting_value{engine.CachedSetting(s), source};
}

/// A setting of a replay: what its recording notes. Event thread.
result<setting_value> ReplayedValue(const detail::sensor_impl& impl, const TQVSetting& s) {
    // Noted gives null for a setting the recording has no note of, and that becomes not_supported
    // naming the recording's path.
    if (const setting_value* noted = impl.Replay->Noted(s)) return *noted;
    return error{errc::not_supported, std::string(s.Name) + ": the recording " + impl.Path + " does not note it"};
}

}  // namespace

// The name is looked up before the event thread is entered, so an unknown name fails at once with
// its did-you-mean text. The answer starts as ClosedError, and that is what is returned when the
// lambda finds neither a replay nor an engine. A replay is asked for its own spec even if no
// engine is present.
result<setting_spec> sensor::setting_info(std::string_view name) const {
    if (!fImpl) return ClosedError();
    result<const TQVSetting*> s = FindFaceSetting(name);
    if (!s) return s.error();
    result<setting_spec> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (impl->Replay)
            answer = impl->Replay->SpecOf(**s);
        else if (impl->Engine)
            answer = SettingSpecOf(**s, impl->Engine.get());
    });
    return answer;
}

// Unlike setting_info, this needs an engine even for a replay: with no engine the ClosedError
// stays. Each table row is described by the recording when replaying, otherwise against the live
// engine's firmware.
result<std::vector<setting_spec>> sensor::settings() const {
    if (!fImpl) return ClosedError();
    result<std::vector<setting_spec>> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        std::vector<setting_spec> all;
        for (const TQVSetting& s : QVSettings())
            all.push_back(impl->Replay ? impl->Replay->SpecOf(s) : SettingSpecOf(s, impl->Engine.get()));
        answer = std::move(all);
    });
    return answer;
}

// A replay answers from its notes. A live sensor is read only when the row has a Getter and the
// firmware says it is readable. Every other row falls back to the held value without any traffic
// to the device.
result<setting_value> sensor::get(std::string_view name) {
    if (!fImpl) return ClosedError();
    result<const TQVSetting*> found = FindFaceSetting(name);
    if (!found) return found.error();
    const TQVSetting& s = **found;
    result<setting_value> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        if (impl->Replay) {
            answer = ReplayedValue(*impl, s);
            return;
        }
        TFaceSensor& engine = *impl->Engine;
        if (s.Getter != nullptr && engine.SettingReadable(s)) {
            // The error code is cleared first, so a code found after a failed read belongs to this
            // read.
            engine.ClearLastError();
            TQVSettingValue value;
            if (!engine.ReadSetting(s, value)) {
                const uint32_t code = engine.LastError();
                if (IsDeviceGoneError(code)) impl->MarkRemoved();
                // A failed read that left no error code is reported as a short answer (io_error).
                // A failure with a code goes through EngineError, after a device-gone code has
                // marked the sensor removed.
                answer = code == ERROR_SUCCESS ? error{errc::io_error, std::string(s.Name) + ": the answer was short"}
                                               : EngineError(code, std::string("reading ") + s.Name);
                return;
            }
            answer = setting_value{std::move(value), value_source::read};
            return;
        }
        // This is a row with no Getter or one the firmware cannot read. Its source comes from the
        // engine's SettingState, so it may be written, read or unknown.
        answer = HeldValue(engine, s);
    });
    return answer;
}

// Never reads the device: a replay gives its note, a live sensor gives what the library holds.
result<setting_value> sensor::cached(std::string_view name) const {
    if (!fImpl) return ClosedError();
    result<const TQVSetting*> found = FindFaceSetting(name);
    if (!found) return found.error();
    result<setting_value> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (impl->Replay)
            answer = ReplayedValue(*impl, **found);
        else if (impl->Engine)
            answer = HeldValue(*impl->Engine, **found);
    });
    return answer;
}

result<setting_state> sensor::state_of(std::string_view name) const {
    if (!fImpl) return ClosedError();
    result<const TQVSetting*> found = FindFaceSetting(name);
    if (!found) return found.error();
    result<setting_state> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        if (impl->Replay) {
            // What the recording notes is what its sensor had; the rest cannot be known.
            const setting_value* noted = impl->Replay->Noted(**found);
            // A setting the recording does not note counts as unavailable. A noted value keeps its
            // source, and anything but read or written is unknown.
            answer = noted == nullptr                              ? setting_state::unavailable
                     : noted->source == value_source::read    ? setting_state::read
                     : noted->source == value_source::written ? setting_state::written
                                                              : setting_state::unknown;
            return;
        }
        // The six engine states map one to one onto setting_state.
        switch (impl->Engine->SettingState(**found)) {
            case TQVSettingState::Unknown: answer = setting_state::unknown; break;
            case TQVSettingState::Read: answer = setting_state::read; break;
            case TQVSettingState::Written: answer = setting_state::written; break;
            case TQVSettingState::Failed: answer = setting_state::failed; break;
            case TQVSettingState::Unavailable: answer = setting_state::unavailable; break;
            case TQVSettingState::Stale: answer = setting_state::stale; break;
        }
    });
    return answer;
}

result<void> sensor::reset_settings() {
    if (!fImpl) return ClosedError();
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        // A replay is refused through ReplayRefusal before anything is sent. This tests the
        // IsReplay flag, not the Replay pointer.
        if (impl->IsReplay) {
            answer = ReplayRefusal(*impl, "reset");
            return;
        }
        TFaceSensor& engine = *impl->Engine;
        engine.ClearLastError();
        if (engine.ResetToDefaults()) {
            answer = {};
            return;
        }
        // When the reset fails with no error code, the firmware is taken to lack reset to
        // defaults, and its version goes into the message.
        const uint32_t code = engine.LastError();
        if (IsDeviceGoneError(code)) impl->MarkRemoved();
        answer = code == ERROR_SUCCESS ? error{errc::not_supported, "reset not sent: firmware " +
                                                                        std::to_string(engine.VersionFW()) +
                                                                        " has no reset to defaults"}
                                       : EngineError(code, "resetting the settings");
    });
    return answer;
}

result<void> sensor::set(std::string_view name, std::uint32_t value) {
    // A single number is wrapped as a one-element vector, so it passes the same count, range and
    // firmware checks.
    return set(name, std::vector<std::uint32_t>{value});
}

result<void> sensor::set(std::string_view name, const std::vector<std::uint32_t>& value) {
    // The checks that need no device run here, off the event thread, in this order: name, replay,
    // Setter present, count. Range and firmware checks follow inside the event thread, and only
    // then the write.
    if (!fImpl) return ClosedError();
    result<const TQVSetting*> found = FindFaceSetting(name);
    if (!found) return found.error();
    const TQVSetting& s = **found;
    if (fImpl->IsReplay) return ReplayRefusal(*fImpl, s.Name);
    if (s.Setter == nullptr) return error{errc::not_supported, std::string(s.Name) + " is read-only"};
    const bool mode = s.Type == TQVSettingType::Mode;
    // A mode is 1 or 3 alone, or 2 with or without the window position.
    if (mode ? (value.empty() || value.size() > s.Count) : value.size() != s.Count)
        return error{errc::invalid_argument, std::string(s.Name) + " takes " + std::to_string(s.Count) +
                                                 " number(s), not " + std::to_string(value.size())};
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        TFaceSensor& engine = *impl->Engine;
        // QVSettingRangeError returns an empty string when the value fits this engine, otherwise
        // the reason.
        if (const std::string why = QVSettingRangeError(s, engine, value); !why.empty()) {
            answer = error{errc::invalid_argument, std::string(s.Name) + ": " + why};
            return;
        }
        if (!engine.SettingWritable(s)) {
            answer = error{errc::not_supported, std::string(s.Name) + " not sent: firmware " +
                                                    std::to_string(engine.VersionFW()) + " cannot take it" +
                                                    (*s.Gates != '\0' ? std::string(" (") + s.Gates + ")" : "")};
            return;
        }
        engine.ClearLastError();
        if (engine.WriteSetting(s, value)) {
            answer = {};
            return;
        }
        const uint32_t code = engine.LastError();
        if (IsDeviceGoneError(code)) impl->MarkRemoved();
        // A failed write that left no error code means the firmware refused the setting or that
        // value, and is reported as not_supported.
        answer = code == ERROR_SUCCESS
                     ? error{errc::not_supported, std::string(s.Name) + " not sent: this firmware does not take it "
                                                                        "or takes no such value"}
                     : EngineError(code, std::string("setting ") + s.Name);
    });
    return answer;
}

}  // namespace qv

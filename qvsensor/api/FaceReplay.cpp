// SPDX-License-Identifier: Apache-2.0
// A recording played back as a sensor (context::open_replay): the file is decoded a little ahead into
// owned frames, and each frame is handed to the handle's callback and queue when the recorded ticks say.
#include "qvsensor/api/FaceEngine.h"

#include <cmath>
#include <cstdio>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQVSettings.h"

namespace qv {
namespace {

/// A step of the sensor's tick (milliseconds) between two frames above this, or backwards, is a stream
/// that was stopped while it was recorded, or a counter that began again: it is not waited for.
constexpr int64_t kMaxTickStepMs = 1000;
/// At most this many frames go in one turn of the event loop, so that calls waiting for the event thread
/// are not held up while the file plays as fast as it decodes.
constexpr int kFramesPerTurn = 64;
/// A playback that fell this far behind its times (a loaded machine, a slow callback) goes on from now
/// instead of hurrying to catch up.
constexpr auto kMaxLag = std::chrono::milliseconds(100);

/// The settings a recording's header notes, by the names of the settings table (index: which element).
struct TNotedSetting {
    TRecordSettingId Id;
    const char* Name;
    size_t Index;
};
constexpr TNotedSetting kNotedSettings[] = {
    {TRecordSettingId::Mode, "mode", 0},
    {TRecordSettingId::RowBin, "row-bin", 0},
    {TRecordSettingId::X0, "center-xy0", 0},
    {TRecordSettingId::Y0, "center-xy0", 1},
    {TRecordSettingId::FrameWidth, "frame-width", 0},
    {TRecordSettingId::FrameHeight, "frame-height", 0},
    {TRecordSettingId::Fps, "fps", 0},
    {TRecordSettingId::ShutterWidth, "shutter-width", 0},
    {TRecordSettingId::AnalogGain, "analog-gain", 0},
};

value_source SourceOf(TRecordSource source) {
    switch (source) {
        case TRecordSource::Sensor: return value_source::read;
        case TRecordSource::Set: return value_source::written;
        case TRecordSource::Assumed: break;
    }
    return value_source::unknown;
}

/// The settings a header notes whole (every element of the setting), by their row of the table.
std::map<const TQVSetting*, setting_value> NotedSettings(const TRecordHeader& header) {
    struct TParts {
        setting_value Value;
        uint32_t Have = 0;  ///< one bit per element noted
    };
    std::map<const TQVSetting*, TParts> parts;
    for (const TNotedSetting& noted : kNotedSettings) {
        const TRecordSetting* recorded = header.FindSetting(noted.Id);
        const TQVSetting* row = FindQVSetting(noted.Name);
        if (recorded == nullptr || row == nullptr) continue;
        TParts& p = parts[row];
        if (p.Value.elements.size() <= noted.Index) p.Value.elements.resize(noted.Index + 1);
        p.Value.elements[noted.Index] = recorded->Value;
        // An element the recording host only assumed makes the whole value an assumption.
        const value_source source = SourceOf(recorded->Source);
        p.Value.source = (p.Have == 0 || source == value_source::unknown) ? source : p.Value.source;
        p.Have |= 1u << noted.Index;
    }
    std::map<const TQVSetting*, setting_value> whole;
    for (auto& [row, p] : parts) {
        // A mode is whole with its first element; any other setting with all of them.
        const size_t needed = row->Type == TQVSettingType::Mode ? 1 : row->Count;
        if (needed <= p.Value.elements.size() && p.Have == (1u << needed) - 1) {
            p.Value.elements.resize(needed);
            whole.emplace(row, std::move(p.Value));
        }
    }
    return whole;
}

bool SerialTold(const std::array<std::uint8_t, 8>& serial) {
    bool zero = true, ones = true;
    for (const std::uint8_t b : serial) {
        zero = zero && b == 0;
        ones = ones && b == 0xFF;
    }
    return !zero && !ones;
}

}  // namespace

TFaceReplay::TFaceReplay(std::weak_ptr<detail::sensor_impl> sensor, const replay_options& options)
    : fSensor(std::move(sensor)), fOptions(options) {}

TFaceReplay::~TFaceReplay() = default;

result<void> TFaceReplay::Open(detail::sensor_impl& s) {
    fLoop = s.Context->Loop();
    fPath = s.Path;
    fReader = std::make_unique<TRecordReader>();
    if (result<void> opened = OpenRecordingFile(*fReader, fPath, fInfo); !opened) return opened;
    TOwned<TFaceSensor> decoder = MakeRecordingDecoder(*fReader, fInfo);
    Attach(*decoder);
    const TRecordHeader& h = fReader->Header();
    if (fInfo.has_header) fNoted = NotedSettings(h);

    sensor_identity& id = s.Identity;
    id.path = fPath;
    id.bus = bus::replay;
    if (fInfo.has_header) {
        id.serial = fInfo.serial;
        id.serial_bytes = fInfo.serial_bytes;
        id.serial_valid = SerialTold(fInfo.serial_bytes);
        id.hardware = fInfo.hardware;
        id.firmware = fInfo.firmware;
        id.protocol_major = fInfo.protocol_major;
        id.protocol_minor = fInfo.protocol_minor;
        id.transport = fInfo.transport;
        id.model_code = fInfo.model_code;
        id.model = TOrlixUsbQVSensor::DeveloperNameOf(fInfo.hardware, fInfo.model_code);
        id.model_type = TOrlixUsbQVSensor::ModelTypeOf(fInfo.hardware, fInfo.model_code);
        id.model_description = TOrlixUsbQVSensor::ModelDescriptionOf(fInfo.model_code);
        // The decoder holds the recording's flash record, whose model code the header repeats.
        id.archery = decoder->Model() == fInfo.model_code && decoder->IsArchery();
        if (fInfo.transport == transport::winusb) {
            id.driver_version = "WinUsb";
        } else if (h.DriverVersion != 0) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(h.DriverVersion));
            id.driver_version = text;
        }
    }
    s.Calibration = fInfo.calibration;

    const TQV01FlashParams& record = decoder->FlashParams();
    s.Flash.known = decoder->FlashParamsKnown();
    s.Flash.size = h.Flash ? h.Flash->HeldSize : 0;
    s.Flash.calibrated_distance = record.dwCalibratedDistance;
    s.Flash.distance_calibrated = decoder->IsDistanceCalibrated();
    s.Flash.optical_centre_x = record.wMT9CenterX;
    s.Flash.optical_centre_y = record.wMT9CenterY;
    s.Flash.scale_k = static_cast<double>(record.ScaleK);
    s.Flash.lens_distance_mm = static_cast<double>(record.LensDistance);
    for (int32_t i = 0; i < 8; ++i) s.Flash.row_noise[static_cast<size_t>(i)] = decoder->RowNoiseConst(i);
    s.Flash.model = record.Model;
    if (h.Accelerometer) {
        s.Accelerometer.calibrated = h.Accelerometer->Valid;
        s.Accelerometer.in_use = h.Accelerometer->InUse;
        if (h.Accelerometer->Valid) {
            const TQVAccCalibration a = TQVAccCalibration::ReadFrom(h.Accelerometer->Block.data());
            s.Accelerometer.offsets = {a.XOffs, a.YOffs, a.ZOffs};
            s.Accelerometer.checksum = a.wChecksum;
        }
    }
    s.Engine = std::move(decoder);
    fPasses = 1;
    return {};
}

void TFaceReplay::Attach(TFaceSensor& decoder) {
    decoder.OnNewPoint([this](TObject*, PQueuedPoint p) {
        if (p->ExtraData != nullptr) fGaps.Count(p->ExtraData->wPacketIndex);
        frame f;
        if (FrameOfPoint(*p, f)) Take(f);
    });
    TFaceSensor* d = &decoder;
    decoder.OnImage([this, d](TObject*, PQVDataPacket packet, TBitmap* picture) {
        frame f;
        FrameOfPicture(*packet, *picture, d->LastQP(), f);
        Take(f);
    });
}

void TFaceReplay::Take(frame& f) {
    // The decoder's picture is reused for the next one: a pending frame keeps its own bytes.
    if (OwnPicture(f)) fPending.push_back(std::move(f));
}

result<void> TFaceReplay::Play() {
    const std::shared_ptr<detail::sensor_impl> s = fSensor.lock();
    if (!s || fClosed) return ClosedError();
    if (fEnded) {
        if (result<void> again = Restart(*s); !again) return again;
        fEnded = false;
        fFailure.reset();
        ++fPasses;
    }
    s->Started = true;
    {
        TMutexLock lock(s->Mutex);
        s->Running = true;
        s->Ended.reset();
    }
    if (fPlaying) return {};
    fPlaying = true;
    // The first frame after a start or a pause comes at once; the ones after it at their distances.
    fAnchored = false;
    fHeadTimed = false;
    Schedule(std::chrono::steady_clock::now());
    return {};
}

void TFaceReplay::Pause() {
    fPlaying = false;
    fAnchored = false;
    fHeadTimed = false;
    if (fTimer != 0) fLoop->KillTimer(fTimer);
    fTimer = 0;
}

void TFaceReplay::Close() {
    Pause();
    fClosed = true;
    fPending.clear();
    fReader.reset();
}

void TFaceReplay::RoomMade() {
    if (fPlaying && !fClosed && fTimer == 0 && !fPumping) Pump();
}

const setting_value* TFaceReplay::Noted(const TQVSetting& setting) const {
    const auto it = fNoted.find(&setting);
    return it == fNoted.end() ? nullptr : &it->second;
}

setting_spec TFaceReplay::SpecOf(const TQVSetting& setting) const {
    setting_spec spec = SettingSpecOf(setting, nullptr);
    spec.readable = Noted(setting) != nullptr;
    spec.writable = false;
    return spec;
}

replay_progress TFaceReplay::Progress() const {
    replay_progress p;
    p.playing = fPlaying;
    p.ended = fEnded;
    p.frames = fFrames;
    p.passes = fPasses;
    p.failure = fFailure;
    return p;
}

void TFaceReplay::Schedule(std::chrono::steady_clock::time_point due) {
    if (fTimer != 0) fLoop->KillTimer(fTimer);
    const auto wait = due - std::chrono::steady_clock::now();
    const int64_t ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    fTimer = fLoop->StartTimer(static_cast<uint32_t>(std::min<int64_t>(ms, kMaxTickStepMs)), false,
                               [weak = weak_from_this()] {
                                   if (const std::shared_ptr<TFaceReplay> replay = weak.lock()) {
                                       replay->fTimer = 0;
                                       replay->Pump();
                                   }
                               });
}

std::chrono::steady_clock::time_point TFaceReplay::DueOf(std::uint32_t tick, std::chrono::steady_clock::time_point now) {
    if (!fAnchored) {
        fAnchored = true;
        fLastTick = tick;
        fLastDue = now;
        return fLastDue;
    }
    const int64_t step = static_cast<int32_t>(tick - fLastTick);
    fLastTick = tick;
    if (step > 0 && step <= kMaxTickStepMs)
        fLastDue += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(static_cast<double>(step) / fOptions.speed));
    if (fLastDue < now - kMaxLag) fLastDue = now;
    return fLastDue;
}

bool TFaceReplay::QueueFull(detail::sensor_impl& s) {
    TMutexLock lock(s.Mutex);
    return s.Capacity > 0 && s.Queue.size() >= s.Capacity;
}

void TFaceReplay::Pump() {
    // A callback that runs next() on this thread turns the loop inside this pump: the frames wait for
    // the pump to go on, rather than reaching the callback inside its own call.
    if (fPumping) {
        if (fTimer == 0) Schedule(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        return;
    }
    // A callback may close the handle: both stay until the pump is done.
    const std::shared_ptr<TFaceReplay> self = shared_from_this();
    const std::shared_ptr<detail::sensor_impl> s = fSensor.lock();
    if (!s) return;
    fPumping = true;
    for (int delivered = 0; fPlaying && !fClosed;) {
        if (fPending.empty() && !DecodeMore(*s)) break;
        const auto now = std::chrono::steady_clock::now();
        if (fOptions.speed > 0) {
            if (!fHeadTimed) {
                fHeadDue = DueOf(fPending.front().sensor_tick, now);
                fHeadTimed = true;
            }
            if (fHeadDue > now) {
                Schedule(fHeadDue);
                break;
            }
        }
        if (fOptions.wait_for_queue && QueueFull(*s)) {
            // next() wakes the playback when it takes a frame; the second look closes the gap between.
            s->WantsRoom = true;
            if (QueueFull(*s)) break;
            s->WantsRoom = false;
        }
        if (delivered == kFramesPerTurn) {
            Schedule(now);
            break;
        }
        frame f = std::move(fPending.front());
        fPending.pop_front();
        fHeadTimed = false;
        ++fFrames;
        ++delivered;
        s->Lost.store(fLostBefore + fGaps.Lost(), std::memory_order_relaxed);
        s->Deliver(f, std::chrono::steady_clock::now());
    }
    fPumping = false;
}

bool TFaceReplay::DecodeMore(detail::sensor_impl& s) {
    while (fPending.empty()) {
        switch (fReader->Next()) {
            case TRecordReader::TNext::Read:
                DecodeRecordedRead(*fReader, *s.Engine);
                break;
            case TRecordReader::TNext::End:
                // A loop needs a pass that gave frames: an empty file ends, as without loop.
                if (fOptions.loop && fFramesAtPassStart != fFrames) {
                    if (result<void> again = Restart(s); !again) {
                        Finish(s, again.error());
                        return false;
                    }
                    ++fPasses;
                    continue;
                }
                Finish(s, error{errc::end_of_stream, "the recording " + fPath + " has no more frames"});
                return false;
            case TRecordReader::TNext::Error:
                Finish(s, error{errc::bad_file, fReader->Error()});
                return false;
        }
    }
    return true;
}

result<void> TFaceReplay::Restart(detail::sensor_impl& s) {
    if (!fReader || !fReader->Rewind())
        return error{errc::bad_file, "cannot play " + fPath + " again" + (fReader ? ": " + fReader->Error() : "")};
    // A fresh decoder: nothing of the file's end (half a frame, the smoothing of the points) carries over.
    TOwned<TFaceSensor> decoder = MakeRecordingDecoder(*fReader, fInfo);
    Attach(*decoder);
    if (s.Engine) {
        s.Engine->OnNewPoint(nullptr);
        s.Engine->OnImage(nullptr);
    }
    s.Engine = std::move(decoder);
    fPending.clear();
    fLostBefore += fGaps.Lost();
    fGaps.Reset();
    fFramesAtPassStart = fFrames;
    return {};
}

void TFaceReplay::Finish(detail::sensor_impl& s, error why) {
    fPlaying = false;
    fEnded = true;
    fAnchored = false;
    fHeadTimed = false;
    if (fTimer != 0) fLoop->KillTimer(fTimer);
    fTimer = 0;
    if (why.code != errc::end_of_stream) {
        Log(TLogLevel::Warning, "replay of " + fPath + " stopped: " + why.message());
        fFailure = why;
    }
    s.Started = false;
    {
        TMutexLock lock(s.Mutex);
        s.Running = false;
        s.Ended = std::move(why);
    }
    s.Changed.notify_all();
}

result<sensor> context::open_replay(const std::string& path, const replay_options& options) const {
    if (!fImpl) return error{errc::closed, "an empty context"};
    if (!std::isfinite(options.speed) || options.speed < 0)
        return error{errc::invalid_argument, "replay speed " + std::to_string(options.speed) +
                                                 ": 0 (as fast as the file decodes) or above, finite"};
    auto impl = std::make_shared<detail::sensor_impl>(fImpl, path);
    impl->IsReplay = true;
    auto replay = std::make_shared<TFaceReplay>(impl, options);
    result<void> opened = error{errc::closed, "the context has ended"};
    detail::sensor_impl* s = impl.get();
    fImpl->Call([&] {
        opened = replay->Open(*s);
        if (!opened) return;
        s->Replay = replay;
        s->IsOpen = true;
    });
    if (!opened) return opened.error();
    return sensor(std::move(impl));
}

}  // namespace qv

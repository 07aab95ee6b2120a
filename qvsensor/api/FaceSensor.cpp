// SPDX-License-Identifier: Apache-2.0
// qv::sensor: an open sensor over the library's TOrlixUsbQVSensor, and its stream through the callback
// and the pull queue. Its settings are in FaceSensorSettings.cpp.
#include "qvsensor/api/FaceEngine.h"

#include <cmath>
#include <cstdio>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/OrlixUsbQVAiming.h"
#include "qvsensor/sensor/OrlixUsbQVRequests.h"

namespace qv {

void ReleaseOpenPath(const std::string& path);

namespace {

constexpr uint8_t kIdPoint = 0x02;

bool IsPictureId(uint8_t id) { return id == 0x03 || id == 0x05 || id == 0x06; }

/// next() took a frame, or the queue grew: a replay that waits for room plays on.
void MakeRoom(const std::shared_ptr<detail::sensor_impl>& impl) {
    // Only a replay that set WantsRoom in its pump (queue full while waiting for room) is woken;
    // exchange(false) clears the flag, so one posted wake answers each time it was set. The wake
    // goes through Post because RoomMade runs on the event thread, while next() may run on any
    // thread; the weak pointer makes a wake that outlives the handle do nothing.
    if (!impl->IsReplay || !impl->WantsRoom.exchange(false)) return;
    impl->Context->Post([weak = std::weak_ptr<detail::sensor_impl>(impl)] {
        if (const std::shared_ptr<detail::sensor_impl> s = weak.lock(); s && s->Replay) s->Replay->RoomMade();
    });
}

/// Starts the sensor's one recording, made by start(engine) on the event thread.
template <class Start>
result<void> StartRecorder(detail::sensor_impl& impl, Start start) {
    // Stays ClosedError when the engine is gone or the event thread never runs the task.
    result<void> answer = ClosedError();
    impl.Context->Call([&] {
        if (!impl.Engine) return;
        // One recording per sensor: a second start is refused, and the running one is left
        // untouched.
        if (impl.Recorder) {
            answer = error{errc::invalid_argument, "a recording of " + impl.Path + " runs already"};
            return;
        }
        // start() runs on the event thread; a failure leaves Recorder empty, so a later start may
        // try again.
        auto recorder = start(*impl.Engine);
        if (!recorder) {
            answer = recorder.error();
            return;
        }
        impl.Recorder = std::move(*recorder);
        answer = {};
    });
    return answer;
}

/// "Start (request 0x80)": how an error names the request that failed.
std::string RequestName(const char* name, uint8_t request) {
    // Eight bytes hold "0x" and two hex digits plus the terminator.
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(request));
    return std::string(name) + " (request " + code + ")";
}

}  // namespace

error ClosedError() { return error{errc::closed, "the sensor handle is closed"}; }

// Used by start_recording and start_recording_to before any work reaches the event thread.
error ReplayRefusal(const detail::sensor_impl& impl, const std::string& what) {
    return error{errc::not_supported, what + " not sent: " + impl.Path + " is a recording played back, not a device"};
}

// A picture packet gives no frame here: FrameOfPicture makes it from the OnImage handler. A false
// result means the caller delivers nothing for this point.
bool FrameOfPoint(const TQueuedPoint_V1& q, frame& f) {
    const TQVDataPacket_V1* p = q.ExtraData;
    if (p == nullptr || IsPictureId(p->bPacketId)) return false;
    f.kind = p->bPacketId == kIdPoint ? frame_kind::point : frame_kind::other;
    f.sensor_tick = p->dwTimer;
    f.packet_number = p->wPacketIndex;
    f.packet_id = p->bPacketId;
    f.shot = {p->bPiezoState, p->dwShockValue, p->dwShockPhase};
    f.accel = {p->wAxisX, p->wAxisY, p->wAxisZ};
    f.temperature_c = p->fTemperature;
    // The target may be the reused Scratch frame, still holding the last picture's view and
    // storage.
    f.picture.reset();
    f.storage.reset();
    // Only a packet with kIdPoint carries an aiming point; a frame of any other id goes out as
    // frame_kind::other with no point.
    if (f.kind == frame_kind::point)
        f.point = aiming_point{q.xmm, q.ymm, q.x[0], q.y[0], q.valid, q.angle};
    else
        f.point.reset();
    return true;
}

void FrameOfPicture(const TQVDataPacket_V1& p, const TBitmap& picture, const TQueuedPoint_V1& q, frame& f) {
    f.kind = frame_kind::picture;
    f.sensor_tick = p.dwTimer;
    f.packet_number = p.wPacketIndex;
    f.packet_id = p.bPacketId;
    f.shot = {p.bPiezoState, p.dwShockValue, p.dwShockPhase};
    f.accel = {p.wAxisX, p.wAxisY, p.wAxisZ};
    f.temperature_c = p.fTemperature;
    // The view borrows the bitmap's bits, row pitch times height (a pitch of 1280 and 480 rows
    // span 614400 bytes), and is valid only until the decoder reuses the bitmap; OwnPicture makes
    // the copy a kept frame needs.
    const size_t stride = static_cast<size_t>(picture.RowPitch());
    f.picture = picture_view{static_cast<uint16_t>(picture.Width()), static_cast<uint16_t>(picture.Height()), stride,
                             p.bRowBin, std::span<const uint8_t>(picture.Bits(), stride * static_cast<size_t>(picture.Height()))};
    // Emptied, so OwnPicture sees a borrowed view and copies it.
    f.storage.reset();
    // The point of the picture's own packet, made when its header came.
    if (q.ExtraData == &p && q.dwSampleCounter == p.wPacketIndex)
        f.point = aiming_point{q.xmm, q.ymm, q.x[0], q.y[0], q.valid, q.angle};
    else
        f.point.reset();
}

// Returns true with no copy when there is no picture or the bytes are already owned, so a frame is
// copied once however often it is kept. The allocation does not throw: false means there was no
// memory, and Take and Enqueue then drop the frame.
bool OwnPicture(frame& f) {
    if (!f.picture || f.storage) return true;
    const size_t size = f.picture->bytes.size();
    std::shared_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes) return false;
    std::copy(f.picture->bytes.begin(), f.picture->bytes.end(), bytes.get());
    // The span is pointed at the new copy before storage takes ownership, so the frame stays
    // usable after the decoder's bitmap changes.
    f.picture->bytes = std::span<const uint8_t>(bytes.get(), size);
    f.storage = std::move(bytes);
    return true;
}

namespace detail {

sensor_impl::sensor_impl(std::shared_ptr<context_impl> context, std::string path)
    : Context(std::move(context)), Path(std::move(path)) {
    // The pair Deliver turns each frame's steady time into a wall time with, read once here.
    SteadyAtOpen = std::chrono::steady_clock::now();
    WallAtOpen = std::chrono::system_clock::now();
}

sensor_impl::~sensor_impl() = default;

result<void> sensor_impl::Open() {
    // On any failure Engine is reset, so Close later returns at once with nothing to undo.
    Engine = TComponent::Make<TFaceSensor>(Path);
    TFaceSensor& s = *Engine;
    if (!s.Open()) {
        const uint32_t code = s.LastError();
        Engine.reset();
        // A missing device is not_found; every other code goes through EngineError with the path.
        if (code == ERROR_FILE_NOT_FOUND) return error{errc::not_found, "no sensor at " + Path};
        return EngineError(code, "cannot open " + Path);
    }
    Identity.serial = SerialNumToStr(s.SerialNum());
    Identity.serial_bytes = s.SerialNum();
    Identity.hardware = s.VersionHW();
    Identity.firmware = s.VersionFW();
    Identity.protocol_major = s.ProtocolVersionMajor();
    Identity.protocol_minor = s.ProtocolVersionMinor();
    Identity.transport = s.IsWinUsb() ? transport::winusb : transport::driver;
    Identity.bus = IsUsbDevicePath(Path) ? bus::usb : bus::socket;
    Identity.path = Path;

    // The optics: the flash record (read again here, so that its answer is known) gives the centre and,
    // when the sensor was calibrated with usable lengths, the distance; the millimetres follow from
    // them. A value the sensor never told stays the library's assumption. These are the optics a
    // recording's header carries, so that a reader computes the points this host computes.
    s.ReadFlashParams(nullptr);
    // The sources tell whether the centre and the distance came from the sensor; each derived
    // calibration value below is flagged by the one it rests on.
    const TRecordAiming aiming = SensorAiming(s);
    ApplyAiming(s, aiming);
    const bool centre = aiming.CenterSource != TRecordSource::Assumed;
    const bool distance = aiming.DistanceSource != TRecordSource::Assumed;
    Identity.model = s.DeveloperName();
    Identity.model_type = s.ModelType();
    Identity.model_code = s.Model();
    Calibration.centre_x_px = {aiming.CenterX, centre};
    Calibration.centre_y_px = {aiming.CenterY, centre};
    Calibration.working_distance_mm = {s.WorkingDistance(), distance};
    Calibration.lens_distance_mm = {static_cast<double>(s.LensDistance()), centre};
    Calibration.mm_per_pixel = {s.PixelToMM(1.0), distance};
    // The pixel size is always flagged as not told by the sensor.
    Calibration.pixel_size_mm = {s.PixelSize(), false};
    Calibration.centre_x_mm = {s.CenterX(), centre};
    Calibration.centre_y_mm = {s.CenterY(), centre};
    Identity.serial_valid = s.SerialNumValid();
    Identity.model_description = s.ModelDescription();
    Identity.archery = s.IsArchery();
    Identity.driver_version = s.DriverVersionStr();
    Identity.driver_log = s.LogAvailable();
    Identity.usb_vendor_id = s.DeviceDescriptor().idVendor;
    Identity.usb_product_id = s.DeviceDescriptor().idProduct;
    Identity.frame_size_min = s.MinFrameSize();
    Identity.frame_size_max = s.MaxFrameSize();
    const TQV01FlashParams& record = s.FlashParams();
    Flash.known = s.FlashParamsKnown();
    Flash.size = s.ExpectedFlashParamsSize();
    Flash.calibrated_distance = record.dwCalibratedDistance;
    Flash.distance_calibrated = s.IsDistanceCalibrated();
    Flash.optical_centre_x = record.wMT9CenterX;
    Flash.optical_centre_y = record.wMT9CenterY;
    Flash.scale_k = static_cast<double>(record.ScaleK);
    Flash.lens_distance_mm = static_cast<double>(record.LensDistance);
    for (int32_t i = 0; i < 8; ++i) Flash.row_noise[static_cast<size_t>(i)] = s.RowNoiseConst(i);
    Flash.model = record.Model;
    Accelerometer.calibrated = s.IsAccelerometerCalibrated();
    Accelerometer.in_use = s.UseAccCalibration();
    // Offsets and checksum are filled only for a calibrated accelerometer.
    if (Accelerometer.calibrated) {
        const TQVAccCalibration& a = s.AccCalibration();
        Accelerometer.offsets = {a.XOffs, a.YOffs, a.ZOffs};
        Accelerometer.checksum = a.wChecksum;
    }

    // Handlers go on before IsOpen and SensorOpened, so no frame can reach a handle that is not
    // yet attached.
    AttachHandlers();
    IsOpen = true;
    Context->SensorOpened(this);
    return {};
}

void sensor_impl::AttachHandlers() {
    // Both handlers capture this; Close clears them before the engine can outlive this object.
    Engine->OnNewPoint([this](TObject*, PQueuedPoint p) { PointArrived(*p); });
    Engine->OnImage([this](TObject*, PQVDataPacket packet, TBitmap* picture) { PictureArrived(*packet, *picture); });
}

// Without an engine the handle is closed already, or its Open failed: a second Close does nothing.
void sensor_impl::Close() {
    if (!Engine) return;
    if (IsReplay) {
        // Nothing to stop on a device: the playback ends, and its file closes with it.
        if (Replay) Replay->Close();
        Replay.reset();
    } else {
        Context->SensorClosed(this);
    }
    // The recording is stopped while the engine and its handlers are still in place.
    if (Recorder) StopFaceRecording(*Engine, *Recorder);
    Recorder.reset();
    Engine->OnNewPoint(nullptr);
    Engine->OnImage(nullptr);
    // Stop is sent only to a started device whose handle asked for it and which is still present.
    if (!IsReplay && Started && StopOnClose && FaceDevicePresent(Path)) Engine->Stop();
    Started = false;
    if (InCallback) {
        // Closed from inside the callback: neither the callback nor the engine's handler that called it is
        // destroyed under itself. The callback goes when it returns, the engine when the loop turns again
        // (with the loop gone, with this object).
        auto engine = std::make_shared<TOwned<TFaceSensor>>(std::move(Engine));
        // If the post fails, RetiredEngine keeps the engine alive until this object goes.
        if (!Context->Post([engine] { engine->reset(); })) RetiredEngine = std::move(engine);
        PendingOnFrame = nullptr;
        // A null pending callback: Deliver's TakePendingOnFrame clears OnFrame once the running
        // callback returns.
        PendingOnFrameSet = true;
    } else {
        Engine.reset();
        OnFrame = nullptr;
        PendingOnFrame = nullptr;
    }
    IsOpen = false;
    if (!IsReplay) ReleaseOpenPath(Path);
    {
        TMutexLock lock(Mutex);
        Closed = true;
        Running = false;
        // Clearing the queue and notifying all makes a waiting next() return the closed error (or
        // removed, which it checks first).
        Queue.clear();
    }
    Changed.notify_all();
}

// Idempotent: only the first call wakes waiters.
void sensor_impl::MarkRemoved() {
    {
        TMutexLock lock(Mutex);
        if (Removed) return;
        Removed = true;
    }
    Changed.notify_all();
}

void sensor_impl::PointArrived(const TQueuedPoint_V1& q) {
    const TQVDataPacket_V1* p = q.ExtraData;
    if (p == nullptr) return;
    // Gaps sees every packet with a header, pictures' packets included, so Lost counts missing
    // packet indices before the frame goes out.
    Gaps.Count(p->wPacketIndex);
    Lost.store(Gaps.Lost(), std::memory_order_relaxed);
    // Scratch is reused for every device frame; the callback gets it lent, and Enqueue makes the
    // kept copy.
    if (FrameOfPoint(q, Scratch)) Deliver(Scratch, Engine->ReadTime());
}

void sensor_impl::PictureArrived(const TQVDataPacket_V1& p, const TBitmap& picture) {
    FrameOfPicture(p, picture, Engine->LastQP(), Scratch);
    Deliver(Scratch, Engine->ReadTime());
}

void sensor_impl::Deliver(frame& f, std::chrono::steady_clock::time_point hostTime) {
    // No clock read per frame: the time of the read that completed it, and the wall time from the pair
    // read at open.
    f.host_time = hostTime;
    // For example, a frame read 2.5 s after open gets the wall time at open plus 2.5 s, however
    // the wall clock has moved since.
    f.host_wall_time = WallAtOpen + std::chrono::duration_cast<std::chrono::system_clock::duration>(f.host_time - SteadyAtOpen);
    // Counted on this thread only: published with plain stores, no read-modify-write on the data path.
    Delivered.store(Delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (f.picture) Pictures.store(Pictures.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (f.point) Points.store(Points.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // InCallback makes Close and on_frame defer what would destroy the running callback or its
    // engine.
    if (OnFrame) {
        InCallback = true;
        try {
            OnFrame(f);
        } catch (...) {
            // A failing callback does not stop the stream.
            LogHandlerException(Path, "on_frame");
        }
        InCallback = false;
        if (PendingOnFrameSet) TakePendingOnFrame();
    }
    // CapacityHint is read without the lock; Enqueue checks Capacity again under it. A callback
    // that closed the handle has moved Engine away, so nothing is queued after the close.
    if (CapacityHint.load(std::memory_order_relaxed) != 0 && Engine) Enqueue(f);
}

void sensor_impl::TakePendingOnFrame() {
    OnFrame = std::move(PendingOnFrame);
    PendingOnFrame = nullptr;
    PendingOnFrameSet = false;
}

// Called on the event thread from Deliver; a frame whose picture cannot be copied is skipped and
// not counted as dropped.
void sensor_impl::Enqueue(const frame& f) {
    // The queue keeps its own frame, with its own copy of the picture: the engine's is reused for the
    // next one, and so is the lent frame.
    frame owned = f;
    if (!OwnPicture(owned)) return;
    {
        TMutexLock lock(Mutex);
        // Checked again under the lock: set_queue_capacity may have set Capacity to 0 after
        // Deliver read the hint.
        if (Capacity == 0) return;
        // The queue keeps the newest frames: with capacity 2 holding A and B, C arriving drops A
        // (Dropped rises by one) and leaves B, C.
        while (Queue.size() >= Capacity) {
            Queue.pop_front();
            Dropped.fetch_add(1, std::memory_order_relaxed);
        }
        Queue.push_back(std::move(owned));
    }
    // One waiting next() can take the one new frame.
    Changed.notify_one();
}

}  // namespace detail

// sensor

sensor::sensor() noexcept = default;
sensor::sensor(std::shared_ptr<detail::sensor_impl> impl) noexcept : fImpl(std::move(impl)) {}
sensor::sensor(sensor&&) noexcept = default;
// The handle being overwritten is closed first; moving the same handle onto itself does nothing.
sensor& sensor::operator=(sensor&& other) noexcept {
    if (this != &other) {
        close();
        fImpl = std::move(other.fImpl);
    }
    return *this;
}
// The error close returns for a handle already closed or empty is ignored here.
sensor::~sensor() { close(); }

bool sensor::is_open() const noexcept { return fImpl && fImpl->IsOpen.load(); }

std::string sensor::path() const { return fImpl ? fImpl->Path : std::string(); }

result<void> sensor::close() {
    // fImpl stays: another thread may be inside a call on this handle (next() waiting, say), and it
    // reads fImpl and waits on the object it points to.
    detail::sensor_impl* s = fImpl.get();
    // CloseCalled makes only the first close act, from any thread; later calls return ClosedError
    // while fImpl stays.
    if (s == nullptr || s->CloseCalled.exchange(true)) return ClosedError();
    // Close runs on the event thread, where the engine and its handlers live.
    s->Context->Call([s] { s->Close(); });
    return {};
}

result<sensor_identity> sensor::identity() const {
    // Each of these getters answers only while the handle is open.
    if (!is_open()) return ClosedError();
    return fImpl->Identity;
}

result<sensor_calibration> sensor::calibration() const {
    if (!is_open()) return ClosedError();
    return fImpl->Calibration;
}

result<flash_record> sensor::flash() const {
    if (!is_open()) return ClosedError();
    return fImpl->Flash;
}

result<accelerometer_calibration> sensor::accelerometer() const {
    if (!is_open()) return ClosedError();
    return fImpl->Accelerometer;
}

result<void> sensor::start() {
    if (!fImpl) return ClosedError();
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        // A replay starts or resumes its playback instead of sending the request.
        if (impl->Replay) {
            answer = impl->Replay->Play();
            return;
        }
        // Cleared first, so LastError below belongs to this Start alone.
        impl->Engine->ClearLastError();
        if (!impl->Engine->Start()) {
            const uint32_t code = impl->Engine->LastError();
            // A device gone marks the handle removed, so a later next() reports removed.
            if (IsDeviceGoneError(code)) impl->MarkRemoved();
            // A failed Start with no error code means the request was not taken or the answer was
            // short, so not_supported is returned rather than an engine error.
            answer = code == ERROR_SUCCESS
                         ? error{errc::not_supported, RequestName("Start", kRequestStart) + " not sent: firmware " +
                                                          std::to_string(impl->Engine->VersionFW()) + " with hardware " +
                                                          std::to_string(impl->Engine->VersionHW()) +
                                                          " does not take it, or the sensor's answer was short"}
                         : EngineError(code, RequestName("Start", kRequestStart) + " failed");
            return;
        }
        impl->Started = true;
        {
            TMutexLock lock(impl->Mutex);
            impl->Running = true;
        }
        answer = {};
    });
    return answer;
}

result<void> sensor::stop() {
    if (!fImpl) return ClosedError();
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        {
            // Running is cleared and waiters are woken before the request is sent, so next() stops
            // waiting even if Stop fails.
            TMutexLock lock(impl->Mutex);
            impl->Running = false;
        }
        impl->Changed.notify_all();
        impl->Started = false;
        if (impl->Replay) {
            // Pausing keeps the playback's place and pending frames; start() goes on from there.
            impl->Replay->Pause();
            answer = {};
            return;
        }
        impl->Engine->ClearLastError();
        if (!impl->Engine->Stop()) {
            const uint32_t code = impl->Engine->LastError();
            if (IsDeviceGoneError(code)) impl->MarkRemoved();
            answer = EngineError(code, RequestName("Stop", kRequestStop) + " failed");
            return;
        }
        answer = {};
    });
    return answer;
}

result<void> sensor::set_stop_on_close(bool stop) {
    if (!fImpl) return ClosedError();
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        // Read by Close for a started device.
        impl->StopOnClose = stop;
        answer = {};
    });
    return answer;
}

result<void> sensor::on_frame(frame_callback callback) {
    if (!fImpl) return ClosedError();
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        // A callback replaced from inside itself takes over after it returns (TakePendingOnFrame
        // in Deliver).
        if (impl->InCallback) {
            // The running callback is not destroyed under itself: the new one takes over when it returns.
            impl->PendingOnFrame = std::move(callback);
            impl->PendingOnFrameSet = true;
        } else {
            impl->OnFrame = std::move(callback);
        }
        answer = {};
    });
    return answer;
}

result<frame> sensor::next(std::chrono::milliseconds timeout) {
    if (!fImpl) return ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Frames are made by the loop on the event thread, so waiting there on Changed alone would
    // never see one; the loop runs until a frame is ready or the time is up.
    if (impl->Context->OnEventThread()) {
        // On the event thread the frames come only while its loop runs: run it while waiting.
        const int ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout.count(), INT32_MAX)));
        impl->Context->Loop()->RunUntil(
            [impl] {
                TMutexLock lock(impl->Mutex);
                return impl->ReadyLocked();
            },
            ms);
    }
    TMutexLock lock(impl->Mutex);
    // A wake that leaves nothing ready goes back to waiting until the deadline passes.
    while (!impl->ReadyLocked()) {
        if (!lock.WaitUntil(impl->Changed, deadline)) break;
    }
    // A queued frame comes before any error, so frames kept before a close, end or stop can still
    // be taken.
    if (!impl->Queue.empty()) {
        frame f = std::move(impl->Queue.front());
        impl->Queue.pop_front();
        lock.Unlock();
        // Outside the lock: the frame taken made room for a replay waiting for it.
        MakeRoom(fImpl);
        return f;
    }
    if (impl->Removed) return error{errc::removed, impl->Path + " went away"};
    if (impl->Closed) return ClosedError();
    // Ended holds the reason the replay's Finish gave, such as end_of_stream for a file with no
    // more frames.
    if (impl->Ended) return *impl->Ended;
    if (!impl->Running) return error{errc::closed, "the stream of " + impl->Path + " is not running"};
    return error{errc::timeout, "no frame within " + std::to_string(timeout.count()) + " ms"};
}

result<void> sensor::set_queue_capacity(std::size_t frames) {
    if (!fImpl) return ClosedError();
    {
        TMutexLock lock(fImpl->Mutex);
        // Changed under the lock only, without the event thread; shrinking drops the oldest frames
        // and counts them as dropped. Zero turns queueing off: Deliver skips Enqueue, and a
        // replay's QueueFull never reports full.
        fImpl->Capacity = frames;
        while (fImpl->Queue.size() > frames) {
            fImpl->Queue.pop_front();
            fImpl->Dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The hint, read lock-free by Deliver, is set after Capacity.
    fImpl->CapacityHint.store(frames, std::memory_order_relaxed);
    // A bigger queue may free a replay that waits for room.
    MakeRoom(fImpl);
    return {};
}

result<void> sensor::start_recording(const std::string& path) {
    if (!fImpl) return ClosedError();
    if (fImpl->IsReplay) return ReplayRefusal(*fImpl, "recording " + path);
    return StartRecorder(*fImpl, [&](TFaceSensor& engine) { return StartFaceRecording(engine, path); });
}

result<void> sensor::start_recording_to(int fd) {
    if (!fImpl) return ClosedError();
    if (fImpl->IsReplay) return ReplayRefusal(*fImpl, "recording to descriptor " + std::to_string(fd));
    return StartRecorder(*fImpl, [&](TFaceSensor& engine) { return StartFaceRecordingTo(engine, fd); });
}

result<recording_progress> sensor::recording() const {
    if (!fImpl) return ClosedError();
    result<recording_progress> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        // A running recording reports live progress; otherwise the one kept by the last
        // stop_recording.
        answer = impl->Recorder ? FaceRecordingProgress(*impl->Recorder) : impl->LastRecording;
    });
    return answer;
}

bool sensor::removed() const {
    if (!fImpl) return false;
    TMutexLock lock(fImpl->Mutex);
    return fImpl->Removed;
}

result<void> sensor::stop_recording() {
    if (!fImpl) return ClosedError();
    result<void> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        if (!impl->Engine) return;
        if (!impl->Recorder) {
            answer = error{errc::invalid_argument, "no recording of " + impl->Path + " runs"};
            return;
        }
        // Progress is taken before stopping, and a stop error becomes its failure unless one was
        // noted already.
        impl->LastRecording = FaceRecordingProgress(*impl->Recorder);
        answer = StopFaceRecording(*impl->Engine, *impl->Recorder);
        impl->LastRecording.running = false;
        if (!answer && !impl->LastRecording.failure) impl->LastRecording.failure = answer.error();
        impl->Recorder.reset();
    });
    return answer;
}

result<replay_progress> sensor::replay() const {
    if (!fImpl) return ClosedError();
    if (!fImpl->IsReplay) return error{errc::not_supported, fImpl->Path + " is a device, not a recording played back"};
    result<replay_progress> answer = ClosedError();
    detail::sensor_impl* impl = fImpl.get();
    impl->Context->Call([&] {
        // Progress is read on the event thread, where the playback's counters change; with no
        // Replay the answer stays ClosedError.
        if (impl->Replay) answer = impl->Replay->Progress();
    });
    return answer;
}

stream_stats sensor::stats() const {
    stream_stats s;
    if (!fImpl) return s;
    // Each counter is read on its own, so the numbers may come from slightly different moments;
    // only the queue length is read under the lock.
    s.frames_delivered = fImpl->Delivered.load(std::memory_order_relaxed);
    s.frames_dropped = fImpl->Dropped.load(std::memory_order_relaxed);
    s.packets_lost = fImpl->Lost.load(std::memory_order_relaxed);
    s.pictures = fImpl->Pictures.load(std::memory_order_relaxed);
    s.points = fImpl->Points.load(std::memory_order_relaxed);
    TMutexLock lock(fImpl->Mutex);
    s.queued = fImpl->Queue.size();
    return s;
}

}  // namespace qv

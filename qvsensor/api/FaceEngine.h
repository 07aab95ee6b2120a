// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What lies behind the public face (include/qvsensor/): the context's event thread and the sensor
/// handles' state. Internal: never installed.
///
/// Thread contract. A context has one event thread: its own (context_options::own_thread) or the
/// application's. Every engine object (TOrlixUsbQVSensor, TDeviceNotifier, timers) is thread-bound to
/// it: made, used and freed there, and every callback runs on it. Other threads reach it only through Call (a blocking
/// TCallTarget send, run at once on the event thread itself). What other threads read directly is
/// atomic or held under a sensor's fMutex: the pull queue and its flags.

#include <qvsensor/context.h>
#include <qvsensor/sensor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/Component.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/core/RecordFile.h"
#include "qvsensor/core/ThreadAnnotations.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/PacketGaps.h"
#include "qvsensor/usb/DeviceNotifier.h"

namespace qv {

/// The error of the API for an engine error code (core/Errors.h), for a call that failed with it.
errc ErrcOfEngineError(uint32_t code);
/// An error of the API from an engine error code, with what failed in front of the code's text.
error EngineError(uint32_t code, const std::string& what);

namespace detail {
class sensor_impl;
}
/// The error of every call on a closed sensor handle.
error ClosedError();
/// What a recording played back answers a request that needs a device (what: the request).
error ReplayRefusal(const detail::sensor_impl& impl, const std::string& what);

/// A row of the settings table as the face shows it: for sensor's firmware, or (null) for any.
setting_spec SettingSpecOf(const TQVSetting& setting, const TOrlixUsbQVSensor* sensor);
/// The row of a name, or not_found with the nearest names in the detail.
result<const TQVSetting*> FindFaceSetting(std::string_view name);

/// True while the device at path is present (a socket of the device directory, or a USB sensor).
bool FaceDevicePresent(const std::string& path);

/// The library's sensor with what the face needs: forgetting the last error before a command, so that
/// a refusal the library made without sending is told apart from the sensor's; and every raw read of
/// the transport lent to a recorder before the stream layer sees it.
class TFaceSensor : public TOrlixUsbQVSensor {
public:
    /// A raw read of the driver transport, or one WinUSB data payload.
    using TRawHandler = std::function<void(const uint8_t* Data, uint32_t Size)>;

    TFaceSensor(TCreateKey key, TComponent* AOwner, std::string APath);
    void ClearLastError() { fLastError = 0; }
    void OnRawRead(TRawHandler handler) { fOnRawRead = std::move(handler); }
    /// When the read being decoded arrived: the host time of every frame it completes. The clock is read
    /// once per read, and only for a read that completes a frame (most reads of a picture's bytes
    /// complete none), when its first frame is delivered.
    std::chrono::steady_clock::time_point ReadTime() {
        if (!fReadTimeTaken) {
            fReadTime = std::chrono::steady_clock::now();
            fReadTimeTaken = true;
        }
        return fReadTime;
    }

    void DataReceived(TDataBlock Buffer, int32_t Size) override;
    void DataPipeRead(TObject* Sender, TDataBlock Buffer, uint32_t BufferLength) override;
    void DataLent(std::span<const uint8_t> Data) override;
    void DataPipeLent(TObject* Sender, std::span<const uint8_t> Data) override;

private:
    TRawHandler fOnRawRead;
    std::chrono::steady_clock::time_point fReadTime;
    bool fReadTimeTaken = false;  ///< fReadTime belongs to the read being decoded
};

// Frames made from what the engine lends (FaceSensor.cpp).
/// The frame of a point event; false for a picture's packet (its frame comes with the picture).
bool FrameOfPoint(const TQueuedPoint_V1& point, frame& f);
/// The frame of a picture event, lent the engine's picture; last is the engine's last point.
void FrameOfPicture(const TQVDataPacket_V1& packet, const TBitmap& picture, const TQueuedPoint_V1& last, frame& f);
/// Gives a lent frame's picture storage of its own; false when there is no memory for it.
bool OwnPicture(frame& f);

/// A recording being written (FaceRecording.cpp); made and ended on the event thread.
class TFaceRecorder;
result<std::shared_ptr<TFaceRecorder>> StartFaceRecording(TFaceSensor& sensor, const std::string& path);
/// The same to a duplicate of a descriptor the caller opened.
result<std::shared_ptr<TFaceRecorder>> StartFaceRecordingTo(TFaceSensor& sensor, int fd);
result<void> StopFaceRecording(TFaceSensor& sensor, TFaceRecorder& recorder);
/// The bytes written so far and a failed write.
recording_progress FaceRecordingProgress(const TFaceRecorder& recorder);

/// Recordings read (FaceRecording.cpp), by the recording readers and by a replay.
/// invalid_argument for options out of their ranges (recording_options).
result<void> CheckRecordingOptions(const recording_options& options);
/// Opens path for decoding: the file cut into reads as its host received them (or as options' transport
/// and read size say), and what its header tells. options must have passed CheckRecordingOptions.
result<void> OpenRecordingFile(TRecordReader& reader, const std::string& path, recording_info& info,
                               const recording_options& options = {});
/// A sensor object that is never opened, made to decode reader's stream as the recording host did: its
/// protocol and flash record, and the optics the recording carries (else the built-in ones), under those
/// options give; they fill info.calibration, and aiming (when not null) with where each came from. Its
/// point and picture events are the caller's to set.
TOwned<TFaceSensor> MakeRecordingDecoder(const TRecordReader& reader, recording_info& info,
                                         const recording_options& options = {}, recording_aiming* aiming = nullptr);
/// Hands the read the reader holds to the decoder; its events fire inside.
void DecodeRecordedRead(const TRecordReader& reader, TFaceSensor& decoder);

/// A sensor's identity probe for listing: open without the settings reads, serial, versions, model;
/// each request bounded by timeoutMs. Fills info.problem when the sensor cannot be asked.
void ProbeSensor(const std::string& path, uint32_t timeoutMs, sensor_info& info);
/// ProbeSensor of every path at once, each on a thread of its own.
void ProbeSensors(std::vector<sensor_info>& infos, uint32_t timeoutMs);

class TFaceReplay;

namespace detail {

class sensor_impl;

class context_impl : public std::enable_shared_from_this<context_impl> {
public:
    /// What the event thread shares with the context; it outlives the context when the last reference
    /// to the context is dropped on the event thread itself.
    struct TLoopState {
        std::atomic<bool> Stop{false};
        TCallTargetRef Target;
        std::thread::id ThreadId;
        TMessageLoop* Loop = nullptr;
    };

    explicit context_impl(bool ownThread);
    ~context_impl();
    context_impl(const context_impl&) = delete;
    context_impl& operator=(const context_impl&) = delete;

    /// Starts the event thread (or binds to the calling thread). False when no thread could be made.
    bool Start();

    /// Runs call on the event thread and waits until it has run. False, without running it, when the
    /// context's loop has ended.
    bool Call(const std::function<void()>& call) const;
    /// Queues call for the event thread and returns at once. False, destroying it unrun, when the
    /// context's loop has ended.
    bool Post(std::function<void()> call) const { return fState->Target.Post(std::move(call)); }
    bool OnEventThread() const { return std::this_thread::get_id() == fState->ThreadId; }
    bool OwnsThread() const { return fOwnThread; }
    TMessageLoop* Loop() const { return fState->Loop; }

    // Event thread only.
    /// Makes the device notifier when there is none yet; false when it cannot watch.
    bool EnsureNotifier();
    void SensorOpened(sensor_impl* sensor);
    void SensorClosed(sensor_impl* sensor);
    const std::vector<sensor_impl*>& OpenSensors() const { return fOpen; }
    uint64_t AddHotplug(hotplug_callback callback);
    void RemoveHotplug(uint64_t id);

private:
    void DeviceChanged(bool arrived, const std::string& path);
    void CheckPresence();

    const bool fOwnThread;
    std::shared_ptr<TLoopState> fState;
    std::thread fThread;
    std::unique_ptr<TCallTarget> fAppTarget;  ///< own_thread = false: the target on the application's thread

    // Event thread only.
    TOwned<TDeviceNotifier> fNotifier;
    std::map<uint64_t, std::shared_ptr<hotplug_callback>> fHotplug;
    uint64_t fNextHotplugId = 1;
    std::vector<sensor_impl*> fOpen;
    TLoopHandle fPresenceTimer = 0;
};

class sensor_impl {
public:
    sensor_impl(std::shared_ptr<context_impl> context, std::string path);
    ~sensor_impl();
    sensor_impl(const sensor_impl&) = delete;
    sensor_impl& operator=(const sensor_impl&) = delete;

    // Event thread only.
    /// Opens the engine's sensor and reads identity and optics. Answers the failure, if any.
    result<void> Open();
    /// Hands the engine sensor's point and picture events to this handle (done by Open; the stream
    /// benchmark feeds a sensor that was never opened).
    void AttachHandlers();
    /// Stops and frees the engine's sensor; wakes next().
    void Close();
    /// The sensor went away: next() answers removed once the queue is empty.
    void MarkRemoved();

    std::shared_ptr<context_impl> Context;
    const std::string Path;
    /// A recording played back (context::open_replay), not a device: set before the handle is made, then
    /// fixed, so any thread may read it.
    bool IsReplay = false;
    sensor_identity Identity;        ///< set by Open, then fixed
    sensor_calibration Calibration;  ///< set by Open, then fixed
    flash_record Flash;              ///< set by Open, then fixed
    accelerometer_calibration Accelerometer;  ///< set by Open, then fixed

    // Event thread only.
    TOwned<TFaceSensor> Engine;
    /// An engine closed from inside its own handler whose release the loop could not take over.
    std::shared_ptr<TOwned<TFaceSensor>> RetiredEngine;
    bool Started = false;
    bool StopOnClose = true;  ///< Close stops a stream that runs
    frame_callback OnFrame;
    frame_callback PendingOnFrame;  ///< set from inside the callback: takes over when it returns
    bool PendingOnFrameSet = false;
    bool InCallback = false;
    TPacketGaps Gaps;
    /// The frame lent to the callback, filled anew for every packet: no frame is built and torn down
    /// per packet on the data path.
    frame Scratch;
    std::shared_ptr<TFaceRecorder> Recorder;
    recording_progress LastRecording;  ///< the figures of the recording that ended last
    std::chrono::steady_clock::time_point SteadyAtOpen;  ///< with WallAtOpen: the wall time of a frame
    std::chrono::system_clock::time_point WallAtOpen;
    std::shared_ptr<TFaceReplay> Replay;  ///< the playback of a replay; null for a device

    // Thread-safe.
    std::atomic<bool> IsOpen{false};
    /// Set by the first close() of the handle: later ones (and the destructor) find it closed. The handle
    /// keeps its pointer to this object until it is destroyed or assigned, so a close() on one thread
    /// never frees what a next() on another is waiting on.
    std::atomic<bool> CloseCalled{false};
    std::atomic<uint64_t> Delivered{0}, Dropped{0}, Lost{0}, Pictures{0}, Points{0};
    std::atomic<size_t> CapacityHint{64};  ///< the queue's capacity, read on the data path without the lock
    /// A replay waits for room in the queue (replay_options::wait_for_queue): next() wakes it.
    std::atomic<bool> WantsRoom{false};

    mutable TMutex Mutex;
    std::condition_variable Changed;
    std::deque<frame> Queue QV_GUARDED_BY(Mutex);
    size_t Capacity QV_GUARDED_BY(Mutex) = 64;
    bool Removed QV_GUARDED_BY(Mutex) = false;
    bool Closed QV_GUARDED_BY(Mutex) = false;
    bool Running QV_GUARDED_BY(Mutex) = false;
    /// How a replay's stream ended (end_of_stream, or the damage that stopped it): next() answers it once
    /// the queue is empty. Cleared when it plays again.
    std::optional<error> Ended QV_GUARDED_BY(Mutex);
    /// next() has something to answer: a frame, or the end of waiting.
    bool ReadyLocked() const QV_REQUIRES(Mutex) { return !Queue.empty() || Removed || Closed || !Running; }

    /// Hands a frame to the callback and the queue, stamped with the host time it was received at.
    /// Event thread only.
    void Deliver(frame& f, std::chrono::steady_clock::time_point hostTime);

private:
    /// The queue's part of Deliver, apart so that a program on the callback alone does not pay for its
    /// stack frame on every packet.
    [[gnu::noinline]] void Enqueue(const frame& f);
    /// The callback set from inside the callback takes over (rare: out of the data path's way).
    [[gnu::noinline]] void TakePendingOnFrame();
    void PointArrived(const TQueuedPoint_V1& point);
    void PictureArrived(const TQVDataPacket_V1& packet, const TBitmap& picture);
};

}  // namespace detail

/// A recording played as a sensor (FaceReplay.cpp): the file decoded a little ahead into owned frames,
/// handed to its sensor_impl's callback and queue at the times the frames' ticks say. Made, driven and
/// ended on the event thread (thread-bound), as every engine object is.
class TFaceReplay : public std::enable_shared_from_this<TFaceReplay> {
public:
    TFaceReplay(std::weak_ptr<detail::sensor_impl> sensor, const replay_options& options);
    ~TFaceReplay();
    TFaceReplay(const TFaceReplay&) = delete;
    TFaceReplay& operator=(const TFaceReplay&) = delete;

    /// Opens the file and makes its decoder the sensor's engine; fills the sensor's identity and optics.
    result<void> Open(detail::sensor_impl& sensor);
    /// Plays on (from the beginning once it has ended).
    result<void> Play();
    /// Pauses; nothing more is delivered until Play.
    void Pause();
    /// Ends the playback for good: the timer stops; the file closes with the object.
    void Close();
    /// next() took a frame while the playback waited for room.
    void RoomMade();
    /// The value the recording notes of a setting; null when it does not note it.
    const setting_value* Noted(const TQVSetting& setting) const;
    /// A setting as a replay has it: the table's row, readable when the recording notes it, never writable.
    setting_spec SpecOf(const TQVSetting& setting) const;
    replay_progress Progress() const;

private:
    /// Delivers what is due, then waits (a timer) for the next frame's time, for room, or for Play.
    void Pump();
    /// Runs Pump at due (at once when it has passed).
    void Schedule(std::chrono::steady_clock::time_point due);
    /// When the frame of this tick is due, from the ticks before it.
    std::chrono::steady_clock::time_point DueOf(std::uint32_t tick, std::chrono::steady_clock::time_point now);
    static bool QueueFull(detail::sensor_impl& sensor);
    /// Decodes reads until a frame is pending. False when the stream ended (Finish was called).
    bool DecodeMore(detail::sensor_impl& sensor);
    /// Takes the file from its beginning again with a fresh decoder; the error when it cannot.
    result<void> Restart(detail::sensor_impl& sensor);
    /// The stream ends: next() answers why once the queue is empty.
    void Finish(detail::sensor_impl& sensor, error why);
    /// The decoder's frames become pending frames.
    void Attach(TFaceSensor& decoder);
    void Take(frame& f);

    std::weak_ptr<detail::sensor_impl> fSensor;
    const replay_options fOptions;
    TMessageLoop* fLoop = nullptr;
    std::string fPath;
    std::unique_ptr<TRecordReader> fReader;
    recording_info fInfo;
    std::map<const TQVSetting*, setting_value> fNoted;
    std::deque<frame> fPending;  ///< decoded, not yet delivered
    TPacketGaps fGaps;           ///< of this pass over the file
    TLoopHandle fTimer = 0;
    bool fPlaying = false;
    bool fEnded = false;
    bool fClosed = false;
    bool fPumping = false;
    // Pacing: when the head frame is due, from the ticks of the frames before it.
    bool fAnchored = false;
    bool fHeadTimed = false;
    std::uint32_t fLastTick = 0;
    std::chrono::steady_clock::time_point fLastDue;
    std::chrono::steady_clock::time_point fHeadDue;
    // Counters of Progress().
    std::uint64_t fFrames = 0;
    std::uint64_t fFramesAtPassStart = 0;  ///< fFrames when this pass over the file began
    std::uint64_t fPasses = 0;
    std::optional<error> fFailure;
    std::uint64_t fLostBefore = 0;  ///< packets lost in earlier passes (each pass counts its own gaps)
};

}  // namespace qv

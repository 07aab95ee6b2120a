// SPDX-License-Identifier: Apache-2.0
// Recordings through the face: a writer attached to an open sensor and a reader that decodes a file
// into frames. What knows the file format (core/RecordFile) is here, and the decoding is shared with
// the replay (FaceReplay.cpp), which plays a file as a sensor.
#include "qvsensor/api/FaceEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "qvsensor/core/RecordFile.h"
#include "qvsensor/sensor/OrlixUsbQVAiming.h"
#include "qvsensor/sensor/OrlixSerials.h"

// Compilation fails if the two limits differ. The bound that CheckRecordingOptions enforces on
// read_size is therefore the one the file format reads with.
static_assert(qv::max_recording_read == qv::kMaxRecordRead, "the API's largest read is the file format's");

namespace qv {

/// The file of a running recording: the header, then each raw read behind its checked length. The first
/// failed write ends it; the error is told when it is stopped, and by Progress() before.
class TFaceRecorder {
public:
    // The recorder owns file from here on; the destructor closes it through Close.
    explicit TFaceRecorder(std::FILE* file) : fFile(file) {}
    ~TFaceRecorder() { Close(); }
    TFaceRecorder(const TFaceRecorder&) = delete;
    TFaceRecorder& operator=(const TFaceRecorder&) = delete;

    // Zero-size writes are skipped. After the first failed write, nothing more is written and
    // fBytes stops growing. fBytes counts only the calls that wrote all their bytes.
    void Write(const void* data, size_t size) {
        if (fFile == nullptr || !fError.empty() || size == 0) return;
        if (std::fwrite(data, 1, size, fFile) != size) {
            fError = std::strerror(errno);
            return;
        }
        fBytes += size;
    }
    /// Closes the file; the first error of a write or of the close, or "".
    std::string Close() {
        // Calling this twice is harmless: fFile is cleared, so a second call only returns the
        // stored error. A close error is kept only when no write error came first.
        if (fFile != nullptr) {
            if (std::fclose(fFile) != 0 && fError.empty()) fError = std::strerror(errno);
            fFile = nullptr;
        }
        return fError;
    }
    // running stays true until Close. failure is set as soon as any write or the close has failed,
    // even while the recording is still running.
    recording_progress Progress() const {
        recording_progress p;
        p.running = fFile != nullptr;
        p.bytes = fBytes;
        if (!fError.empty()) p.failure = error{errc::io_error, "the recording ended early: " + fError};
        return p;
    }

private:
    std::FILE* fFile;
    std::string fError;
    uint64_t fBytes = 0;
};

namespace {

/// Starts writing the recording of sensor into file (which the recorder then owns).
std::shared_ptr<TFaceRecorder> StartRecorder(TFaceSensor& sensor, std::FILE* file) {
    // The caller holds the shared pointer, while the raw-read handler keeps only a raw pointer to
    // the recorder. StopFaceRecording must therefore clear the handler before the last shared
    // pointer goes.
    auto recorder = std::make_shared<TFaceRecorder>(file);
    // The header carries the sensor's flash record, calibration, aiming and settings, so that a reader
    // computes the millimetres this sensor gives.
    TRecordHeader h = SensorRecordHeader(sensor, sensor.IsWinUsb(), SensorAiming(sensor));
    // Wall-clock milliseconds since the epoch, which OpenRecordingFile turns back into a
    // system_clock time point.
    h.StartTimeMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const std::vector<uint8_t> header = EncodeRecordHeader(h);
    // The header is written before the handler is attached, so every read follows it in the file.
    recorder->Write(header.data(), header.size());
    TFaceRecorder* writer = recorder.get();
    // Each raw read becomes a length record from EncodeReadRecordHeader followed by the bytes. A
    // 512-byte read writes the encoded length of 512, then the 512 bytes.
    sensor.OnRawRead([writer](const uint8_t* data, uint32_t size) {
        const auto length = EncodeReadRecordHeader(size);
        writer->Write(length.data(), length.size());
        writer->Write(data, size);
    });
    return recorder;
}

}  // namespace

result<std::shared_ptr<TFaceRecorder>> StartFaceRecording(TFaceSensor& sensor, const std::string& path) {
    // With the "x" flag, fopen fails when the file already exists, and errno gives the reason in
    // the message.
    std::FILE* file = std::fopen(path.c_str(), "wbx");  // never over an existing file
    if (file == nullptr) return error{errc::bad_file, "cannot create " + path + ": " + std::strerror(errno)};
    return StartRecorder(sensor, file);
}

result<std::shared_ptr<TFaceRecorder>> StartFaceRecordingTo(TFaceSensor& sensor, int fd) {
    // A negative descriptor, one that F_GETFL rejects, or one whose access mode is read-only is
    // refused before anything is duplicated.
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return error{errc::bad_file, "descriptor " + std::to_string(fd) + " is not open for writing"};
    // The descriptor is duplicated with close-on-exec, so the recorder's fclose closes only the
    // copy and the caller's fd stays open. errno is saved before close, which may change it.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* file = own >= 0 ? ::fdopen(own, "wb") : nullptr;
    if (file == nullptr) {
        const int why = errno;
        if (own >= 0) ::close(own);
        return error{errc::bad_file, "cannot write to descriptor " + std::to_string(fd) + ": " + std::strerror(why)};
    }
    return StartRecorder(sensor, file);
}

// The handler is detached first, so no read can try to write after the file is closed. The result
// is the first write or close error, if there was one.
result<void> StopFaceRecording(TFaceSensor& sensor, TFaceRecorder& recorder) {
    sensor.OnRawRead(nullptr);
    if (const std::string failed = recorder.Close(); !failed.empty())
        return error{errc::io_error, "the recording ended early: " + failed};
    return {};
}

recording_progress FaceRecordingProgress(const TFaceRecorder& recorder) { return recorder.Progress(); }

// Every option is validated before any file is opened, and unset options pass. Refused cases
// include a read size of 0 or above the limit, only one centre coordinate, a NaN or infinite
// centre, and a working distance that is 0, negative, NaN or infinite. The negated form also
// catches NaN.
result<void> CheckRecordingOptions(const recording_options& o) {
    if (o.transport && *o.transport != transport::driver && *o.transport != transport::winusb)
        return error{errc::invalid_argument, "a recording is read as driver or winusb"};
    if (o.read_size && (*o.read_size < 1 || *o.read_size > max_recording_read))
        return error{errc::invalid_argument, "the read size is " + std::to_string(*o.read_size) + " bytes: 1 to " +
                                                 std::to_string(max_recording_read) + " are read"};
    if (o.centre_x_px.has_value() != o.centre_y_px.has_value())
        return error{errc::invalid_argument, "the aiming centre takes both coordinates, or neither"};
    if ((o.centre_x_px && !std::isfinite(*o.centre_x_px)) || (o.centre_y_px && !std::isfinite(*o.centre_y_px)))
        return error{errc::invalid_argument, "the aiming centre is not a finite number of pixels"};
    if (o.working_distance_mm && !(std::isfinite(*o.working_distance_mm) && *o.working_distance_mm > 0))
        return error{errc::invalid_argument, "the working distance is a finite number of millimetres above 0"};
    return {};
}

// If the open fails, info is left as it was. Otherwise it is reset first, so a headerless file
// leaves every header field at its default.
result<void> OpenRecordingFile(TRecordReader& reader, const std::string& path, recording_info& info,
                               const recording_options& options) {
    if (!reader.Open(path)) return error{errc::bad_file, reader.Error()};
    const TRecordHeader& h = reader.Header();
    info = recording_info{};
    info.has_header = reader.HasHeader();
    if (info.has_header) {
        std::copy(h.Serial.begin(), h.Serial.end(), info.serial_bytes.begin());
        info.serial = SerialNumToStr(info.serial_bytes);
        info.hardware = h.HardwareVersion;
        info.firmware = h.FirmwareVersion;
        info.protocol_major = h.ProtocolMajor;
        info.protocol_minor = h.ProtocolMinor;
        info.model_code = h.Model;
        info.transport = h.Transport == TRecordTransport::WinUsb ? transport::winusb : transport::driver;
        info.start_time = std::chrono::system_clock::time_point(std::chrono::milliseconds(h.StartTimeMs));
    }
    // A transport given in the options overrides the one the file reports.
    const TRecordTransport as = !options.transport ? reader.Transport()
                                : *options.transport == transport::winusb ? TRecordTransport::WinUsb
                                                                          : TRecordTransport::Driver;
    // Without a read size, 10240 is passed. The third argument tells Cut whether the caller chose
    // the size.
    reader.Cut(as, options.read_size.value_or(10240), options.read_size.has_value());
    return {};
}

namespace {

// Any other text, the empty string included, is reported as assumed.
aiming_origin OriginOf(const std::string& from) {
    return from == "options" ? aiming_origin::options : from == "recording" ? aiming_origin::recording : aiming_origin::assumed;
}

}  // namespace

TOwned<TFaceSensor> MakeRecordingDecoder(const TRecordReader& reader, recording_info& info,
                                         const recording_options& options, recording_aiming* chosen) {
    const TRecordHeader& h = reader.Header();
    // With an empty path the decoder is never opened; it only decodes the bytes fed to it. The
    // protocol version comes from the options if given, else from the header, else from the fixed
    // default below.
    TOwned<TFaceSensor> decoder = TComponent::Make<TFaceSensor>(std::string());
    // A file without a header is taken as the current protocol.
    if (options.protocol_major)
        decoder->AssumeProtocolVersion(*options.protocol_major, options.protocol_minor);
    else
        decoder->AssumeProtocolVersion(info.has_header ? h.ProtocolMajor : uint16_t{18},
                                       info.has_header ? h.ProtocolMinor : uint16_t{0});
    // The points are computed with the optics the recording carries (else the built-in ones, said to be
    // assumed), as the live host computed them, under the caller's.
    const TRecordHeader* header = info.has_header ? &h : nullptr;
    TAimingOverride user;
    user.CenterX = options.centre_x_px;
    user.CenterY = options.centre_y_px;
    user.Distance = options.working_distance_mm;
    // The flags that follow are true only where the From string is "recording", so a value from
    // the caller or the built-ins reports false. The lens distance and the millimetre centre
    // follow the centre's origin. mm_per_pixel follows the distance's origin. The pixel size is
    // always reported false.
    const TAimingChoice choice = ReplayAiming(header, user);
    const TRecordAiming& aiming = choice.Aiming;
    PrepareReplaySensor(*decoder, header, aiming);
    const bool centre = choice.CenterFrom == "recording";
    const bool distance = choice.DistanceFrom == "recording";
    info.calibration.centre_x_px = {aiming.CenterX, centre};
    info.calibration.centre_y_px = {aiming.CenterY, centre};
    info.calibration.working_distance_mm = {aiming.WorkingDistance, distance};
    info.calibration.lens_distance_mm = {aiming.LensDistance, centre};
    // Read after PrepareReplaySensor, so the millimetres one pixel spans reflect the chosen
    // aiming.
    info.calibration.mm_per_pixel = {decoder->PixelToMM(1.0), distance};
    info.calibration.pixel_size_mm = {decoder->PixelSize(), false};
    info.calibration.centre_x_mm = {decoder->CenterX(), centre};
    info.calibration.centre_y_mm = {decoder->CenterY(), centre};
    // chosen is optional. The frame reader passes none, while the raw reader passes its
    // Info.aiming.
    if (chosen != nullptr) {
        *chosen = recording_aiming{aiming.CenterX,         aiming.CenterY,           aiming.WorkingDistance,
                                   aiming.LensDistance,    decoder->PixelToMM(1.0),  OriginOf(choice.CenterFrom),
                                   OriginOf(choice.DistanceFrom)};
    }
    return decoder;
}

// WinUsb reads go to DoData straight from the span. Driver reads are copied into a new owned
// block, because DataReceived takes the buffer by move. An empty driver read is skipped.
void DecodeRecordedRead(const TRecordReader& reader, TFaceSensor& decoder) {
    const std::span<const uint8_t> read = reader.Read();
    if (reader.Transport() == TRecordTransport::WinUsb) {
        decoder.DoData(read.data(), static_cast<uint32_t>(read.size()));
    } else if (!read.empty()) {
        TDataBlock block(new uint8_t[read.size()]);
        std::memcpy(block.get(), read.data(), read.size());
        decoder.DataReceived(std::move(block), static_cast<int32_t>(read.size()));
    }
}

namespace detail {

/// A recorded file decoded on the context's event thread by a sensor object that is never opened.
class recording_impl {
public:
    // Holds the context, as the raw reader does, so the destructor can still close the decoder on
    // the event thread.
    explicit recording_impl(std::shared_ptr<context_impl> context) : Context(std::move(context)) {}

    // Event thread only.
    result<void> Open(const std::string& path, const recording_options& options) {
        if (result<void> opened = OpenRecordingFile(Reader, path, Info, options); !opened) return opened;
        Decoder = MakeRecordingDecoder(Reader, Info, options);
        // A point yields a frame only when FrameOfPoint accepts it. A picture always builds one,
        // though Take may still drop it.
        Decoder->OnNewPoint([this](TObject*, PQueuedPoint p) {
            frame f;
            if (FrameOfPoint(*p, f)) Take(f);
        });
        Decoder->OnImage([this](TObject*, PQVDataPacket packet, TBitmap* picture) {
            frame f;
            FrameOfPicture(*packet, *picture, Decoder->LastQP(), f);
            Take(f);
        });
        return {};
    }

    // Queued frames are returned first, and a new read is decoded only when the queue is empty;
    // one read may queue several frames. A deferred error is given only once the queue is drained.
    // A read error met here is returned at once and ends the stream, so later calls give
    // end_of_stream.
    result<frame> Next() {
        if (Pending.empty() && Deferred) {
            error failed = std::move(*Deferred);
            Deferred.reset();
            return failed;
        }
        while (Pending.empty()) {
            if (Ended) return error{errc::end_of_stream, "the recording has no more frames"};
            switch (Reader.Next()) {
                case TRecordReader::TNext::End: Ended = true; continue;
                case TRecordReader::TNext::Error: Ended = true; return error{errc::bad_file, Reader.Error()};
                case TRecordReader::TNext::Read: break;
            }
            DecodeRecordedRead(Reader, *Decoder);
        }
        frame f = std::move(Pending.front());
        Pending.pop_front();
        return f;
    }

    /// Up to max frames; an error after the first is kept for the next call.
    result<std::vector<frame>> NextFrames(size_t max) {
        std::vector<frame> frames;
        while (frames.size() < max) {
            result<frame> f = Next();
            if (!f) {
                if (frames.empty()) return f.error();
                if (f.error().code != errc::end_of_stream) Deferred = f.error();
                break;
            }
            frames.push_back(std::move(*f));
        }
        return frames;
    }

    void Close() {
        if (Decoder) {
            Decoder->OnNewPoint(nullptr);
            Decoder->OnImage(nullptr);
        }
        Decoder.reset();
    }

    std::shared_ptr<context_impl> Context;
    recording_info Info;

private:
    // The host times mark when the frame was decoded, not when it was recorded. Only frames for
    // which OwnPicture returns true are queued.
    void Take(frame& f) {
        f.host_time = std::chrono::steady_clock::now();
        f.host_wall_time = std::chrono::system_clock::now();
        if (OwnPicture(f)) Pending.push_back(std::move(f));
    }

    TRecordReader Reader;
    TOwned<TFaceSensor> Decoder;
    std::deque<frame> Pending;
    std::optional<error> Deferred;  ///< the failure that ended a batch of NextFrames, told next
    bool Ended = false;
};

}  // namespace detail

recording_reader::recording_reader() noexcept = default;
recording_reader::recording_reader(std::shared_ptr<detail::recording_impl> impl) noexcept : fImpl(std::move(impl)) {}
recording_reader::recording_reader(recording_reader&&) noexcept = default;
// The old impl is moved into a local, whose destructor closes it on the event thread before the
// new impl takes its place.
recording_reader& recording_reader::operator=(recording_reader&& other) noexcept {
    if (this != &other) {
        recording_reader old(std::move(*this));
        fImpl = std::move(other.fImpl);
    }
    return *this;
}
// A reader without an impl has nothing to close. Otherwise the decoder's handlers are detached on
// the event thread that ran them.
recording_reader::~recording_reader() {
    if (!fImpl) return;
    detail::recording_impl* r = fImpl.get();
    fImpl->Context->Call([r] { r->Close(); });
}

result<recording_info> recording_reader::info() const {
    if (!fImpl) return error{errc::closed, "an empty recording reader"};
    return fImpl->Info;
}

// answer stays the preset closed error unless the lambda runs on the event thread.
result<frame> recording_reader::next() {
    if (!fImpl) return error{errc::closed, "an empty recording reader"};
    result<frame> answer = error{errc::closed, "the context has ended"};
    detail::recording_impl* r = fImpl.get();
    fImpl->Context->Call([&] { answer = r->Next(); });
    return answer;
}

// A max_frames of 0 is refused before the context is involved. Batching and the deferred error are
// handled in NextFrames.
result<std::vector<frame>> recording_reader::next_frames(std::size_t max_frames) {
    if (!fImpl) return error{errc::closed, "an empty recording reader"};
    if (max_frames == 0) return error{errc::invalid_argument, "next_frames: at least 1 frame"};
    result<std::vector<frame>> answer = error{errc::closed, "the context has ended"};
    detail::recording_impl* r = fImpl.get();
    fImpl->Context->Call([&] { answer = r->NextFrames(max_frames); });
    return answer;
}

// Same as the overload below with default options, which leave every choice to the file.
result<recording_reader> context::open_recording(const std::string& path) const { return open_recording(path, {}); }

// The options are checked before any work is done, and the file is opened on the event thread. On
// failure the new impl is simply dropped and no reader is returned.
result<recording_reader> context::open_recording(const std::string& path, const recording_options& options) const {
    if (!fImpl) return error{errc::closed, "an empty context"};
    if (result<void> checked = CheckRecordingOptions(options); !checked) return checked.error();
    auto impl = std::make_shared<detail::recording_impl>(fImpl);
    result<void> opened = error{errc::closed, "the context has ended"};
    detail::recording_impl* r = impl.get();
    fImpl->Call([&] { opened = r->Open(path, options); });
    if (!opened) return opened.error();
    return recording_reader(std::move(impl));
}

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
// A recording in its raw form: the decoder's packet, point and picture events and its log lines, as
// plain values in the order they fired. The file is opened and decoded as the frame reader does it
// (FaceRecording.cpp).
#include "qvsensor/api/FaceEngine.h"

#include <algorithm>
#include <optional>

#include "qvsensor/core/DebugOutput.h"

namespace qv {
namespace {

// Copies each field of the engine's version-1 packet into the API's plain struct one to one. The
// event therefore holds no reference to the engine's packet once the handler returns.
raw_packet RawPacketOf(const TQVDataPacket_V1& p) {
    raw_packet r;
    r.packet_id = p.bPacketId;
    r.packet_size = p.dwPacketSize;
    r.start_x = p.wStartX;
    r.start_y = p.wStartY;
    r.bitmap_x = p.wBitmapX;
    r.bitmap_y = p.wBitmapY;
    r.image_width = p.wImageWidth;
    r.image_height = p.wImageHeight;
    r.average_black = p.wAverageBlack;
    r.x_px = p.X;
    r.y_px = p.Y;
    r.scale = p.Scale;
    r.shutter_width = p.wShutterWidth;
    r.packet_index = p.wPacketIndex;
    r.timer = p.dwTimer;
    r.axis_x = p.wAxisX;
    r.axis_y = p.wAxisY;
    r.axis_z = p.wAxisZ;
    r.acc_value = p.dwAccValue;
    r.analog_gain = p.wAnalogGain;
    r.image_found = p.bImageFound;
    r.row_bin = p.bRowBin;
    r.shock_phase = p.dwShockPhase;
    r.shock_value = p.dwShockValue;
    r.shock_edge_value = p.wShockEdgeValue;
    r.shock_edge_start = p.wShockEdgeStart;
    r.shock_pre_sum = p.dwShockPreSum;
    r.piezo_state = p.bPiezoState;
    r.temperature_c = p.fTemperature;
    r.extra_size = p.dwExtraDataSize;
    r.vref = p.bVref;
    return r;
}

// Copies the queued point field by field in the same way. Of the x and y arrays, only the first
// element is taken.
raw_point RawPointOf(const TQueuedPoint_V1& q) {
    raw_point r;
    r.counter = q.dwCounter;
    r.sample_counter = q.dwSampleCounter;
    r.x_px = q.x[0];
    r.y_px = q.y[0];
    r.x_mm = q.xmm;
    r.y_mm = q.ymm;
    r.mic = q.mic;
    r.mic_index = q.micidx;
    r.angle_rad = q.angle;
    r.scale = q.scale;
    r.target_index = q.targetindex;
    r.valid = q.valid;
    r.visible_distance_mm = q.VisibleDistance;
    r.off_scale = q.OffScale;
    r.off_scale_bits = q.OffScaleBits;
    return r;
}

}  // namespace

namespace detail {

/// A recorded file decoded on the context's event thread by a sensor object that is never opened; its
/// events gather in the chunk being decoded.
class raw_recording_impl {
public:
    // Holds the context so that it outlives this impl, because the reader's destructor still calls
    // into the context to close the decoder.
    explicit raw_recording_impl(std::shared_ptr<context_impl> context) : Context(std::move(context)) {}

    // Event thread only.
    result<void> Open(const std::string& path, const recording_options& options) {
        // On failure nothing else is set up and Decoder stays empty. A headerless file gets zero
        // for its format version and start time, and no aiming.
        if (result<void> opened = OpenRecordingFile(Reader, path, Info.recording, options); !opened) return opened;
        // Info.aiming receives the aiming the decoder settled on, including where its centre and
        // distance came from.
        Decoder = MakeRecordingDecoder(Reader, Info.recording, options, &Info.aiming);
        const TRecordHeader& h = Reader.Header();
        Info.format_version = Info.recording.has_header ? h.FormatVersion : uint16_t{0};
        Info.start_time_ms = Info.recording.has_header ? h.StartTimeMs : uint64_t{0};
        Info.carries_aiming = Info.recording.has_header && h.Aiming.has_value();
        Info.protocol_major = Decoder->ProtocolVersionMajor();
        Info.protocol_minor = Decoder->ProtocolVersionMinor();
        Info.transport = Reader.Transport() == TRecordTransport::WinUsb ? transport::winusb : transport::driver;
        // Every handler appends, through Add, to the chunk that Next is filling at that moment.
        // They fire only from DecodeRecordedRead inside Next's loop, where Chunk points at a live
        // chunk.
        Decoder->OnPacket([this](TObject*, PQVDataPacket p) {
            raw_event& e = Add(raw_event_kind::packet);
            e.packet = RawPacketOf(*p);
        });
        Decoder->OnNewPoint([this](TObject*, PQueuedPoint q) {
            raw_event& e = Add(raw_event_kind::point);
            e.point = RawPointOf(*q);
        });
        Decoder->OnImage([this](TObject*, PQVDataPacket p, TBitmap* picture) {
            raw_event& e = Add(raw_event_kind::picture);
            e.packet = RawPacketOf(*p);
            // The picture's rows, packed: the engine's bitmap is reused for the next picture.
            const auto width = static_cast<size_t>(std::max(picture->Width(), 0));
            const auto height = static_cast<size_t>(std::max(picture->Height(), 0));
            std::shared_ptr<uint8_t[]> bytes(new uint8_t[std::max<size_t>(width * height, 1)]);
            for (size_t row = 0; row < height; ++row)
                std::copy_n(picture->ScanLine(static_cast<int32_t>(row)), width, bytes.get() + row * width);
            // Rows are packed, so the stride passed is the width itself. The span points into
            // bytes, and e.storage keeps that buffer alive for as long as the event exists.
            e.picture = picture_view{static_cast<uint16_t>(width), static_cast<uint16_t>(height), width, p->bRowBin,
                                     std::span<const uint8_t>(bytes.get(), width * height)};
            e.storage = std::move(bytes);
        });
        return {};
    }

    // Decodes up to maxReads reads into one chunk. If a read error ends a chunk that already has
    // reads, the chunk is returned and the error is given by the following call; after that the
    // result is always end_of_stream. Example: with maxReads 4 and an error on the third read, the
    // call returns 2 reads, then bad_file, then end_of_stream.
    result<raw_chunk> Next(size_t maxReads) {
        if (Deferred) {
            error failed = std::move(*Deferred);
            Deferred.reset();
            return failed;
        }
        if (Ended) return error{errc::end_of_stream, "the recording has no more reads"};
        raw_chunk chunk;
        // Chunk points at this local only for the loop below. It is cleared afterwards so that the
        // handlers never append to a chunk that no longer exists.
        Chunk = &chunk;
        {
            // The decoder's lines are part of what the stream gave, in order with its events.
            const TThreadLogDiversion lines([this](TLogLevel level, std::string_view line) {
                raw_event& e = Add(raw_event_kind::diagnostic);
                e.level = static_cast<log_level>(level);
                e.text = line;
            });
            while (chunk.reads < maxReads && !Ended) {
                switch (Reader.Next()) {
                    // continue re-tests the loop condition, which now fails because Ended is set.
                    case TRecordReader::TNext::End: Ended = true; continue;
                    case TRecordReader::TNext::Error:
                        Ended = true;
                        Deferred = error{errc::bad_file, Reader.Error()};
                        continue;
                    case TRecordReader::TNext::Read: break;
                }
                ++chunk.reads;
                // bytes counts the raw bytes of each read taken from the file, before decoding.
                chunk.bytes += Reader.Read().size();
                DecodeRecordedRead(Reader, *Decoder);
            }
        }
        Chunk = nullptr;
        if (chunk.reads == 0) {
            if (Deferred) {
                error failed = std::move(*Deferred);
                Deferred.reset();
                return failed;
            }
            return error{errc::end_of_stream, "the recording has no more reads"};
        }
        return chunk;
    }

    // The handlers capture this impl. They are detached before the decoder is destroyed, so the
    // decoder keeps no callback that refers to this object.
    void Close() {
        if (Decoder) {
            Decoder->OnPacket(nullptr);
            Decoder->OnNewPoint(nullptr);
            Decoder->OnImage(nullptr);
        }
        Decoder.reset();
    }

    std::shared_ptr<context_impl> Context;
    raw_recording_info Info;

private:
    // Valid only while Chunk is set, which means only from the handlers while Next is running.
    raw_event& Add(raw_event_kind kind) {
        raw_event& e = Chunk->events.emplace_back();
        e.kind = kind;
        return e;
    }

    TRecordReader Reader;
    TOwned<TFaceSensor> Decoder;
    raw_chunk* Chunk = nullptr;     ///< the chunk being decoded; set only inside Next
    std::optional<error> Deferred;  ///< the failure that ended a chunk, told by the next call
    bool Ended = false;
};

}  // namespace detail

raw_recording_reader::raw_recording_reader() noexcept = default;
raw_recording_reader::raw_recording_reader(std::shared_ptr<detail::raw_recording_impl> impl) noexcept
    : fImpl(std::move(impl)) {}
raw_recording_reader::raw_recording_reader(raw_recording_reader&&) noexcept = default;
// The current impl is first moved into a local. Its destructor then runs, closing it on the event
// thread, before this call returns. Self-assignment changes nothing.
raw_recording_reader& raw_recording_reader::operator=(raw_recording_reader&& other) noexcept {
    if (this != &other) {
        raw_recording_reader old(std::move(*this));
        fImpl = std::move(other.fImpl);
    }
    return *this;
}
// Close goes through the context's Call so that the decoder is torn down on the event thread,
// where it was used. A default or moved-from reader has no impl and does nothing here.
raw_recording_reader::~raw_recording_reader() {
    if (!fImpl) return;
    detail::raw_recording_impl* r = fImpl.get();
    fImpl->Context->Call([r] { r->Close(); });
}

result<raw_recording_info> raw_recording_reader::info() const {
    if (!fImpl) return error{errc::closed, "an empty recording reader"};
    return fImpl->Info;
}

// answer is captured by reference and stays the preset closed error unless the lambda runs on the
// event thread. A max_reads of 0 is refused before the context is involved.
result<raw_chunk> raw_recording_reader::next(std::size_t max_reads) {
    if (!fImpl) return error{errc::closed, "an empty recording reader"};
    if (max_reads == 0) return error{errc::invalid_argument, "next: at least 1 read"};
    result<raw_chunk> answer = error{errc::closed, "the context has ended"};
    detail::raw_recording_impl* r = fImpl.get();
    fImpl->Context->Call([&] { answer = r->Next(max_reads); });
    return answer;
}

// Options are checked on the calling thread before any file is touched. The file is then opened on
// the event thread, and a reader is handed out only if that succeeds.
result<raw_recording_reader> context::open_raw_recording(const std::string& path,
                                                         const recording_options& options) const {
    if (!fImpl) return error{errc::closed, "an empty context"};
    if (result<void> checked = CheckRecordingOptions(options); !checked) return checked.error();
    auto impl = std::make_shared<detail::raw_recording_impl>(fImpl);
    result<void> opened = error{errc::closed, "the context has ended"};
    detail::raw_recording_impl* r = impl.get();
    fImpl->Call([&] { opened = r->Open(path, options); });
    if (!opened) return opened.error();
    return raw_recording_reader(std::move(impl));
}

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The pipe readers of the generic (WinUSB) driver's role, over the device's transport object
/// (transport/DeviceTransport.h): TWinUsbBulkPipeReader keeps sixteen reads in flight on one IN pipe (bulk
/// or interrupt) and hands every completed transfer, as a fresh heap block, to a callback on the thread
/// that created the reader; TWinUsbLoopPipeReader serves the same reads from that thread's loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "qvsensor/transport/DeviceTransport.h"
#include "qvsensor/usb/LoopReader.h"
#include "qvsensor/usb/WorkerThread.h"

namespace qv {

/// Receives one transfer; the callback owns the block (BufferLength at least 1).
using TWinUsbPipeReadDataEvent = std::function<void(TObject* Sender, std::unique_ptr<uint8_t[]> Buffer, uint32_t BufferLength)>;

/// Keeps fNumberOfRequests reads of one maximum packet each in flight on an IN pipe.
///
/// Loop: fill (issue idle requests until 16 are in flight), wait for the oldest completed one (or the
/// stop event), hand it over, re-issue it at the end of the in-flight list; so data reaches OnRead in
/// pipe order. Read errors follow HandleReadError: 2, 6, 22, 995 and 1617 (the device is gone) end the
/// reader; 31 resets the pipe and goes on; any other is written to the debug output as "Error <code>"
/// and the read is issued again, but MAX_REPEATED_READ_ERRORS of them in a row without a delivery end
/// the reader, and each fill pass looks at the stop flag before every issue. On the way out the pipe is
/// aborted and every read still in flight is waited for before the buffers are released.
///
/// Thread contract: thread-bound: construct, Resume, Stop and destroy on one thread (the one whose loop runs OnRead).
/// The transport belongs to the device object and must outlive the reader.
class TWinUsbBulkPipeReader : public CThread {
public:
    static constexpr int32_t NUMBER_OF_REQUESTS = 16;
    static constexpr uint32_t MAX_REPEATED_READ_ERRORS = 2 * NUMBER_OF_REQUESTS;

    TWinUsbBulkPipeReader(TDeviceTransport& Transport, const WINUSB_PIPE_INFORMATION* PipeInfo,
                          TWinUsbPipeReadDataEvent OnRead, bool SynchronizeThread);
    /// Stops the reader first.
    ~TWinUsbBulkPipeReader() override;

    int32_t Execute() override;
    /// Sets the stop flag, aborts the pipe and waits until the worker has ended.
    void Stop();

    uint8_t PipeID() const { return bPipeID; }
    uint16_t MaxPacketSize() const { return fMaxPacketSize; }
    /// The last error the loop saw; 0 after each delivered read. Thread-safe.
    uint32_t LastError() const { return fLastError.load(); }

private:
    struct TPipeReadRequest;
    bool SubmitNextIdle();
    bool SubmitRequest(TPipeReadRequest& request);
    bool CompleteRequest(TPipeReadRequest& request);
    bool HandleReadError();
    void HandOver(TPipeReadRequest& request);
    void DrainAndRelease();

    TDeviceTransport& fTransport;
    const uint8_t bPipeID;
    const uint16_t fMaxPacketSize;
    std::atomic<uint32_t> fLastError{0};
    const TWinUsbPipeReadDataEvent fOnRead;
    std::atomic<bool> fSynchronizeThread;
    const int32_t fNumberOfRequests = NUMBER_OF_REQUESTS;

    TDeviceEvent fStopEvent;
    bool fStopping = false;  ///< constructing thread: Stop ran
    // Worker state of Execute.
    std::unique_ptr<TPipeReadRequest[]> fRequests;
    std::vector<TPipeReadRequest*> fInFlight;
    bool fEnd = false;
    uint32_t fRepeatedErrors = 0;
};

/// Receives one transfer's bytes (at least one), lent for the call.
using TWinUsbPipeLentDataEvent = std::function<void(TObject* Sender, std::span<const uint8_t> Data)>;

/// The same sixteen reads of one maximum packet each on an IN pipe, served from the creating thread's
/// message loop (TLoopReader) instead of a worker thread: completed transfers reach OnRead in pipe order,
/// their bytes lent (the request is issued again once OnRead has returned), while the other fifteen stay
/// in flight. Pipe set-up (AUTO_CLEAR_STALL, RAW_IO, reset) and the read errors are those of
/// TWinUsbBulkPipeReader; after a stop nothing more is delivered.
///
/// Thread contract: thread-bound: create, Start, Stop and destroy on the thread whose loop runs OnRead. The transport
/// belongs to the device object and must outlive the reader.
class TWinUsbLoopPipeReader : public TObject {
public:
    static constexpr uint32_t NUMBER_OF_REQUESTS = TWinUsbBulkPipeReader::NUMBER_OF_REQUESTS;

    TWinUsbLoopPipeReader(TDeviceTransport& Transport, const WINUSB_PIPE_INFORMATION* PipeInfo,
                          TWinUsbPipeLentDataEvent OnRead);
    /// Stops the reader first.
    ~TWinUsbLoopPipeReader() override;

    /// Sets the pipe up and issues the reads. False when nothing could be started.
    bool Start();
    /// Aborts the pipe and waits for every read in flight.
    void Stop();

    uint8_t PipeID() const { return bPipeID; }
    uint16_t MaxPacketSize() const { return fMaxPacketSize; }
    uint32_t LastError() const { return fReader ? fReader->LastError() : 0; }
    bool Running() const { return fReader && fReader->Running(); }

private:
    bool HandleReadError(uint32_t error);

    TDeviceTransport& fTransport;
    const uint8_t bPipeID;
    const uint16_t fMaxPacketSize;
    const TWinUsbPipeLentDataEvent fOnRead;
    std::unique_ptr<TLoopReader> fReader;
};

}  // namespace qv

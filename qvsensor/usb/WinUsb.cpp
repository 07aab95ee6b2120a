// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/WinUsb.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"

namespace qv {

// ---- TWinUsbBulkPipeReader -------------------------------------------------------------------

struct TWinUsbBulkPipeReader::TPipeReadRequest {
    // While Active, the buffer and o belong to the transport's read and must not be freed or
    // reissued.
    std::unique_ptr<uint8_t[]> Buffer;
    uint32_t BufferSize = 0;
    uint8_t Index = 0;
    bool Active = false;  ///< a read is in flight for this request
    TOverlapped o;
    uint32_t LengthTransferred = 0;
};

// Without PipeInfo, the reader gets pipe 0 and a packet size of 0.
TWinUsbBulkPipeReader::TWinUsbBulkPipeReader(TDeviceTransport& Transport,
                                             const WINUSB_PIPE_INFORMATION* PipeInfo, TWinUsbPipeReadDataEvent OnRead,
                                             bool SynchronizeThread)
    : fTransport(Transport),
      bPipeID(PipeInfo ? PipeInfo->PipeId : 0),
      fMaxPacketSize(PipeInfo ? PipeInfo->MaximumPacketSize : 0),
      fOnRead(std::move(OnRead)),
      fSynchronizeThread(SynchronizeThread) {}

TWinUsbBulkPipeReader::~TWinUsbBulkPipeReader() { Stop(); }

// fStopping makes a second call do nothing. The stop flag is set, then the event wakes the wait,
// then the abort completes the reads; Wait returns after Execute has drained.
void TWinUsbBulkPipeReader::Stop() {
    if (fStopping) return;
    fStopping = true;
    CThread::Stop();
    fStopEvent.Set();
    fTransport.AbortPipe(bPipeID);  // completes every read in flight
    Wait();
}

int32_t TWinUsbBulkPipeReader::Execute() {
    // The requests are made on the reader thread, each with one packet-sized buffer. A failed
    // allocation leaves Buffer null, which SubmitRequest reports as ERROR_NOT_ENOUGH_MEMORY.
    fRequests = std::make_unique<TPipeReadRequest[]>(static_cast<size_t>(fNumberOfRequests));
    for (int32_t i = 0; i < fNumberOfRequests; ++i) {
        TPipeReadRequest& request = fRequests[static_cast<size_t>(i)];
        request.BufferSize = fMaxPacketSize;
        request.Buffer.reset(new (std::nothrow) uint8_t[fMaxPacketSize ? fMaxPacketSize : 1]);
        request.Index = static_cast<uint8_t>(i);
    }
    fInFlight.reserve(static_cast<size_t>(fNumberOfRequests));
    const uint32_t one = 1;
    // Stalls are cleared automatically and raw I/O is used; each policy value is a 4-byte 1. The
    // pipe is reset before the first read.
    fTransport.SetPipePolicy(bPipeID, AUTO_CLEAR_STALL, 4, &one);
    fTransport.SetPipePolicy(bPipeID, RAW_IO, 4, &one);
    fTransport.ResetPipe(bPipeID);

    std::vector<TDeviceEvent*> events;
    while (!Stopped() && !fEnd) {
        // Fill: at most one issue per request and pass, each after a look at the stop flag.
        for (int32_t attempt = 0; attempt < fNumberOfRequests && fInFlight.size() < static_cast<size_t>(fNumberOfRequests);
             ++attempt) {
            if (Stopped() || fEnd || !SubmitNextIdle()) break;
        }
        if (Stopped() || fEnd) break;
        // If nothing is in flight, the loop goes round to issue again; HandleReadError's count of
        // repeated errors ends a run of failures.
        if (fInFlight.empty()) continue;  // every issue failed and may be retried; the error bound ends this

        events.clear();
        // The in-flight events come first, in fInFlight order, and the stop event last, so r equal
        // to fInFlight.size() means stop.
        for (TPipeReadRequest* request : fInFlight) events.push_back(&request->o.Event());
        events.push_back(&fStopEvent);
        const int r = WaitForEvents(events, INFINITE_TIMEOUT);
        if (r == WAIT_FAILED_RESULT) {
            fLastError = GetLastDeviceError();
            fEnd = true;
            continue;
        }
        if (r < 0) continue;
        if (static_cast<size_t>(r) == fInFlight.size()) break;  // the stop event
        // The request leaves fInFlight before completion is read. On success it is issued again at
        // once, keeping the pipe busy.
        TPipeReadRequest& request = *fInFlight[static_cast<size_t>(r)];
        request.Active = false;
        fInFlight.erase(fInFlight.begin() + r);
        if (CompleteRequest(request)) SubmitRequest(request);
    }
    // Also reached on stop and on every error that ends the loop.
    DrainAndRelease();
    return 0;
}

// Aborted reads complete on their own time; their buffers are released only after each has completed.
void TWinUsbBulkPipeReader::DrainAndRelease() {
    // Each aborted read is waited for, blocking, before the buffers are freed by
    // fRequests.reset().
    fTransport.AbortPipe(bPipeID);
    for (TPipeReadRequest* request : fInFlight) {
        uint32_t ignored = 0;
        fTransport.GetOverlappedResult(request->o, ignored, true);
        request->Active = false;
    }
    fInFlight.clear();
    fRequests.reset();
}

// Issues the first idle request. With none idle it returns true, since nothing failed.
bool TWinUsbBulkPipeReader::SubmitNextIdle() {
    for (int32_t i = 0; i < fNumberOfRequests; ++i) {
        TPipeReadRequest& request = fRequests[static_cast<size_t>(i)];
        if (!request.Active) return SubmitRequest(request);
    }
    return true;
}

// A read that completes at once is handed over and its request stays idle. ERROR_IO_PENDING puts
// it in flight, and any other error goes to the error table.
bool TWinUsbBulkPipeReader::SubmitRequest(TPipeReadRequest& request) {
    if (!request.Buffer) {
        fLastError = ERROR_NOT_ENOUGH_MEMORY;
        return HandleReadError();
    }
    if (fTransport.ReadPipe(bPipeID, request.Buffer.get(), request.BufferSize, request.o)) {
        HandOver(request);
        return true;
    }
    fLastError = GetLastDeviceError();
    if (fLastError == ERROR_IO_PENDING) {
        request.Active = true;
        fInFlight.push_back(&request);
        return true;
    }
    return HandleReadError();
}

// The request's event has fired, so the result is read without waiting.
bool TWinUsbBulkPipeReader::CompleteRequest(TPipeReadRequest& request) {
    if (fTransport.GetOverlappedResult(request.o, request.LengthTransferred, false)) {
        HandOver(request);
        return true;
    }
    fLastError = GetLastDeviceError();
    return HandleReadError();
}

// Returns true to keep reading. Gone-device errors end the reader, as does a failed reset after
// ERROR_GEN_FAILURE. Every kept-going error counts toward MAX_REPEATED_READ_ERRORS; HandOver
// clears the count.
bool TWinUsbBulkPipeReader::HandleReadError() {
    const uint32_t error = fLastError.load();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_REMOVED:
            fEnd = true;
            return false;
        case ERROR_GEN_FAILURE:
            if (!fTransport.ResetPipe(bPipeID)) {
                fLastError = GetLastDeviceError();
                fEnd = true;
                return false;
            }
            break;
        default: OutputDebugString("Error " + std::to_string(error)); break;
    }
    if (++fRepeatedErrors >= MAX_REPEATED_READ_ERRORS) {
        OutputDebugString("pipe " + std::to_string(bPipeID) + ": " + std::to_string(fRepeatedErrors) +
                          " read errors in a row; the reader ends");
        fEnd = true;
        return false;
    }
    return true;
}

// A successful read clears the error state even when it carried no bytes; empty reads are not
// delivered. Both paths copy the bytes, because the request buffer is read into again.
void TWinUsbBulkPipeReader::HandOver(TPipeReadRequest& request) {
    fLastError = 0;
    fRepeatedErrors = 0;
    const uint32_t length = request.LengthTransferred;
    if (length == 0) return;
    const auto size = static_cast<int32_t>(length);
    if (fSynchronizeThread.load()) {
        Synchronize(request.Buffer.get(), size, [this](void* buffer, int32_t n) {
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
            if (!block || !fOnRead) return;
            std::memcpy(block.get(), buffer, static_cast<size_t>(n));
            fOnRead(this, std::move(block), static_cast<uint32_t>(n));
        });
        return;
    }
    // A failed allocation means this read is not delivered.
    TThreadBuffer block(new (std::nothrow) uint8_t[length]);
    if (!block) return;
    std::memcpy(block.get(), request.Buffer.get(), length);
    Queue(std::move(block), size, [this](TThreadBuffer buffer, int32_t n) {
        if (fOnRead) fOnRead(this, std::move(buffer), static_cast<uint32_t>(n));
    });
}

// ---- TWinUsbLoopPipeReader -------------------------------------------------------------------

TWinUsbLoopPipeReader::TWinUsbLoopPipeReader(TDeviceTransport& Transport,
                                             const WINUSB_PIPE_INFORMATION* PipeInfo, TWinUsbPipeLentDataEvent OnRead)
    : fTransport(Transport),
      bPipeID(PipeInfo ? PipeInfo->PipeId : 0),
      fMaxPacketSize(PipeInfo ? PipeInfo->MaximumPacketSize : 0),
      fOnRead(std::move(OnRead)) {}

TWinUsbLoopPipeReader::~TWinUsbLoopPipeReader() { Stop(); }

// Returns false when already started or when the packet size is 0. The pipe callbacks capture the
// transport and pipe ID, not this; the delivery and error callbacks capture this, so the
// destructor stops the reader.
bool TWinUsbLoopPipeReader::Start() {
    if (fReader || fMaxPacketSize == 0) return false;
    const uint32_t one = 1;
    fTransport.SetPipePolicy(bPipeID, AUTO_CLEAR_STALL, 4, &one);
    fTransport.SetPipePolicy(bPipeID, RAW_IO, 4, &one);
    fTransport.ResetPipe(bPipeID);
    TDeviceTransport* transport = &fTransport;
    const uint8_t pipeId = bPipeID;
    TLoopReadPipe pipe;
    pipe.Issue = [transport, pipeId](uint8_t* buffer, uint32_t size, TOverlapped& o, uint32_t&) {
        return transport->ReadPipe(pipeId, buffer, size, o);
    };
    pipe.Result = [transport](TOverlapped& o, uint32_t& transferred, bool wait) {
        return transport->GetOverlappedResult(o, transferred, wait);
    };
    pipe.Abort = [transport, pipeId] { transport->AbortPipe(pipeId); };
    fReader = std::make_unique<TLoopReader>(
        std::move(pipe), NUMBER_OF_REQUESTS, fMaxPacketSize,
        [this](std::span<const uint8_t> data) {
            if (fOnRead) fOnRead(this, data);
        },
        [this](uint32_t error) { return HandleReadError(error); });
    return fReader->Start();
}

// fReader is kept after stopping, so a later Start returns false.
void TWinUsbLoopPipeReader::Stop() {
    if (fReader) fReader->Stop();
}

// As the thread reader's table: the device or the pipe is gone, or a reset that fails, ends the reader;
// a general failure resets the pipe; anything else is reported and read past (the loop reader bounds a
// run of them).
bool TWinUsbLoopPipeReader::HandleReadError(uint32_t error) {
    // Returns true to keep reading. A general failure keeps reading only if the pipe reset
    // succeeds.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_HANDLE:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_REMOVED: return false;
        case ERROR_GEN_FAILURE: return fTransport.ResetPipe(bPipeID);
        default: OutputDebugString("Error " + std::to_string(error)); return true;
    }
}

}  // namespace qv

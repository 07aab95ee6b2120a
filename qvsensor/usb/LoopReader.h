// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TLoopReader: reads one pipe of a device from the owner thread's message loop, without a thread of
/// its own. It keeps a fixed number of reads in flight (one for the driver stream, sixteen for a
/// generic-driver pipe), watches their completion events (and, for a device file, the connection's
/// descriptor, so that the loop receives for its reads itself), and hands each completed read's bytes to
/// the delivery callback in issue order, lent: the callback reads the reader's own buffer, which is issued
/// again only after the callback has returned.
///
/// Any transport fits that completes a read by writing its result and count and then setting the
/// read's event (TOverlapped), from whichever thread receives for it; a completion never calls into the
/// reader. Delivery happens only here, on the owner thread, one read at a time.
///
/// Lifecycle: Start issues the reads and begins watching; the reader runs until Stop, the destructor, or
/// an error the error policy ends it with (the device is gone). Ending or stopping aborts the reads still
/// in flight and waits until each has completed before anything is released, so nothing is written into
/// a buffer afterwards. The delivery callback may stop or destroy the reader, or close the device: the
/// buffer it is reading stays valid until it returns, and nothing more is delivered.
///
/// Thread contract: thread-bound: construct, Start, Stop and destroy on one thread, whose message loop (TMessageLoop)
/// runs the watches; every callback runs there. A loop run again inside a delivery (a nested RunUntil)
/// delivers nothing until the delivery has returned, so deliveries never nest.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/MessageLoop.h"

namespace qv {

/// How a loop reader reads one pipe of one transport.
struct TLoopReadPipe {
    /// Issues a read of size bytes into buffer. True when it completed at once (transferred set); false
    /// with the error in GetLastDeviceError, ERROR_IO_PENDING meaning the read is on its way.
    std::function<bool(uint8_t* buffer, uint32_t size, TOverlapped& o, uint32_t& transferred)> Issue;
    /// The result of a completed read (Wait: block until it has completed).
    std::function<bool(TOverlapped& o, uint32_t& transferred, bool wait)> Result;
    /// Ends every read of the pipe still in flight; each has completed when this returns.
    std::function<void()> Abort;
};

/// Receives one completed read's bytes (at least one), lent for the call.
using TLoopReadDelivery = std::function<void(std::span<const uint8_t> data)>;
/// Decides on a failed read or issue: true issues the read again, false ends the reader.
using TLoopReadErrorPolicy = std::function<bool(uint32_t error)>;

class TLoopReader {
public:
    /// Reads in a row that fail without a delivery before the reader gives up (a read that fails at
    /// every issue would otherwise keep the loop busy for ever).
    static constexpr uint32_t MAX_REPEATED_ERRORS = 32;

    TLoopReader(TLoopReadPipe pipe, uint32_t requests, uint32_t bufferSize, TLoopReadDelivery onData,
                TLoopReadErrorPolicy onError);
    /// Stops the reader.
    ~TLoopReader();
    TLoopReader(const TLoopReader&) = delete;
    TLoopReader& operator=(const TLoopReader&) = delete;

    /// Allocates the buffers, issues the reads and starts watching. False (nothing running) without
    /// memory or a descriptor to watch.
    bool Start();
    /// Aborts the reads in flight, waits for them and stops watching; nothing is delivered afterwards.
    void Stop();
    /// True from Start until Stop or the end of the reader.
    bool Running() const;
    /// The last error seen; 0 after each delivered read.
    uint32_t LastError() const;
    /// Reads completed with data (diagnostics, benchmarks).
    uint64_t Deliveries() const;
    /// Reads in flight now.
    size_t InFlight() const;

private:
    struct TRequest {
        std::unique_ptr<uint8_t[]> Buffer;
        TOverlapped o;
        TLoopHandle Watch = 0;
    };
    /// What a delivery in progress keeps alive when the reader goes away under it.
    struct TState {
        std::vector<std::unique_ptr<TRequest>> Requests;
        TLoopReadDelivery OnData;  ///< here, so that it outlives a delivery that destroys the reader
        bool Alive = true;
        bool Serving = false;
        bool Paused = false;  ///< watches dropped because the loop ran again inside a delivery
    };

    void Serve();
    bool ServePass(const std::shared_ptr<TState>& state);
    bool Submit(TRequest& request, const std::shared_ptr<TState>& state);
    bool Failed(uint32_t error);
    bool Deliver(TRequest& request, uint32_t count, const std::shared_ptr<TState>& state);
    void WatchAll();
    void UnwatchAll();
    void End();

    const TLoopReadPipe fPipe;
    const uint32_t fRequestCount;
    const uint32_t fBufferSize;
    const TLoopReadErrorPolicy fOnError;
    TMessageLoop& fLoop;
    std::shared_ptr<TState> fState;
    std::deque<TRequest*> fInFlight;  ///< issue order
    TDeviceReceiver fReceiver;
    TLoopHandle fReceiverWatch = 0;
    bool fRunning = false;
    uint32_t fLastError = 0;
    uint32_t fRepeatedErrors = 0;
    uint64_t fDeliveries = 0;
};

}  // namespace qv

// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/LoopReader.h"

#include <sys/epoll.h>

#include <new>
#include <string>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/core/MessageLoopCore.h"

namespace qv {

TLoopReader::TLoopReader(TLoopReadPipe pipe, uint32_t requests, uint32_t bufferSize, TLoopReadDelivery onData,
                         TLoopReadErrorPolicy onError)
    : fPipe(std::move(pipe)),
      fRequestCount(requests),
      fBufferSize(bufferSize),
      fOnError(std::move(onError)),
      fLoop(TMessageLoop::Current()),
      fState(std::make_shared<TState>()) {
    fState->OnData = std::move(onData);
}

TLoopReader::~TLoopReader() {
    Stop();
    fState->Alive = false;  // a delivery in progress keeps the buffers until it returns
}

bool TLoopReader::Start() {
    if (fRunning || fRequestCount == 0 || fBufferSize == 0 || !fPipe.Issue || !fPipe.Result || !fPipe.Abort)
        return false;
    std::vector<std::unique_ptr<TRequest>> requests;
    for (uint32_t i = 0; i < fRequestCount; ++i) {
        auto request = std::unique_ptr<TRequest>(new (std::nothrow) TRequest);
        if (request) request->Buffer.reset(new (std::nothrow) uint8_t[fBufferSize]);
        if (!request || !request->Buffer || !request->o.Event().Valid()) {
            fLastError = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
        request->o.Event().SetQuietOwner(this);  // a pass looks at the flags right after its own receive
        requests.push_back(std::move(request));
    }
    fState->Requests = std::move(requests);
    fRunning = true;
    fRepeatedErrors = 0;
    const std::shared_ptr<TState> state = fState;
    for (auto& request : state->Requests) {
        if (!Submit(*request, state)) return false;  // a delivery destroyed the reader
        if (!fRunning) return false;
    }
    WatchAll();
    return true;
}

void TLoopReader::Stop() {
    if (fRunning) End();
    UnwatchAll();
}

bool TLoopReader::Running() const { return fRunning; }
uint32_t TLoopReader::LastError() const { return fLastError; }
uint64_t TLoopReader::Deliveries() const { return fDeliveries; }
size_t TLoopReader::InFlight() const { return fInFlight.size(); }

// Every watched descriptor leads here. A pass receives for the device file (when the loop is its
// receiver), then delivers the completed reads oldest first and issues each again.
void TLoopReader::Serve() {
    const std::shared_ptr<TState> state = fState;
    if (state->Serving) {
        // The loop runs again inside a delivery: the completions wait, unwatched so they don't spin it.
        UnwatchAll();
        state->Paused = true;
        return;
    }
    state->Serving = true;
    if (!ServePass(state)) return;  // the reader went away inside a delivery: touch nothing of it
    state->Serving = false;
    if (state->Paused) {
        state->Paused = false;
        if (fRunning) WatchAll();  // level-triggered: what completed meanwhile is served at the next wait
    }
}

bool TLoopReader::ServePass(const std::shared_ptr<TState>& state) {
    if (fReceiverWatch != 0 && !fReceiver.Receive(this)) {
        fLoop.UnwatchFd(fReceiverWatch);  // the connection ended: its descriptor would stay readable
        fReceiverWatch = 0;
    }
    while (fRunning && !fInFlight.empty()) {
        TRequest* request = fInFlight.front();
        if (!request->o.Event().Signalled()) break;  // the oldest comes first: later ones wait for it
        fInFlight.pop_front();
        uint32_t count = 0;
        if (fPipe.Result(request->o, count, false)) {
            if (!Deliver(*request, count, state)) return false;
        } else {
            const uint32_t error = GetLastDeviceError();
            if (error == ERROR_IO_INCOMPLETE) {
                fInFlight.push_front(request);
                break;
            }
            if (!Failed(error)) {
                End();
                break;
            }
        }
        if (!fRunning) break;
        if (!Submit(*request, state)) return false;
    }
    return true;
}

bool TLoopReader::Submit(TRequest& request, const std::shared_ptr<TState>& state) {
    while (fRunning) {
        uint32_t count = 0;
        if (fPipe.Issue(request.Buffer.get(), fBufferSize, request.o, count)) {
            if (!Deliver(request, count, state)) return false;
            continue;  // done at once: the buffer is free again
        }
        const uint32_t error = GetLastDeviceError();
        if (error == ERROR_IO_PENDING) {
            fInFlight.push_back(&request);
            if (!fReceiver) fReceiver = TDeviceReceiver::Of(request.o);
            return true;
        }
        if (!Failed(error)) End();
    }
    return true;
}

bool TLoopReader::Failed(uint32_t error) {
    fLastError = error;
    if (!fOnError || !fOnError(error)) return false;
    if (++fRepeatedErrors < MAX_REPEATED_ERRORS) return true;
    OutputDebugString("device reader: " + std::to_string(fRepeatedErrors) + " read errors in a row (last " +
                      std::to_string(error) + "); the reader ends");
    return false;
}

bool TLoopReader::Deliver(TRequest& request, uint32_t count, const std::shared_ptr<TState>& state) {
    fLastError = 0;
    fRepeatedErrors = 0;
    if (count == 0) return true;
    ++fDeliveries;
    try {
        if (state->OnData) state->OnData(std::span<const uint8_t>(request.Buffer.get(), count));
    } catch (...) {
        // A failing receiver costs its own buffer only; reading goes on.
        LogHandlerException("device reader", "OnData");
    }
    return state->Alive;
}

// A pass never blocks (the receive does not wait, the events' descriptors are read only when they hold
// a count, and both are non-blocking) and looks at the reads' flags itself, so the loop need not ask a
// descriptor again that an earlier handler of its pass may have drained.
void TLoopReader::WatchAll() {
    for (auto& request : fState->Requests)
        if (request->Watch == 0)
            request->Watch = WatchFdMayBeStale(fLoop, request->o.Event().Fd(), EPOLLIN, [this](uint32_t) { Serve(); });
    // Two readers of one device file share its descriptor; the loop takes it once (the second watch is
    // refused), and the other reader is woken by its completion events.
    if (fReceiverWatch == 0 && fReceiver.Fd() >= 0)
        fReceiverWatch = WatchFdMayBeStale(fLoop, fReceiver.Fd(), EPOLLIN, [this](uint32_t) { Serve(); });
}

void TLoopReader::UnwatchAll() {
    for (auto& request : fState->Requests) {
        if (request->Watch != 0) fLoop.UnwatchFd(request->Watch);
        request->Watch = 0;
    }
    if (fReceiverWatch != 0) fLoop.UnwatchFd(fReceiverWatch);
    fReceiverWatch = 0;
}

// Nothing may write into a buffer once the reader has ended: the reads in flight are aborted and each
// is waited for.
void TLoopReader::End() {
    fRunning = false;
    UnwatchAll();
    if (!fInFlight.empty()) fPipe.Abort();
    for (TRequest* request : fInFlight) {
        uint32_t ignored = 0;
        fPipe.Result(request->o, ignored, true);
    }
    fInFlight.clear();
    fReceiver = {};
}

}  // namespace qv

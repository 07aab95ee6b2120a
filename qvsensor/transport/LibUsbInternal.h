// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Internal to the libusb transport (LibUsbEvents.cpp, LibUsbTransfers.cpp, LibUsbOpen.cpp): the
/// process's libusb context with its event thread, the state of one open USB device, the reads in flight
/// and the error mapping.
///
/// Thread contract: TLibUsb is thread-safe. Its lock guards every field of TLibUsbDevice below the line
/// "guarded", the reads in flight and the TOverlapped records it completes. Lock order: never call into
/// libusb in a way that handles events (synchronous transfers, close, release) while holding it, because
/// completions take it on the event-handling thread.

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qvsensor/transport/DeviceTransport.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv::libusb {

inline constexpr uint8_t SENSOR_INTERFACE = 0;
/// A drain that takes longer than this is reported (and still waited for: the buffer is the caller's).
inline constexpr auto DRAIN_REPORT_AFTER = std::chrono::seconds(2);

uint32_t ErrorOfLibUsb(int error);
uint32_t ErrorOfTransfer(libusb_transfer_status status);
bool Fail(uint32_t code);

struct TLibUsbDevice;

/// One read in flight: its libusb transfer and the record it completes.
struct TTransfer {
    libusb_transfer* Transfer = nullptr;
    TOverlapped* Overlapped = nullptr;
    TLibUsbDevice* Device = nullptr;
    uint8_t Pipe = 0;
};

/// One open USB device: its libusb handle, claimed interface and pipe policies. Owned by its transport,
/// which ends every read before it goes.
struct TLibUsbDevice {
    libusb_device_handle* Handle = nullptr;
    std::string Path;
    // Guarded by TLibUsb's lock.
    bool Gone = false;
    bool Claimed = false;
    bool Reattach = false;
    uint32_t ControlTimeoutMs = DEFAULT_CONTROL_TIMEOUT_MS;
    std::map<std::pair<uint8_t, uint32_t>, std::vector<uint8_t>> Policies;
    std::set<TTransfer*> InFlight;
};

/// The libusb context, its event thread and the reads in flight of every open device.
class TLibUsb final : public TOverlappedProvider {
public:
    static TLibUsb& Instance();

    TMutex& Mutex() QV_RETURN_CAPABILITY(fMutex) { return fMutex; }
    /// The context, with the event thread running until the matching Release.
    libusb_context* Acquire();
    void Release();

    /// Marks o issued and submits its transfer; false with ERROR_IO_PENDING when on its way.
    bool Submit(TLibUsbDevice& device, uint8_t pipe, uint8_t type, uint8_t* buffer, uint32_t size, uint32_t timeoutMs,
                TOverlapped& o);
    /// Runs on whichever thread handles libusb's events. Records, signals, frees: nothing else.
    void Done(TTransfer* t);
    /// Cancels the reads of device that match and waits until each has completed. allPipes: every pipe.
    void CancelAndDrain(TLibUsbDevice& device, bool allPipes, uint8_t pipe);
    /// The result of o; false with ERROR_IO_INCOMPLETE while it is pending (after waiting, with wait).
    bool Result(TOverlapped& o, uint32_t& transferred, bool wait);
    /// Wakes the waits of a drain (a control transfer that completed).
    void NotifyDrained() { fDrained.notify_all(); }

    bool OverlappedPending(const TOverlapped& o) override;
    bool CancelOverlapped(TOverlapped& o) override;

private:
    TLibUsb() = default;
    template <class Predicate>
    void WaitUntil(TMutexLock& lock, Predicate done, const std::string& path) QV_REQUIRES(fMutex);
    void HandleEvents(const std::atomic<bool>& stop);

    TMutex fMutex;
    std::condition_variable fDrained;
    libusb_context* fContext = nullptr;  ///< made under fMutex, then read without it until the process ends
    int fUsers QV_GUARDED_BY(fMutex) = 0;
    std::shared_ptr<std::atomic<bool>> fStop QV_GUARDED_BY(fMutex);
    std::thread fEvents QV_GUARDED_BY(fMutex);
    std::unordered_map<const TOverlapped*, TTransfer*> fByOverlapped QV_GUARDED_BY(fMutex);
};

/// The transport object of an open USB device (made by OpenLibUsbTransport once interface 0 is claimed).
std::unique_ptr<TDeviceTransport> MakeLibUsbTransport(std::unique_ptr<TLibUsbDevice> device);

}  // namespace qv::libusb

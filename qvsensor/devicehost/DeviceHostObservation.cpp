// SPDX-License-Identifier: Apache-2.0
// What a test or a benchmark may observe of the device end: the reads it holds, its connections, what is
// queued, the policies and resets it was asked for, its protocol errors and refusals. Each answer is
// taken under the host's lock.
#include <algorithm>
#include <chrono>

#include "qvsensor/devicehost/DeviceHost.h"

namespace qv {

// ---- observation -----------------------------------------------------------------------------

size_t TDeviceHost::CountReadsLocked(uint8_t pipe) const {
    // Scans every pending read of every pipe, so the cost grows with all reads held. The caller
    // must already hold fMutex, which is why each public method below takes the lock and then
    // calls this.
    return static_cast<size_t>(std::count_if(fReads.begin(), fReads.end(), [&](const TPendingRead& r) { return r.Pipe == pipe; }));
}

size_t TDeviceHost::PendingReads(uint8_t pipe) const {
    TMutexLock lock(fMutex);
    return CountReadsLocked(pipe);
}

// Waits for the exact count, not for at least that many, so a count that overshoots keeps waiting
// until it comes back or the deadline passes. The deadline is fixed once, before the lock is
// taken, so wakeups for unrelated changes on fChanged do not lengthen the total wait.
bool TDeviceHost::WaitForPendingReads(uint8_t pipe, size_t count, uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TMutexLock lock(fMutex);
    // On timeout the count is checked once more, so a change that lands right at the deadline
    // still counts as success.
    while (CountReadsLocked(pipe) != count)
        if (!lock.WaitUntil(fChanged, deadline)) return CountReadsLocked(pipe) == count;
    return true;
}

size_t TDeviceHost::Connections() const {
    TMutexLock lock(fMutex);
    return fConnections.size();
}

// The same exact-count wait as WaitForPendingReads, applied to the connection set.
bool TDeviceHost::WaitForConnections(size_t count, uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TMutexLock lock(fMutex);
    while (fConnections.size() != count)
        if (!lock.WaitUntil(fChanged, deadline)) return fConnections.size() == count;
    return true;
}

size_t TDeviceHost::Queued(uint8_t pipe) const {
    TMutexLock lock(fMutex);
    auto it = fQueues.find(pipe);
    if (it == fQueues.end()) return 0;
    // With the WinUsb binding the answer counts queued items. With any other binding it counts the
    // bytes not yet consumed, where each item adds its length minus its Offset. For example, items
    // of 10 and 6 bytes with the first at Offset 4 give 2 or 12.
    if (fConfig.Binding == TDeviceBinding::WinUsb) return it->second.size();
    size_t bytes = 0;
    for (const TQueueItem& item : it->second) bytes += item.Bytes.size() - item.Offset;
    return bytes;
}

uint32_t TDeviceHost::ProtocolErrors() const {
    TMutexLock lock(fMutex);
    return fProtocolErrors;
}

std::vector<uint8_t> TDeviceHost::PipePolicy(uint8_t pipe, uint32_t policyType) const {
    TMutexLock lock(fMutex);
    auto it = fPolicies.find({pipe, policyType});
    // A pipe and policy type that were never set answer an empty vector, which looks the same as a
    // policy set to no bytes.
    return it == fPolicies.end() ? std::vector<uint8_t>{} : it->second;
}

uint32_t TDeviceHost::PipeResets(uint8_t pipe) const {
    TMutexLock lock(fMutex);
    auto it = fResets.find(pipe);
    // A pipe that was never reset reports 0.
    return it == fResets.end() ? 0 : it->second;
}

size_t TDeviceHost::StalledRequests() const {
    TMutexLock lock(fMutex);
    return fStalled.size();
}

bool TDeviceHost::Held() const {
    TMutexLock lock(fMutex);
    return fHolder != nullptr;
}

uint32_t TDeviceHost::Refusals() const {
    TMutexLock lock(fMutex);
    return fRefusals;
}

}  // namespace qv

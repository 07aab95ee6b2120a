// SPDX-License-Identifier: Apache-2.0
#include "OutQueue.h"

#include <chrono>

namespace qv::bridge {

// The size counted against the bound: a fixed 64, every string's length, and 8 more per user
// property. A topic of 20, a payload of 100 and one property "ab"="c" give 64+20+100+2+1+8 = 195.
// Pop() and DropOne() subtract this same sum, so a message must not change while it is queued.
std::size_t TOutMessage::Bytes() const {
    std::size_t bytes = 64 + Topic.size() + Payload.size() + ContentType.size() + CorrelationData.size();
    for (const auto& [name, value] : UserProperties) bytes += name.size() + value.size() + 8;
    return bytes;
}

TOutQueue::TOutQueue(std::size_t limitBytes) { fStats.LimitBytes = limitBytes; }

bool TOutQueue::DropOne() {
    if (fMessages.empty()) return false;
    auto victim = fMessages.begin();
    // fPointBatches must equal the number of Points messages held, so this scan meets one before
    // the end of the deque.
    if (fPointBatches > 0)
        while (victim->Kind != TMessageKind::Points) ++victim;
    if (victim->Kind == TMessageKind::Points) {
        --fPointBatches;
        fStats.DroppedPoints += victim->Points;
    }
    if (victim->Kind == TMessageKind::Shot) ++fStats.DroppedShots;
    ++fStats.DroppedMessages;
    fStats.Bytes -= victim->Bytes();
    fMessages.erase(victim);
    return true;
}

bool TOutQueue::Push(TOutMessage message) {
    const std::size_t bytes = message.Bytes();
    {
        std::lock_guard lock(fMutex);
        // A message bigger than the whole bound is refused before anything is dropped, so the
        // queue is not emptied for a message that could never fit.
        if (bytes > fStats.LimitBytes) {
            ++fStats.DroppedMessages;
            if (message.Kind == TMessageKind::Points) fStats.DroppedPoints += message.Points;
            if (message.Kind == TMessageKind::Shot) ++fStats.DroppedShots;
            return false;
        }
        // Drops the oldest until the new message fits or nothing is left: with a 1000-byte bound,
        // 900 bytes held and 200 new, the held bytes must fall to 800 or below.
        while (fStats.Bytes + bytes > fStats.LimitBytes && DropOne()) {
        }
        if (message.Kind == TMessageKind::Points) ++fPointBatches;
        fStats.Bytes += bytes;
        fMessages.push_back(std::move(message));
    }
    fChanged.notify_one();
    return true;
}

bool TOutQueue::Pop(TOutMessage& message) {
    std::lock_guard lock(fMutex);
    if (fMessages.empty()) return false;
    message = std::move(fMessages.front());
    fMessages.pop_front();
    if (message.Kind == TMessageKind::Points) --fPointBatches;
    fStats.Bytes -= message.Bytes();
    return true;
}

void TOutQueue::Wait(int timeoutMs) {
    std::unique_lock lock(fMutex);
    // The predicate returns at once when messages already wait and ignores spurious wake-ups;
    // clearing fWoken afterwards makes each Wake() end a single wait.
    fChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return fWoken || !fMessages.empty(); });
    fWoken = false;
}

void TOutQueue::Wake() {
    {
        std::lock_guard lock(fMutex);
        fWoken = true;
    }
    fChanged.notify_one();
}

bool TOutQueue::Empty() const {
    std::lock_guard lock(fMutex);
    return fMessages.empty();
}

TOutQueueStats TOutQueue::Stats() const {
    std::lock_guard lock(fMutex);
    TOutQueueStats stats = fStats;
    stats.Messages = fMessages.size();
    return stats;
}

}  // namespace qv::bridge

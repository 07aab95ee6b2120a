// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TOutQueue: the messages of qvbridge waiting for the broker, in memory, bounded in bytes.
///
/// The sensors' event thread puts messages in; the network thread takes them out while the broker is
/// connected. The stream never waits on the network: when a new message does not fit, the oldest
/// aiming-point batches make room first (their points are counted as dropped), then the oldest
/// messages of other kinds.
///
/// Thread contract: every member function is thread-safe (one mutex); none blocks except Wait().

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qv::bridge {

/// What a message carries; decides what makes room first.
enum class TMessageKind : std::uint8_t { Points, Shot, Picture, Stats, Info, State, Reply };

/// One message for the broker.
struct TOutMessage {
    TMessageKind Kind = TMessageKind::Points;
    std::string Topic;
    std::string Payload;
    int Qos = 1;
    bool Retain = false;
    std::uint32_t Points = 0;        ///< aiming points in a Points batch
    std::string ContentType;         ///< MQTT 5 content type, or empty
    std::string CorrelationData;     ///< MQTT 5 correlation data of a reply, or empty
    std::vector<std::pair<std::string, std::string>> UserProperties;

    /// The bytes it holds against the queue's bound (payload, topic and properties, and a fixed share
    /// for the bookkeeping).
    std::size_t Bytes() const;
};

/// Counters of the queue since the bridge started.
struct TOutQueueStats {
    std::size_t Bytes = 0;          ///< held now
    std::size_t LimitBytes = 0;
    std::size_t Messages = 0;       ///< held now
    std::uint64_t DroppedPoints = 0;    ///< aiming points of batches dropped for room
    std::uint64_t DroppedMessages = 0;  ///< messages of every kind dropped for room (batches included)
    std::uint64_t DroppedShots = 0;     ///< shots among them
};

class TOutQueue {
public:
    explicit TOutQueue(std::size_t limitBytes);

    /// Adds a message at the back, dropping the oldest as described above until it fits. A message
    /// larger than the whole bound is itself dropped (and counted). Answers false when it was dropped.
    bool Push(TOutMessage message);

    /// Takes the oldest message; false when there is none.
    bool Pop(TOutMessage& message);

    /// Waits until a message is there or Wake() is called, for at most timeoutMs.
    void Wait(int timeoutMs);
    /// Ends a Wait() at once.
    void Wake();

    TOutQueueStats Stats() const;
    /// Whether no message waits (cheaper than Stats()).
    bool Empty() const;

private:
    /// Drops the oldest point batch, else the oldest message; false when the queue is empty. Under fMutex.
    bool DropOne();

    mutable std::mutex fMutex;
    std::condition_variable fChanged;
    std::deque<TOutMessage> fMessages;
    std::size_t fPointBatches = 0;  ///< Points messages in fMessages
    bool fWoken = false;
    TOutQueueStats fStats;
};

}  // namespace qv::bridge

// SPDX-License-Identifier: Apache-2.0
// The bridge's queue: bounded in bytes, the oldest point batches make room first and are counted.
#include "OutQueue.h"

#include <gtest/gtest.h>

namespace qv::bridge {
namespace {

TOutMessage Message(TMessageKind kind, const std::string& topic, std::size_t payload, std::uint32_t points = 0) {
    TOutMessage m;
    m.Kind = kind;
    m.Topic = topic;
    m.Payload.assign(payload, 'x');
    m.Points = points;
    return m;
}

std::vector<std::string> Drain(TOutQueue& q) {
    std::vector<std::string> topics;
    TOutMessage m;
    while (q.Pop(m)) topics.push_back(m.Topic);
    return topics;
}

TEST(BridgeQueue, KeepsOrderWithinItsBound) {
    TOutQueue q(10000);
    for (const char* topic : {"a", "b", "c"}) EXPECT_TRUE(q.Push(Message(TMessageKind::Points, topic, 100, 3)));
    EXPECT_EQ(q.Stats().Messages, 3u);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"a", "b", "c"}));
    const TOutQueueStats s = q.Stats();
    EXPECT_EQ(s.Bytes, 0u);
    EXPECT_EQ(s.DroppedPoints, 0u);
}

TEST(BridgeQueue, OldestPointsGoFirstAndAreCounted) {
    const std::size_t each = Message(TMessageKind::Points, "p1", 100).Bytes();
    TOutQueue q(each * 3);
    ASSERT_TRUE(q.Push(Message(TMessageKind::Shot, "s1", 100)));
    ASSERT_TRUE(q.Push(Message(TMessageKind::Points, "p1", 100, 7)));
    ASSERT_TRUE(q.Push(Message(TMessageKind::Points, "p2", 100, 5)));
    // Full: the next two push out the point batches, oldest first, and keep the shot.
    ASSERT_TRUE(q.Push(Message(TMessageKind::Stats, "t1", 100)));
    EXPECT_EQ(q.Stats().DroppedPoints, 7u);
    ASSERT_TRUE(q.Push(Message(TMessageKind::Stats, "t2", 100)));
    EXPECT_EQ(q.Stats().DroppedPoints, 12u);
    // No batch left: the oldest message of any kind goes (and a shot is counted as such).
    ASSERT_TRUE(q.Push(Message(TMessageKind::Points, "p3", 100, 2)));
    const TOutQueueStats s = q.Stats();
    EXPECT_EQ(s.DroppedShots, 1u);
    EXPECT_EQ(s.DroppedMessages, 3u);
    EXPECT_LE(s.Bytes, s.LimitBytes);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"t1", "t2", "p3"}));
}

TEST(BridgeQueue, MessageLargerThanTheBoundIsDroppedAlone) {
    TOutQueue q(1000);
    ASSERT_TRUE(q.Push(Message(TMessageKind::Points, "kept", 10, 1)));
    EXPECT_FALSE(q.Push(Message(TMessageKind::Points, "huge", 5000, 9)));
    EXPECT_EQ(q.Stats().DroppedPoints, 9u);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace qv::bridge

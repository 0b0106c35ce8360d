// The window image: what a new stream replays, shared until the window changes, and made of the
// records' own frames rather than a copy of them.

#include <gtest/gtest.h>

#include "telemetry/bus.hpp"

namespace orvanel {
namespace {

Telemetry record() {
  return Telemetry{0, "ATTITUDE", 1700000000000, {{"yaw", 0.5}}};
}

TEST(WindowImage, IsTheWindowsRecordsSharedUntilTheWindowChanges) {
  Bus bus("image-test");
  EXPECT_TRUE(bus.windowImage()->records.empty());
  EXPECT_EQ(bus.windowImage()->bytes, 0u);

  for (int i = 0; i < 400; ++i) bus.publish(record());
  auto queue = bus.subscribe();  // takes the next 200, which stay in the window
  for (int i = 0; i < 200; ++i) bus.publish(record());
  const auto a = bus.windowImage();
  ASSERT_EQ(a->records.size(), kWindowCapacity);
  ASSERT_EQ(queue->pending(), 200u);
  std::size_t bytes = 0;
  for (const auto& r : a->records) bytes += r->frame.size();
  EXPECT_EQ(a->bytes, bytes);
  // The very records a subscriber holds: their frames are not copied.
  for (std::size_t i = 0; i < 200; ++i)
    EXPECT_EQ(a->records[kWindowCapacity - 200 + i].get(), &queue->peek(i));
  EXPECT_EQ(a->records.back()->record.Seq, bus.nextSeq() - 1);
  EXPECT_EQ(bus.windowImage(), a);  // no publication since: the same block

  bus.publish(record());
  const auto b = bus.windowImage();
  EXPECT_NE(b, a);
  EXPECT_EQ(b->records.back()->record.Seq, a->records.back()->record.Seq + 1);
  // The earlier image stays whole for whoever still holds it.
  EXPECT_EQ(a->records.size(), kWindowCapacity);
  EXPECT_EQ(a->records.back()->record.Seq, b->records.back()->record.Seq - 1);
  bus.unsubscribe(queue);
}

}  // namespace
}  // namespace orvanel

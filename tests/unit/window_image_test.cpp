// The window image: the block a new stream replays, shared until the window changes.

#include <gtest/gtest.h>

#include "core/bus.hpp"

namespace orvanel {
namespace {

Telemetry record(std::uint64_t seq) {
  return Telemetry{seq, "ATTITUDE", 1700000000000, {{"yaw", 0.5}}};
}

std::string joinedFrames() {
  std::string all;
  for (const auto& r : snapshotWindow()) all += r->frame;
  return all;
}

TEST(WindowImage, IsTheWindowsFramesSharedUntilTheWindowChanges) {
  resetWindow();
  EXPECT_TRUE(windowImage()->records.empty());
  EXPECT_TRUE(windowImage()->frames.empty());

  for (std::uint64_t s = 1; s <= 600; ++s) pushTLM(record(s));
  const auto a = windowImage();
  ASSERT_EQ(a->records.size(), kWindowCapacity);
  EXPECT_EQ(a->records.front()->record.Seq, 89u);
  EXPECT_EQ(a->frames, joinedFrames());
  EXPECT_EQ(windowImage(), a);  // no publication since: the same block

  pushTLM(record(601));
  const auto b = windowImage();
  EXPECT_NE(b, a);
  EXPECT_EQ(b->records.back()->record.Seq, 601u);
  EXPECT_EQ(b->frames, joinedFrames());
  // The earlier image stays whole for whoever still holds it.
  EXPECT_EQ(a->records.back()->record.Seq, 600u);

  resetWindow();
  EXPECT_TRUE(windowImage()->frames.empty());
}

}  // namespace
}  // namespace orvanel

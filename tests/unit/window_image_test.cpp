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
  resetWindow();
  EXPECT_TRUE(windowImage()->records.empty());
  EXPECT_EQ(windowImage()->bytes, 0u);

  for (int i = 0; i < 600; ++i) pushTLM(record());
  const auto a = windowImage();
  const auto window = snapshotWindow();
  ASSERT_EQ(a->records.size(), kWindowCapacity);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    // The very records of the window: their frames are not copied.
    EXPECT_EQ(a->records[i].get(), window[i].get());
    bytes += window[i]->frame.size();
  }
  EXPECT_EQ(a->bytes, bytes);
  EXPECT_EQ(a->records.back()->record.Seq, nextSeq() - 1);
  EXPECT_EQ(windowImage(), a);  // no publication since: the same block

  pushTLM(record());
  const auto b = windowImage();
  EXPECT_NE(b, a);
  EXPECT_EQ(b->records.back()->record.Seq, a->records.back()->record.Seq + 1);
  // The earlier image stays whole for whoever still holds it.
  EXPECT_EQ(a->records.size(), kWindowCapacity);
  EXPECT_EQ(a->records.back()->record.Seq, b->records.back()->record.Seq - 1);

  resetWindow();
  EXPECT_TRUE(windowImage()->records.empty());
}

}  // namespace
}  // namespace orvanel

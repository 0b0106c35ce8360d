#include "core/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace orvanel {
namespace {

Telemetry record(std::uint64_t seq, Payload p = {}) {
  return Telemetry{seq, "ATTITUDE", 1700000000000, std::move(p)};
}

class Bus : public ::testing::Test {
 protected:
  void SetUp() override { resetWindow(); }
  void TearDown() override { resetWindow(); }
};

TEST_F(Bus, SequenceNumbersIncreaseByOne) {
  const auto a = nextSeq();
  const auto b = nextSeq();
  EXPECT_EQ(b, a + 1);
}

TEST_F(Bus, WindowKeepsTheNewest512InOrder) {
  EXPECT_TRUE(snapshotWindow().empty());
  for (std::uint64_t s = 1; s <= 513; ++s) pushTLM(record(s));
  const auto w = snapshotWindow();
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w.front()->record.Seq, 2u);
  EXPECT_EQ(w.back()->record.Seq, 513u);
  for (std::size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i]->record.Seq, w[i - 1]->record.Seq + 1);
  resetWindow();
  EXPECT_TRUE(snapshotWindow().empty());
}

TEST_F(Bus, FrameIsEncodedOnceAtPublication) {
  pushTLM(record(7, {{"b", std::int64_t{2}}, {"a", std::string("<x>")}}));
  const auto w = snapshotWindow();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]->frame,
            "data: {\"seq\":7,\"type\":\"ATTITUDE\",\"timestamp\":1700000000000,"
            "\"payload\":{\"a\":\"\\u003cx\\u003e\",\"b\":2}}\n\n");
  // A later snapshot shares the same published bytes.
  EXPECT_EQ(snapshotWindow()[0].get(), w[0].get());
}

TEST_F(Bus, UnencodableRecordBecomesAnEmptyDataFrame) {
  pushTLM(record(8, {{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_EQ(snapshotWindow().back()->frame, "data: \n\n");
}

TEST_F(Bus, FullQueueKeepsTheFirst256AndDropsTheRestForThatSubscriberOnly) {
  auto stalled = subscribe();
  auto draining = subscribe();
  for (std::uint64_t s = 1; s <= 300; ++s) {
    pushTLM(record(s));
    // The draining subscriber takes each record as it comes.
    ASSERT_EQ(draining->pending(), 1u);
    EXPECT_EQ(draining->peek(0).record.Seq, s);
    draining->consume(1);
  }
  ASSERT_EQ(stalled->pending(), SseClient::kCapacity);
  EXPECT_EQ(stalled->peek(0).record.Seq, 1u);
  EXPECT_EQ(stalled->peek(255).record.Seq, 256u);
  EXPECT_EQ(stalled->dropped(), 44u);
  // Once drained, the queue takes new records again.
  stalled->consume(stalled->pending());
  pushTLM(record(301));
  ASSERT_EQ(stalled->pending(), 1u);
  EXPECT_EQ(stalled->peek(0).record.Seq, 301u);
  unsubscribe(stalled);
  unsubscribe(draining);
}

TEST_F(Bus, UnsubscribedClientsReceiveNothing) {
  const auto before = subscriberCount();
  auto a = subscribe();
  auto b = subscribe();
  auto c = subscribe();
  EXPECT_EQ(subscriberCount(), before + 3);
  unsubscribe(b);
  unsubscribe(b);  // twice is harmless
  EXPECT_EQ(subscriberCount(), before + 2);
  pushTLM(record(1));
  EXPECT_EQ(a->pending(), 1u);
  EXPECT_EQ(b->pending(), 0u);
  EXPECT_EQ(c->pending(), 1u);
  unsubscribe(a);
  unsubscribe(c);
  EXPECT_EQ(subscriberCount(), before);
}

TEST_F(Bus, OnlyAnIdleSubscriberIsWokenAndOncePerIdlePeriod) {
  std::atomic<int> wakes{0};
  auto c = subscribe([&] { ++wakes; });
  pushTLM(record(1));  // busy (never waited yet): no wake
  EXPECT_EQ(wakes, 0);
  // Records are waiting, so the consumer may not go idle.
  EXPECT_FALSE(c->prepareToWait());
  c->consume(c->pending());
  EXPECT_TRUE(c->prepareToWait());
  pushTLM(record(2));
  pushTLM(record(3));
  EXPECT_EQ(wakes, 1);  // the second record finds it already being woken
  EXPECT_EQ(c->pending(), 2u);
  unsubscribe(c);
}

TEST_F(Bus, RecordsOutliveTheWindowWhileQueued) {
  auto c = subscribe();
  pushTLM(record(1, {{"k", std::string("kept")}}));
  resetWindow();
  for (std::uint64_t s = 2; s <= 600; ++s) pushTLM(record(s));
  ASSERT_GE(c->pending(), 1u);
  EXPECT_NE(c->peek(0).frame.find("\"kept\""), std::string::npos);
  unsubscribe(c);
}

}  // namespace
}  // namespace orvanel

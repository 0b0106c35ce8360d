#include "telemetry/bus.hpp"
#include "support/record_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvanel {
namespace {

// The bus numbers every record itself, so the Seq given here is ignored.
Telemetry record(Payload p = {}) {
  return Telemetry{0, "ATTITUDE", 1700000000000, std::move(p)};
}

// A record whose frame is about `bytes` long.
Telemetry sized(std::size_t bytes) {
  return record({{"fill", std::string(bytes > 80 ? bytes - 80 : 0, 'x')}});
}

// Each test gets a bus of its own: its sequence starts at 1 and its window empty.
class Bus : public ::testing::Test {
 protected:
  std::vector<RecordRef> window() { return bus.windowImage()->records; }
  orvanel::Bus bus{"bus-test"};
};

TEST_F(Bus, PublicationNumbersRecordsOneAfterAnotherWhateverTheyCarry) {
  const auto first = bus.nextSeq();
  EXPECT_EQ(bus.nextSeq(), first);  // a look, not a take
  bus.publish(Telemetry{999999, "ATTITUDE", 0, {}});
  bus.publish(Telemetry{1, "ATTITUDE", 0, {}});
  const auto w = window();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]->record.Seq, first);
  EXPECT_EQ(w[1]->record.Seq, first + 1);
  EXPECT_EQ(w[1]->frame.rfind("data: {\"seq\":" + std::to_string(first + 1) + ",", 0), 0u);
  EXPECT_EQ(bus.nextSeq(), first + 2);
}

TEST_F(Bus, WindowKeepsTheNewest512InOrder) {
  EXPECT_TRUE(window().empty());
  const auto first = bus.nextSeq();
  for (int i = 0; i < 513; ++i) bus.publish(record());
  const auto w = window();
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w.front()->record.Seq, first + 1);
  EXPECT_EQ(w.back()->record.Seq, first + 512);
  for (std::size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i]->record.Seq, w[i - 1]->record.Seq + 1);
}

TEST_F(Bus, FrameIsEncodedOnceAtPublication) {
  const auto seq = bus.nextSeq();
  bus.publish(record({{"b", std::int64_t{2}}, {"a", std::string("<x>")}}));
  const auto w = window();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]->frame, "data: {\"seq\":" + std::to_string(seq) +
                             ",\"type\":\"ATTITUDE\",\"timestamp\":1700000000000,"
                             "\"payload\":{\"a\":\"\\u003cx\\u003e\",\"b\":2}}\n\n");
  EXPECT_EQ(w[0]->frame, encodeFrame(w[0]->record));
  // The frame with its id is the same buffer: the id line, then the frame itself.
  EXPECT_EQ(w[0]->idFrame,
            "id: " + bus.run() + "-" + std::to_string(seq) + "\n" + std::string(w[0]->frame));
  EXPECT_EQ(w[0]->frame.data(), w[0]->idFrame.data() + w[0]->idFrame.size() - w[0]->frame.size());
  // A later snapshot shares the same published bytes.
  EXPECT_EQ(window()[0].get(), w[0].get());
}

// A relaying bus (an edge) serves another bus's records byte for byte: the same frames, with
// and without ids, the same numbers and run.
TEST_F(Bus, RelayedRecordsCarryTheSourcesBytesNumbersAndRun) {
  for (int i = 0; i < 3; ++i) bus.publish(record({{"i", std::int64_t{i}}}));
  orvanel::Bus edge("");
  for (const auto& r : window())
    edge.relay(r->record.Seq, bus.run(), Telemetry{0, r->record.Type, 0, {}}, r->json());
  const auto source = window();
  const auto relayed = edge.windowImage();
  ASSERT_EQ(relayed->records.size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(relayed->records[i]->idFrame, source[i]->idFrame);
    EXPECT_EQ(relayed->records[i]->frame, source[i]->frame);
    EXPECT_EQ(relayed->records[i]->record.Seq, source[i]->record.Seq);
  }
  EXPECT_EQ(relayed->run, "bus-test");
  EXPECT_EQ(relayed->lastSeq, source.back()->record.Seq);
  EXPECT_EQ(edge.run(), "bus-test");
}

// The window never holds a gap or two runs: a record that does not follow starts it afresh.
TEST_F(Bus, RelayStartsTheWindowAfreshAtAGapOrAnotherRun) {
  const auto relay = [&](std::uint64_t seq, std::string_view run) {
    bus.relay(seq, run, Telemetry{0, "HEALTH", 0, {}}, "{\"seq\":" + std::to_string(seq) + "}");
  };
  const auto seqs = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& r : window()) out.push_back(r->record.Seq);
    return out;
  };
  relay(10, "a");
  relay(11, "a");
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{10, 11}));
  relay(14, "a");  // 12 and 13 never came
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{14}));
  relay(15, "b");  // the source started again with another run
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{15}));
  EXPECT_EQ(bus.windowImage()->run, "b");
  relay(1, "c");
  relay(2, "c");
  EXPECT_EQ(seqs(), (std::vector<std::uint64_t>{1, 2}));
}

// Starting over tells every open stream, plain or with ids, after what it already has, and
// empties the window that new clients replay.
TEST_F(Bus, StartingOverSendsTheResetEventToEveryStreamAfterWhatItHas) {
  const auto relay = [&](std::uint64_t seq, std::string_view run) {
    bus.relay(seq, run, Telemetry{0, "HEALTH", 0, {}}, "{}");
  };
  relay(1, "a");
  auto plain = bus.subscribe();
  auto withIds = bus.subscribeWithWindow({}, Subscriber::kNoHoldLimit, true).client;
  relay(2, "a");
  const std::string reset = "event: reset\ndata: {\"run\":\"b\",\"reason\":\"new run\"}\n\n";
  bus.startOver("b", reset);
  relay(7, "b");
  EXPECT_EQ(window().size(), 1u);
  EXPECT_EQ(window().front()->record.Seq, 7u);
  for (const auto* c : {plain.get(), withIds.get()}) {
    ASSERT_EQ(c->pending(), 3u);
    EXPECT_EQ(c->peek(0).record.Seq, 2u);
    EXPECT_EQ(c->frameOf(c->peek(1)), reset);
    EXPECT_EQ(c->peek(2).record.Seq, 7u);
  }
  EXPECT_EQ(withIds->frameOf(withIds->peek(2)), "id: b-7\ndata: {}\n\n");
  // Starting over with no event (nobody to tell) only empties the window.
  bus.startOver("c", {});
  EXPECT_TRUE(window().empty());
  EXPECT_EQ(plain->pending(), 3u);
}

TEST_F(Bus, UnencodableRecordBecomesAnEmptyDataFrame) {
  bus.publish(record({{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_EQ(window().back()->frame, "data: \n\n");
}

TEST_F(Bus, FullQueueKeepsTheFirst256AndDropsTheRestForThatSubscriberOnly) {
  auto stalled = bus.subscribe();
  auto draining = bus.subscribe();
  const auto first = bus.nextSeq();
  for (std::uint64_t s = first; s < first + 300; ++s) {
    bus.publish(record());
    // The draining subscriber takes each record as it comes.
    ASSERT_EQ(draining->pending(), 1u);
    EXPECT_EQ(draining->peek(0).record.Seq, s);
    draining->consume(1);
  }
  ASSERT_EQ(stalled->pending(), Subscriber::kCapacity);
  EXPECT_EQ(stalled->peek(0).record.Seq, first);
  EXPECT_EQ(stalled->peek(255).record.Seq, first + 255);
  EXPECT_EQ(stalled->dropped(), 44u);
  EXPECT_FALSE(stalled->atHoldLimit());  // full in records, not in bytes
  // Once drained, the queue takes new records again.
  stalled->consume(stalled->pending());
  bus.publish(record());
  ASSERT_EQ(stalled->pending(), 1u);
  EXPECT_EQ(stalled->peek(0).record.Seq, first + 300);
  bus.unsubscribe(stalled);
  bus.unsubscribe(draining);
}

// A subscriber with ids never skips a record: the first its queue refuses ends what it takes,
// even once it has room again, while a plain one beside it drops and goes on. Both are counted.
TEST_F(Bus, SubscriberWithIdsStopsAtItsFirstRefusalInsteadOfLeavingAGap) {
  std::atomic<int> wakes{0};
  auto sub = bus.subscribeWithWindow([&] { ++wakes; }, Subscriber::kNoHoldLimit, true);
  const auto withIds = sub.client;
  withIds->replayDone();
  auto plain = bus.subscribe();
  const auto before = bus.lossCounts();
  const auto first = bus.nextSeq();
  for (int i = 0; i < 300; ++i) bus.publish(record());
  EXPECT_EQ(withIds->pending(), Subscriber::kCapacity);
  EXPECT_TRUE(withIds->overflowed());
  EXPECT_EQ(wakes, 1);  // busy, yet told once
  EXPECT_EQ(plain->pending(), Subscriber::kCapacity);
  EXPECT_FALSE(plain->overflowed());
  EXPECT_EQ(withIds->peek(255).record.Seq, first + 255);

  withIds->consume(withIds->pending());
  plain->consume(plain->pending());
  bus.publish(record());
  EXPECT_EQ(withIds->pending(), 0u);  // first + 256 is gone for it: nothing after may follow
  ASSERT_EQ(plain->pending(), 1u);
  EXPECT_EQ(plain->peek(0).record.Seq, first + 300);

  const auto after = bus.lossCounts();
  EXPECT_EQ(after.plainRecordsDropped - before.plainRecordsDropped, 44u);
  EXPECT_EQ(after.idQueuesOverflowed - before.idQueuesOverflowed, 1u);
  bus.unsubscribe(withIds);
  bus.unsubscribe(plain);
}

// A subscriber with ids counts the frames it is sent, with their id lines, against its bound;
// reaching the bound is an overflow like a full queue.
TEST_F(Bus, SubscriberWithIdsCountsItsOwnFramesAgainstTheHoldLimit) {
  for (int i = 0; i < 20; ++i) bus.publish(sized(1000));
  const auto image = bus.windowImage();
  std::size_t idLines = 0;  // "id: <run>-<seq>\n" each
  for (const auto& r : image->records)
    idLines += 4 + bus.run().size() + 1 + std::to_string(r->record.Seq).size() + 1;
  ASSERT_EQ(image->idBytes - image->bytes, idLines);
  auto sub = bus.subscribeWithWindow({}, 30 * 1024, true);
  EXPECT_EQ(sub.client->heldBytes(), image->idBytes);
  for (int i = 0; i < 20; ++i) bus.publish(sized(1000));
  std::size_t queued = 0;
  for (std::size_t i = 0; i < sub.client->pending(); ++i)
    queued += sub.client->frameOf(sub.client->peek(i)).size();
  EXPECT_EQ(sub.client->heldBytes(), image->idBytes + queued);
  EXPECT_LE(sub.client->heldBytes(), 30u * 1024);
  EXPECT_LT(sub.client->pending(), 20u);
  EXPECT_TRUE(sub.client->overflowed());
  EXPECT_TRUE(sub.client->atHoldLimit());
  bus.unsubscribe(sub.client);
}

// Narrowing the replay to the records a client has not seen gives their bytes back.
TEST_F(Bus, NarrowedReplayHoldsOnlyWhatIsReplayed) {
  for (int i = 0; i < 50; ++i) bus.publish(sized(500));
  for (const bool ids : {false, true}) {
    auto sub = bus.subscribeWithWindow({}, Subscriber::kNoHoldLimit, ids);
    const auto whole = sub.window;
    orvanel::Bus::narrowReplay(sub, 30);
    ASSERT_EQ(sub.window->records.size(), 20u);
    EXPECT_EQ(sub.window->records.front().get(), whole->records[30].get());
    EXPECT_EQ(sub.window->lastSeq, whole->lastSeq);
    EXPECT_EQ(sub.client->heldBytes(), ids ? sub.window->idBytes : sub.window->bytes);
    orvanel::Bus::narrowReplay(sub, 1000);
    EXPECT_TRUE(sub.window->records.empty());
    EXPECT_EQ(sub.client->heldBytes(), 0u);
    sub.client->replayDone();
    EXPECT_EQ(sub.client->heldBytes(), 0u);
    bus.unsubscribe(sub.client);
  }
}

// The byte bound, for records large and small: what a subscriber holds never passes it, and
// what does not fit is dropped for it alone, as when its queue is full.
TEST_F(Bus, QueueHoldsAtMostItsHoldLimitInBytes) {
  constexpr std::size_t kLimit = 64 * 1024;
  const struct {
    std::size_t recordBytes;
    std::size_t kept;  // of 300 published to a subscriber that takes nothing
    bool atLimit;
  } cases[] = {
      {200, 256, false},      // ordinary records: the count bound comes first
      {4000, 16, true},       // large ones: the byte bound (16 x ~4 KB)
      {kLimit + 1, 0, true},  // one larger than the whole bound is never queued
  };
  for (const auto& c : cases) {
    auto bounded = bus.subscribe({}, kLimit);
    auto unbounded = bus.subscribe();
    for (int i = 0; i < 300; ++i) bus.publish(sized(c.recordBytes));
    ASSERT_NEAR(static_cast<double>(window().back()->frame.size()),
                static_cast<double>(c.recordBytes), 16);
    const auto queuedBytes = [&] {
      std::size_t sum = 0;
      for (std::size_t i = 0; i < bounded->pending(); ++i) sum += bounded->peek(i).frame.size();
      return sum;
    };
    EXPECT_EQ(bounded->pending(), c.kept) << c.recordBytes;
    EXPECT_EQ(bounded->heldBytes(), queuedBytes()) << c.recordBytes;
    EXPECT_LE(bounded->heldBytes(), kLimit) << c.recordBytes;
    EXPECT_EQ(bounded->dropped(), 300 - c.kept) << c.recordBytes;
    EXPECT_EQ(bounded->atHoldLimit(), c.atLimit) << c.recordBytes;
    EXPECT_EQ(unbounded->pending(), 256u) << c.recordBytes;
    // Taking records makes room again, for bytes as for records.
    if (c.kept > 0) {
      bounded->consume(1);
      EXPECT_EQ(bounded->heldBytes(), queuedBytes());
      bus.publish(sized(c.recordBytes));
      EXPECT_EQ(bounded->pending(), c.kept) << c.recordBytes;
    }
    bus.unsubscribe(bounded);
    bus.unsubscribe(unbounded);
  }
}

// A new subscriber's replay counts against its bound: a window of large records is replayed
// only as far as the newest ones that fit, and the queue gets what room the replay leaves until
// the replay is written.
TEST_F(Bus, ReplayCountsAgainstTheHoldLimit) {
  for (int i = 0; i < 100; ++i) bus.publish(sized(1000));
  const auto frame = window().back()->frame.size();

  auto whole = bus.subscribeWithWindow({}, 1024 * 1024);
  EXPECT_EQ(whole.window, bus.windowImage());  // the shared image
  EXPECT_EQ(whole.window->records.size(), 100u);
  EXPECT_EQ(whole.client->heldBytes(), whole.window->bytes);

  constexpr std::size_t kLimit = 20 * 1024;
  auto trimmed = bus.subscribeWithWindow({}, kLimit);
  // The newest that fit, and only those: it holds no reference to the rest.
  const auto& replay = trimmed.window->records;
  ASSERT_EQ(replay.size(), kLimit / frame);
  EXPECT_EQ(replay.back().get(), whole.window->records.back().get());
  EXPECT_EQ(replay.front().get(), whole.window->records[100 - replay.size()].get());
  EXPECT_EQ(trimmed.client->heldBytes(), trimmed.window->bytes);
  EXPECT_LE(trimmed.window->bytes, kLimit);
  bus.publish(sized(1000));
  EXPECT_EQ(trimmed.client->pending(), 0u);  // no room beside the replay
  EXPECT_TRUE(trimmed.client->atHoldLimit());
  trimmed.client->replayDone();
  EXPECT_EQ(trimmed.client->heldBytes(), 0u);
  bus.publish(sized(1000));
  EXPECT_EQ(trimmed.client->pending(), 1u);
  bus.unsubscribe(whole.client);
  bus.unsubscribe(trimmed.client);
}

TEST_F(Bus, UnsubscribedClientsReceiveNothing) {
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto c = bus.subscribe();
  EXPECT_EQ(b.use_count(), 2);  // the bus holds each subscriber
  bus.unsubscribe(b);
  bus.unsubscribe(b);  // twice is harmless
  EXPECT_EQ(b.use_count(), 1);
  bus.publish(record());
  EXPECT_EQ(a->pending(), 1u);
  EXPECT_EQ(b->pending(), 0u);
  EXPECT_EQ(c->pending(), 1u);
  bus.unsubscribe(a);
  bus.unsubscribe(c);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(c.use_count(), 1);
}

TEST_F(Bus, OnlyAnIdleSubscriberIsWokenAndOncePerIdlePeriod) {
  std::atomic<int> wakes{0};
  auto c = bus.subscribe([&] { ++wakes; });
  bus.publish(record());  // busy (never waited yet): no wake
  EXPECT_EQ(wakes, 0);
  // Records are waiting, so the consumer may not go idle.
  EXPECT_FALSE(c->prepareToWait());
  c->consume(c->pending());
  EXPECT_TRUE(c->prepareToWait());
  bus.publish(record());
  bus.publish(record());
  EXPECT_EQ(wakes, 1);  // the second record finds it already being woken
  EXPECT_EQ(c->pending(), 2u);
  bus.unsubscribe(c);
}

// Reaching the hold limit wakes even a busy subscriber, once, so that its writer can start
// watching for a stall.
TEST_F(Bus, ReachingTheHoldLimitWakesTheSubscriberOnce) {
  std::atomic<int> wakes{0};
  auto c = bus.subscribe([&] { ++wakes; }, 10'000);
  for (int i = 0; i < 2; ++i) bus.publish(sized(4000));
  EXPECT_EQ(wakes, 0);  // busy and below its limit
  for (int i = 0; i < 3; ++i) bus.publish(sized(4000));
  EXPECT_EQ(wakes, 1);
  c->clearAtHoldLimit();  // what the writer does when its socket takes bytes
  c->consume(1);
  bus.publish(sized(4000));  // fits
  bus.publish(sized(4000));  // does not
  EXPECT_EQ(wakes, 2);
  bus.unsubscribe(c);
}

TEST_F(Bus, RecordsOutliveTheWindowWhileQueued) {
  auto c = bus.subscribe();
  bus.publish(record({{"k", std::string("kept")}}));
  for (int i = 0; i < 600; ++i) bus.publish(record());
  ASSERT_GE(c->pending(), 1u);
  EXPECT_NE(c->peek(0).frame.find("\"kept\""), std::string::npos);
  bus.unsubscribe(c);
}

// Producers on several threads, numbering records as the generators do (nextSeq, then
// pushTLM): every queue and the window see the numbers strictly in order, one apart.
TEST_F(Bus, RecordsReachTheWindowAndEveryQueueInNumberOrderUnderRacingPublishers) {
  constexpr int kThreads = 4, kEach = 20'000;
  auto c = bus.subscribe();
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> seen;
  std::thread consumer([&] {
    for (;;) {
      const bool last = done.load();
      const auto n = c->pending();
      for (std::size_t i = 0; i < n; ++i) seen.push_back(c->peek(i).record.Seq);
      c->consume(n);
      if (last && n == 0) return;
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([this] {
      for (int i = 0; i < kEach; ++i)
        bus.publish(Telemetry{bus.nextSeq(), "ATTITUDE", nowMs(), {}});
    });
  for (auto& p : producers) p.join();
  // One more once the consumer has caught up, so that a drop at the very end shows as a gap.
  while (c->pending() > 0) std::this_thread::yield();
  bus.publish(record());
  done = true;
  consumer.join();
  bus.unsubscribe(c);

  ASSERT_FALSE(seen.empty());
  std::size_t backwards = 0, skipped = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] <= seen[i - 1]) ++backwards;
    // A gap is only allowed where the queue was full.
    if (seen[i] > seen[i - 1] + 1) skipped += seen[i] - seen[i - 1] - 1;
  }
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(skipped, c->dropped());
  const auto w = window();
  for (std::size_t i = 1; i < w.size(); ++i) ASSERT_EQ(w[i]->record.Seq, w[i - 1]->record.Seq + 1);
}

// A subscriber joining while records are published: its replay ends exactly where its queue
// begins, with no record in both and none in neither.
TEST_F(Bus, WindowAndQueueOfANewSubscriberMeetExactly) {
  for (int i = 0; i < 600; ++i) bus.publish(record());
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop) bus.publish(record());
  });
  std::size_t checked = 0;
  for (int i = 0; i < 300; ++i) {
    auto sub = bus.subscribeWithWindow({}, Subscriber::kNoHoldLimit);
    while (sub.client->pending() == 0) std::this_thread::yield();
    ASSERT_FALSE(sub.window->records.empty());
    ASSERT_EQ(sub.client->peek(0).record.Seq, sub.window->records.back()->record.Seq + 1)
        << "joined " << i;
    ++checked;
    bus.unsubscribe(sub.client);
  }
  stop = true;
  producer.join();
  EXPECT_EQ(checked, 300u);
}

}  // namespace
}  // namespace orvanel

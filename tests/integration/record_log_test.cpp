// The record log end to end: a writer and readers against a real redis-server that the test
// starts, pauses, shuts down, kills and restarts.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis/connection.hpp"
#include "redis/record_log_reader.hpp"
#include "redis/record_log_writer.hpp"
#include "redis_server.hpp"
#include "support/continuity_name.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvanel::redis;

#define REQUIRE_REDIS_SERVER()                                                        \
  if (it::RedisServer::binary().empty())                                              \
  GTEST_SKIP() << "redis-server is not installed (Debian package redis-server); the " \
                  "record log tests need a real one"

const std::string kKey{kDefaultKey};

// A record's text as the origin would serve it; every ninth is large, and the text holds
// characters that must travel byte for byte.
std::string recordJson(std::uint64_t seq, const std::string& run) {
  std::string note = "run " + run + " \xc3\xa9 \\u003c&\\u2028";
  if (seq % 9 == 0) note += std::string(20000, 'x');
  return "{\"seq\":" + std::to_string(seq) +
         ",\"type\":\"HEALTH\",\"timestamp\":1765771272123,\"payload\":{\"note\":\"" + note +
         "\"}}";
}

void logLine(std::string_view line) {
  std::cerr << "  [log] " << line << "\n";
}

WriterOptions writerOptions(std::uint16_t port) {
  WriterOptions o;
  o.redis = {"127.0.0.1", port};
  o.connectTimeout = 500ms;
  o.commandTimeout = 500ms;
  o.retryFirst = 50ms;
  o.retryCeiling = 500ms;
  o.log = logLine;
  return o;
}

ReaderOptions readerOptions(std::uint16_t port) {
  ReaderOptions o;
  o.redis = {"127.0.0.1", port};
  o.block = 300ms;
  o.connectTimeout = 500ms;
  o.commandTimeout = 500ms;
  o.retryFirst = 50ms;
  o.retryCeiling = 500ms;
  o.log = logLine;
  return o;
}

void publishRange(RecordLogWriter& w, const std::string& run, std::uint64_t from,
                  std::uint64_t to) {
  for (auto s = from; s <= to; ++s) w.publish(s, run, recordJson(s, run));
}

// What a reader delivers. While held, the sink keeps the batch and then waits: the reader
// stands still in the middle of the log.
class Collector {
 public:
  RecordLogReader::Sink sink() {
    return [this](LogBatch&& b) {
      std::unique_lock lock(m_);
      records_ += b.records.size();
      batches_.push_back(std::move(b));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    };
  }
  bool waitForRecords(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return records_ >= n; });
  }
  bool waitForBatches(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return batches_.size() >= n; });
  }
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<LogBatch> batches() const {
    std::lock_guard lock(m_);
    return batches_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<LogBatch> batches_;
  std::size_t records_ = 0;
  bool held_ = false;
};

using testsupport::name;

// The delivered log in one line, e.g. "first a:1..20 | gap(19) a:41..60". Batches that merely
// continue are joined to the one before (where a read ends depends on timing); inside each
// part the seqs must be consecutive, and every record's text must be the one published.
std::string summary(const std::vector<LogBatch>& batches) {
  std::string out;
  std::uint64_t lastSeq = 0;
  bool open = false;
  auto close = [&] {
    if (open) out += std::to_string(lastSeq);
    open = false;
  };
  for (const auto& b : batches) {
    if (b.continuity != Continuity::continued || !open) {
      close();
      if (!out.empty()) out += " | ";
      out += name(b.continuity);
      if (b.continuity == Continuity::gap) out += "(" + std::to_string(b.missed) + ")";
      if (b.records.empty()) {
        out += " -";
        continue;
      }
      out += " " + b.records.front().run + ":" + std::to_string(b.records.front().seq) + "..";
      open = true;
    } else if (!b.records.empty() && b.records.front().seq != lastSeq + 1) {
      out += "<not consecutive>";
    }
    for (std::size_t i = 0; i < b.records.size(); ++i) {
      const auto& r = b.records[i];
      if (i > 0 && r.seq != b.records[i - 1].seq + 1) out += "<not consecutive>";
      if (r.json != recordJson(r.seq, r.run))
        out += "<text of " + std::to_string(r.seq) + " differs>";
      lastSeq = r.seq;
    }
  }
  close();
  return out;
}

struct StreamContents {
  long long length = -1;
  std::vector<StreamEntry> entries;  // oldest first
};

StreamContents readStream(std::uint16_t port) {
  std::string error;
  auto c = Connection::open({"127.0.0.1", port}, 1s, 5s, error);
  if (!c) throw std::runtime_error("cannot connect to check the stream: " + error);
  StreamContents s;
  const auto len = c->command({"XLEN", kKey});
  const auto range = c->command({"XRANGE", kKey, "-", "+"});
  if (!len || !range || !decodeEntries(*range, s.entries))
    throw std::runtime_error("cannot read the stream");
  if (len->type != REDIS_REPLY_INTEGER) throw std::runtime_error("XLEN gave no number");
  s.length = len->integer;
  return s;
}

// The stream holds each seq of run from..to exactly once, in order, with ids that name it.
void expectStreamHoldsOnce(std::uint16_t port, const std::string& run, std::uint64_t from,
                           std::uint64_t to) {
  const auto s = readStream(port);
  ASSERT_EQ(s.length, static_cast<long long>(to - from + 1));
  ASSERT_EQ(s.entries.size(), to - from + 1);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const auto& e = s.entries[i];
    ASSERT_TRUE(e.record.has_value());
    EXPECT_EQ(e.record->run, run);
    EXPECT_EQ(e.record->seq, from + i);
    EXPECT_EQ(e.id.seq, e.record->seq);
  }
}

// An entry written as another origin would, with the id given.
void addEntry(std::uint16_t port, const std::string& id, std::uint64_t seq,
              const std::string& run) {
  std::string error;
  auto c = Connection::open({"127.0.0.1", port}, 1s, 5s, error);
  if (!c) throw std::runtime_error("cannot connect to add an entry: " + error);
  const auto json = recordJson(seq, run);
  const auto reply = c->command(
      {"XADD", kKey, id, kSeqField, std::to_string(seq), kRunField, run, kRecordField, json});
  if (!reply || isError(*reply)) throw std::runtime_error("XADD " + id + " failed");
}

// Publishes seq 1, 2, ... at a steady pace from a thread of its own, and times each call.
class PacedPublisher {
 public:
  PacedPublisher(RecordLogWriter& w, std::string run, int perSecond)
      : thread_([this, &w, run = std::move(run), perSecond] {
          const auto period = std::chrono::microseconds(1'000'000 / perSecond);
          auto next = std::chrono::steady_clock::now();
          for (std::uint64_t seq = 1; !stop_; ++seq) {
            const std::string json = recordJson(seq, run);
            const auto t0 = std::chrono::steady_clock::now();
            w.publish(seq, run, json);
            const auto took = std::chrono::steady_clock::now() - t0;
            longest_ = std::max(longest_.load(), took);
            published_ = seq;
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~PacedPublisher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t published() const { return published_; }
  std::chrono::steady_clock::duration longest() const { return longest_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::chrono::steady_clock::duration> longest_{};
  std::thread thread_;
};

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RedisRecordLog, WritesEachRecordOnceAndReadersSeeItInOrder) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  // Time limits no busy machine reaches: this test counts on no reply being given up on.
  auto wo = writerOptions(redis.port());
  wo.maxLength = 600;
  wo.commandTimeout = 10s;
  auto ro = readerOptions(redis.port());
  ro.commandTimeout = 10s;
  RecordLogWriter writer(wo);
  publishRange(writer, "a", 1, 100);
  ASSERT_TRUE(writer.flush(10s));

  // The entry as other programs see it: explicit id, then seq, run and the record's text.
  {
    std::string error;
    auto c = Connection::open({"127.0.0.1", redis.port()}, 1s, 5s, error);
    ASSERT_TRUE(c) << error;
    std::vector<StreamEntry> first;
    const auto reply = c->command({"XRANGE", kKey, "-", "+", "COUNT", "1"});
    ASSERT_TRUE(reply && decodeEntries(*reply, first));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id.seq, 1u);
    EXPECT_GT(first[0].id.ms, 1'700'000'000'000u);  // a time in ms: the writer's epoch for run a
    ASSERT_TRUE(first[0].record.has_value());
    EXPECT_EQ(*first[0].record, (LogRecord{1, "a", recordJson(1, "a")}));
  }

  Collector early;
  RecordLogReader readerEarly(ro, early.sink());
  ASSERT_TRUE(early.waitForRecords(100, 10s));
  // In bursts, so that the writer pipelines and the reader reads several records at once.
  for (std::uint64_t s = 101; s <= 1500; s += 100) {
    publishRange(writer, "a", s, s + 99);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(writer.flush(20s));
  ASSERT_TRUE(early.waitForRecords(1500, 20s));
  EXPECT_EQ(summary(early.batches()), "first a:1..1500");

  // A reader that comes later starts from the newest 512.
  Collector late;
  RecordLogReader readerLate(ro, late.sink());
  ASSERT_TRUE(late.waitForRecords(512, 10s));
  EXPECT_EQ(summary(late.batches()), "first a:989..1500");

  const auto ws = writer.stats();
  EXPECT_EQ(ws.published, 1500u);
  EXPECT_EQ(ws.written, 1500u);
  EXPECT_EQ(ws.alreadyPresent + ws.dropped + ws.rejected + ws.held, 0u);
  EXPECT_EQ(ws.connects, 1u);
  const auto rs = readerEarly.stats();
  EXPECT_EQ(rs.delivered, 1500u);
  EXPECT_TRUE(rs.filled);
  EXPECT_EQ(rs.gaps + rs.newRuns + rs.skipped + rs.malformed + rs.connectionFailures, 0u);
  // MAXLEN ~ 600 trims whole nodes of entries: at least 600 stay, far fewer than 1500.
  const auto stream = readStream(redis.port());
  EXPECT_GE(stream.length, 600);
  EXPECT_LE(stream.length, 800);
}

// An outage of Redis while records are published at about 20 a second.
struct Outage {
  const char* name;
  bool keepData;
  // A paused Redis takes the XADD sent when it stopped and carries it out when it resumes,
  // after the writer gave up waiting: the writer sends it again and must find it present.
  bool replyLost;
  void (*begin)(it::RedisServer&);
  void (*end)(it::RedisServer&);
};

void PrintTo(const Outage& o, std::ostream* os) {
  *os << o.name;
}

class RedisRecordLogOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(RedisRecordLogOutage, HoldsRecordsAndWritesThemOnceInOrderAfterwards) {
  REQUIRE_REDIS_SERVER();
  const Outage& outage = GetParam();
  it::RedisServer redis(outage.keepData);
  RecordLogWriter writer(writerOptions(redis.port()));
  Collector got;
  RecordLogReader reader(readerOptions(redis.port()), got.sink());
  ASSERT_TRUE(got.waitForBatches(1, 10s));  // the empty window: the reader is following

  PacedPublisher publisher(writer, "a", 20);
  std::this_thread::sleep_for(1500ms);
  outage.begin(redis);
  std::this_thread::sleep_for(4s);
  const auto heldDuringOutage = writer.stats().held;
  outage.end(redis);
  std::this_thread::sleep_for(1500ms);
  publisher.stop();
  const std::uint64_t n = publisher.published();

  ASSERT_TRUE(writer.flush(20s)) << writer.stats().held << " records still held";
  ASSERT_TRUE(got.waitForRecords(n, 20s));
  const auto ws = writer.stats();
  const auto rs = reader.stats();
  std::cerr << "  " << n << " records; longest publish " << ms(publisher.longest()) << " ms; held "
            << heldDuringOutage << " during the outage; written " << ws.written
            << ", already present " << ws.alreadyPresent << "; writer lost/failed connections "
            << ws.connectionFailures << ", reader " << rs.connectionFailures << "\n";

  EXPECT_LT(ms(publisher.longest()), 50.0);  // generous: a publish is a queue push
  EXPECT_GE(heldDuringOutage, 40u);          // about 80 were published meanwhile
  EXPECT_EQ(summary(got.batches()), "first - | first a:1.." + std::to_string(n));
  EXPECT_EQ(ws.published, n);
  EXPECT_EQ(ws.written + ws.alreadyPresent, n);
  if (outage.replyLost) {
    EXPECT_GE(ws.alreadyPresent, 1u);
  }
  EXPECT_EQ(ws.dropped + ws.rejected + ws.held, 0u);
  EXPECT_GE(ws.connectionFailures, 1u);  // the outage was felt...
  EXPECT_GE(rs.connectionFailures, 1u);
  EXPECT_EQ(rs.gaps + rs.newRuns + rs.restarts, 0u);  // ...and nothing was missed
  expectStreamHoldsOnce(redis.port(), "a", 1, n);
}

INSTANTIATE_TEST_SUITE_P(Faults, RedisRecordLogOutage,
                         ::testing::Values(Outage{"Paused", false, true,
                                                  [](it::RedisServer& r) { r.pause(); },
                                                  [](it::RedisServer& r) { r.resume(); }},
                                           Outage{"ShutDownAndRestartedWithItsData", true, false,
                                                  [](it::RedisServer& r) { r.shutdown(); },
                                                  [](it::RedisServer& r) { r.start(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Redis killed and started again without its data. A reader that had everything goes on with
// no break; one that was behind reports exactly what it can no longer get.
TEST(RedisRecordLog, RestartedEmptyReportsAGapOnlyWhereRecordsAreMissing) {
  REQUIRE_REDIS_SERVER();
  for (const bool readerBehind : {false, true}) {
    SCOPED_TRACE(readerBehind ? "reader behind" : "reader caught up");
    it::RedisServer redis;
    RecordLogWriter writer(writerOptions(redis.port()));
    publishRange(writer, "a", 1, 20);
    ASSERT_TRUE(writer.flush(10s));
    Collector got;
    RecordLogReader reader(readerOptions(redis.port()), got.sink());
    ASSERT_TRUE(got.waitForRecords(20, 10s));
    std::uint64_t next = 21;
    if (readerBehind) {
      got.hold();  // the reader stops inside its delivery of record 21
      publishRange(writer, "a", 21, 21);
      ASSERT_TRUE(got.waitForRecords(21, 10s));
      publishRange(writer, "a", 22, 40);  // in Redis, never read
      ASSERT_TRUE(writer.flush(10s));
      next = 41;
    }
    redis.kill();
    redis.start();
    got.release();
    // Once the reader has found the empty stream, the writer goes on.
    ASSERT_TRUE(waitUntil([&] { return reader.stats().connects >= 2; }, 10s));
    publishRange(writer, "a", next, next + 19);
    ASSERT_TRUE(writer.flush(10s));
    ASSERT_TRUE(got.waitForRecords(readerBehind ? 41 : 40, 10s));
    std::this_thread::sleep_for(300ms);  // nothing more comes

    EXPECT_EQ(summary(got.batches()),
              readerBehind ? "first a:1..21 | gap(19) a:41..60" : "first a:1..40");
    const auto rs = reader.stats();
    EXPECT_EQ(rs.restarts, 1u);
    EXPECT_EQ(rs.gaps, readerBehind ? 1u : 0u);
    EXPECT_EQ(rs.missed, readerBehind ? 19u : 0u);
    EXPECT_EQ(writer.stats().dropped, 0u);
  }
}

TEST(RedisRecordLog, HoldsTheNewestAndCountsTheRestWhileRedisIsGone) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  auto wo = writerOptions(redis.port());
  wo.holdLimit = 512;
  RecordLogWriter writer(wo);
  publishRange(writer, "a", 1, 10);
  ASSERT_TRUE(writer.flush(10s));
  Collector got;
  RecordLogReader reader(readerOptions(redis.port()), got.sink());
  ASSERT_TRUE(got.waitForRecords(10, 10s));

  redis.kill();
  publishRange(writer, "a", 11, 810);
  // 800 published while Redis is away: the newest 512 are kept, 288 dropped.
  ASSERT_TRUE(waitUntil([&] { return writer.stats().dropped == 288; }, 10s))
      << writer.stats().dropped;
  ASSERT_TRUE(waitUntil([&] { return writer.stats().held == 512; }, 10s)) << writer.stats().held;
  EXPECT_EQ(writer.stats().written, 10u);

  redis.start();
  ASSERT_TRUE(writer.flush(20s));
  ASSERT_TRUE(got.waitForRecords(10 + 512, 20s));
  EXPECT_EQ(summary(got.batches()), "first a:1..10 | gap(288) a:299..810");
  const auto ws = writer.stats();
  EXPECT_EQ(ws.published, 810u);
  EXPECT_EQ(ws.written, 522u);
  EXPECT_EQ(ws.dropped, 288u);
  EXPECT_EQ(ws.alreadyPresent + ws.rejected + ws.held, 0u);
  expectStreamHoldsOnce(redis.port(), "a", 299, 810);
}

// One origin stops and another starts: its seqs begin again at 1, and readers hear of it once.
TEST(RedisRecordLog, ANewRunIsReportedOnce) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  Collector got;
  RecordLogReader reader(readerOptions(redis.port()), got.sink());
  ASSERT_TRUE(got.waitForBatches(1, 10s));
  for (const std::string run : {"a", "b"}) {
    RecordLogWriter writer(writerOptions(redis.port()));
    publishRange(writer, run, 1, 30);
    ASSERT_TRUE(writer.flush(10s));
    EXPECT_EQ(writer.stats().written, 30u);
  }
  ASSERT_TRUE(got.waitForRecords(60, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(summary(got.batches()), "first - | first a:1..30 | newRun b:1..30");
  EXPECT_EQ(reader.stats().newRuns, 1u);
}

// The stream's newest entry is of another run, with an id ahead of this writer's clock (an
// origin elsewhere whose clock runs fast). Every XADD of this run would be refused as "not
// above the top"; the writer must move its ids above it instead of counting its records as
// already written.
TEST(RedisRecordLog, WriterMovesAboveANewerRunAlreadyInTheStream) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  addEntry(redis.port(), "99999999999999-7", 7, "z");
  RecordLogWriter writer(writerOptions(redis.port()));
  publishRange(writer, "c", 1, 10);
  ASSERT_TRUE(writer.flush(10s));
  const auto ws = writer.stats();
  EXPECT_EQ(ws.written, 10u);
  EXPECT_EQ(ws.alreadyPresent + ws.rejected, 0u);

  Collector got;
  RecordLogReader reader(readerOptions(redis.port()), got.sink());
  ASSERT_TRUE(got.waitForRecords(11, 10s));
  EXPECT_EQ(summary(got.batches()), "first z:7..7 | newRun c:1..10");
}

// Redis lost its data, and what comes next has ids below the last one the reader read (a new
// run of an origin whose clock is behind the old one's). Reading on from its old position, the
// reader would wait for ever; it must see that the stream started over and read it afresh.
TEST(RedisRecordLog, AReaderFollowsAStreamThatStartedOverWithLowerIds) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  addEntry(redis.port(), "99999999999999-7", 7, "z");
  Collector got;
  RecordLogReader reader(readerOptions(redis.port()), got.sink());
  ASSERT_TRUE(got.waitForRecords(1, 10s));
  redis.kill();
  redis.start();
  ASSERT_TRUE(waitUntil([&] { return reader.stats().connects >= 2; }, 10s));
  RecordLogWriter writer(writerOptions(redis.port()));
  publishRange(writer, "c", 1, 10);
  ASSERT_TRUE(writer.flush(10s));
  ASSERT_TRUE(got.waitForRecords(11, 10s));
  EXPECT_EQ(summary(got.batches()), "first z:7..7 | newRun c:1..10");
  EXPECT_EQ(reader.stats().restarts, 1u);
}

}  // namespace

// The real binary with -redis against a real redis-server: every record the origin serves goes
// into the stream once, in order, byte for byte; a Redis that is gone when the origin starts
// neither stops it nor loses the records it publishes meanwhile.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "redis/connection.hpp"
#include "redis/stream_entry.hpp"
#include "redis_server.hpp"

namespace bb {
namespace {

using namespace orvanel::redis;
using Clock = std::chrono::steady_clock;

#define REQUIRE_REDIS_SERVER()                                                        \
  if (it::RedisServer::binary().empty())                                              \
  GTEST_SKIP() << "redis-server is not installed (Debian package redis-server); the " \
                  "record log tests need a real one"

const std::string kKey = "test:origin";

std::vector<StreamEntry> readEntries(std::uint16_t redisPort) {
  std::string error;
  auto c = Connection::open({"127.0.0.1", redisPort}, 1s, 5s, error);
  if (!c) throw std::runtime_error("cannot connect to check the stream: " + error);
  std::vector<StreamEntry> entries;
  const auto range = c->command({"XRANGE", kKey, "-", "+"});
  if (!range || !decodeEntries(*range, entries)) throw std::runtime_error("cannot read the stream");
  return entries;
}

// Polls the stream until it holds at least n entries or the time is up.
std::vector<StreamEntry> entriesWithin(std::uint16_t redisPort, std::size_t n,
                                       std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  auto entries = readEntries(redisPort);
  while (entries.size() < n && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    entries = readEntries(redisPort);
  }
  return entries;
}

// The frames of a stream with ids, by seq: the run and the JSON text each carries.
struct Served {
  std::string run;
  std::map<std::uint64_t, std::string> json;
};

Served serveWithIds(std::uint16_t port, std::size_t atLeast) {
  Conn c(port);
  c.send("GET /events?ids=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  Served s;
  const auto until = Clock::now() + 20s;
  std::size_t at = 0;
  while (s.json.size() < atLeast && Clock::now() < until) {
    c.readAll(300ms);  // whatever arrives within the time
    const auto& text = c.received();
    for (;;) {
      const auto id = text.find("id: ", at);
      const auto end = id == std::string::npos ? id : text.find("\n\n", id);
      if (end == std::string::npos) break;
      const auto dash = text.rfind('-', text.find('\n', id));
      const auto data = text.find("data: ", id);
      s.run = text.substr(id + 4, dash - id - 4);
      const auto seq = std::stoull(text.substr(dash + 1, text.find('\n', id) - dash - 1));
      s.json[seq] = text.substr(data + 6, end - data - 6);
      at = end + 2;
    }
  }
  return s;
}

void goFast(std::uint16_t port) {
  const auto r = request(port, "POST", "/api/fast", R"({"fast":true,"mul":10})",
                         {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
}

// Entries hold seq 1, 2, 3... of one run, each once, in order.
void expectUnbroken(const std::vector<StreamEntry>& entries, const std::string& run) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(entries[i].record.has_value()) << i;
    EXPECT_EQ(entries[i].record->seq, i + 1);
    EXPECT_EQ(entries[i].record->run, run);
    EXPECT_EQ(entries[i].id.seq, i + 1);
  }
}

TEST(RecordLog, EveryRecordGoesIntoTheStreamOnceInOrderAsServed) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  Server server({"-redis", "127.0.0.1:" + std::to_string(redis.port()), "-redis-key", kKey});
  goFast(server.port());
  const auto served = serveWithIds(server.port(), 40);
  ASSERT_GE(served.json.size(), 40u);

  const auto entries = entriesWithin(redis.port(), served.json.rbegin()->first);
  ASSERT_GE(entries.size(), served.json.rbegin()->first);
  expectUnbroken(entries, served.run);
  // The start-up record leads, and every record's text is the one the stream served.
  EXPECT_NE(entries[0].record->json.find("\"notice\":\"system startup\""), std::string::npos);
  for (const auto& [seq, json] : served.json) EXPECT_EQ(entries[seq - 1].record->json, json) << seq;
  EXPECT_NE(server.stderrText().find("record log: "), std::string::npos) << server.stderrText();
}

TEST(RecordLog, ARedisThatIsGoneAtStartNeitherStopsTheOriginNorLosesRecords) {
  REQUIRE_REDIS_SERVER();
  it::RedisServer redis;
  redis.kill();
  Server server({"-redis", "127.0.0.1:" + std::to_string(redis.port()), "-redis-key", kKey});
  goFast(server.port());
  // The origin serves its own viewers at full pace meanwhile.
  const auto t0 = Clock::now();
  const auto served = serveWithIds(server.port(), 30);
  EXPECT_GE(served.json.size(), 30u);
  EXPECT_LT(seconds(Clock::now() - t0), 10.0);
  const auto metrics = request(server.port(), "GET", "/metrics").body;
  EXPECT_NE(metrics.find("orvanel_record_log_connected 0"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("orvanel_record_log_held 0\n"), std::string::npos) << metrics;

  redis.start();
  const auto entries = entriesWithin(redis.port(), served.json.rbegin()->first);
  ASSERT_GE(entries.size(), served.json.rbegin()->first);
  expectUnbroken(entries, served.run);
  const auto after = request(server.port(), "GET", "/metrics").body;
  EXPECT_NE(after.find("orvanel_record_log_connected 1"), std::string::npos) << after;
  EXPECT_NE(after.find("orvanel_record_log_dropped_total 0"), std::string::npos) << after;
}

}  // namespace
}  // namespace bb

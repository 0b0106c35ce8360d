// The counters: shards summed exactly whatever the threads, the bus's publications and drops,
// and the text format's number and label forms.

#include "telemetry/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "sim/record_types.hpp"
#include "telemetry/bus.hpp"

namespace orvanel {
namespace {

TEST(Metrics, CountsFromManyThreadsAddUpExactly) {
  Metrics m(record_type::kAll);
  constexpr int kThreads = 24;  // more than the shards: some threads share one
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < kRounds; ++i) {
        m.published("HEALTH", 2);
        m.published("CMD_ACK", 0);
        m.published("NOT_A_TYPE", 0);
        m.framesWritten(3);
        m.reply(200);
        m.reply(301);
        m.reply(404);
        m.reply(503);
        m.reply(100);  // interim replies and nonsense are not counted
        m.reply(600);
        m.command(CommandResult::accepted);
        m.command(CommandResult::bad);
        m.fastModeChanged();
        m.streamOpened(StreamKind::plain);
        m.streamClosed(StreamKind::plain);
      }
      // Each thread leaves one plain stream open and one with ids.
      m.streamOpened(StreamKind::plain);
      m.streamOpened(StreamKind::withIds);
    });
  }
  for (auto& t : threads) t.join();
  const std::uint64_t n = kThreads * kRounds;
  const auto t = m.totals();
  EXPECT_EQ(t.published[0], n);  // HEALTH
  EXPECT_EQ(t.published[5], n);  // CMD_ACK
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(t.published[i], 0u) << t.types[i];
  EXPECT_EQ(t.publishedOther, n);
  EXPECT_EQ(t.recordsDropped, 2 * n);
  EXPECT_EQ(t.framesWritten, 3 * n);
  EXPECT_EQ(t.replies, (std::array<std::uint64_t, 4>{n, n, n, n}));
  EXPECT_EQ(t.commands, (std::array<std::uint64_t, 3>{n, 0, n}));
  EXPECT_EQ(t.fastModeChanges, n);
  EXPECT_EQ(t.streams, (std::array<std::uint64_t, 2>{kThreads, kThreads}));
  EXPECT_EQ(t.overflowClosed, 0u);
}

TEST(Metrics, TwoObjectsCountApart) {
  Metrics a(record_type::kAll), b(record_type::kAll);
  a.framesWritten(5);
  b.framesWritten(7);
  std::thread([&] { a.framesWritten(1); }).join();
  EXPECT_EQ(a.totals().framesWritten, 6u);
  EXPECT_EQ(b.totals().framesWritten, 7u);
}

// The real bus: every publication counted under its type, and a record dropped for each
// subscriber whose queue was full, whatever the others did.
TEST(Metrics, BusCountsPublicationsAndDrops) {
  Metrics m(record_type::kAll);
  Bus bus("metrics-test", &m);
  auto stalled = bus.subscribe();  // never takes a record: holds 256, then drops
  auto reading = bus.subscribe();
  const auto publishOne = [&](const char* type) {
    bus.publish(Telemetry{0, type, 0, {}});
    reading->consume(reading->pending());
  };
  for (int i = 0; i < 300; ++i) publishOne("ATTITUDE");
  for (int i = 0; i < 5; ++i) publishOne("CMD_ACK");
  bus.unsubscribe(stalled);
  bus.unsubscribe(reading);

  const auto t = m.totals();
  EXPECT_EQ(t.published[1], 300u);  // ATTITUDE
  EXPECT_EQ(t.published[5], 5u);    // CMD_ACK
  EXPECT_EQ(t.published[0], 0u);
  EXPECT_EQ(t.recordsDropped, 305u - Subscriber::kCapacity);
  EXPECT_EQ(stalled->dropped(), 305u - Subscriber::kCapacity);
  EXPECT_EQ(bus.lossCounts().plainRecordsDropped, 305u - Subscriber::kCapacity);
  EXPECT_EQ(reading->dropped(), 0u);
}

TEST(MetricsText, SampleForms) {
  using L = MetricsText::Label;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::string text;
  } doubles[] = {
      {470, "470"},    {0.1, "0.1"},          {2.4e10, "2.4e+10"},
      {1e-7, "1e-07"}, {-0.5, "-0.5"},        {inf, "+Inf"},
      {-inf, "-Inf"},  {std::nan(""), "NaN"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& d : doubles) {
    MetricsText out;
    out.sample("x", d.value);
    EXPECT_EQ(out.text(), "x " + d.text + "\n") << d.text;
  }
  MetricsText out;
  out.family("orvanel_x_total", "counter", "What x counts.");
  out.sample("orvanel_x_total", std::numeric_limits<std::uint64_t>::max(), L{"a", "plain"});
  // A label value keeps its backslashes, quotes and line feeds only escaped.
  const L two[] = {{"a", "q\"b\\s\nn"}, {"b", ""}};
  out.sample("orvanel_x_total", std::uint64_t{0}, two);
  EXPECT_EQ(out.text(),
            "# HELP orvanel_x_total What x counts.\n"
            "# TYPE orvanel_x_total counter\n"
            "orvanel_x_total{a=\"plain\"} 18446744073709551615\n"
            "orvanel_x_total{a=\"q\\\"b\\\\s\\nn\",b=\"\"} 0\n");
}

}  // namespace
}  // namespace orvanel

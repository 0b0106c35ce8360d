// The simulation as a stream client sees it: report periods and contents, acknowledgements,
// the scrub after every spike, and the process under extreme multipliers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "harness.hpp"
#include "records.hpp"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<Record> ofType(const std::vector<Record>& all, const std::string& type) {
  std::vector<Record> out;
  for (const auto& r : all)
    if (r.type == type) out.push_back(r);
  return out;
}

std::vector<double> timestamps(const std::vector<Record>& recs) {
  std::vector<double> out;
  for (const auto& r : recs) out.push_back(static_cast<double>(r.timestamp));
  return out;
}

bool isPeriodicHealth(const Record& r) {
  return r.type == "HEALTH" && !r.raw("rtg_w").empty();
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(Simulation, ReportsAtTheirPeriodsAndACommandIsAcknowledged) {
  Server server;
  Stream stream(server.port());
  auto all = stream.read(6s, isPeriodicHealth);
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE(isPeriodicHealth(all.back())) << "no health report within 6 s";
  EXPECT_EQ(all.back().payload,
            R"x({"distance_km":"2.400e+10","dsn":"DSS-14 (Goldstone)","last_cmd":"",)x"
            R"x("light_time_s":80055.38,"mode":"NORMAL","rtg_w":470,"sim_speed":1})x");

  const auto posted = Clock::now();
  const auto reply =
      request(server.port(), "POST", "/api/cmd", R"({"op":"RECORD","body":"SCIENCE_SAMPLE"})");
  const auto answered = Clock::now();
  ASSERT_EQ(reply.status, 200);
  // The acknowledgement comes 2 to 5 s later, and a health report 2 s after that at the latest.
  const auto later = stream.read(7500ms, [&](const Record& r) {
    return isPeriodicHealth(r) && secondsBetween(posted, r.received) > 6.1;
  });
  all.insert(all.end(), later.begin(), later.end());

  std::vector<Record> health;
  for (const auto& r : all)
    if (isPeriodicHealth(r)) health.push_back(r);
  ASSERT_GE(health.size(), 4u);
  EXPECT_NEAR(medianGap(timestamps(health)), 2000, 250);
  for (const auto& h : health) {
    EXPECT_EQ(h.text("distance_km"), "2.400e+10");
    EXPECT_EQ(h.text("mode"), "NORMAL");
    EXPECT_EQ(h.raw("sim_speed"), "1");
  }
  const auto next = std::find_if(health.begin(), health.end(),
                                 [&](const Record& h) { return h.received > answered; });
  ASSERT_NE(next, health.end());
  EXPECT_EQ(next->text("last_cmd"), "RECORD SCIENCE_SAMPLE");

  const auto attitude = ofType(all, "ATTITUDE");
  ASSERT_GE(attitude.size(), 10u);
  EXPECT_NEAR(medianGap(timestamps(attitude)), 700, 100);
  EXPECT_LE(std::fabs(attitude[0].number("yaw")), 0.02);
  EXPECT_LE(std::fabs(attitude[0].number("pitch")), 0.01);
  EXPECT_LE(std::fabs(attitude[0].number("roll")), 0.015);

  const auto acks = ofType(all, "CMD_ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].text("cmd"), "RECORD");
  EXPECT_EQ(acks[0].text("body"), "SCIENCE_SAMPLE");
  EXPECT_EQ(acks[0].text("result"), "ACK");
  const double delay = acks[0].number("delay");
  EXPECT_GE(delay, 2);
  EXPECT_LE(delay, 5);
  EXPECT_GE(secondsBetween(posted, acks[0].received), delay - 0.01);
  EXPECT_LE(secondsBetween(answered, acks[0].received), delay + 1.0);
}

bool isCosmic(const Record& r) {
  return r.type == "SPACE_WEATHER" || r.type == "COSMIC_RAY_SPIKE";
}

TEST(Simulation, EverySpikeIsFollowedByOneScrubThreeSecondsLater) {
  Server server;
  // Fast mode with a large multiplier brings cosmic events every 5 to 20 ms, once the first
  // sleep (5 to 20 s, begun at start-up) has ended.
  auto reply = request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":1000})");
  ASSERT_EQ(reply.body, "{\"fast\":true,\"mul\":1000,\"ok\":true}\n");
  Stream stream(server.port());
  auto all = stream.read(22s, isCosmic);
  ASSERT_TRUE(!all.empty() && isCosmic(all.back())) << "no cosmic event within 22 s";
  const auto fast = stream.read(2500ms);
  reply = request(server.port(), "POST", "/api/fast", R"({"fast":false})");
  ASSERT_EQ(reply.body, "{\"fast\":false,\"mul\":1,\"ok\":true}\n");
  // Back at 5 to 20 s between events: the last spike came at most one short period after the
  // switch, and its scrub 3 s after that.
  const auto rest = stream.read(3600ms);
  all.insert(all.end(), fast.begin(), fast.end());
  all.insert(all.end(), rest.begin(), rest.end());

  std::vector<Record> cosmic;
  for (const auto& r : fast)
    if (isCosmic(r)) cosmic.push_back(r);
  ASSERT_GE(cosmic.size(), 20u);
  EXPECT_GE(medianGap(timestamps(cosmic)), 4);
  EXPECT_LE(medianGap(timestamps(cosmic)), 40);

  for (const auto& w : ofType(all, "SPACE_WEATHER")) {
    const auto idx = w.raw("solar_wind_idx");
    const double v = w.number("solar_wind_idx");
    EXPECT_TRUE(v >= 2 && v <= 6) << idx;
    const auto dot = idx.find('.');
    EXPECT_TRUE(dot == std::string::npos || idx.size() - dot - 1 <= 3) << idx;
  }

  const auto spikes = ofType(all, "COSMIC_RAY_SPIKE");
  const auto scrubs = ofType(all, "AUTOCORRECT");
  ASSERT_GE(spikes.size(), 3u);
  ASSERT_EQ(scrubs.size(), spikes.size());
  // All scrubs wait the same 3 s, so the i-th scrub belongs to the i-th spike.
  for (std::size_t i = 0; i < spikes.size(); ++i) {
    const auto counts = spikes[i].raw("counts");
    EXPECT_EQ(counts.find_first_not_of("0123456789"), std::string::npos) << counts;
    EXPECT_GE(std::stoi(counts), 50);
    EXPECT_LE(std::stoi(counts), 499);
    EXPECT_EQ(spikes[i].text("severity"), "HIGH");
    EXPECT_EQ(spikes[i].text("note"),
              "cosmic ray spike detected \xE2\x80\x94 soft error rate elevated");
    EXPECT_EQ(scrubs[i].payload, R"({"action":"memory scrub","result":"OK"})");
    EXPECT_GT(scrubs[i].seq, spikes[i].seq);
    const auto after = scrubs[i].timestamp - spikes[i].timestamp;
    EXPECT_GE(after, 2990) << i;
    EXPECT_LE(after, 3500) << i;
  }
}

// Times one POST /api/fast and checks its reply.
double timedFastPost(std::uint16_t port, const std::string& body, const std::string& want) {
  const auto start = Clock::now();
  const auto r = request(port, "POST", "/api/fast", body);
  const double took = secondsBetween(start, Clock::now());
  EXPECT_EQ(r.status, 200) << body;
  EXPECT_EQ(r.body, want) << body;
  return took;
}

TEST(Simulation, ExtremeMultipliersKeepTheProcessResponsive) {
  Server server;
  Stream stream(server.port());
  stream.read(200ms);

  // Far beyond 1e9 every generator period is held at 1 ns: the loops run flat out, each from
  // the end of the sleep it had begun.
  timedFastPost(server.port(), R"({"fast":true,"mul":1e300})",
                "{\"fast\":true,\"mul\":1e+300,\"ok\":true}\n");
  const auto first = stream.read(
      4s, [](const Record& r) { return r.type == "HEALTH" && r.raw("sim_speed") == "1e+300"; });
  ASSERT_TRUE(!first.empty() && first.back().type == "HEALTH") << "no report at 1e300";
  const auto flat = stream.read(1s);
  EXPECT_GE(flat.size(), 200u);
  for (const auto& a : ofType(flat, "ATTITUDE")) EXPECT_TRUE(std::isfinite(a.number("yaw")));

  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    latencies.push_back(
        timedFastPost(server.port(), R"({"fast":true,"mul":1.7976931348623157e308})",
                      "{\"fast\":true,\"mul\":1.7976931348623157e+308,\"ok\":true}\n"));
    EXPECT_GE(stream.read(100ms).size(), 10u);  // the stream keeps flowing
  }
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies[2], 0.5);
  EXPECT_LT(latencies.back(), 5.0);

  // Amid the flood this client's queue of 256 is nearly always full, so the acknowledgement can
  // be among the records it loses (on a busy machine, about one run in ten): a few tries.
  std::vector<Record> ack;
  for (int attempt = 0; attempt < 3 && (ack.empty() || ack.back().type != "CMD_ACK"); ++attempt) {
    ASSERT_EQ(request(server.port(), "POST", "/api/cmd", R"({"op":"FLAT"})").status, 200);
    ack = stream.read(2s, [](const Record& r) { return r.type == "CMD_ACK"; });
  }
  ASSERT_TRUE(!ack.empty() && ack.back().type == "CMD_ACK");
  EXPECT_EQ(ack.back().raw("delay"), "0");

  // Fast mode off with the largest multiplier: one 2 s report would move the probe beyond the
  // largest double; the distance stays there instead.
  timedFastPost(server.port(), R"({"mul":1.7976931348623157e308})",
                "{\"fast\":false,\"mul\":1.7976931348623157e+308,\"ok\":true}\n");
  const auto far = stream.read(4s, [](const Record& r) {
    return r.type == "HEALTH" && r.text("distance_km") == "1.798e+308";
  });
  ASSERT_TRUE(!far.empty() && far.back().type == "HEALTH") << "the distance did not saturate";
  EXPECT_EQ(far.back().raw("sim_speed"), "1.7976931348623157e+308");
  EXPECT_TRUE(std::isfinite(far.back().number("light_time_s")));
  EXPECT_EQ(stream.emptyFrames(), 0u);  // every record stayed encodable

  // Fast mode off: real-time periods again, with a multiplier of 1e-300.
  timedFastPost(server.port(), R"({"mul":1e-300})",
                "{\"fast\":false,\"mul\":1e-300,\"ok\":true}\n");
  const auto slow = stream.read(
      4s, [](const Record& r) { return r.type == "HEALTH" && r.raw("sim_speed") == "1e-300"; });
  ASSERT_FALSE(slow.empty());
  EXPECT_EQ(slow.back().raw("sim_speed"), "1e-300");

  // The smallest double: periods far beyond what a duration holds, held at ~292 years. An
  // acknowledgement taken then follows the next change: at multiplier 1 it is due 2 to 5 s
  // after it was taken.
  timedFastPost(server.port(), R"({"fast":true,"mul":5e-324})",
                "{\"fast\":true,\"mul\":5e-324,\"ok\":true}\n");
  const auto taken = Clock::now();
  EXPECT_EQ(request(server.port(), "POST", "/api/cmd", R"({"op":"AT_5E-324"})").status, 200);
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
  timedFastPost(server.port(), "{\"fast\":false}", "{\"fast\":false,\"mul\":1,\"ok\":true}\n");
  const auto late = stream.read(8s, [](const Record& r) { return r.type == "CMD_ACK"; });
  ASSERT_TRUE(!late.empty() && late.back().type == "CMD_ACK") << "the acknowledgement never came";
  EXPECT_EQ(late.back().text("cmd"), "AT_5E-324");
  EXPECT_GE(late.back().number("delay"), 2);
  EXPECT_LE(late.back().number("delay"), 5);
  EXPECT_LE(secondsBetween(taken, late.back().received), 6.5);
  int status = 0;
  EXPECT_EQ(waitpid(server.pid(), &status, WNOHANG), 0) << "the server exited";
}

bool isGenerated(const Record& r) {
  return isPeriodicHealth(r) || r.type == "ATTITUDE" || isCosmic(r);
}

// At multiplier 5e-324 every generator, once its current sleep ends, sleeps ~292 years. No later
// change may leave it there: a sleep far longer than the task's new period is cut short to
// that period, counted from the change.
TEST(Simulation, FrozenGeneratorsRunAgainAfterASpeedChange) {
  Server server;
  Stream stream(server.port());
  // Fast x1000: every generator sleeps milliseconds, once the cosmic task's first sleep (5 to
  // 20 s at real time, begun at start-up) has ended.
  timedFastPost(server.port(), R"({"fast":true,"mul":1000})",
                "{\"fast\":true,\"mul\":1000,\"ok\":true}\n");
  const auto first = stream.read(25s, isCosmic);
  ASSERT_TRUE(!first.empty() && isCosmic(first.back())) << "no cosmic event within 25 s";

  // Freezes every generator and returns how many records they published meanwhile.
  auto freeze = [&] {
    timedFastPost(server.port(), R"({"fast":true,"mul":5e-324})",
                  "{\"fast\":true,\"mul\":5e-324,\"ok\":true}\n");
    stream.read(500ms);  // the sleeps begun before the change end within 20 ms
    const auto quiet = stream.read(1500ms);
    return std::count_if(quiet.begin(), quiet.end(), isGenerated);
  };
  ASSERT_EQ(freeze(), 0) << "the generators did not freeze";

  // Fast x1000 again: all three periodic generators within milliseconds.
  timedFastPost(server.port(), R"({"fast":true,"mul":1000})",
                "{\"fast\":true,\"mul\":1000,\"ok\":true}\n");
  bool health = false, attitude = false, cosmic = false;
  stream.read(5s, [&](const Record& r) {
    health = health || isPeriodicHealth(r);
    attitude = attitude || r.type == "ATTITUDE";
    cosmic = cosmic || isCosmic(r);
    return health && attitude && cosmic;
  });
  EXPECT_TRUE(health && attitude && cosmic) << health << attitude << cosmic;

  // Frozen again, then back to real time: a report within its 2 s, a reading within its 700 ms.
  ASSERT_EQ(freeze(), 0) << "the generators did not freeze";
  const auto changed = Clock::now();
  timedFastPost(server.port(), "{\"fast\":false}", "{\"fast\":false,\"mul\":1,\"ok\":true}\n");
  std::optional<Clock::time_point> report, reading;
  stream.read(8s, [&](const Record& r) {
    if (isPeriodicHealth(r) && !report) report = r.received;
    if (r.type == "ATTITUDE" && !reading) reading = r.received;
    return report && reading;
  });
  ASSERT_TRUE(report) << "no health report within 8 s of {\"fast\":false}";
  ASSERT_TRUE(reading) << "no attitude reading within 8 s of {\"fast\":false}";
  std::printf(
      "[ figure ] frozen at 5e-324, then {\"fast\":false}: first health report after %.2f s, "
      "first attitude reading after %.2f s\n",
      secondsBetween(changed, *report), secondsBetween(changed, *reading));
  EXPECT_LE(secondsBetween(changed, *report), 2 + 1.5);
  EXPECT_LE(secondsBetween(changed, *reading), 0.7 + 1.5);
}

}  // namespace
}  // namespace bb

// When a generator counts as stopped: judged against its period at the speed in force, with the
// grace the pacing gives a sleep begun at another speed.

#include "sim/generator_watch.hpp"

#include <gtest/gtest.h>

namespace orvanel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const FastSettings kRealTime{false, 1};

// The names of the generators reported, in order.
std::string stalledNames(const GeneratorWatch& w, SteadyTime now, FastSettings s) {
  std::string names;
  for (const auto& line : w.stalled(now, s)) names += line.substr(0, line.find(" generator")) + ";";
  return names;
}

// Every generator but the ones named acted at `at`.
void allActed(GeneratorWatch& w, SteadyTime at) {
  for (auto g : {Generator::health, Generator::attitude, Generator::cosmic, Generator::decay})
    w.acted(g, at);
}

TEST(GeneratorWatch, QuietTooLongForTheSpeedInForce) {
  const auto t0 = Clock::now();
  const struct {
    const char* what;
    FastSettings speed;
    std::chrono::milliseconds attitudeQuiet;  // the others acted just now
    std::string stalled;
  } cases[] = {
      // Real time: 700 ms period, allowed 3 x 0.7 + 2 = 4.1 s.
      {"real time, on time", kRealTime, 700ms, ""},
      {"real time, just within", kRealTime, 4000ms, ""},
      {"real time, stopped", kRealTime, 4300ms, "attitude reading;"},
      // Fast mode shortens the period, and the allowance with it: 3 x 7 ms + 2 s.
      {"fast x100, on time", {true, 100}, 2000ms, ""},
      {"fast x100, stopped", {true, 100}, 2100ms, "attitude reading;"},
      // A multiplier without fast mode leaves the generators' periods alone.
      {"x100 without fast mode", {false, 100}, 4000ms, ""},
      // Slowed down on purpose: a 700 s period is no sign of a stuck simulation.
      {"fast x0.001", {true, 0.001}, 60'000ms, ""},
      {"fast x1e-300 (paused)", {true, 1e-300}, 3'600'000ms, ""},
  };
  for (const auto& c : cases) {
    GeneratorWatch w(t0 - 1h);
    const auto now = t0 + 1h;
    allActed(w, now);
    w.acted(Generator::attitude, now - c.attitudeQuiet);
    EXPECT_EQ(stalledNames(w, now, c.speed), c.stalled) << c.what;
  }
}

TEST(GeneratorWatch, ASpeedChangeGivesASleepBegunBeforeItTimeToEnd) {
  const auto t0 = Clock::now();
  GeneratorWatch w(t0);
  allActed(w, t0);
  // Paused for a day, then back to real time: no generator has acted since the change, and each
  // may take its new period plus its real-time period (the attitude 1.4 s, allowed 3 x 1.4 + 2).
  const auto change = t0 + 24h;
  const FastSettings paused{true, 1e-300};
  EXPECT_EQ(stalledNames(w, change, paused), "");
  w.speedChanged(change);
  EXPECT_EQ(stalledNames(w, change + 6s, kRealTime), "");
  // 8 s on, only the health report (allowed 3 x 4 + 2 = 14 s) and the space weather may still
  // be waiting; so may the power decay (a day's period).
  EXPECT_EQ(stalledNames(w, change + 8s, kRealTime), "attitude reading;");
  // Once a generator has acted after the change, its own period counts again.
  w.acted(Generator::attitude, change + 1s);
  EXPECT_EQ(stalledNames(w, change + 5s, kRealTime), "");
  EXPECT_EQ(stalledNames(w, change + 5200ms, kRealTime), "attitude reading;");
  EXPECT_EQ(stalledNames(w, change + 15s, kRealTime), "health report;attitude reading;");
}

TEST(GeneratorWatch, PowerDecayIsJudgedByTheMultiplierAlone) {
  const auto t0 = Clock::now();
  GeneratorWatch w(t0);
  allActed(w, t0);
  // x86,400: a simulated day every second, fast mode or not; allowed 3 x 1 + 2 = 5 s.
  const auto now = t0 + 6s;
  allActed(w, now);
  w.acted(Generator::decay, t0);
  EXPECT_EQ(stalledNames(w, now, {false, 86400}), "power decay;");
  EXPECT_EQ(stalledNames(w, now, kRealTime), "");
}

TEST(GeneratorWatch, ReasonNamesTheQuietTimeAndThePeriod) {
  const auto t0 = Clock::now();
  GeneratorWatch w(t0);
  allActed(w, t0 + 10s);
  w.acted(Generator::attitude, t0);
  const auto lines = w.stalled(t0 + 10s, kRealTime);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "attitude reading generator has not run for 10.0 s (period now 0.7 s)");
}

TEST(GeneratorWatch, AllowanceSaturates) {
  EXPECT_EQ(stallAllowance(1s), 5s);
  EXPECT_EQ(stallAllowance(nanoseconds::max()), nanoseconds::max());
  EXPECT_EQ(stallAllowance(nanoseconds::max() / 3), nanoseconds::max());
}

}  // namespace
}  // namespace orvanel

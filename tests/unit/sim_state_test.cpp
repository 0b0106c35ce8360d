// Rounding, pacing and the two rules that change the simulation state from outside.

#include "sim/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim/simulation.hpp"
#include "telemetry/bus.hpp"

namespace orvanel {
namespace {

using namespace std::chrono_literals;
// Largest finite double and smallest positive subnormal, used to push the rounding and pacing
// helpers to their bounds.
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

// roundToPlaces works on the binary value, not the decimal text. 0.125 is exact and rounds half
// away to 0.13. 1.005 is stored just below itself and goes to 1. 5e-324 vanishes to 0.
TEST(Round, HalvesAwayFromZeroInBinaryFloatingPoint) {
  const struct {
    double v;
    int n;
    double want;
  } cases[] = {
      {0.125, 2, 0.13},
      {-0.125, 2, -0.13},
      {1.005, 2, 1},  // 1.005 × 100 is slightly below 100.5
      {2.5, 0, 3},
      {-2.5, 0, -3},
      {0.5, 0, 1},
      {-0.5, 0, -1},
      {1.4999999999999998, 0, 1},
      {0.0123449, 5, 0.01234},
      {-0.000004, 5, 0},
      {469.99419243841623, 3, 469.994},
      {80055.38296096829, 2, 80055.38},
      {470, 3, 470},
      {5.0e-324, 5, 0},
      // Too large to scale by 10^n: already whole there, so unchanged rather than infinite.
      {1e305, 5, 1e305},
      {-kMaxDouble, 2, -kMaxDouble},
  };
  for (const auto& c : cases) EXPECT_EQ(roundToPlaces(c.v, c.n), c.want) << c.v << " to " << c.n;
}

// clampedPeriod truncates a fractional nanosecond count, then holds the result between 1 ns and
// nanoseconds::max(). For example 233333333.33 becomes 233333333 ns, 0.7 and 0 become 1 ns, and
// anything from 2^63 up, infinity included, becomes the maximum.
TEST(Pacing, ClampedPeriodTruncatesIntoOneNanosecondToMax) {
  const struct {
    double ns;
    nanoseconds want;
  } cases[] = {
      {233333333.33333334, 233333333ns},
      {1.9, 1ns},
      {0.7, 1ns},  // would truncate to zero
      {0, 1ns},
      {9223372036854774784.0, nanoseconds(9223372036854774784)},  // largest double below 2^63
      {9223372036854775808.0, nanoseconds::max()},                // 2^63 no longer fits
      {1e300, nanoseconds::max()},
      {std::numeric_limits<double>::infinity(), nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(clampedPeriod(c.ns), c.want) << c.ns;
}

// In fast mode the base is divided by the multiplier and put through the same clamp: 2 s / 4 = 500
// ms, 700 ms / 0.01 = 70 s, 2 s / 1e9 holds at 1 ns, and 2 s / 1e-300 saturates. Out of fast mode
// the base comes back unchanged, whatever the multiplier.
TEST(Pacing, ScaledPeriod) {
  const struct {
    bool fast;
    double mul;
    nanoseconds base;
    nanoseconds want;
  } cases[] = {
      {true, 4, 2s, 500ms},
      {true, 4, 700ms, 175ms},
      {false, 4, 2s, 2s},
      {true, 3, 700ms, 233333333ns},  // the third of a nanosecond is dropped
      {true, 3, 2s, 666666666ns},
      {true, 1, 2s, 2s},
      {true, 0.01, 700ms, 70s},
      {true, 60, 2s, 33333333ns},
      {true, 100, 5s, 50ms},
      {true, 100, 20s, 200ms},
      {true, 1e9, 700ms, 1ns},  // 0.7 ns: held at 1 ns
      {true, 1e300, 2s, 1ns},
      {true, kMaxDouble, 20s, 1ns},
      {true, 1e-300, 700ms, nanoseconds::max()},
      {true, kDenormMin, 2s, nanoseconds::max()},
      {false, 1e-300, 2s, 2s},
      {false, kMaxDouble, 700ms, 700ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scaledPeriod(c.fast, c.mul, c.base), c.want)
        << c.fast << " " << c.mul << " " << c.base.count();
}

// decayPeriod is one day divided by the multiplier, clamped like the other periods. For example
// 86400 s / 7 = 12342857142857.14 ns, truncated. It takes no fast flag.
TEST(Pacing, DecayPeriodAndAckDelayIgnoreFastMode) {
  EXPECT_EQ(decayPeriod(1), 86400s);
  EXPECT_EQ(decayPeriod(4), 21600s);
  EXPECT_EQ(decayPeriod(86400), 1s);
  EXPECT_EQ(decayPeriod(7), 12342857142857ns);
  EXPECT_EQ(decayPeriod(1e300), 1ns);
  EXPECT_EQ(decayPeriod(1e-300), nanoseconds::max());
  EXPECT_EQ(decayPeriod(kDenormMin), nanoseconds::max());

  // ackDelay is (2 + 3r) seconds divided by the multiplier. For example r = 0.75 at x60 gives 4.25
  // s / 60 = 70833333 ns after truncation.
  const struct {
    double r, mul;
    nanoseconds want;
  } cases[] = {
      {0, 1, 2s},
      {0.5, 1, 3500ms},
      {0.75, 1, 4250ms},
      {0.9999999999999999, 1, 5s},  // 2 + 3r rounds to 5 in binary
      {0, 60, 33333333ns},
      {0.75, 60, 70833333ns},
      {0.9999999999999999, 60, 83333333ns},
      {0.5, 2, 1750ms},
      {0, 3, 666666666ns},
      {0.5, 1e300, 1ns},
      {0.5, kMaxDouble, 1ns},
      {0, 1e-300, nanoseconds::max()},
      {0, kDenormMin, nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ackDelay(c.r, c.mul), c.want) << c.r << " " << c.mul;
}

// A sleep is cut short only when what is left of it exceeds the new period plus the task's
// real-time period; then it ends one new period after the change.
TEST(Pacing, SleepEndAfterChange) {
  const SteadyTime now{1000s};
  const SteadyTime never = SteadyTime::max();
  const auto maxNs = nanoseconds::max();
  // With 2 s periods and 4 s left, 4 s is not more than 2 s + 2 s, so the sleep stands; one
  // nanosecond more and it ends at now + 2 s. A frozen sleep ends at never, so a finite next
  // period cuts it, while a next period of nanoseconds::max() saturates back to never.
  const struct {
    const char* what;
    SteadyTime end;
    nanoseconds next, base;
    SteadyTime want;
  } cases[] = {
      {"frozen at 5e-324, back to real time", never, 2s, 2s, now + 2s},
      {"frozen, then fast x1000", never, 2ms, 2s, now + 2ms},
      {"frozen decay, multiplier 1 again", never, 86400s, 86400s, now + 86400s},
      {"frozen, still frozen", never, maxNs, 2s, never},
      {"real time, then fast x60: waits", now + 2s, 33333333ns, 2s, now + 2s},
      {"real time, then 1 ns periods: waits", now + 2s, 1ns, 2s, now + 2s},
      {"slower: never lengthened", now + 33ms, 2s, 2s, now + 33ms},
      {"left = next + base: waits", now + 4s, 2s, 2s, now + 4s},
      {"left = next + base + 1 ns: cut", now + 4s + 1ns, 2s, 2s, now + 2s},
      {"fast x0.1 (20 s) back to real time", now + 19s, 2s, 2s, now + 2s},
      {"already over", now - 1s, 1ns, 2s, now - 1s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sleepEndAfterChange(c.end, now, c.next, c.base), c.want) << c.what;

  // addSaturated stops at SteadyTime::max() instead of overflowing, which is how a maximal period
  // becomes never.
  EXPECT_EQ(addSaturated(now, 5s), now + 5s);
  EXPECT_EQ(addSaturated(now, maxNs), never);
  EXPECT_EQ(addSaturated(never, 1ns), never);
}

// A pending acknowledgement is due no later than its delay at the new multiplier counted from
// when it was taken, not before the change, and never later than before.
TEST(Pacing, AckDueAfterChange) {
  const SteadyTime taken{500s};
  const SteadyTime never = SteadyTime::max();
  // The rows fit min(due, max(now, taken + ackDelay(r, mul))). At x2 the delay drops from 3.5 s to
  // 1.75 s, still after now, so it becomes the new due time. After a thaw, taken + 3.5 s is
  // already past at taken + 10 s, so the due time becomes now. A slower or equal multiplier keeps
  // the old due time.
  const struct {
    const char* what;
    SteadyTime due;
    double r, mul;
    SteadyTime now;
    SteadyTime want;
  } cases[] = {
      {"taken at 1e-300, back to 1 within the delay", never, 0.5, 1, taken + 1s, taken + 3500ms},
      {"taken at 1e-300, back to 1 after the delay", never, 0.5, 1, taken + 10s, taken + 10s},
      {"taken at 5e-324, then x60", never, 0, 60, taken + 10ms, taken + 33333333ns},
      {"taken at 1, then x2", taken + 3500ms, 0.5, 2, taken + 1s, taken + 1750ms},
      {"taken at 1, then slower: unchanged", taken + 3500ms, 0.5, 0.5, taken + 1s, taken + 3500ms},
      {"same speed: unchanged", taken + 2s, 0, 1, taken + 1s, taken + 2s},
      {"still frozen", never, 0.5, 1e-300, taken + 1s, never},
      {"already due", taken + 2s, 0, 1e300, taken + 3s, taken + 2s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ackDueAfterChange(c.due, taken, c.r, c.mul, c.now), c.want) << c.what;
}

// toSeconds divides the nanosecond count by 1e9 as a double, so 33333333 ns is 0.033333333 s.
TEST(Pacing, ToSeconds) {
  EXPECT_EQ(toSeconds(2s), 2.0);
  EXPECT_EQ(toSeconds(33333333ns), 0.033333333);
  EXPECT_EQ(toSeconds(4999999999ns), 4.999999999);
  EXPECT_EQ(toSeconds(1ns), 1e-9);
  EXPECT_EQ(toSeconds(nanoseconds::max()), 9223372036.854775807);
}

// The requested fast flag is taken as given, and so is a multiplier above 0. Otherwise fast keeps
// an earlier multiplier of 2 or more and falls back to 10 below that, while not fast resets to 1.
// Zero, -0.0 and negatives all count as not given.
TEST(FastToggle, EveryRowOfTheRule) {
  const struct {
    bool fast;
    double mul;
    double before;
    bool wantFast;
    double wantMul;
  } cases[] = {
      // fast, mul 60, from any multiplier: fast, 60
      {true, 60, 1, true, 60},
      {true, 60, 25, true, 60},
      {true, 60, 0.5, true, 60},
      // fast, mul absent or 0, from 1: fast, 10; from 25: fast, 25
      {true, 0, 1, true, 10},
      {true, 0, 25, true, 25},
      {true, 0, 1.99, true, 10},
      {true, 0, 2, true, 2},
      {true, 0, 0.5, true, 10},
      // not fast, mul absent or 0, from any: not fast, 1
      {false, 0, 1, false, 1},
      {false, 0, 25, false, 1},
      {false, 0, 0.5, false, 1},
      // not fast, mul 5, from any: not fast, 5
      {false, 5, 1, false, 5},
      {false, 5, 25, false, 5},
      // fast, mul -3, from 1: fast, 10 (a multiplier not above 0 counts as not given)
      {true, -3, 1, true, 10},
      {false, -3, 25, false, 1},
      {true, -0.0, 1, true, 10},
      // extremes are taken as they are
      {true, kDenormMin, 1, true, kDenormMin},
      {true, kMaxDouble, 1, true, kMaxDouble},
  };
  // Each row runs from both earlier fast flags, showing that the outcome depends on the earlier
  // multiplier and not on whether fast mode was already on.
  for (const bool fastBefore : {false, true}) {
    for (const auto& c : cases) {
      SimState s;
      s.simFast = fastBefore;
      s.simMultiplier = c.before;
      const auto got = applyFastToggle(s, c.fast, c.mul);
      const std::string row = std::to_string(c.fast) + " mul " + std::to_string(c.mul) +
                              " before " + std::to_string(c.before);
      EXPECT_EQ(got.fast, c.wantFast) << row;
      EXPECT_EQ(got.multiplier, c.wantMul) << row;
      EXPECT_EQ(s.simFast, c.wantFast) << row;
      EXPECT_EQ(s.simMultiplier, c.wantMul) << row;
      EXPECT_EQ(s.distanceKm, 2.4e10);  // nothing else changes
    }
  }
}

// lastCmd is the operation, one space and the body, and the space stays even when the body or both
// parts are empty.
TEST(RecordCommand, OperationSpaceBody) {
  const struct {
    const char* op;
    const char* body;
    const char* want;
  } cases[] = {
      {"SET_MODE", "SAFE", "SET_MODE SAFE"},
      {"PING", "", "PING "},
      {"", "", " "},
      {"RECORD", "SCIENCE_SAMPLE", "RECORD SCIENCE_SAMPLE"},
  };
  for (const auto& c : cases) {
    SimState s;
    recordCommand(s, c.op, c.body);
    EXPECT_EQ(s.lastCmd, c.want);
  }
}

// A default SimState starts out not fast at multiplier 1, 2.4e10 km out at 17 km/s, with 470 W
// decaying 0.45 % a year and no last command.
TEST(LiveState, InitialValuesAndTheLockedRules) {
  const SimState initial;
  EXPECT_FALSE(initial.simFast);
  EXPECT_EQ(initial.simMultiplier, 1.0);
  EXPECT_EQ(initial.distanceKm, 24'000'000'000.0);
  EXPECT_EQ(initial.speedKmS, 17.0);
  EXPECT_EQ(initial.rtgPower, 470.0);
  EXPECT_EQ(initial.rtgDecayRatePerYear, 0.0045);
  EXPECT_EQ(initial.lastCmd, "");
  EXPECT_EQ(initial.dsnAntenna, "DSS-14 (Goldstone)");

  Bus bus("state-test");
  // The Simulation methods act on its own SimState and match the free functions. x4 in fast mode
  // turns 2 s into 500 ms; turning fast off with no multiplier restores 1 and real-time periods.
  Simulation sim(bus, 1);
  const auto got = sim.applyFastToggle(true, 4);
  EXPECT_TRUE(got.fast);
  EXPECT_EQ(got.multiplier, 4);
  EXPECT_EQ(sim.multiplier(), 4);
  EXPECT_EQ(sim.scaledPeriod(2s), 500ms);
  EXPECT_EQ(sim.scaledPeriod(700ms), 175ms);
  sim.applyFastToggle(false, 0);
  EXPECT_EQ(sim.scaledPeriod(2s), 2s);
  EXPECT_EQ(sim.multiplier(), 1);

  // withState runs the callable on the simulation's state and returns its result, which is how a
  // field is read from outside.
  sim.recordCommand("PING", "");
  EXPECT_EQ(sim.withState([](const SimState& s) { return s.lastCmd; }), "PING ");
}

}  // namespace
}  // namespace orvanel

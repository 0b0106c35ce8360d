// The generator steps and their payloads, with fixed inputs in place of the clock and the
// random source.

#include "sim/steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sim/simulation.hpp"
#include "support/record_text.hpp"
#include "telemetry/bus.hpp"

namespace orvanel {
namespace {

using namespace std::chrono_literals;
constexpr double kMaxDouble = std::numeric_limits<double>::max();

// Encodes the payload inside a fixed record, then cuts off the known prefix and the closing brace,
// leaving the payload's own JSON. A failed encoding fails the test and yields an empty string.
std::string payloadJson(const Payload& p) {
  const auto text = encodeTelemetry(Telemetry{1, "T", 0, p});
  EXPECT_TRUE(text.has_value());
  const std::string prefix = R"({"seq":1,"type":"T","timestamp":0,"payload":)";
  return text ? text->substr(prefix.size(), text->size() - prefix.size() - 1) : "";
}

// Distances are written in scientific notation with three decimals, so 24004999999 stays 2.400e+10
// while 24005000001 becomes 2.401e+10.
TEST(Health, DistanceText) {
  const struct {
    double km;
    const char* want;
  } cases[] = {
      {2.4e10, "2.400e+10"},      {24000000034, "2.400e+10"}, {24004999999, "2.400e+10"},
      {24005000001, "2.401e+10"}, {150000, "1.500e+05"},      {0, "0.000e+00"},
      {kMaxDouble, "1.798e+308"}, {1e100, "1.000e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDistance(c.km), c.want) << c.km;
}

// One 2 s step moves 17 km/s x 2 s = 34 km. Light time is distance over 299792.458 km/s, which
// gives about 80055.38 s at two places.
TEST(Health, FirstReportOfAFreshRun) {
  SimState s;
  const auto p = healthStep(s, 2s);
  EXPECT_EQ(s.distanceKm, 24000000034.0);
  EXPECT_EQ(payloadJson(p),
            R"x({"distance_km":"2.400e+10","dsn":"DSS-14 (Goldstone)","last_cmd":"",)x"
            R"("light_time_s":80055.38,"mode":"NORMAL","rtg_w":470,"sim_speed":1})");
}

TEST(Health, AdvanceFollowsPeriodAndMultiplier) {
  const struct {
    bool fast;
    double mul;
    double advance;  // km per report
  } cases[] = {
      {false, 1, 34},
      {false, 5, 170},               // periods stay at 2 s, each report goes 5 times as far
      {true, 4, 34},                 // 500 ms × 17 km/s × 4
      {true, 60, 33.99999966},       // 33333333 ns: the truncated nanoseconds show
      {true, 1e9, 2e-9 * 17 * 1e9},  // 2 ns
  };
  for (const auto& c : cases) {
    SimState s;
    s.simFast = c.fast;
    s.simMultiplier = c.mul;
    const auto p = healthStep(s, scaledPeriod(s.simFast, s.simMultiplier, 2s));
    EXPECT_NEAR(s.distanceKm - 2.4e10, c.advance, 1e-5) << c.mul;
    EXPECT_EQ(std::get<double>(p.at("sim_speed")), c.mul);
  }
}

// Mode is SAFE below 20 W and NORMAL from 20 W, and rtg_w is the power rounded to three places.
// 299792458 km gives a light time of exactly 1000 s.
TEST(Health, ReportReadsTheWholeState) {
  SimState s;
  s.lastCmd = "SET_MODE SAFE";
  s.simMultiplier = 12.789087893070577;
  s.distanceKm = 299792.458e3;
  const struct {
    double power;
    const char* mode;
    double rtgW;
  } cases[] = {
      {19.999, "SAFE", 19.999},       {20, "NORMAL", 20}, {19.9994, "SAFE", 19.999},
      {469.99419, "NORMAL", 469.994}, {0, "SAFE", 0},
  };
  for (const auto& c : cases) {
    s.rtgPower = c.power;
    const auto p = healthPayload(s);
    EXPECT_EQ(std::get<std::string>(p.at("mode")), c.mode) << c.power;
    EXPECT_EQ(std::get<double>(p.at("rtg_w")), c.rtgW) << c.power;
    EXPECT_EQ(std::get<std::string>(p.at("last_cmd")), "SET_MODE SAFE");
    EXPECT_EQ(std::get<double>(p.at("light_time_s")), 1000);
    EXPECT_EQ(std::get<double>(p.at("sim_speed")), 12.789087893070577);
  }
}

// Each step at the largest multiplier would overflow the distance, so it holds at the largest
// double and the record still encodes.
TEST(Health, DistanceSaturatesInsteadOfBecomingInfinite) {
  SimState s;
  s.simMultiplier = kMaxDouble;
  healthStep(s, 2s);
  const auto p = healthStep(s, 2s);
  EXPECT_EQ(s.distanceKm, kMaxDouble);
  EXPECT_EQ(std::get<std::string>(p.at("distance_km")), "1.798e+308");
  EXPECT_TRUE(std::isfinite(std::get<double>(p.at("light_time_s"))));
  EXPECT_NE(payloadJson(p), "");  // the record stays encodable
}

// Each step multiplies power by a daily factor whose 365th power is 1 - 0.0045, the yearly rate.
TEST(Decay, OneSimulatedDayAtATime) {
  SimState s;
  decayStep(s);
  EXPECT_DOUBLE_EQ(s.rtgPower, 470 * 0.999987643485992);
  EXPECT_EQ(roundToPlaces(s.rtgPower, 3), 469.994);
  for (int day = 1; day < 365; ++day) decayStep(s);
  EXPECT_NEAR(s.rtgPower, 470 * (1 - 0.0045), 1e-9);  // a year loses 0.45 %
  EXPECT_EQ(s.distanceKm, 2.4e10);                    // decay touches nothing else
}

// Each angle moves by (r - 0.5) times its span (yaw 0.04, pitch 0.02, roll 0.03) times the
// multiplier. So r = 0 at x1 gives -0.02, -0.01 and -0.015, and roll r = 0.75 at x100 gives 0.75.
TEST(Attitude, StepsAreUniformAndScaledByTheMultiplier) {
  constexpr double justBelowOne = 1 - 0x1p-53;
  const struct {
    double r1, r2, r3, m;
    double yaw, pitch, roll;
  } cases[] = {
      {0.5, 0.5, 0.5, 1, 0, 0, 0},
      {0, 0, 0, 1, -0.02, -0.01, -0.015},
      {justBelowOne, justBelowOne, justBelowOne, 1, 0.02, 0.01, 0.015},
      {0, 1, 0.75, 100, -2, 1, 0.75},
      {0.25, 0.75, 0, 0.5, -0.005, 0.0025, -0.0075},
  };
  for (const auto& c : cases) {
    Attitude a;
    const auto p = attitudeStep(a, c.r1, c.r2, c.r3, c.m);
    EXPECT_EQ(std::get<double>(p.at("yaw")), c.yaw) << c.r1 << " " << c.m;
    EXPECT_EQ(std::get<double>(p.at("pitch")), c.pitch) << c.r2 << " " << c.m;
    EXPECT_EQ(std::get<double>(p.at("roll")), c.roll) << c.r3 << " " << c.m;
  }
}

// Published angles are rounded to five places, so -0.0000049 prints as -0 and 0.000005 rounds half
// away to 0.00001. The next step adds 0.25 x 0.04 = 0.01 to the unrounded 0.0123449.
TEST(Attitude, AnglesCarryUnroundedAndPublishRounded) {
  Attitude a{0.0123449, -0.0000049, 0.000005};
  const auto p = attitudeStep(a, 0.5, 0.5, 0.5, 1);
  EXPECT_EQ(payloadJson(p), R"({"pitch":-0,"roll":0.00001,"yaw":0.01234})");
  EXPECT_EQ(a.yaw, 0.0123449);  // the state keeps every digit
  attitudeStep(a, 0.75, 0.5, 0.5, 1);
  EXPECT_DOUBLE_EQ(a.yaw, 0.0223449);
}

// Each step with r1 = 0 pushes yaw down by 0.02 x max, so the angle stops at -max rather than
// infinity. One upward step then brings it back to about -0.98 x max.
TEST(Attitude, AnglesSaturateAtTheLargestDouble) {
  Attitude a;
  Payload p;
  for (int i = 0; i < 300; ++i) p = attitudeStep(a, 0, 1, 0.5, kMaxDouble);
  EXPECT_EQ(a.yaw, -kMaxDouble);
  EXPECT_EQ(a.pitch, kMaxDouble);
  EXPECT_EQ(std::get<double>(p.at("yaw")), -kMaxDouble);
  EXPECT_NE(payloadJson(p), "");
  // A step back down from the bound moves the angle again.
  attitudeStep(a, 1, 0.5, 0.5, kMaxDouble);
  EXPECT_LT(a.yaw, -kMaxDouble * 0.97);
  EXPECT_GT(a.yaw, -kMaxDouble);
}

// solar_wind_idx is 2 + 4r rounded to three places, spanning 2 to 6. A spike's counts are 50 plus
// its argument.
TEST(CosmicEvents, Payloads) {
  const struct {
    double r;
    double idx;
  } weather[] = {{0, 2}, {0.2853981634, 3.142}, {0.5, 4}, {1 - 0x1p-53, 6}, {0.00012, 2}};
  for (const auto& c : weather)
    EXPECT_EQ(std::get<double>(spaceWeatherPayload(c.r).at("solar_wind_idx")), c.idx) << c.r;

  EXPECT_EQ(std::get<std::int64_t>(spikePayload(0).at("counts")), 50);
  EXPECT_EQ(std::get<std::int64_t>(spikePayload(449).at("counts")), 499);
  EXPECT_EQ(payloadJson(spikePayload(87)),
            "{\"counts\":137,\"note\":\"cosmic ray spike detected \xE2\x80\x94 soft error rate "
            "elevated\",\"severity\":\"HIGH\"}");
  EXPECT_EQ(payloadJson(autocorrectPayload()), R"({"action":"memory scrub","result":"OK"})");
}

// Each publish takes the bus's next sequence number, starting from 1 on a fresh bus, and a
// timestamp between nowMs() readings taken before and after.
TEST(Publish, TakesTheNextSequenceNumberAndTheTime) {
  Bus bus("steps-test");
  Simulation sim(bus, 1);
  const auto before = nowMs();
  sim.publish("AUTOCORRECT", autocorrectPayload());
  sim.publish("SPACE_WEATHER", spaceWeatherPayload(0.5));
  const auto window = bus.windowImage()->records;
  ASSERT_EQ(window.size(), 2u);
  const auto& a = window[window.size() - 2]->record;
  const auto& b = window.back()->record;
  EXPECT_EQ(a.Type, "AUTOCORRECT");
  EXPECT_EQ(b.Type, "SPACE_WEATHER");
  EXPECT_EQ(a.Seq, 1u);
  EXPECT_EQ(b.Seq, 2u);
  EXPECT_GE(a.Timestamp, before);
  EXPECT_LE(b.Timestamp, nowMs());
}

}  // namespace
}  // namespace orvanel

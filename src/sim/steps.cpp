/*
 * Builds each record's payload from the state and advances the state for health, attitude and
 * power decay; saturate holds sums that would overflow at the largest finite double.
 */
#include "sim/steps.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace orvanel {

namespace {

// Keeps a sum that overflowed at the largest finite value of its sign.
double saturate(double v) {
  constexpr double big = std::numeric_limits<double>::max();
  return v > big ? big : v < -big ? -big : v;
}

}  // namespace

std::string formatDistance(double km) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.3e", km);
  // n is the length snprintf wrote, which %.3e keeps well under 32 bytes; 2.4e10 gives
  // "2.400e+10".
  return std::string(buf, static_cast<std::size_t>(n));
}

Payload healthPayload(const SimState& s) {
  return {
      {"rtg_w", roundToPlaces(s.rtgPower, 3)},
      {"distance_km", formatDistance(s.distanceKm)},
      {"light_time_s", roundToPlaces(s.distanceKm / kSpeedOfLightKmS, 2)},
      {"sim_speed", s.simMultiplier},
      {"mode", std::string(s.rtgPower < 20 ? "SAFE" : "NORMAL")},
      {"dsn", s.dsnAntenna},
      {"last_cmd", s.lastCmd},
  };
}

Payload healthStep(SimState& s, nanoseconds d) {
  const double driftSeconds = toSeconds(d);
  // The distance grows by speed times simulated time: d seconds times the multiplier. For example,
  // d = 2 s at 17 km/s and multiplier 1 adds 34 km.
  s.distanceKm = saturate(s.distanceKm + driftSeconds * s.speedKmS * s.simMultiplier);
  return healthPayload(s);
}

void decayStep(SimState& s) {
  // The yearly rate is spread over 365 compounding steps; at 0.0045 a year, 470 W loses about
  // 0.0058 W on the first day.
  const double dailyDecay = std::pow(1 - s.rtgDecayRatePerYear, 1.0 / 365);
  s.rtgPower = dailyDecay * s.rtgPower;
}

Payload attitudeStep(Attitude& a, double r1, double r2, double r3, double m) {
  // Each axis moves by a uniform step within ± its size times m; for yaw this is up to ±0.02 per
  // tick at m = 1.
  a.yaw = saturate(a.yaw + (2 * r1 - 1) * 0.02 * m);
  a.pitch = saturate(a.pitch + (2 * r2 - 1) * 0.01 * m);
  a.roll = saturate(a.roll + (2 * r3 - 1) * 0.015 * m);
  return {{"yaw", roundToPlaces(a.yaw, 5)},
          {"pitch", roundToPlaces(a.pitch, 5)},
          {"roll", roundToPlaces(a.roll, 5)}};
}

Payload spaceWeatherPayload(double r) {
  return {{"solar_wind_idx", roundToPlaces(2 + 4 * r, 3)}};
}

Payload spikePayload(std::int64_t c) {
  return {
      {"counts", c + 50},
      {"severity", std::string("HIGH")},
      {"note", std::string("cosmic ray spike detected \u2014 soft error rate elevated")},
  };
}

Payload autocorrectPayload() {
  return {{"action", std::string("memory scrub")}, {"result", std::string("OK")}};
}

}  // namespace orvanel

#pragma once
// The arithmetic of each generator step and the payloads it publishes, as plain functions of
// their inputs; the loops in generators.cpp only wait, draw random numbers and call these.

#include <cstdint>
#include <string>

#include "sim/state.hpp"
#include "telemetry/record.hpp"

namespace orvanel {

inline constexpr double kSpeedOfLightKmS = 299792.458;

// The distance as "%.3e" writes it, such as "2.400e+10".
std::string formatDistance(double km);

// The periodic health report built from the state as it stands.
Payload healthPayload(const SimState& s);

// One step of healthLoop after a sleep of d: the probe moves d × speed × multiplier
// further out, then the report is built. The distance saturates at the largest double, so an
// absurd multiplier cannot turn it into infinity (which no record could carry).
Payload healthStep(SimState& s, nanoseconds d);

// One simulated day of power decay.
void decayStep(SimState& s);

// The attitude angles, carried unrounded from step to step; owned by attitudeLoop alone.
struct Attitude {
  double yaw = 0;
  double pitch = 0;
  double roll = 0;
};

// One step of attitudeLoop with the three draws r1, r2, r3 in [0, 1) and multiplier m; each
// angle saturates at the largest double, as the distance does.
Payload attitudeStep(Attitude& a, double r1, double r2, double r3, double m);

Payload spaceWeatherPayload(double r);  // r in [0, 1)
Payload spikePayload(std::int64_t c);   // c in [0, 450)
Payload autocorrectPayload();

}  // namespace orvanel

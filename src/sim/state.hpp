#pragma once
// The simulated probe's state, the pacing rules that tell every task how long to sleep, and the
// rounding shared by all payloads: pure functions of explicit inputs. The live state, under its
// lock, is a Simulation's (sim/simulation.hpp).

#include <chrono>
#include <string>
#include <string_view>

namespace orvanel {

struct SimState {
  bool simFast = false;
  double simMultiplier = 1.0;  // always > 0 and finite
  double distanceKm = 2.4e10;
  double speedKmS = 17.0;
  double rtgPower = 470.0;
  double rtgDecayRatePerYear = 0.0045;
  std::string lastCmd;
  std::string dsnAntenna = "DSS-14 (Goldstone)";
};

using std::chrono::nanoseconds;

// v rounded to n decimal places, halves away from zero, the scaling done in binary floating
// point (so 1.005 to 2 places gives 1). A value too large to scale is already whole at that
// precision and comes back unchanged.
double roundToPlaces(double v, int n);

// A duration in seconds: whole seconds plus the remaining nanoseconds over 1e9.
double toSeconds(nanoseconds d);

// Every period and delay goes through this: a count of nanoseconds, truncated toward zero and
// held within [1 ns, nanoseconds::max()]. The lower bound keeps a task with a huge multiplier
// going through the event loop on every step instead of never yielding; the upper bound keeps
// a tiny multiplier from overflowing the duration (the task then sleeps for ~292 years).
nanoseconds clampedPeriod(double ns);

// The generators' pacing: in fast mode base / multiplier, otherwise base.
nanoseconds scaledPeriod(bool fast, double multiplier, nanoseconds base);

// One simulated day of power decay takes 86,400 s / multiplier, fast mode or not.
nanoseconds decayPeriod(double multiplier);

// A command's acknowledgement waits (2 + 3r) s / multiplier, r in [0, 1), fast mode or not.
nanoseconds ackDelay(double r, double multiplier);

// How a speed change reaches a wait already begun. The wait ends at `end`, on the steady clock.
using SteadyTime = std::chrono::steady_clock::time_point;

// t + d, held at the end of time rather than overflowing (a wait can be 292 years).
SteadyTime addSaturated(SteadyTime t, nanoseconds d);

// A generator's sleep that ends at `end`, after a speed change at `now` that gives the task the
// period `next`; `base` is its period at real time (fast mode off, multiplier 1). An ordinary
// change waits for the next period: the sleep is cut short, to now + next, only when what is
// left of it exceeds next + base. So a sleep begun at real-time pace or faster is never cut,
// one begun at a tiny multiplier (up to 292 years) is, and after any change the task runs again
// within next + base.
SteadyTime sleepEndAfterChange(SteadyTime end, SteadyTime now, nanoseconds next, nanoseconds base);

// A pending acknowledgement taken at `taken` with the draw r and due at `due`, after a speed
// change at `now` to multiplier mul: it is due no later than its delay at mul counted from
// `taken`, and not before now. A slower multiplier never postpones it.
SteadyTime ackDueAfterChange(SteadyTime due, SteadyTime taken, double r, double mul,
                             SteadyTime now);

struct FastSettings {
  bool fast = false;
  double multiplier = 1.0;
};

// The fast-mode rule: a positive mul is taken as it is; otherwise switching fast mode on
// lifts a multiplier below 2 to 10, and switching it off resets the multiplier to 1.
FastSettings applyFastToggle(SimState& s, bool fast, double mul);

// lastCmd becomes op, one space, body (the space stays when body is empty).
void recordCommand(SimState& s, std::string_view op, std::string_view body);
// That text on its own, so that it can be built before a lock and swapped in under it.
std::string commandText(std::string_view op, std::string_view body);

}  // namespace orvanel

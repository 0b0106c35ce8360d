/*
 * Pure pacing and rounding rules. Every duration passes through clampedPeriod and every time sum
 * through addSaturated, so a tiny or huge multiplier yields a long or short wait instead of
 * overflowing. sleepEndAfterChange and ackDueAfterChange build on these to move waits that have
 * already begun.
 */
#include "sim/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvanel {

double roundToPlaces(double v, int n) {
  const double p = std::pow(10.0, n);
  const double x = v * p;
  // For example, v = 1e300 with n = 3 overflows to infinity, so v is returned unchanged.
  if (!std::isfinite(x)) return v;
  return std::round(x) / p;
}

double toSeconds(nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

nanoseconds clampedPeriod(double ns) {
  // 2^63 is the first double that no 64-bit count can hold; the comparison also sends NaN up.
  if (!(ns < 0x1p63)) return nanoseconds::max();
  return nanoseconds(std::max<std::int64_t>(static_cast<std::int64_t>(ns), 1));
}

nanoseconds scaledPeriod(bool fast, double multiplier, nanoseconds base) {
  if (!fast) return base;
  return clampedPeriod(static_cast<double>(base.count()) / multiplier);
}

nanoseconds decayPeriod(double multiplier) {
  // 8.64e13 ns is 86,400 s; a multiplier of 1000 gives 86.4 s.
  return clampedPeriod(8.64e13 / multiplier);
}

nanoseconds ackDelay(double r, double multiplier) {
  return clampedPeriod((2 + 3 * r) / multiplier * 1e9);
}

SteadyTime addSaturated(SteadyTime t, nanoseconds d) {
  if (d >= SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

SteadyTime sleepEndAfterChange(SteadyTime end, SteadyTime now, nanoseconds next, nanoseconds base) {
  if (end <= now) return end;  // already over: nothing to cut
  // next + base saturates instead of overflowing when next is near the maximum.
  const nanoseconds slack = next >= nanoseconds::max() - base ? nanoseconds::max() : next + base;
  // Health has a base of 2 s. After a change to a 0.2 s period, a sleep with 1 s left stays (1 ≤
  // 2.2), while one with 1000 s left ends at now + 0.2 s.
  if (end - now <= slack) return end;
  return addSaturated(now, next);
}

SteadyTime ackDueAfterChange(SteadyTime due, SteadyTime taken, double r, double mul,
                             SteadyTime now) {
  const SteadyTime atNewSpeed = std::max(addSaturated(taken, ackDelay(r, mul)), now);
  return std::min(due, atNewSpeed);
}

FastSettings applyFastToggle(SimState& s, bool fast, double mul) {
  s.simFast = fast;
  if (mul > 0) {
    s.simMultiplier = mul;
  } else {
    // A multiplier already at 2 or more is kept when fast mode is switched on.
    if (fast && s.simMultiplier < 2) s.simMultiplier = 10;
    if (!fast) s.simMultiplier = 1;
  }
  return {s.simFast, s.simMultiplier};
}

std::string commandText(std::string_view op, std::string_view body) {
  std::string text;
  text.reserve(op.size() + 1 + body.size());
  text.append(op).append(" ").append(body);
  return text;
}

void recordCommand(SimState& s, std::string_view op, std::string_view body) {
  s.lastCmd = commandText(op, body);
}

}  // namespace orvanel

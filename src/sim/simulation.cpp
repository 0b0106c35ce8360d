/*
 * Thin wrappers that apply the state rules to the locked SimState. settings reads fast and the
 * multiplier in one locked call, so the pair always belongs together.
 */
#include "sim/simulation.hpp"

#include <string>
#include <utility>

#include "telemetry/bus.hpp"

namespace orvanel {

FastSettings Simulation::settings() {
  return withState([](const SimState& s) { return FastSettings{s.simFast, s.simMultiplier}; });
}

double Simulation::multiplier() {
  return withState([](const SimState& s) { return s.simMultiplier; });
}

nanoseconds Simulation::scaledPeriod(nanoseconds base) {
  const auto [fast, multiplier] = settings();
  return orvanel::scaledPeriod(fast, multiplier, base);
}

FastSettings Simulation::applyFastToggle(bool fast, double mul) {
  // Returns the settings exactly as the rule left them, read under the same lock that applied
  // them.
  return withState([&](SimState& s) { return orvanel::applyFastToggle(s, fast, mul); });
}

void Simulation::recordCommand(std::string_view op, std::string_view body) {
  // Built before the lock and swapped in, so the old text is also freed outside it.
  std::string text = commandText(op, body);
  withState([&](SimState& s) { s.lastCmd.swap(text); });
}

void Simulation::publish(std::string_view type, Payload payload) {
  // Called outside withState, so the bus is never reached while the state lock is held.
  bus_.publish(Telemetry{0, std::string(type), nowMs(), std::move(payload)});
}

}  // namespace orvanel

#pragma once
// One simulated probe: its state under a lock, its random source, and the bus it publishes to.
// The entry point makes it; the generators, control and the pages are given it by reference.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "sim/random.hpp"
#include "sim/state.hpp"
#include "telemetry/record.hpp"
#include "telemetry/short_lock.hpp"

namespace orvanel {

class Bus;

class Simulation {
 public:
  Simulation(Bus& bus, std::uint64_t seed) : bus_(bus), random_(seed) {}
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // f(SimState&) under the state's lock. The lock is held for short computations only, never
  // across a sleep, a publication or any I/O, and never together with another lock.
  template <class F>
  decltype(auto) withState(F&& f) {
    std::lock_guard lock(lock_);
    return f(state_);
  }

  FastSettings settings();
  double multiplier();
  // The generators' pacing at the speed in force (scaledPeriod).
  nanoseconds scaledPeriod(nanoseconds base);
  // The fast-mode rule (applyFastToggle) on the state.
  FastSettings applyFastToggle(bool fast, double mul);
  // lastCmd becomes op, one space, body.
  void recordCommand(std::string_view op, std::string_view body);

  // Publishes a record of this type, stamped now.
  void publish(std::string_view type, Payload payload);

  Random& random() { return random_; }
  Bus& bus() { return bus_; }

 private:
  Bus& bus_;
  ShortLock lock_;
  SimState state_;
  Random random_;
};

}  // namespace orvanel

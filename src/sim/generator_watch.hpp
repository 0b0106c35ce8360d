#pragma once
// When each generator last acted, and whether one has stopped: a generator that has not acted
// for far longer than its period at the speed now in force is reported, so that a health check
// can tell a stuck simulation from a slow one. Stamps are atomics, written by the generators'
// loop and read from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/pacer.hpp"
#include "sim/state.hpp"

namespace orvanel {

enum class Generator : std::uint8_t { health, attitude, cosmic, decay };
inline constexpr std::size_t kGenerators = 4;

class GeneratorWatch {
 public:
  explicit GeneratorWatch(SteadyTime start = std::chrono::steady_clock::now());
  GeneratorWatch(const GeneratorWatch&) = delete;
  GeneratorWatch& operator=(const GeneratorWatch&) = delete;

  // The generator has just done its work (published, or for the decay, stepped).
  void acted(Generator g, SteadyTime now = std::chrono::steady_clock::now()) noexcept;
  // Fast mode or the multiplier has changed: every generator runs again within its new period
  // plus its real-time period (the pacing rule), and is judged from now on.
  void speedChanged(SteadyTime now = std::chrono::steady_clock::now()) noexcept;

  // One line for each generator that, at `now` and at the speed given, has gone quiet for longer
  // than stallAllowance allows; empty when all are well. A generator that has acted since the
  // last speed change is due within its current period of acting; one that has not, within its
  // current period plus its real-time period of the change (a sleep begun at another speed
  // ends by then).
  std::vector<std::string> stalled(SteadyTime now, FastSettings settings) const;

 private:
  std::array<std::atomic<std::int64_t>, kGenerators> acted_;  // steady-clock nanoseconds
  std::atomic<std::int64_t> speedChanged_;
};

// How long a generator may stay quiet past the longest wait the pacing allows it before it
// counts as stopped: three times that wait, plus 2 s for a busy machine. Saturates rather than
// overflowing for the 292-year periods of a tiny multiplier.
nanoseconds stallAllowance(nanoseconds longestWait);

}  // namespace orvanel

/*
 * Keeps a steady-clock stamp for each generator and one for the last speed change, all relaxed
 * atomics. stalled measures the quiet time since the later of the two and compares it with
 * stallAllowance of the longest wait the pacing allows, taking each generator's real-time period
 * and scaling from kPaces.
 */
#include "sim/generator_watch.hpp"

#include <cstdio>

namespace orvanel {

namespace {

using namespace std::chrono_literals;

struct GeneratorPace {
  const char* name;
  Scaling scaling;
  nanoseconds base;  // at real time; the longest, for a generator whose period is drawn
};

// Indexed by the Generator value, so the rows must follow the enum's order.
constexpr std::array<GeneratorPace, kGenerators> kPaces = {{
    {"health report", Scaling::fastMode, 2s},
    {"attitude reading", Scaling::fastMode, 700ms},
    {"space weather", Scaling::fastMode, 20s},
    {"power decay", Scaling::always, 86400s},
}};

std::int64_t stamp(SteadyTime t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

double seconds(nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

GeneratorWatch::GeneratorWatch(SteadyTime start) : speedChanged_(stamp(start)) {
  for (auto& a : acted_) a.store(stamp(start), std::memory_order_relaxed);
}

void GeneratorWatch::acted(Generator g, SteadyTime now) noexcept {
  acted_[static_cast<std::size_t>(g)].store(stamp(now), std::memory_order_relaxed);
}

void GeneratorWatch::speedChanged(SteadyTime now) noexcept {
  speedChanged_.store(stamp(now), std::memory_order_relaxed);
}

nanoseconds stallAllowance(nanoseconds longestWait) {
  constexpr auto big = nanoseconds::max();
  // Checked before multiplying so that 3 * longestWait + 2 s cannot overflow; for example, 2 s
  // gives 8 s.
  if (longestWait > (big - 2s) / 3) return big;
  return 3 * longestWait + 2s;
}

std::vector<std::string> GeneratorWatch::stalled(SteadyTime now, FastSettings settings) const {
  std::vector<std::string> out;
  const auto changed = speedChanged_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kGenerators; ++i) {
    const auto& pace = kPaces[i];
    const auto acted = acted_[i].load(std::memory_order_relaxed);
    const auto quiet = nanoseconds(stamp(now) - std::max(acted, changed));
    const auto period = periodAt(pace.scaling, pace.base, settings);
    const auto longestWait =
        acted >= changed ? period : std::min(period, nanoseconds::max() - pace.base) + pace.base;
    if (quiet <= stallAllowance(longestWait)) continue;
    char line[160];
    std::snprintf(line, sizeof line, "%s generator has not run for %.1f s (period now %.3g s)",
                  pace.name, seconds(quiet), seconds(period));
    out.emplace_back(line);
  }
  return out;
}

}  // namespace orvanel

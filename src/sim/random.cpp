#include "sim/random.hpp"

#include <mutex>
#include <random>

#include "telemetry/short_lock.hpp"

namespace orvanel {

namespace {

ShortLock randomLock;
std::mt19937_64 engine{1};

}  // namespace

void seedRandom(std::uint64_t seed) {
  std::lock_guard lock(randomLock);
  engine.seed(seed);
}

double randomFloat() {
  std::lock_guard lock(randomLock);
  // 53 random bits scaled into [0, 1).
  return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

std::int64_t randomInt(std::int64_t n) {
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  std::lock_guard lock(randomLock);
  return dist(engine);
}

}  // namespace orvanel

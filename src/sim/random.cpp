/*
 * Draws from one mt19937_64 under a lock, so concurrent callers advance the single sequence one at
 * a time.
 */
#include "sim/random.hpp"

#include <mutex>

namespace orvanel {

double Random::nextFloat() {
  std::lock_guard lock(lock_);
  // 53 random bits scaled into [0, 1).
  return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

std::int64_t Random::nextInt(std::int64_t n) {
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  std::lock_guard lock(lock_);
  return dist(engine_);
}

}  // namespace orvanel

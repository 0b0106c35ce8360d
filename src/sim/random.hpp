#pragma once
// A seeded pseudo-random source. Calls from several threads are serialised.

#include <cstdint>
#include <random>

#include "telemetry/short_lock.hpp"

namespace orvanel {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  double nextFloat();                    // uniform in [0, 1)
  std::int64_t nextInt(std::int64_t n);  // uniform in [0, n), n > 0

 private:
  ShortLock lock_;
  std::mt19937_64 engine_;
};

}  // namespace orvanel

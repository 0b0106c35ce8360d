#pragma once
// The process-wide pseudo-random source. Calls from several threads are serialised.

#include <cstdint>

namespace orvanel {

void seedRandom(std::uint64_t seed);
double randomFloat();                    // uniform in [0, 1)
std::int64_t randomInt(std::int64_t n);  // uniform in [0, n), n > 0

}  // namespace orvanel

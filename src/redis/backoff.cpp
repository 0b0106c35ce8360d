/*
 * Each pause is the current base times a random factor from 0.8 to 1.2; the base then doubles for
 * the next call, capped at the ceiling.
 */
#include "redis/backoff.hpp"

#include <algorithm>

namespace orvanel::redis {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
    : first_(std::max(first, std::chrono::milliseconds(1))),
      ceiling_(std::max(ceiling, first_)),
      current_(first_),
      random_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::next() {
  const auto base = current_;
  // From 100 ms with a 300 ms ceiling, bases run 100, 200, 300, 300.
  current_ = std::min(current_ * 2, ceiling_);
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  return std::chrono::milliseconds(
      static_cast<long>(static_cast<double>(base.count()) * spread(random_)));
}

}  // namespace orvanel::redis

#pragma once
// Pauses between reconnection attempts: doubling from a first pause up to a ceiling, each
// spread by up to a fifth either way, so that many edges that lost the same Redis do not all
// come back in the same millisecond.

#include <chrono>
#include <random>

namespace orvanel::redis {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling);
  std::chrono::milliseconds next();
  void reset() { current_ = first_; }

 private:
  std::chrono::milliseconds first_, ceiling_, current_;
  std::minstd_rand random_;
};

}  // namespace orvanel::redis

/*
 * A mutex-guarded flag shared by attach, sleepFor and stop: stop sets it, interrupts any attached
 * connection while still holding the lock, then wakes every waiting sleeper.
 */
#include "redis/stop_signal.hpp"

#include "redis/connection.hpp"

namespace orvanel::redis {

void StopSignal::stop() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    if (live_ != nullptr) live_->interrupt();
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

bool StopSignal::attach(Connection& c) {
  std::lock_guard lock(m_);
  // Checked under the lock that stop() also takes, so a connection attached here is always
  // interrupted by any later stop().
  if (stopped_) return false;
  live_ = &c;
  return true;
}

void StopSignal::detach() {
  std::lock_guard lock(m_);
  live_ = nullptr;
}

bool StopSignal::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

}  // namespace orvanel::redis

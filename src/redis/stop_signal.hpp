#pragma once
// Stopping a worker thread that blocks in Redis commands and in back-off pauses: stop() wakes
// a pause at once and interrupts the connection in use, so the thread ends within moments
// whatever Redis is doing.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvanel::redis {

class Connection;

class StopSignal {
 public:
  void stop();
  bool stopped() const;
  // Makes stop() interrupt this connection until detach(); false (and not attached) when
  // stop() came first.
  bool attach(Connection& c);
  void detach();
  // Waits for d; false when stopped (at once, or during the wait).
  bool sleepFor(std::chrono::milliseconds d);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  Connection* live_ = nullptr;
};

}  // namespace orvanel::redis

#pragma once
// Deadlines of connections: each event loop keeps the deadlines of its connections in one
// watch, served by a single timer, and shuts a connection down when its deadline passes.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "net/loop_service.hpp"

namespace orvanel {

namespace asio = boost::asio;

class ConnectionWatch;

// One connection's place in its loop's watch: while armed, the connection is shut down when
// the deadline passes. Lives in the connection's coroutine frame, so watching costs no
// allocation and no timer per connection. Used on the socket's loop only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Watched by the watch of the socket's loop.
  explicit Deadline(asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(Clock::duration period);  // restarts the clock
  // The same, for a connection that waits for its next request with nothing of it received:
  // a stopping server may end it at once (ConnectionWatch::endIdle).
  void armIdle(Clock::duration period);
  void disarm();
  // True once the watch has shut the connection down.
  bool expired() const { return expired_; }

 private:
  friend class ConnectionWatch;
  struct Queue;
  ConnectionWatch& watch_;
  asio::ip::tcp::socket& socket_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Queue* queue_ = nullptr;
  Clock::time_point due_{};
  bool expired_ = false;
  bool idle_ = false;
};

// The deadlines of every connection on one event loop, served by a single timer (the loop
// service's) set for the earliest of them. Touched only from the loop's own thread.
class ConnectionWatch : public LoopService<ConnectionWatch> {
 public:
  using Clock = Deadline::Clock;

  explicit ConnectionWatch(asio::execution_context& ctx);

  void arm(Deadline& d, Clock::duration period, bool idle);
  void unlink(Deadline& d);
  // Ends every connection armed with armIdle now, as if its deadline had passed.
  void endIdle();

 private:
  Deadline::Queue& queueFor(Clock::duration period);
  bool allEmpty() const;
  void wait(Clock::time_point due);
  void sweep();
  void expire(Deadline& d);

  // A std::deque keeps the queues in place as it grows; a loop sees only a handful of periods.
  std::deque<Deadline::Queue> queues_;
  Clock::time_point waitingFor_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
};

// The deadlines of one period, oldest first. Every deadline in it is its arming time plus the
// same period, so appending keeps it in order and the earliest is always at the front.
struct Deadline::Queue {
  Clock::duration period{};
  Deadline* head = nullptr;
  Deadline* tail = nullptr;
};

}  // namespace orvanel

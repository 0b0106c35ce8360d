#pragma once
// GET /healthz: whether the process is doing its work, for a load balancer or a supervisor.
// 200 "ok" while every event loop turns and every generator acts at its pace; otherwise 503
// with the reasons. A loop shows it turns by a heartbeat every second; a generator, by acting
// (GeneratorWatch judges it against its period at the speed now in force, so a simulation
// slowed down or sped up on purpose is not taken for a stuck one).

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/http_types.hpp"
#include "sim/generator_watch.hpp"

namespace orvanel {

// A loop counts as stuck when its heartbeat is this late.
inline constexpr std::chrono::seconds kLoopHeartbeat{1};
inline constexpr std::chrono::seconds kLoopStallAfter{5};

class Health {
 public:
  // What else is wrong at a moment besides a stuck loop, one line each.
  using Check = std::function<std::vector<std::string>(SteadyTime)>;
  explicit Health(Check check);
  // The simulator's check: every generator acts at its pace. settings reads the speed now in
  // force.
  Health(const GeneratorWatch& generators, std::function<FastSettings()> settings);
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Starts a heartbeat on loop, reported under name when it stops. The loops must outlive this
  // object, and must not have been destroyed when it is.
  void watchLoop(boost::asio::io_context& loop, std::string name);

  // What is wrong at `now`, one line each; empty when all is well.
  std::vector<std::string> problems(SteadyTime now) const;

  // The reply to GET or HEAD /healthz: 200 "ok", or 503 with the problems.
  HttpReply handle(const HttpRequest& request) const;

 private:
  struct Beat {
    Beat(std::string n, boost::asio::io_context& loop, std::int64_t now)
        : name(std::move(n)), timer(loop), last(now) {}
    std::string name;
    boost::asio::steady_timer timer;
    std::atomic<std::int64_t> last;  // steady-clock nanoseconds
  };
  static void beat(Beat& b);

  Check check_;
  std::deque<Beat> beats_;  // in place as it grows
};

}  // namespace orvanel

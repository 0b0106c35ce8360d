#pragma once
// SIGTERM and SIGINT: the server stops cleanly instead of being cut off.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace orvanel {

class EventStreams;
class HttpServer;
class IoPool;

// How long the connections open at a stop signal get to finish: well inside the couple of
// seconds a service manager waits before it kills.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from then
// on, so that only StopOnSignal's wait takes them. Call in main before any thread starts.
void blockStopSignals();

// Waits up to `most` for SIGTERM or SIGINT, blocked as above, and takes it: the signal's
// number, or 0 for none. For waits before the server runs, when no StopOnSignal exists yet.
int takeStopSignal(std::chrono::milliseconds most);

// The line logged at a stop signal: "<name> stopping (SIGTERM)".
std::string stopLine(std::string_view name, int signal);

// Waits on a thread of its own for SIGTERM or SIGINT (no descriptor, unlike a signal_set's
// pipe). Then, on the pool's main loop: logs one line, stops accepting, ends every event stream
// after a whole frame, lets the replies in flight finish (for up to kStopGrace), and stops the
// pool, so that its run() returns.
class StopOnSignal {
 public:
  // name: the program, as its stop line names it ("Orvanel Sim stopping (SIGTERM)").
  StopOnSignal(IoPool& pool, HttpServer& server, EventStreams& streams,
               std::string name = "Orvanel Sim");
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  void wait();
  boost::asio::awaitable<void> stop(int signal);

  IoPool& pool_;
  HttpServer& server_;
  EventStreams& streams_;
  const std::string name_;
  std::atomic<bool> leaving_{false};  // the destructor woke the waiting thread: no stop
  std::thread waiter_;
};

}  // namespace orvanel

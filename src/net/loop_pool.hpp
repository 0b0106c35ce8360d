#pragma once
// The pool of event loops that serve connections: one io_context per thread.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace orvanel {

namespace asio = boost::asio;

// One event loop per thread; each connection lives on one loop for its whole life.
class IoPool {
 public:
  explicit IoPool(std::size_t threads);
  asio::io_context& main() { return *loops_.front(); }
  asio::io_context& next();  // round robin, for new connections
  std::size_t size() const { return loops_.size(); }
  asio::io_context& loop(std::size_t i) { return *loops_.at(i); }
  // Runs the other loops on threads of their own and the first on the calling thread, until
  // stop().
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace orvanel

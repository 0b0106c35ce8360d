/*
 * Holds one single-threaded io_context per thread, hands loops out round robin and runs all of
 * them until stop().
 */
#include "net/loop_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace orvanel {

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

asio::io_context& IoPool::next() {
  // With 3 loops, successive calls give loops 0, 1, 2, 0.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoPool::stop() {
  for (auto& l : loops_) l->stop();
}

void IoPool::run() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // The guards keep each loop's run() from returning while it has no work, so only stop() ends
  // run().
  for (auto& l : loops_) guards.push_back(asio::make_work_guard(*l));
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads_.emplace_back([l = loops_[i].get()] { l->run(); });
  loops_.front()->run();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace orvanel

#pragma once
// The shape shared by the per-loop services (the connection watch, the stream wake hub, the
// acknowledgement schedule): one instance per event loop, made by asio::use_service on first
// use and destroyed with the loop, owning one timer on that loop.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace orvanel {

template <class Derived>
class LoopService : public boost::asio::execution_context::service {
 public:
  using key_type = Derived;
  static inline boost::asio::execution_context::id id;

 protected:
  // Every loop of this server is an io_context.
  explicit LoopService(boost::asio::execution_context& ctx)
      : service(ctx),
        loop_(static_cast<boost::asio::io_context&>(ctx)),
        timer_(std::in_place, loop_) {}

  // Posting to the loop is safe from any thread.
  boost::asio::io_context::executor_type executor() const { return loop_.get_executor(); }

  // A derived service that overrides shutdown drops its own state, then calls this. After it,
  // timer_ is empty: the loop is going, and nothing may wait on it any more.
  void shutdown() override { timer_.reset(); }

  boost::asio::io_context& loop_;
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace orvanel

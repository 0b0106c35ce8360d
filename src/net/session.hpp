#pragma once
// One connection's life: its requests, one after another, until it closes or a stream takes it
// over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

#include "net/routes.hpp"
#include "net/server_limits.hpp"

namespace orvanel {

// What a server shares with its connections while it stops: whether they are to wind down, and
// how many are still open. Shared by pointer, as a connection's frame may outlive the server.
struct Winding {
  std::atomic<bool> stopping{false};  // set: no request after the one being served
  std::atomic<std::size_t> open{0};
};

// A connection counted open from its acceptance until this is destroyed with its frame. An
// empty ticket counts nothing and never winds down.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  explicit ConnectionTicket(std::shared_ptr<Winding> w) : winding_(std::move(w)) {
    winding_->open.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionTicket(ConnectionTicket&&) = default;
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  ~ConnectionTicket() {
    if (winding_) winding_->open.fetch_sub(1, std::memory_order_release);
  }
  bool stopping() const { return winding_ && winding_->stopping.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<Winding> winding_;
};

// Serves one connection until it closes (exposed for tests that drive a socket pair). The
// socket's io_context must be run by one thread at a time, as every loop of IoPool is. Once the
// ticket says the server is stopping, the connection closes after the reply it is writing, and
// at once when it waits for a request with nothing of it received (ConnectionWatch::endIdle).
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const RouteTable& routes,
                                      ServerLimits limits, ConnectionTicket ticket = {});

}  // namespace orvanel

#pragma once
// The HTTP server's listener: opens the port, accepts connections and hands each to a loop of
// the pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/loop_pool.hpp"
#include "net/routes.hpp"
#include "net/server_limits.hpp"
#include "net/session.hpp"

namespace orvanel {

class HttpServer {
 public:
  HttpServer(IoPool& pool, const RouteTable& routes, ServerLimits limits = {});
  // Opens the listener on every local interface; the error text describes a failure.
  bool listen(std::int64_t port, std::string& error) { return listen({}, port, error); }
  // The same on one address of this host (normalizeBindAddress), or every interface when empty.
  bool listen(std::string_view bindAddress, std::int64_t port, std::string& error);
  // The port actually bound (differs from the requested one for port 0).
  std::uint16_t boundPort() const;
  // Starts accepting; onFatal runs when accepting stops with an unrecoverable error.
  void start(std::function<void(const std::string&)> onFatal);
  // Stops accepting; connections already open go on.
  void close();
  // Stops accepting and winds the open connections down: each closes once the reply it is
  // writing is out, and a kept-alive one that waits for its next request closes now. Event
  // streams end through their own handler's stop. Called on the main loop of the pool.
  void stop();
  // Completes when no connection is open any more (true), or at the deadline (false).
  asio::awaitable<bool> allClosed(std::chrono::steady_clock::time_point deadline);

 private:
  asio::awaitable<void> acceptLoop();
  IoPool& pool_;
  const RouteTable& routes_;
  ServerLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<void(const std::string&)> onFatal_;
  std::shared_ptr<Winding> winding_ = std::make_shared<Winding>();
};

// Raises the soft limit on open descriptors to the hard limit. Returns the soft limit now in
// force.
std::uint64_t raiseOpenFileLimit();

// Descriptors the process holds now.
std::size_t openDescriptors();

}  // namespace orvanel

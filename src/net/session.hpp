#pragma once
// One connection's life: its requests, one after another, until it closes or a stream takes it
// over.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/routes.hpp"
#include "net/server_limits.hpp"

namespace orvanel {

// Serves one connection until it closes (exposed for tests that drive a socket pair). The
// socket's io_context must be run by one thread at a time, as every loop of IoPool is.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const RouteTable& routes,
                                      ServerLimits limits);

}  // namespace orvanel

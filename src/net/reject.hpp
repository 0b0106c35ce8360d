#pragma once
// Refusing a request: the error reply, then the close, without losing the reply to a reset.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "net/deadline.hpp"
#include "net/server_limits.hpp"

namespace orvanel {

// Answers a request that cannot be served with an error reply and ends the connection. What
// the client still sends is then read and thrown away for a short while (limits.lingerTimeout):
// closing with unread data would reset the connection, and a reset can destroy the reply
// before the client has read it.
asio::awaitable<void> rejectAndClose(asio::ip::tcp::socket& socket, Deadline& deadline,
                                     const ServerLimits& limits, unsigned status,
                                     std::string_view text);

}  // namespace orvanel

#pragma once
// Replies as bytes: serialising a handler's reply, the redirect to a clean path, and writing
// a reply to a connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "net/http_types.hpp"

namespace orvanel {

namespace asio = boost::asio;

// The bytes of a reply: status line, headers in a fixed order, then extraHeaders (lines ending
// in CRLF), "Connection: close" unless keepAlive, Content-Length (except on 204), and the body
// unless headOnly.
std::string serializeReply(const HttpReply& reply, bool keepAlive, bool headOnly,
                           std::string_view extraHeaders = {});

// The 301 to location (a clean path and its query, from redirectLocation), with a short page
// linking to it.
HttpReply redirectReply(const std::string& location);

// Writes the reply, waiting for room only for what does not fit in the socket at once.
// Returns false when the connection could not take it.
asio::awaitable<bool> writeReply(asio::ip::tcp::socket& socket, const HttpReply& reply,
                                 bool keepAlive, bool headOnly, std::string_view extraHeaders = {});

}  // namespace orvanel

#pragma once
// GET /events: the Server-Sent Events stream of telemetry records.

#include <chrono>

#include "core/http_server.hpp"

namespace orvanel {

// Keep-alive comment interval: a ping goes out after this long without a record.
inline constexpr std::chrono::seconds kPingInterval{10};

// Streams ": connected", the window, then live records until the client goes.
asio::awaitable<void> handleEvents(asio::ip::tcp::socket& socket, const HttpRequest& request);

}  // namespace orvanel

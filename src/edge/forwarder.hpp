#pragma once
// Relays operator requests (commands, speed changes) from an edge to the origin server, which
// alone runs the simulation. One short server-to-server exchange per request: a new connection,
// the request, the reply, the close.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "edge/origin_address.hpp"
#include "net/http_types.hpp"
#include "net/routes.hpp"

namespace orvanel::edge {

struct ForwardLimits {
  // Resolving the origin's name and connecting to it.
  std::chrono::milliseconds connectTimeout{2'000};
  // From sending the request until the whole reply is read.
  std::chrono::milliseconds replyTimeout{5'000};
  // A larger reply body is not relayed.
  std::size_t maxReplyBody = 1024 * 1024;
};

class Forwarder {
 public:
  explicit Forwarder(OriginAddress origin, ForwardLimits limits = {})
      : origin_(std::move(origin)), limits_(limits) {}

  // The origin's reply to the request (its status, Content-Type and body), or 502 with a plain
  // text reason beginning "origin unreachable" when no well-formed reply came in time. Sends the
  // method, the path and query and the body, and none of the client's headers: the edge has
  // already checked where a browser's request comes from (its route's sameOriginOnly). Runs on
  // the calling coroutine's executor and never blocks it.
  asio::awaitable<HttpReply> forward(const HttpRequest& request) const;

  // A route handler that forwards every request; this object must outlive the route table.
  AsyncHandler handler() const;

  const OriginAddress& origin() const { return origin_; }

 private:
  OriginAddress origin_;
  ForwardLimits limits_;
};

}  // namespace orvanel::edge

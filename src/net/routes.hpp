#pragma once
// The route table: which handler serves a path, and what each route asks of a request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/cors.hpp"
#include "net/http_types.hpp"

namespace orvanel {

namespace asio = boost::asio;

// A handler that takes over the connection, such as an event stream. It returns when the
// connection is finished with; the server then closes it.
using StreamHandler =
    std::function<asio::awaitable<void>(asio::ip::tcp::socket&, const HttpRequest&)>;

// A handler whose reply takes waiting for, such as one relayed from another server. Its reply
// is written as a PlainHandler's is. The connection's deadline does not run while it waits, so
// the handler must bound its own time.
using AsyncHandler = std::function<asio::awaitable<HttpReply>(const HttpRequest&)>;

using RouteHandler = std::variant<PlainHandler, StreamHandler, AsyncHandler>;

// What a route asks of a request beyond its path.
struct RouteRules {
  // The methods the handler serves, as the Allow header names them ("POST"); the server adds
  // that header to the handler's 405 replies. Empty: any method.
  std::string allow;
  // The route changes state: a browser request from another site (crossOriginAllowed) is
  // refused with 403 before the handler runs. Applies to the methods in allow (so that every
  // other method still gets the handler's 405), or to all but the safe ones when allow is empty.
  bool sameOriginOnly = false;

  // Whether a request with this method is checked for where it comes from.
  bool guardsOrigin(std::string_view method) const;
};

// Told the status of a reply.
using ReplyObserver = std::function<void(unsigned status)>;

// Which paths a route serves.
enum class PathMatch {
  exact,     // its own path only
  fallback,  // every path that no exact route matches
};

struct Route {
  Route(std::string path, PathMatch match, RouteHandler handler, RouteRules rules = {},
        ReplyObserver onReply = {})
      : path(std::move(path)),
        match(match),
        handler(std::move(handler)),
        rules(std::move(rules)),
        onReply(std::move(onReply)) {}

  std::string path;
  PathMatch match = PathMatch::exact;
  RouteHandler handler;
  RouteRules rules;
  // Told the status of every reply to a request for this route, whoever made it (the handler,
  // or the server refusing the request after matching it).
  ReplyObserver onReply;
};

class RouteTable {
 public:
  void add(Route r) { routes_.push_back(std::move(r)); }
  // The exact match for path, else the fallback route, else null.
  const Route* match(std::string_view path) const;

  // Origins besides the server's own whose browser requests the sameOriginOnly routes accept,
  // normalized ("http://console.example:8080").
  void trustOrigins(std::vector<std::string> origins) { trustedOrigins_ = std::move(origins); }
  const std::vector<std::string>& trustedOrigins() const { return trustedOrigins_; }
  // When not empty, the only hosts served ("host" on any port, or "host:port"); a request
  // naming any other gets 421 on every path. Keeps out pages that reach a server on a private
  // address through a DNS name rebound to it.
  void allowHosts(std::vector<std::string> hosts) { allowedHosts_ = std::move(hosts); }
  const std::vector<std::string>& allowedHosts() const { return allowedHosts_; }
  // Origins (normalized, or "*") whose pages may read the cross-origin readable paths
  // (net/cors.hpp); none: no cross-origin reads, and no header of theirs on any reply.
  void allowCrossOriginReads(const std::vector<std::string>& origins) {
    cors_ = CorsPolicy(origins);
  }
  const CorsPolicy& cors() const { return cors_; }
  // Told the status of every reply the server writes (event streams report their own).
  void observeReplies(ReplyObserver f) { onReply_ = std::move(f); }
  const ReplyObserver& replyObserver() const { return onReply_; }

 private:
  std::vector<Route> routes_;
  CorsPolicy cors_;
  ReplyObserver onReply_;
  std::vector<std::string> trustedOrigins_;
  std::vector<std::string> allowedHosts_;
};

}  // namespace orvanel

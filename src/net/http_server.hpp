#pragma once
// The HTTP/1.1 server: a pool of event loops, the route table and the listener.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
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

// What a route asks of a request beyond its path.
struct RouteRules {
  // The methods the handler serves, as the Allow header names them ("POST"); the server adds
  // that header to the handler's 405 replies. Empty: any method.
  std::string allow;
  // The route changes state: a browser request from another site (crossOriginAllowed) is
  // refused with 403 before the handler runs. Applies to the methods in allow (so that every
  // other method still gets the handler's 405), or to all but the safe ones when allow is empty.
  bool sameOriginOnly = false;
};

// Told the status of a reply.
using ReplyObserver = std::function<void(unsigned status)>;

struct Route {
  Route(std::string path, bool exact, std::variant<PlainHandler, StreamHandler> handler,
        RouteRules rules = {}, ReplyObserver onReply = {})
      : path(std::move(path)),
        exact(exact),
        handler(std::move(handler)),
        rules(std::move(rules)),
        onReply(std::move(onReply)) {}

  std::string path;
  bool exact = true;  // false: every path that no exact route matches
  std::variant<PlainHandler, StreamHandler> handler;
  RouteRules rules;
  // Told the status of every reply to a request for this route, whoever made it (the handler,
  // or the server refusing the request after matching it).
  ReplyObserver onReply;
};

class RouteTable {
 public:
  void add(Route r) { routes_.push_back(std::move(r)); }
  // The exact match for path, else the catch-all route, else null.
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

// One event loop per thread; each connection lives on one loop for its whole life.
class IoPool {
 public:
  explicit IoPool(std::size_t threads);
  asio::io_context& main() { return *loops_.front(); }
  asio::io_context& next();  // round robin, for new connections
  std::size_t size() const { return loops_.size(); }
  asio::io_context& loop(std::size_t i) { return *loops_.at(i); }
  // Runs the other loops on threads of their own and the first on the calling thread, until
  // stop().
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// The loop of IoPool that the calling thread runs, or null on any other thread. Lets a plain
// handler keep follow-up work on its own loop.
asio::io_context* currentLoop();

// Limits that protect the process from misbehaving clients. None of them applies to a stream
// handler once it has the connection.
struct ServerLimits {
  std::size_t headerLimit = 8 * 1024;  // request line and headers
  std::size_t bodyLimit = 64 * 1024;   // request bodies of the plain handlers
  // A request head must be complete this long after the connection opened, or after the first
  // byte of a later request on a kept-alive connection.
  std::chrono::milliseconds headTimeout{30'000};
  // The body of a plain request must be complete this long after its head.
  std::chrono::milliseconds bodyTimeout{30'000};
  // A kept-alive connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // A plain reply must be taken by the client within this time.
  std::chrono::milliseconds writeTimeout{30'000};
  // After an error reply, what the client still sends is discarded for at most this long before
  // the close, so that the reply is not lost to a reset.
  std::chrono::milliseconds lingerTimeout{2'000};
};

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

 private:
  asio::awaitable<void> acceptLoop();
  IoPool& pool_;
  const RouteTable& routes_;
  ServerLimits limits_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<void(const std::string&)> onFatal_;
};

// Serves one connection until it closes (exposed for tests that drive a socket pair). The
// socket's io_context must be run by one thread at a time, as every loop of IoPool is.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const RouteTable& routes,
                                      ServerLimits limits);

// The bytes of a reply: status line, headers in a fixed order, then extraHeaders (lines ending
// in CRLF), "Connection: close" unless keepAlive, Content-Length (except on 204), and the body
// unless headOnly.
std::string serializeReply(const HttpReply& reply, bool keepAlive, bool headOnly,
                           std::string_view extraHeaders = {});

// Raises the soft limit on open descriptors to the hard limit. Returns the soft limit now in
// force.
std::uint64_t raiseOpenFileLimit();

}  // namespace orvanel

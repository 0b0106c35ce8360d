// An edge's relay of operator requests: a server whose command routes forward to an origin, in
// this process on loopback ports. The origin is either the real one (its own route table) or a
// stand-in that answers with fixed bytes, for the replies the real one never gives.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/health.hpp"
#include "app/metrics_page.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "control/endpoints.hpp"
#include "edge/forwarder.hpp"
#include "robust_support.hpp"
#include "sim/generator_watch.hpp"
#include "sim/record_types.hpp"
#include "sim/simulation.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"
#include "telemetry/metrics.hpp"

namespace orvanel::edge {
namespace {

using namespace std::chrono_literals;
using robust::Client;
using robust::InProcessServer;

// The real origin: the server's own route table over a simulation, counting the replies it
// makes, so that a test sees whether a request reached it.
class RealOrigin {
 public:
  RealOrigin() {
    auto routes = buildRoutes({bus_, control_, streams_, metrics_, watch_, health_, sources_}, {});
    routes.observeReplies([this](unsigned) { ++replies_; });
    server_.emplace(std::move(routes), ServerLimits{}, 1);
  }
  std::uint16_t port() const { return server_->port(); }
  int replies() const { return replies_; }

 private:
  Bus bus_{"forward-test"};
  Simulation sim_{bus_, 1};
  // Acknowledgements wait on the origin's own loop; this one is never run.
  asio::io_context unused_;
  Control control_{sim_, nullptr, unused_.get_executor()};
  EventStreams streams_{bus_};
  Metrics metrics_{record_type::kAll};
  GeneratorWatch watch_{std::chrono::steady_clock::now()};
  Health health_{watch_, [this] { return sim_.settings(); }};
  MetricsSources sources_{metrics_, streams_, sim_, control_.acks(),
                          std::chrono::steady_clock::now()};
  std::atomic<int> replies_{0};
  std::optional<InProcessServer> server_;  // last: stopped before what its handlers use
};

// A stand-in origin on a loopback port: reads each request, waits, answers with fixed bytes
// (perhaps none) and closes, or holds the connection open until it is destroyed. A blocking
// test thread, not an event loop.
class CannedOrigin {
 public:
  enum class After { close, holdOpen };

  explicit CannedOrigin(std::string reply, After after = After::close,
                        std::chrono::milliseconds delay = 0ms)
      : reply_(std::move(reply)), after_(after), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("stand-in origin cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedOrigin() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  CannedOrigin(const CannedOrigin&) = delete;
  CannedOrigin& operator=(const CannedOrigin&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request received so far, as bytes, one after another.
  std::string requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const std::string request = readRequest(fd);
      {
        std::lock_guard lock(mutex_);
        requests_ += request;
      }
      std::this_thread::sleep_for(delay_);
      for (std::string_view out = reply_; !out.empty();) {
        const auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      while (after_ == After::holdOpen && !stop_) {
        pollfd c{fd, POLLIN, 0};
        char tmp[256];
        if (::poll(&c, 1, 20) > 0 && ::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
      }
      ::close(fd);
    }
  }

  // The head and as much body as its Content-Length says, or what came within 2 s.
  static std::string readRequest(int fd) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    const auto complete = [&in] {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      std::size_t length = 0;
      if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(in.substr(at + 16));
      return in.size() >= end + 4 + length;
    };
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[4096];
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      in.append(tmp, static_cast<std::size_t>(n));
    }
    return in;
  }

  const std::string reply_;
  const After after_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The edge's side of it: the command routes with the origin's own rules, forwarding.
RouteTable edgeRoutes(const Forwarder& forwarder) {
  RouteTable routes;
  const RouteRules commandRules{.allow = "POST", .sameOriginOnly = true};
  routes.add({"/api/cmd", PathMatch::exact, forwarder.handler(), commandRules});
  routes.add({"/api/fast", PathMatch::exact, forwarder.handler(), commandRules});
  return routes;
}

OriginAddress loopback(std::uint16_t port) {
  return {"127.0.0.1", port};
}

// One reply as the client read it.
struct Reply {
  std::string head;  // status line and headers, each line ending in CRLF
  std::string body;

  int status() const { return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0; }
  // The value of the named header, or "(none)".
  std::string header(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(none)";
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

Reply parseReply(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return {bytes, ""};
  return {bytes.substr(0, end + 2), bytes.substr(end + 4)};
}

std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& headers, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request on a new connection and reads the reply until the server closes.
Reply exchange(std::uint16_t port, const std::string& bytes) {
  Client client(port);
  client.send(bytes);
  client.closedWithin(10s);
  return parseReply(client.received());
}

TEST(Forward, RelaysTheRealOriginsRepliesAndAppliesTheEdgesRules) {
  RealOrigin origin;
  const Forwarder forwarder(loopback(origin.port()));
  InProcessServer edge(edgeRoutes(forwarder), ServerLimits{}, 1);

  // A page of the edge's own site; forwarded as is, its Origin would be another site to the
  // origin, and refused there.
  const std::string ownPage = "Origin: http://edge.test\r\nCookie: session=1\r\n";
  const std::string otherSite = "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n";
  const struct {
    std::string method, path, headers, body;
    int status;
    bool reachesOrigin;
  } cases[] = {
      {"POST", "/api/cmd", "", R"({"op":"RECORD","body":"SCIENCE_SAMPLE"})", 200, true},
      {"POST", "/api/cmd", ownPage, R"({"op":"SET_MODE","body":"SAFE"})", 200, true},
      {"POST", "/api/fast", "", R"({"fast":true,"mul":60})", 200, true},
      {"POST", "/api/fast", ownPage, R"({"fast":false})", 200, true},
      {"POST", "/api/cmd", "", "not json", 400, true},
      {"POST", "/api/cmd", "", R"({"op":")" + std::string(300, 'x') + R"("})", 400, true},
      {"POST", "/api/fast", "", "[1]", 400, true},
      {"GET", "/api/cmd", "", "", 405, true},
      {"PUT", "/api/fast", otherSite, "{}", 405, true},  // only POST is guarded: the 405
      {"POST", "/api/cmd", otherSite, R"({"op":"X","body":"Y"})", 403, false},
      {"POST", "/api/fast", "Origin: http://evil.example\r\n", R"({"fast":true})", 403, false},
  };
  for (const auto& c : cases) {
    const auto row = c.method + " " + c.path + " " + c.headers + c.body;
    const int before = origin.replies();
    const auto viaEdge =
        exchange(edge.port(), request(c.method, c.path, "edge.test", c.headers, c.body));
    EXPECT_EQ(origin.replies() - before, c.reachesOrigin ? 1 : 0) << row;
    EXPECT_EQ(viaEdge.status(), c.status) << row << "\n" << viaEdge.head;
    if (!c.reachesOrigin) {
      EXPECT_EQ(viaEdge.body, "cross-origin request refused\n") << row;
      continue;
    }
    // What the origin says to the same request made to it directly, by a program.
    const auto direct = exchange(
        origin.port(),
        request(c.method, c.path, "127.0.0.1:" + std::to_string(origin.port()), "", c.body));
    EXPECT_EQ(viaEdge.status(), direct.status()) << row;
    EXPECT_EQ(viaEdge.body, direct.body) << row;
    for (const char* name : {"Content-Type", "X-Content-Type-Options", "Allow"})
      EXPECT_EQ(viaEdge.header(name), direct.header(name)) << row << " " << name;
  }
}

TEST(Forward, AnOriginWithoutAUsableReplyGives502) {
  const ForwardLimits limits{.connectTimeout = 2s, .replyTimeout = 300ms, .maxReplyBody = 1000};
  using After = CannedOrigin::After;
  const struct {
    const char* what;
    std::optional<std::string> reply;  // none: nothing listens
    After after;
    std::string reason;
  } cases[] = {
      {"port closed", std::nullopt, After::close, "connection refused"},
      {"never answers", "", After::holdOpen, "no reply within 300 ms"},
      {"closes at once", "", After::close, "connection closed without a reply"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2p1\r\n", After::close, "malformed reply"},
      {"broken head", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", After::close,
       "malformed reply"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", After::close,
       "reply cut short"},
      {"body too large", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'x'),
       After::close, "reply too large"},
      {"too large, to the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x'), After::close,
       "reply too large"},
      {"head, then silence", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", After::holdOpen,
       "no reply within 300 ms"},
      {"odd status", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", After::close,
       "unexpected status 999"},
  };
  for (const auto& c : cases) {
    std::optional<CannedOrigin> origin;
    if (c.reply) origin.emplace(*c.reply, c.after);
    const Forwarder forwarder(loopback(origin ? origin->port() : closedPort()), limits);
    InProcessServer edge(edgeRoutes(forwarder), ServerLimits{}, 1);
    const auto got =
        exchange(edge.port(), request("POST", "/api/cmd", "edge.test", "", R"({"op":"X"})"));
    EXPECT_EQ(got.status(), 502) << c.what << "\n" << got.head;
    EXPECT_EQ(got.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(got.body, "origin unreachable: " + c.reason + "\n") << c.what;
    if (origin) {
      EXPECT_NE(origin->requests().find(R"({"op":"X"})"), std::string::npos) << c.what;
    }
  }
}

// The request to the origin carries none of the browser's headers, and the edge's own
// deadlines, shorter here than the origin's answer takes, do not cut the wait for it.
TEST(Forward, SendsOnlyWhatTheOriginNeedsAndWaitsPastTheConnectionDeadline) {
  CannedOrigin origin(
      "HTTP/1.1 201 Created\r\nContent-Type: text/x-test\r\nSet-Cookie: a=b\r\n"
      "Content-Length: 4\r\n\r\nabc\n",
      CannedOrigin::After::close, 600ms);
  const Forwarder forwarder(loopback(origin.port()));
  ServerLimits limits;
  limits.headTimeout = 200ms;
  limits.bodyTimeout = 200ms;
  InProcessServer edge(edgeRoutes(forwarder), limits, 1);

  const std::string body = R"({"op":"RECORD","body":"X"})";
  Client client(edge.port());
  // Two requests on one kept-alive connection: the first reply leaves it open.
  for (const char* connection : {"", "Connection: close\r\n"}) {
    client.received().clear();
    client.send("POST /api/cmd?from=edge HTTP/1.1\r\nHost: edge.test\r\n" +
                std::string(connection) +
                "Origin: http://edge.test\r\nSec-Fetch-Site: same-origin\r\nCookie: s=1\r\n"
                "Content-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(client.waitFor("\r\n\r\nabc\n", 5s)) << connection << client.received();
    const auto got = parseReply(client.received());
    EXPECT_EQ(got.status(), 201);
    EXPECT_EQ(got.header("Content-Type"), "text/x-test");
    EXPECT_EQ(got.header("Set-Cookie"), "(none)");
  }
  EXPECT_TRUE(client.closedWithin(5s));

  const std::string expected =
      "POST /api/cmd?from=edge HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(origin.requests(), expected + expected);
}

}  // namespace
}  // namespace orvanel::edge

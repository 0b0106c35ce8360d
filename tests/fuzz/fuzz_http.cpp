// Whole requests fed to the connection handling over a socket pair: whatever arrives, the
// server answers with well-formed responses of the expected statuses, hands its handlers only
// clean paths and bodies within the ceiling, redirects only within the site, and finishes once
// the client has gone. The command route has the real routes' rules, and a host allow-list is
// set, so that the head checks are fed too.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "net/routes.hpp"
#include "net/session.hpp"
#include "stream/event_stream.hpp"
#include "telemetry/bus.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const orvanel::ServerLimits kLimits = [] {
  orvanel::ServerLimits l;
  l.headTimeout = l.bodyTimeout = l.idleTimeout = l.writeTimeout = 2s;
  l.lingerTimeout = 200ms;
  return l;
}();

orvanel::HttpReply echo(const orvanel::HttpRequest& r) {
  fuzz::check(orvanel::cleanPath(r.path) == r.path, "handlers see clean paths only");
  fuzz::check(r.body.size() <= kLimits.bodyLimit, "handlers see bodies within the ceiling");
  orvanel::HttpReply reply;
  reply.contentType = "text/plain";
  reply.headers.emplace_back("X-Method", r.method == "HEAD" ? "HEAD" : "other");
  reply.body = "ok " + std::to_string(r.body.size()) + "\n";
  return reply;
}

const orvanel::RouteTable& routes() {
  // The harness's own bus and streams, made once like the table that refers to them.
  static orvanel::Bus bus("fuzz");
  static orvanel::EventStreams streams(bus);
  static const orvanel::RouteTable table = [] {
    orvanel::RouteTable t;
    t.add({"/", orvanel::PathMatch::fallback, orvanel::PlainHandler(echo)});
    t.add({"/events", orvanel::PathMatch::exact, streams.handler()});
    t.add({"/api/cmd",
           orvanel::PathMatch::exact,
           orvanel::PlainHandler(echo),
           {.allow = "POST", .sameOriginOnly = true}});
    t.trustOrigins({"http://trusted.example"});
    t.allowHosts({"x", "example"});  // the hosts of the seed corpus
    return t;
  }();
  return table;
}

std::string headerValue(std::string_view head, std::string_view name) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;
       pos = head.find("\r\n", pos + 2)) {
    const auto line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
        line[name.size()] == ':')
      return std::string(line.substr(name.size() + 2));
  }
  return {};
}

// Walks the responses the client received; each must be complete and of a known status, and an
// error reply ends the connection.
void checkResponses(std::string_view out) {
  while (!out.empty()) {
    fuzz::check(out.substr(0, 9) == "HTTP/1.1 ", "a response starts with its status line");
    const auto end = out.find("\r\n\r\n");
    fuzz::check(end != std::string_view::npos, "a response head is complete");
    const auto head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status == 100) continue;
    fuzz::check(status == 200 || status == 301 || status == 400 || status == 403 || status == 404 ||
                    status == 413 || status == 414 || status == 421 || status == 431 ||
                    status == 501,
                "a known status");
    if (status == 301) {
      // A location that began with two slashes or backslashes would name another host.
      const auto location = headerValue(head, "Location");
      fuzz::check(location.size() >= 1 && location[0] == '/', "a redirect stays rooted");
      fuzz::check(location.size() < 2 || (location[1] != '/' && location[1] != '\\'),
                  "a redirect never names another host");
      for (const char c : location)
        fuzz::check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F,
                    "a redirect holds no byte that URL parsers drop");
    }
    if (headerValue(head, "Content-Type") == "text/event-stream") return;  // the rest is the stream
    const auto length = headerValue(head, "Content-Length");
    fuzz::check(!length.empty(), "a plain response has a length");
    // A reply to HEAD has a length but no body: the echo handler marks it; a redirect's body
    // would begin with markup, not with the next status line.
    const bool headOnly = headerValue(head, "X-Method") == "HEAD" ||
                          (status == 301 && (out.empty() || out.substr(0, 9) == "HTTP/1.1 "));
    const std::size_t n = headOnly ? 0 : std::stoul(length);
    fuzz::check(out.size() >= n, "a response body is complete");
    out.remove_prefix(n);
    if (status >= 400 && status != 404) fuzz::check(out.empty(), "nothing follows an error reply");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  asio::io_context ctx(1);
  // The server end poses as a TCP socket; reading, writing and shutting down work the same.
  asio::ip::tcp::socket server(ctx);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  bool finished = false;
  asio::co_spawn(ctx, orvanel::serveConnection(std::move(server), routes(), kLimits),
                 [&](std::exception_ptr e) {
                   if (e) fuzz::fail("the connection ended with an exception");
                   finished = true;
                 });

  const int client = fds[1];
  std::size_t sent = 0;
  bool shut = false, eof = false;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!finished || !eof) {
    bool progress = ctx.poll() > 0;
    if (sent < size) {
      const auto n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN) {
        sent = size;  // the server has closed
      }
    } else if (!shut) {
      ::shutdown(client, SHUT_WR);
      shut = true;
    }
    char buf[65536];
    const auto n = ::recv(client, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      progress = true;
    } else if (n == 0 || errno != EAGAIN) {
      eof = true;
    }
    if (!progress) ctx.run_one_for(1ms);
    fuzz::check(std::chrono::steady_clock::now() < deadline,
                "the connection ends soon after the client has gone");
  }
  ::close(client);
  checkResponses(out);
  return 0;
}

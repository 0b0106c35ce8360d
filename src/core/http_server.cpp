/*
 * Runs an HTTP/1.1 server on a pool of single-threaded event loops. IoPool hands out its loops in
 * turn, and HttpServer's accept loop gives each new socket to the next one, where serveConnection
 * reads requests one after another on that socket. A request is either answered through a plain
 * handler and writeReply, or, for a stream route, the socket is handed to the stream handler for
 * the rest of its life. The server answers only after listen has succeeded and start has been
 * called, and only while IoPool::run is driving the loops.
 */
#include "core/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>

namespace orvanel {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Any error in Beast's HTTP category counts as a malformed request, except the two that mean the
// peer closed the connection; those end the connection without a reply. Callers check the header
// and body limits first, because those errors belong to the same category.
bool isParseError(const boost::system::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

HttpReply redirectReply(const std::string& location) {
  HttpReply r;
  r.status = 301;
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Location", location);
  // The location is a cleaned path; its markup-significant characters are escaped.
  std::string href;
  // Only the body's link is escaped: "/a&b" gives the link "/a&amp;b", while the Location header
  // keeps "/a&b".
  for (char c : location) {
    switch (c) {
      case '&':
        href += "&amp;";
        break;
      case '<':
        href += "&lt;";
        break;
      case '>':
        href += "&gt;";
        break;
      case '"':
        href += "&#34;";
        break;
      case '\'':
        href += "&#39;";
        break;
      default:
        href.push_back(c);
    }
  }
  r.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  return r;
}

// Version 11 means HTTP/1.1. set() replaces any header of the same name, and prepare_payload sets
// Content-Length from the body.
http::response<http::string_body> toResponse(HttpReply&& reply, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keepAlive);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  return res;
}

asio::awaitable<void> writeReply(tcp::socket& sock, HttpReply&& reply, bool keepAlive,
                                 bool headOnly, boost::system::error_code& ec) {
  auto res = toResponse(std::move(reply), keepAlive);
  http::response_serializer<http::string_body> sr(res);
  std::size_t n = 0;
  // For HEAD only the header goes out, but it still carries the Content-Length of the body that
  // would have been sent.
  if (headOnly)
    std::tie(ec, n) = co_await http::async_write_header(sock, sr, useTuple);
  else
    std::tie(ec, n) = co_await http::async_write(sock, sr, useTuple);
}

// Answers a request that cannot be served and ends the connection.
asio::awaitable<void> rejectAndClose(tcp::socket& sock, unsigned status, std::string_view text) {
  boost::system::error_code ec;
  co_await writeReply(sock, errorReply(status, text), false, false, ec);
  // Closing only the sending side lets the client read the whole reply; any error here is ignored.
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// An exact route wins wherever it sits in the table. Otherwise the first prefix route added
// answers every path, so with "/" and "/events" registered, "/x" matches "/". Returns null if
// there is no prefix route and no exact match.
const Route* RouteTable::match(std::string_view path) const {
  const Route* fallback = nullptr;
  for (const auto& r : routes_) {
    if (r.exact && r.path == path) return &r;
    if (!r.exact && !fallback) fallback = &r;
  }
  return fallback;
}

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

asio::io_context& IoPool::next() {
  // Round robin over the loops: with 4 loops, calls 0 to 5 get loops 0, 1, 2, 3, 0, 1. Relaxed
  // order is enough because only the spread matters.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoPool::run() {
  // The work guards keep an idle loop from returning, so run returns only once the loops are
  // stopped. The calling thread drives loop 0 itself.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops_) guards.push_back(asio::make_work_guard(*l));
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads_.emplace_back([l = loops_[i].get()] { l->run(); });
  loops_.front()->run();
  for (auto& t : threads_) t.join();
}

asio::awaitable<void> serveConnection(tcp::socket sock, const RouteTable& routes,
                                      ServerLimits limits) {
  beast::flat_buffer buf;
  for (;;) {
    // Each request gets a new parser, while buf lives on across requests and keeps any bytes the
    // client pipelined.
    std::optional<http::request_parser<http::string_body>> parser(std::in_place);
    parser->header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    parser->body_limit(limits.bodyLimit);

    // Only the header is read at first, so a stream route can take the socket before any body is
    // read, and a 100 Continue can be sent before the body is awaited.
    auto [ec, n] = co_await http::async_read_header(sock, buf, *parser, useTuple);
    if (ec == http::error::header_limit)
      co_return co_await rejectAndClose(sock, 431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit)
      co_return co_await rejectAndClose(sock, 413, "request body too large");
    if (isParseError(ec)) co_return co_await rejectAndClose(sock, 400, "Bad Request");
    if (ec) co_return;

    auto& req = parser->get();
    HttpRequest request;
    request.method.assign(req.method_string());
    request.target.assign(req.target());
    const bool keepAlive = req.keep_alive();
    const bool headOnly = req.method() == http::verb::head;
    const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
    if (!splitTarget(request.target, request.path, request.query))
      co_return co_await rejectAndClose(sock, 400, "Bad Request");

    const std::string clean = cleanPath(request.path);
    // A path that does not equal its cleaned form gets no route; it is redirected below instead,
    // even when the clean path is a stream route.
    const Route* route = clean == request.path ? routes.match(request.path) : nullptr;

    if (route && std::holds_alternative<StreamHandler>(route->handler)) {
      // The stream outlives the request: free the parsing state before handing over.
      parser.reset();
      buf = beast::flat_buffer{};
      co_await std::get<StreamHandler>(route->handler)(sock, request);
      // The stream handler owns the socket until it returns; the connection then ends in both
      // directions.
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }

    // A body is still owed, so the client may be waiting for 100 Continue before it sends one.
    if (!parser->is_done()) {
      if (expectContinue) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(cont), useTuple);
        if (wec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(sock, buf, *parser, useTuple);
      if (bec == http::error::body_limit)
        co_return co_await rejectAndClose(sock, 413, "request body too large");
      if (isParseError(bec)) co_return co_await rejectAndClose(sock, 400, "Bad Request");
      if (bec) co_return;
    }
    request.body = std::move(parser->get().body());
    parser.reset();

    HttpReply reply;
    if (clean != request.path) {
      // The query is carried across unchanged: a query "x=1" gives a location of clean + "?x=1".
      reply = redirectReply(request.query.empty() ? clean : clean + "?" + request.query);
    } else if (route) {
      // Stream routes returned above, so here the route holds a PlainHandler.
      reply = std::get<PlainHandler>(route->handler)(request);
    } else {
      reply = errorReply(404, "404 page not found");
    }
    co_await writeReply(sock, std::move(reply), keepAlive, headOnly, ec);
    if (ec) co_return;
    // Without keep-alive, only the sending side is closed after the reply, so the client still
    // reads it to the end.
    if (!keepAlive) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

HttpServer::HttpServer(IoPool& pool, const RouteTable& routes, ServerLimits limits)
    : pool_(pool), routes_(routes), limits_(limits), acceptor_(pool.main()) {}

bool HttpServer::listen(std::int64_t port, std::string& error) {
  const std::string addr = ":" + std::to_string(port);
  // For 70000 this gives "listen tcp :70000: address 70000: invalid port".
  if (port < 0 || port > 65535) {
    error = "listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port";
    return false;
  }
  const auto p = static_cast<std::uint16_t>(port);
  boost::system::error_code ec;
  // Every local interface: IPv6 with IPv4 mapped where the host has IPv6, else IPv4 alone.
  acceptor_.open(tcp::v6(), ec);
  tcp::endpoint ep(tcp::v6(), p);
  if (!ec) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    acceptor_.close(ec);
    ec = {};
    acceptor_.open(tcp::v4(), ec);
    ep = tcp::endpoint(tcp::v4(), p);
  }
  if (ec) {
    error = "listen tcp " + addr + ": socket: " + ec.message();
    return false;
  }
  // A failure to set reuse_address is not checked, since bind then overwrites ec.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    error = "listen tcp " + addr + ": bind: " + ec.message();
    return false;
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "listen tcp " + addr + ": listen: " + ec.message();
    return false;
  }
  return true;
}

std::uint16_t HttpServer::boundPort() const {
  boost::system::error_code ec;
  // After listening on port 0, this gives the port the system picked.
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::start(std::function<void(const std::string&)> onFatal) {
  onFatal_ = std::move(onFatal);
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

asio::awaitable<void> HttpServer::acceptLoop() {
  asio::steady_timer backoff(acceptor_.get_executor());
  for (;;) {
    auto& loop = pool_.next();
    // The socket is accepted onto the chosen loop, so its serveConnection runs there rather than
    // on the acceptor's loop.
    auto [ec, sock] = co_await acceptor_.async_accept(loop, useTuple);
    if (!ec) {
      // Disabling Nagle's algorithm keeps small replies and frames from being held back; a failure
      // here is ignored.
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(loop, serveConnection(std::move(sock), routes_, limits_), asio::detached);
      continue;
    }
    // Cancelling or closing the acceptor ends the loop without calling onFatal.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors or memory: wait for connections to close, then go on accepting.
      backoff.expires_after(std::chrono::milliseconds(50));
      // Retries every 50 ms until a descriptor or memory is free again.
      co_await backoff.async_wait(useTuple);
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec.value() == EPROTO || ec.value() == EPERM || ec.value() == ETIMEDOUT ||
        ec.value() == EHOSTUNREACH || ec.value() == ENETUNREACH || ec.value() == ENOPROTOOPT)
      continue;  // the peer's failure, not the listener's
    // Any other error stops accepting for good, and is reported through onFatal.
    onFatal_("accept tcp " + acceptor_.local_endpoint(ec).address().to_string() + ": " +
             ec.message());
    co_return;
  }
}

}  // namespace orvanel

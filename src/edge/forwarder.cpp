#include "edge/forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <string>

namespace orvanel::edge {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

HttpReply unreachable(std::string_view why) {
  return errorReply(502, "origin unreachable: " + std::string(why));
}

// "5 s", or "300 ms" for a time that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string connectFailure(const error_code& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) return "no connection within " + durationText(timeout);
  if (ec == asio::error::connection_refused) return "connection refused";
  return ec.message();
}

std::string replyFailure(const error_code& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) return "no reply within " + durationText(timeout);
  if (ec == http::error::body_limit) return "reply too large";
  if (ec == http::error::end_of_stream) return "connection closed without a reply";
  if (ec == http::error::partial_message) return "reply cut short";
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  if (ec.category() == httpCategory) return "malformed reply";
  return ec.message();
}

// The request line and headers: the client's method, path and query, and only what framing
// the body needs. The method and target came through the server's parser, so they hold no
// line breaks.
std::string requestHead(const HttpRequest& request, const std::string& host) {
  std::string head = request.method;
  head.append(" ").append(request.path);
  if (!request.query.empty()) head.append("?").append(request.query);
  head.append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  // The origin decodes command bodies whatever their declared type; the type only says what
  // the edge's clients send.
  if (!request.body.empty()) head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  return head;
}

}  // namespace

asio::awaitable<HttpReply> Forwarder::forward(const HttpRequest& request) const {
  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);

  // A numeric host, the usual case, needs no lookup. A name is looked up on each request, so
  // that the origin may move; the lookup itself cannot be cut short, only what follows it.
  const auto started = std::chrono::steady_clock::now();
  error_code ec;
  const auto address = asio::ip::make_address(origin_.host, ec);
  if (!ec) {
    stream.expires_after(limits_.connectTimeout);
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(address, origin_.port), useTuple);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(
        origin_.host, std::to_string(origin_.port), tcp::resolver::numeric_service, useTuple);
    if (rec) co_return unreachable("cannot resolve " + origin_.host + ": " + rec.message());
    const auto left = limits_.connectTimeout - (std::chrono::steady_clock::now() - started);
    if (left <= decltype(left)::zero())
      co_return unreachable("no connection within " + durationText(limits_.connectTimeout));
    stream.expires_after(left);
    tcp::endpoint reached;
    std::tie(ec, reached) = co_await stream.async_connect(endpoints, useTuple);
  }
  if (ec) co_return unreachable(connectFailure(ec, limits_.connectTimeout));

  // One deadline for sending the request and reading the whole reply.
  stream.expires_after(limits_.replyTimeout);
  const std::string head = requestHead(request, origin_.hostHeader());
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(request.body)};
  auto [wec, written] = co_await asio::async_write(stream, out, useTuple);
  if (wec) co_return unreachable(replyFailure(wec, limits_.replyTimeout));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits_.maxReplyBody);
  if (request.method == "HEAD") parser.skip(true);  // a reply to HEAD has no body
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, useTuple);
  if (rec) co_return unreachable(replyFailure(rec, limits_.replyTimeout));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);

  auto& res = parser.get();
  // An interim (1xx) reply never comes, as nothing asks for one; a status beyond the defined
  // classes cannot be relayed faithfully.
  if (res.result_int() < 200 || res.result_int() > 599)
    co_return unreachable("unexpected status " + std::to_string(res.result_int()));
  HttpReply reply;
  reply.status = res.result_int();
  reply.contentType.assign(res[http::field::content_type]);
  reply.body = std::move(res.body());
  // The origin's error replies forbid sniffing; relayed, they still do.
  if (const auto nosniff = res.find("X-Content-Type-Options"); nosniff != res.end())
    reply.headers.emplace_back("X-Content-Type-Options", std::string(nosniff->value()));
  co_return reply;
}

AsyncHandler Forwarder::handler() const {
  return [this](const HttpRequest& request) { return forward(request); };
}

}  // namespace orvanel::edge

#include "net/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/deadline.hpp"
#include "net/last_event_id.hpp"
#include "net/reject.hpp"
#include "net/reply.hpp"
#include "net/request_checks.hpp"

namespace orvanel {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

using RequestParser = http::request_parser<http::string_body>;
using RequestHead = http::request<http::string_body>;

// What a kept-alive connection reads into while it waits for its next request; a larger
// request is read on by the parser.
constexpr std::size_t kIdleReadSize = 512;

bool isParseError(const boost::system::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Why a request goes no further: an error reply to send before the close, or none when the
// connection has failed already (a read error, a deadline passed).
struct Stop {
  unsigned status = 0;  // 0: close without a reply
  std::string_view text;
};
constexpr Stop kDropped{};

// What an error reading a request means for it, if anything.
std::optional<Stop> readFailure(const boost::system::error_code& ec) {
  // A declared length above the ceiling is refused before any of the body is read; a chunked
  // body is counted as it arrives and refused once past it.
  if (ec == http::error::body_limit) return Stop{413, "request body too large"};
  if (isParseError(ec)) return Stop{400, "Bad Request"};
  if (ec) return kDropped;
  return std::nullopt;
}

// What the head alone rules out: a body whose end is uncertain (a request smuggled in a body
// must never be read as the next one), and a Host that is missing or given twice.
std::optional<Stop> checkHead(const RequestHead& req) {
  std::vector<std::string_view> codings;
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it)
    codings.push_back(it->value());
  const bool http11 = req.version() >= 11;
  switch (requestFraming(codings, http11, req.count(http::field::content_length) > 0)) {
    case Framing::faulty:
      return Stop{400, "Bad Request: unusable Transfer-Encoding"};
    case Framing::unsupportedCoding:
      return Stop{501, "Not Implemented: transfer coding other than chunked"};
    case Framing::byLength:
    case Framing::chunked:
      break;
  }
  const auto hosts = req.count(http::field::host);
  if (hosts > 1) return Stop{400, "Bad Request: more than one Host header"};
  if (hosts == 0 && http11) return Stop{400, "Bad Request: missing Host header"};
  return std::nullopt;
}

// What the head of a request decided, for the steps after it.
struct Head {
  std::optional<Stop> stop;      // set: the request is refused
  const Route* route = nullptr;  // its route (none for a path to be redirected)
  std::string cleanPath;         // differs from the request's path: redirect there
  bool keepAlive = false;
  bool headOnly = false;
  bool expectContinue = false;
  bool preflight = false;  // a cross-origin read's preflight, answered without the handler

  bool isStream() const {
    return route && !preflight && std::holds_alternative<StreamHandler>(route->handler);
  }
};

// What follows a request on its connection.
struct Next {
  enum Kind { keepAlive, close, stream } kind;
  const Route* streamRoute = nullptr;  // the route that takes the connection over
};

// One connection: reads each request (head, then body), answers it through its route, and
// goes on while the client keeps the connection alive. Lives in serveConnection's frame.
class Session {
 public:
  Session(tcp::socket& socket, const RouteTable& routes, const ServerLimits& limits,
          const ConnectionTicket& ticket)
      : socket_(socket), routes_(routes), limits_(limits), ticket_(ticket), deadline_(socket) {}

  // Serves requests until the connection ends (null) or becomes an event stream (its route).
  // Returns before the stream runs, so that this coroutine's frame is gone while it does.
  asio::awaitable<const Route*> run();
  // Hands the connection to the stream's handler: no deadline, no read buffer of ours.
  const HttpRequest& releaseForStream();

 private:
  asio::awaitable<Next> serveRequest();
  asio::awaitable<std::optional<Stop>> readHead(std::optional<RequestParser>& parser);
  asio::awaitable<boost::system::error_code> readHeadFields(std::optional<RequestParser>& parser);
  Head examine(const RequestHead& req);
  asio::awaitable<std::optional<Stop>> readBody(RequestParser& parser, bool expectContinue);
  asio::awaitable<Next> dispatch(const Head& head);
  asio::awaitable<Next> end(const Route* route, Stop stop);
  asio::awaitable<bool> awaitNextRequest();
  void noteReply(const Route* route, unsigned status) const;

  tcp::socket& socket_;
  const RouteTable& routes_;
  const ServerLimits& limits_;
  const ConnectionTicket& ticket_;
  Deadline deadline_;
  beast::flat_buffer buf_;
  HttpRequest request_;  // the request being served
};

asio::awaitable<const Route*> Session::run() {
  deadline_.arm(limits_.headTimeout);
  for (;;) {
    const Next next = co_await serveRequest();
    if (next.kind == Next::close) co_return nullptr;
    if (next.kind == Next::stream) co_return next.streamRoute;
    request_ = HttpRequest{};
    // The reply went out whole; no further request.
    if (ticket_.stopping()) co_return nullptr;
    if (buf_.size() == 0 && !co_await awaitNextRequest()) co_return nullptr;
    deadline_.arm(limits_.headTimeout);
  }
}

// Reads one request and, unless its route is a stream, answers it. The parser lives only in
// this frame, so nothing of it stays behind on a connection that has become a stream.
asio::awaitable<Next> Session::serveRequest() {
  std::optional<RequestParser> parser;
  if (const auto stop = co_await readHead(parser)) co_return co_await end(nullptr, *stop);
  const Head head = examine(parser->get());
  if (head.stop) co_return co_await end(head.route, *head.stop);
  if (head.isStream()) co_return Next{Next::stream, head.route};
  if (const auto stop = co_await readBody(*parser, head.expectContinue))
    co_return co_await end(head.route, *stop);
  request_.body = std::move(parser->get().body());
  co_return co_await dispatch(head);
}

asio::awaitable<std::optional<Stop>> Session::readHead(std::optional<RequestParser>& parser) {
  const auto ec = co_await readHeadFields(parser);
  if (deadline_.expired()) co_return kDropped;
  if (ec == http::error::header_limit) {
    // The parser takes the target only with a complete request line: without one, the line
    // alone did not fit.
    if (parser->get().target().empty()) co_return Stop{414, "URI Too Long"};
    co_return Stop{431, "Request Header Fields Too Large"};
  }
  co_return readFailure(ec);
}

// Reads a request head into a new parser. A head whose fields pass the limit but carry a
// Last-Event-ID is read again with kLastEventIdAllowance more room, and then only the other
// fields must fit the limit. Any other head is read exactly as the limit alone says.
asio::awaitable<boost::system::error_code> Session::readHeadFields(
    std::optional<RequestParser>& parser) {
  const auto fresh = [&](std::size_t headerLimit) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(headerLimit));
    parser->body_limit(limits_.bodyLimit);
  };
  fresh(limits_.headerLimit);
  auto [ec, n] = co_await http::async_read_header(socket_, buf_, *parser, useTuple);
  // The parser has taken the request line, and perhaps some fields, from the buffer.
  const auto& first = parser->get();
  if (ec != http::error::header_limit || first.target().empty() ||
      (first.count("Last-Event-ID") == 0 &&
       !fieldsMentionLastEventId(
           std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()))))
    co_return ec;
  // Put back what it took, in front of the rest.
  std::string head(first.method_string());
  head.append(" ")
      .append(first.target())
      .append(first.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  const auto requestLine = head.size();
  for (const auto& field : first)
    head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  beast::flat_buffer joined;
  joined.commit(asio::buffer_copy(joined.prepare(head.size()), asio::buffer(head)));
  joined.commit(asio::buffer_copy(joined.prepare(buf_.size()), buf_.data()));
  buf_ = std::move(joined);
  fresh(limits_.headerLimit + kLastEventIdAllowance);
  auto [again, headBytes] = co_await http::async_read_header(socket_, buf_, *parser, useTuple);
  if (again) co_return again;
  std::size_t idBytes = 0;
  for (auto [it, end] = parser->get().equal_range("Last-Event-ID"); it != end; ++it)
    idBytes += it->name_string().size() + 2 + it->value().size() + 2;
  if (const auto fields = headBytes - requestLine;
      fields > idBytes && fields - idBytes > limits_.headerLimit)
    co_return http::error::header_limit;
  co_return again;
}

// Takes what handlers see from the head, and decides from it whether and how the request is
// served: its route, the origin and host rules, a redirect to the clean path, a preflight.
Head Session::examine(const RequestHead& req) {
  Head head;
  if ((head.stop = checkHead(req))) return head;
  request_.loop = &static_cast<asio::io_context&>(
      asio::query(socket_.get_executor(), asio::execution::context));
  request_.method.assign(req.method_string());
  request_.target.assign(req.target());
  if (const auto id = req.find("Last-Event-ID"); id != req.end())
    request_.lastEventId.emplace(id->value());
  head.keepAlive = req.keep_alive();
  head.headOnly = req.method() == http::verb::head;
  head.expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  if (!splitTarget(request_.target, request_.path, request_.query)) {
    head.stop = Stop{400, "Bad Request"};
    return head;
  }
  // An absolute target names the host in place of the Host header.
  std::string_view host = targetAuthority(request_.target);
  if (host.empty()) host = req[http::field::host];
  if (!hostAllowed(host, routes_.allowedHosts())) {
    head.stop = Stop{421, "Misdirected Request: host not allowed"};
    return head;
  }

  head.cleanPath = cleanPath(request_.path);
  const Route* route = head.cleanPath == request_.path ? routes_.match(request_.path) : nullptr;
  head.route = route;
  if (route && route->rules.guardsOrigin(request_.method) &&
      !crossOriginAllowed(req["Sec-Fetch-Site"], req[http::field::origin], host,
                          routes_.trustedOrigins())) {
    head.stop = Stop{403, "cross-origin request refused"};
    return head;
  }
  // Reads that other sites' pages may make, when the operator allows any: the reply carries
  // the permission, and a browser's preflight is answered here, without the handler.
  if (route && route->match == PathMatch::exact && routes_.cors().enabled() &&
      crossOriginReadable(route->path)) {
    const auto origin = req[http::field::origin];
    head.preflight = isPreflight(request_.method, origin, req["Access-Control-Request-Method"]);
    request_.replyHeaders = head.preflight ? routes_.cors().preflightHeadersFor(origin)
                                           : routes_.cors().headersFor(origin);
  }
  return head;
}

asio::awaitable<std::optional<Stop>> Session::readBody(RequestParser& parser, bool expectContinue) {
  // A small body usually arrives with the head and is in the buffer already: parse it from
  // there rather than through another read.
  if (!parser.is_done() && buf_.size() > 0) {
    parser.eager(true);
    boost::system::error_code pec;
    while (!parser.is_done() && buf_.size() > 0) {
      const auto used = parser.put(buf_.data(), pec);
      buf_.consume(used);
      if (pec || used == 0) break;
    }
    if (pec == http::error::body_limit) co_return Stop{413, "request body too large"};
    if (pec && pec != http::error::need_more) co_return Stop{400, "Bad Request"};
  }
  if (parser.is_done()) co_return std::nullopt;

  deadline_.arm(limits_.bodyTimeout);
  if (expectContinue) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(cont), useTuple);
    if (wec || deadline_.expired()) co_return kDropped;
  }
  auto [ec, n] = co_await http::async_read(socket_, buf_, parser, useTuple);
  if (deadline_.expired()) co_return kDropped;
  co_return readFailure(ec);
}

// Answers a request read in full: a redirect to its clean path, a preflight, its handler's
// reply, or 404.
asio::awaitable<Next> Session::dispatch(const Head& head) {
  HttpReply reply;
  if (head.cleanPath != request_.path) {
    reply = redirectReply(redirectLocation(head.cleanPath, request_.query));
  } else if (head.preflight) {
    reply.status = 204;
  } else if (head.route) {
    if (const auto* wait = std::get_if<AsyncHandler>(&head.route->handler)) {
      // The handler bounds its own wait; the head's or the body's deadline, armed before it, is
      // not to cut it short. The write below arms its own.
      deadline_.disarm();
      reply = co_await (*wait)(request_);
    } else {
      reply = std::get<PlainHandler>(head.route->handler)(request_);
    }
    if (reply.status == 405 && !head.route->rules.allow.empty())
      reply.headers.emplace_back("Allow", head.route->rules.allow);
  } else {
    reply = errorReply(404, "404 page not found");
  }
  noteReply(head.route, reply.status);
  deadline_.arm(limits_.writeTimeout);
  const bool written =
      co_await writeReply(socket_, reply, head.keepAlive, head.headOnly, request_.replyHeaders);
  if (!written || deadline_.expired()) co_return Next{Next::close};
  if (!head.keepAlive) {
    // Closing here rather than when the frame ends gives the descriptor back before the
    // client can see the end of the reply.
    boost::system::error_code ec;
    socket_.close(ec);
    co_return Next{Next::close};
  }
  co_return Next{Next::keepAlive};
}

// Ends the connection after a request that goes no further, with its error reply if any.
asio::awaitable<Next> Session::end(const Route* route, Stop stop) {
  if (stop.status != 0) {
    noteReply(route, stop.status);
    co_await rejectAndClose(socket_, deadline_, limits_, stop.status, stop.text);
  }
  co_return Next{Next::close};
}

// Gives the connection to a stream handler for the rest of its life.
const HttpRequest& Session::releaseForStream() {
  deadline_.disarm();
  buf_ = beast::flat_buffer{};
  return request_;
}

// Idle between requests: waits only so long for the next one, with a small buffer that its
// first bytes are read straight into (a bare readiness wait would cost a system call per
// request to re-register the socket). False when the connection ends instead.
asio::awaitable<bool> Session::awaitNextRequest() {
  if (buf_.capacity() > kIdleReadSize) buf_.shrink_to_fit();  // after a large request
  deadline_.armIdle(limits_.idleTimeout);
  auto [ec, n] = co_await socket_.async_read_some(buf_.prepare(kIdleReadSize), useTuple);
  if (ec || deadline_.expired()) co_return false;
  buf_.commit(n);
  co_return true;
}

// Told to the route table's observer and, once the request is matched, to its route's.
void Session::noteReply(const Route* route, unsigned status) const {
  if (const auto& observe = routes_.replyObserver()) observe(status);
  if (route && route->onReply) route->onReply(status);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const RouteTable& routes,
                                      ServerLimits limits, ConnectionTicket ticket) {
  Session session(socket, routes, limits, ticket);
  // The stream runs from this frame: a held connection costs its frames for as long as it
  // lasts, and the session's own are gone by then.
  if (const Route* stream = co_await session.run()) {
    co_await std::get<StreamHandler>(stream->handler)(socket, session.releaseForStream());
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace orvanel

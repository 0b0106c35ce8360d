#include "net/http_server.hpp"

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

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "net/last_event_id.hpp"
#include "net/listen_address.hpp"
#include "net/request_checks.hpp"
#include "net/socket_send.hpp"

namespace orvanel {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

class ConnectionWatch;

// One connection's place in its loop's watch: while armed, the connection is shut down when
// the deadline passes. Lives in the connection's coroutine frame, so watching costs no
// allocation and no timer per connection.
class Deadline {
 public:
  Deadline(ConnectionWatch& watch, tcp::socket& socket) : watch_(watch), socket_(socket) {}
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(Clock::duration period);  // restarts the clock
  void disarm();
  // True once the watch has shut the connection down.
  bool expired() const { return expired_; }

 private:
  friend class ConnectionWatch;
  ConnectionWatch& watch_;
  tcp::socket& socket_;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  struct Queue* queue_ = nullptr;
  Clock::time_point due_{};
  bool expired_ = false;
};

// The deadlines of one period, oldest first. Every deadline in it is its arming time plus the
// same period, so appending keeps it in order and the earliest is always at the front.
struct Queue {
  Clock::duration period{};
  Deadline* head = nullptr;
  Deadline* tail = nullptr;
};

// The deadlines of every connection on one event loop, served by a single timer set for the
// earliest of them. Being an Asio service, it lives exactly as long as its io_context; Asio
// requires the service base and its one override. Touched only from the loop's own thread.
class ConnectionWatch : public asio::execution_context::service {
 public:
  using key_type = ConnectionWatch;
  static inline asio::execution_context::id id;

  explicit ConnectionWatch(asio::execution_context& ctx)
      : service(ctx), timer_(std::in_place, static_cast<asio::io_context&>(ctx)) {}

  void arm(Deadline& d, Clock::duration period) {
    unlink(d);
    Queue& q = queueFor(period);
    d.due_ = Clock::now() + period;
    d.expired_ = false;
    d.queue_ = &q;
    d.prev_ = q.tail;
    (q.tail ? q.tail->next_ : q.head) = &d;
    q.tail = &d;
    // A deadline may pass up to 1/32 of its period before the watch acts on it. Without that
    // slack, every request on a busy loop would move the timer, each time a system call.
    if (d.due_ + period / 32 < waitingFor_) wait(d.due_);
  }

  void unlink(Deadline& d) {
    Queue* q = d.queue_;
    if (!q) return;
    (d.prev_ ? d.prev_->next_ : q->head) = d.next_;
    (d.next_ ? d.next_->prev_ : q->tail) = d.prev_;
    d.prev_ = d.next_ = nullptr;
    d.queue_ = nullptr;
    // Let the loop finish when nothing is watched any more.
    if (timer_ && waitingFor_ != Clock::time_point::max() && allEmpty()) {
      ++generation_;
      waitingFor_ = Clock::time_point::max();
      timer_->cancel();
    }
  }

 private:
  void shutdown() override { timer_.reset(); }

  Queue& queueFor(Clock::duration period) {
    for (auto& q : queues_)
      if (q.period == period) return q;
    return queues_.emplace_back(Queue{period});
  }

  bool allEmpty() const {
    for (const auto& q : queues_)
      if (q.head) return false;
    return true;
  }

  void wait(Clock::time_point due) {
    if (!timer_) return;
    waitingFor_ = due;
    const auto generation = ++generation_;
    timer_->expires_at(due);  // a wait already pending ends as stale
    timer_->async_wait([this, generation](const boost::system::error_code&) {
      if (generation == generation_) sweep();
    });
  }

  // Shuts down every connection whose deadline has passed, then waits for the next one.
  void sweep() {
    waitingFor_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& q : queues_) {
      while (q.head && q.head->due_ <= now) {
        Deadline& d = *q.head;
        unlink(d);
        d.expired_ = true;
        boost::system::error_code ignored;
        // Both directions: a read or write pending now, or started later, ends at once.
        d.socket_.shutdown(tcp::socket::shutdown_both, ignored);
        d.socket_.cancel(ignored);
      }
      if (q.head && q.head->due_ < next) next = q.head->due_;
    }
    if (next != Clock::time_point::max()) wait(next);
  }

  // A std::deque keeps the queues in place as it grows; a loop sees only a handful of periods.
  std::deque<Queue> queues_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point waitingFor_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
};

Deadline::~Deadline() {
  watch_.unlink(*this);
}
void Deadline::arm(Clock::duration period) {
  watch_.arm(*this, period);
}
void Deadline::disarm() {
  watch_.unlink(*this);
}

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

}  // namespace

// The reply's bytes: status line, headers in a fixed order, and the body unless the request
// was HEAD. Every header value is the server's own (a redirect's location is a cleaned path
// with its control bytes percent-encoded, Allow comes from the route table), so none can
// contain a line break.
std::string serializeReply(const HttpReply& reply, bool keepAlive, bool headOnly,
                           std::string_view extraHeaders) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  std::string out;
  out.reserve(160 + extraHeaders.size() + (headOnly ? 0 : reply.body.size()));
  out.append("HTTP/1.1 ").append(std::to_string(reply.status)).append(" ");
  out.append(reason.data(), reason.size()).append("\r\n");
  if (!reply.contentType.empty())
    out.append("Content-Type: ").append(reply.contentType).append("\r\n");
  for (const auto& [name, value] : reply.headers)
    out.append(name).append(": ").append(value).append("\r\n");
  out.append(extraHeaders);
  if (!keepAlive) out.append("Connection: close\r\n");
  // A 204 has no body, and says nothing of one.
  if (reply.status != 204)
    out.append("Content-Length: ").append(std::to_string(reply.body.size())).append("\r\n");
  out.append("\r\n");
  if (!headOnly) out.append(reply.body);
  return out;
}

namespace {

// A reply almost always fits in the socket's buffer: it is sent at once, and only what does not
// fit waits for room.
asio::awaitable<void> writeReply(tcp::socket& sock, HttpReply&& reply, bool keepAlive,
                                 bool headOnly, boost::system::error_code& ec,
                                 std::string_view extraHeaders = {}) {
  const std::string bytes = serializeReply(reply, keepAlive, headOnly, extraHeaders);
  const bool written =
      co_await writeFrames(sock, 1, [&](std::size_t) { return std::string_view(bytes); });
  ec = written ? boost::system::error_code{} : asio::error::broken_pipe;
}

// Answers a request that cannot be served and ends the connection. What the client still
// sends is then read and thrown away for a short while: closing with unread data would reset
// the connection, and a reset can destroy the reply before the client has read it.
asio::awaitable<void> rejectAndClose(tcp::socket& sock, Deadline& deadline,
                                     const ServerLimits& limits, unsigned status,
                                     std::string_view text) {
  boost::system::error_code ec;
  deadline.arm(limits.writeTimeout);
  co_await writeReply(sock, errorReply(status, text), false, false, ec);
  if (ec || deadline.expired()) co_return;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  deadline.arm(limits.lingerTimeout);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), useTuple);
    if (rec) co_return;
  }
}

enum class Next { keepAlive, close, stream };

struct Refusal {
  unsigned status;
  std::string_view text;
};

// What the head alone rules out: a body whose end is uncertain (a request smuggled in a body
// must never be read as the next one), and a Host that is missing or given twice.
std::optional<Refusal> checkHead(const http::request<http::string_body>& req) {
  std::vector<std::string_view> codings;
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it)
    codings.push_back(it->value());
  const bool http11 = req.version() >= 11;
  switch (requestFraming(codings, http11, req.count(http::field::content_length) > 0)) {
    case Framing::faulty:
      return Refusal{400, "Bad Request: unusable Transfer-Encoding"};
    case Framing::unsupportedCoding:
      return Refusal{501, "Not Implemented: transfer coding other than chunked"};
    case Framing::byLength:
    case Framing::chunked:
      break;
  }
  const auto hosts = req.count(http::field::host);
  if (hosts > 1) return Refusal{400, "Bad Request: more than one Host header"};
  if (hosts == 0 && http11) return Refusal{400, "Bad Request: missing Host header"};
  return std::nullopt;
}

// Whether a sameOriginOnly route checks where a request with this method comes from.
bool guardedMethod(const RouteRules& rules, std::string_view method) {
  if (rules.allow.empty())
    return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
  for (std::string_view list = rules.allow; !list.empty();) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == method) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

using RequestParser = http::request_parser<http::string_body>;

// Reads a request head into a new parser. A head whose fields pass the limit but carry a
// Last-Event-ID is read again with kLastEventIdAllowance more room, and then only the other
// fields must fit the limit. Any other head is read exactly as the limit alone says.
asio::awaitable<boost::system::error_code> readHead(tcp::socket& sock, beast::flat_buffer& buf,
                                                    std::optional<RequestParser>& parser,
                                                    const ServerLimits& limits) {
  const auto fresh = [&](std::size_t headerLimit) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(headerLimit));
    parser->body_limit(limits.bodyLimit);
  };
  fresh(limits.headerLimit);
  auto [ec, n] = co_await http::async_read_header(sock, buf, *parser, useTuple);
  // The parser has taken the request line, and perhaps some fields, from the buffer.
  const auto& first = parser->get();
  if (ec != http::error::header_limit || first.target().empty() ||
      (first.count("Last-Event-ID") == 0 &&
       !fieldsMentionLastEventId(
           std::string_view(static_cast<const char*>(buf.data().data()), buf.size()))))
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
  joined.commit(asio::buffer_copy(joined.prepare(buf.size()), buf.data()));
  buf = std::move(joined);
  fresh(limits.headerLimit + kLastEventIdAllowance);
  auto [again, headBytes] = co_await http::async_read_header(sock, buf, *parser, useTuple);
  if (again) co_return again;
  std::size_t idBytes = 0;
  for (auto [it, end] = parser->get().equal_range("Last-Event-ID"); it != end; ++it)
    idBytes += it->name_string().size() + 2 + it->value().size() + 2;
  if (const auto fields = headBytes - requestLine;
      fields > idBytes && fields - idBytes > limits.headerLimit)
    co_return http::error::header_limit;
  co_return again;
}

// Reads one request and, unless its route is a stream, answers it. The parser lives only in
// this frame, so nothing of it stays behind on a connection that has become a stream.
asio::awaitable<Next> serveRequest(tcp::socket& sock, beast::flat_buffer& buf, Deadline& deadline,
                                   const RouteTable& routes, const ServerLimits& limits,
                                   HttpRequest& request, const Route*& streamRoute) {
  const Route* route = nullptr;  // once the request is matched
  auto noteReply = [&](unsigned status) {
    if (const auto& observe = routes.replyObserver()) observe(status);
    if (route && route->onReply) route->onReply(status);
  };
  auto reject = [&](unsigned status, std::string_view text) -> asio::awaitable<Next> {
    noteReply(status);
    co_await rejectAndClose(sock, deadline, limits, status, text);
    co_return Next::close;
  };

  std::optional<RequestParser> parserSlot;
  auto ec = co_await readHead(sock, buf, parserSlot, limits);
  auto& parser = *parserSlot;
  if (deadline.expired()) co_return Next::close;
  if (ec == http::error::header_limit) {
    // The parser takes the target only with a complete request line: without one, the line
    // alone did not fit.
    if (parser.get().target().empty()) co_return co_await reject(414, "URI Too Long");
    co_return co_await reject(431, "Request Header Fields Too Large");
  }
  // A declared length above the ceiling is refused here, before any of the body is read.
  if (ec == http::error::body_limit) co_return co_await reject(413, "request body too large");
  if (isParseError(ec)) co_return co_await reject(400, "Bad Request");
  if (ec) co_return Next::close;

  const auto& req = parser.get();
  if (const auto refusal = checkHead(req))
    co_return co_await reject(refusal->status, refusal->text);
  request.method.assign(req.method_string());
  request.target.assign(req.target());
  if (const auto id = req.find("Last-Event-ID"); id != req.end())
    request.lastEventId.emplace(id->value());
  const bool keepAlive = req.keep_alive();
  const bool headOnly = req.method() == http::verb::head;
  const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  if (!splitTarget(request.target, request.path, request.query))
    co_return co_await reject(400, "Bad Request");
  // An absolute target names the host in place of the Host header.
  std::string_view host = targetAuthority(request.target);
  if (host.empty()) host = req[http::field::host];
  if (!hostAllowed(host, routes.allowedHosts()))
    co_return co_await reject(421, "Misdirected Request: host not allowed");

  const std::string clean = cleanPath(request.path);
  route = clean == request.path ? routes.match(request.path) : nullptr;
  if (route && route->rules.sameOriginOnly && guardedMethod(route->rules, request.method) &&
      !crossOriginAllowed(req["Sec-Fetch-Site"], req[http::field::origin], host,
                          routes.trustedOrigins()))
    co_return co_await reject(403, "cross-origin request refused");
  // Reads that other sites' pages may make, when the operator allows any: the reply carries
  // the permission, and a browser's preflight is answered here, without the handler.
  bool preflight = false;
  if (route && route->exact && routes.cors().enabled() && crossOriginReadable(route->path)) {
    const auto origin = req[http::field::origin];
    preflight = isPreflight(request.method, origin, req["Access-Control-Request-Method"]);
    request.replyHeaders =
        preflight ? routes.cors().preflightHeadersFor(origin) : routes.cors().headersFor(origin);
  }
  if (route && !preflight && std::holds_alternative<StreamHandler>(route->handler)) {
    streamRoute = route;
    co_return Next::stream;
  }

  // A small body usually arrives with the head and is in the buffer already: parse it from
  // there rather than through another read.
  if (!parser.is_done() && buf.size() > 0) {
    parser.eager(true);
    boost::system::error_code pec;
    while (!parser.is_done() && buf.size() > 0) {
      const auto used = parser.put(buf.data(), pec);
      buf.consume(used);
      if (pec || used == 0) break;
    }
    if (pec == http::error::body_limit) co_return co_await reject(413, "request body too large");
    if (pec && pec != http::error::need_more) co_return co_await reject(400, "Bad Request");
  }

  if (!parser.is_done()) {
    deadline.arm(limits.bodyTimeout);
    if (expectContinue) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(cont), useTuple);
      if (wec || deadline.expired()) co_return Next::close;
    }
    // Chunked bodies are counted as they arrive and refused once past the ceiling.
    auto [bec, bn] = co_await http::async_read(sock, buf, parser, useTuple);
    if (deadline.expired()) co_return Next::close;
    if (bec == http::error::body_limit) co_return co_await reject(413, "request body too large");
    if (isParseError(bec)) co_return co_await reject(400, "Bad Request");
    if (bec) co_return Next::close;
  }
  request.body = std::move(parser.get().body());

  HttpReply reply;
  if (clean != request.path) {
    reply = redirectReply(redirectLocation(clean, request.query));
  } else if (preflight) {
    reply.status = 204;
  } else if (route) {
    reply = std::get<PlainHandler>(route->handler)(request);
    if (reply.status == 405 && !route->rules.allow.empty())
      reply.headers.emplace_back("Allow", route->rules.allow);
  } else {
    reply = errorReply(404, "404 page not found");
  }
  noteReply(reply.status);
  deadline.arm(limits.writeTimeout);
  co_await writeReply(sock, std::move(reply), keepAlive, headOnly, ec, request.replyHeaders);
  if (ec || deadline.expired()) co_return Next::close;
  if (!keepAlive) {
    // Closing here rather than when the frame ends gives the descriptor back before the
    // client can see the end of the reply.
    sock.close(ec);
    co_return Next::close;
  }
  co_return Next::keepAlive;
}

}  // namespace

const Route* RouteTable::match(std::string_view path) const {
  const Route* fallback = nullptr;
  for (const auto& r : routes_) {
    if (r.exact && r.path == path) return &r;
    if (!r.exact && !fallback) fallback = &r;
  }
  return fallback;
}

namespace {
thread_local asio::io_context* thisThreadsLoop = nullptr;

void runLoop(asio::io_context& loop) {
  thisThreadsLoop = &loop;
  loop.run();
  thisThreadsLoop = nullptr;
}
}  // namespace

asio::io_context* currentLoop() {
  return thisThreadsLoop;
}

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

asio::io_context& IoPool::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoPool::stop() {
  for (auto& l : loops_) l->stop();
}

void IoPool::run() {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops_) guards.push_back(asio::make_work_guard(*l));
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads_.emplace_back([l = loops_[i].get()] { runLoop(*l); });
  runLoop(*loops_.front());
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// What a kept-alive connection reads into while it waits for its next request; a larger
// request is read on by the parser.
constexpr std::size_t kIdleReadSize = 512;

asio::awaitable<void> serveConnection(tcp::socket sock, const RouteTable& routes,
                                      ServerLimits limits) {
  auto& ctx = asio::query(sock.get_executor(), asio::execution::context);
  Deadline deadline(asio::use_service<ConnectionWatch>(ctx), sock);
  beast::flat_buffer buf;
  HttpRequest request;
  deadline.arm(limits.headTimeout);
  for (;;) {
    const Route* stream = nullptr;
    const Next next = co_await serveRequest(sock, buf, deadline, routes, limits, request, stream);
    if (next == Next::close) co_return;
    if (next == Next::stream) {
      // The stream has no time limit and needs no read buffer of ours.
      deadline.disarm();
      buf = beast::flat_buffer{};
      co_await std::get<StreamHandler>(stream->handler)(sock, request);
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    request = HttpRequest{};
    if (buf.size() == 0) {
      // Idle between requests: wait only so long for the next one, with a small buffer that
      // its first bytes are read straight into (a bare readiness wait would cost a system call
      // per request to re-register the socket).
      if (buf.capacity() > kIdleReadSize) buf.shrink_to_fit();  // after a large request
      deadline.arm(limits.idleTimeout);
      auto [ec, n] = co_await sock.async_read_some(buf.prepare(kIdleReadSize), useTuple);
      if (ec || deadline.expired()) co_return;
      buf.commit(n);
    }
    deadline.arm(limits.headTimeout);
  }
}

HttpServer::HttpServer(IoPool& pool, const RouteTable& routes, ServerLimits limits)
    : pool_(pool), routes_(routes), limits_(limits), acceptor_(pool.main()) {}

bool HttpServer::listen(std::string_view bindAddress, std::int64_t port, std::string& error) {
  const std::string addr = listenAddressText(bindAddress, port);
  if (port < 0 || port > 65535) {
    error = "listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port";
    return false;
  }
  const auto p = static_cast<std::uint16_t>(port);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (bindAddress.empty()) {
    // Every local interface: IPv6 with IPv4 mapped where the host has IPv6, else IPv4 alone.
    acceptor_.open(tcp::v6(), ec);
    ep = tcp::endpoint(tcp::v6(), p);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      acceptor_.close(ec);
      ec = {};
      acceptor_.open(tcp::v4(), ec);
      ep = tcp::endpoint(tcp::v4(), p);
    }
  } else {
    const auto address = asio::ip::make_address(std::string(bindAddress), ec);
    if (ec) {
      error = "listen tcp " + addr + ": address " + std::string(bindAddress) + ": " + ec.message();
      return false;
    }
    ep = tcp::endpoint(address, p);
    acceptor_.open(ep.protocol(), ec);
    // "::" takes IPv4 as well, as the default does.
    if (!ec && address.is_v6() && address.is_unspecified())
      acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    error = "listen tcp " + addr + ": socket: " + ec.message();
    return false;
  }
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
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::start(std::function<void(const std::string&)> onFatal) {
  onFatal_ = std::move(onFatal);
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

void HttpServer::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> HttpServer::acceptLoop() {
  asio::steady_timer backoff(acceptor_.get_executor());
  for (;;) {
    auto& loop = pool_.next();
    auto [ec, sock] = co_await acceptor_.async_accept(loop, useTuple);
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(loop, serveConnection(std::move(sock), routes_, limits_), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;  // close()
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors or memory: wait for connections to close, then go on accepting.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(useTuple);
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec.value() == EPROTO || ec.value() == EPERM || ec.value() == ETIMEDOUT ||
        ec.value() == EHOSTUNREACH || ec.value() == ENETUNREACH || ec.value() == ENOPROTOOPT)
      continue;  // the peer's failure, not the listener's
    onFatal_("accept tcp " + acceptor_.local_endpoint(ec).address().to_string() + ": " +
             ec.message());
    co_return;
  }
}

}  // namespace orvanel

namespace orvanel {

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

}  // namespace orvanel

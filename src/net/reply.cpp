#include "net/reply.hpp"

#include <boost/beast/http/status.hpp>

#include "net/socket_send.hpp"

namespace orvanel {

namespace http = boost::beast::http;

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

// Every header value is the server's own (a redirect's location is a cleaned path with its
// control bytes percent-encoded, Allow comes from the route table), so none can contain a line
// break.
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

// A reply almost always fits in the socket's buffer: it is sent at once, and only what does not
// fit waits for room.
asio::awaitable<bool> writeReply(asio::ip::tcp::socket& socket, const HttpReply& reply,
                                 bool keepAlive, bool headOnly, std::string_view extraHeaders) {
  const std::string bytes = serializeReply(reply, keepAlive, headOnly, extraHeaders);
  co_return co_await writeFrames(socket, 1, [&](std::size_t) { return std::string_view(bytes); });
}

}  // namespace orvanel

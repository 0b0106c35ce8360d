#pragma once
// What handlers see of HTTP: a parsed request and the reply they return. Free of any network
// library, so handlers stay plain functions that tests call directly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace orvanel {

struct HttpRequest {
  // The event loop serving the connection: work a handler starts for this request (a timer, a
  // follow-up write) stays on it. Null outside a server, as in a handler's unit test.
  boost::asio::io_context* loop = nullptr;
  std::string method;  // as sent, case preserved
  std::string target;  // as sent
  std::string path;    // target without the query
  std::string query;   // without the '?'
  std::string body;
  std::optional<std::string> lastEventId;  // the Last-Event-ID header, when one came
  // Header lines ("Name: value\r\n" each) that the server adds to the reply, such as those
  // letting another site's page read it; they live as long as the server's routes.
  std::string_view replyHeaders;
};

struct HttpReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

// The error reply: status, plain text, no sniffing, the text and one line feed.
HttpReply errorReply(unsigned status, std::string_view text);

using PlainHandler = std::function<HttpReply(const HttpRequest&)>;

// The clean form of a request path: rooted, no repeated slashes, no "." or ".." segments, the
// trailing slash kept.
std::string cleanPath(std::string_view path);

// The Location of a redirect to a clean path and its query. A backslash is a path separator to
// browsers ("/\evil.example" would lead to another site), and URL parsers drop tabs and line
// breaks, so these and every other control byte or space are percent-encoded: the location
// stays a path on this site.
std::string redirectLocation(std::string_view cleanPath, std::string_view query);

// Splits a request target into path and query. Absolute-form targets ("http://host/p") are
// reduced to their path. Returns false for a target that names no path.
bool splitTarget(std::string_view target, std::string& path, std::string& query);

// The authority ("host[:port]") of an absolute-form target, which stands in for the Host
// header; empty for any other target.
std::string_view targetAuthority(std::string_view target);

}  // namespace orvanel

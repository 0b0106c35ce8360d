/*
 * Turns the edge's origin text into a host and port, or into a short reason for refusing it, and
 * formats the Host header for requests to that origin. parseOrigin goes in a fixed order: it
 * checks the scheme, trims one trailing slash, and refuses anything after the authority or before
 * an '@'. Only then does it split host from port. A bracketed host must parse as IPv6, and any
 * other host may hold only name characters. The port text goes to redis::parsePort.
 */
#include "edge/origin_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "redis/endpoint.hpp"

namespace orvanel::edge {

namespace {

constexpr std::string_view kScheme = "http://";

// Letters, digits, '-', '.' and '_' only, so a name or dotted IPv4 passes, but labels are not
// checked further.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Whether text begins with scheme (lower case, with its "://"), in any letter case.
bool startsWithScheme(std::string_view text, std::string_view scheme) {
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    // Only the text is folded, so the scheme argument must already be lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string OriginAddress::hostHeader() const {
  // A colon can only be in an IPv6 host, because unbracketed hosts are cut at their first ':'. For
  // example, host "::1" with port 8080 gives "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::variant<OriginAddress, std::string> parseOrigin(std::string_view text) {
  if (!startsWithScheme(text, kScheme)) {
    if (startsWithScheme(text, "https://"))
      return std::string("https is not supported: want http://host[:port]");
    return std::string("want http://host[:port]");
  }
  std::string_view rest = text.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // Whatever follows the authority is refused, and so is user information before it.
  if (const auto at = rest.find_first_of("/?#"); at != std::string_view::npos) {
    switch (rest[at]) {
      case '/':
        return std::string("a path is not allowed");
      case '?':
        return std::string("a query is not allowed");
      default:
        return std::string("a fragment is not allowed");
    }
  }
  if (rest.find('@') != std::string_view::npos)
    return std::string("user information is not allowed");

  OriginAddress origin;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::string("unclosed [ in the host");
    // For "[::1]:80", close is 4, so the host is "::1" and the port text is ":80".
    origin.host = std::string(rest.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, origin.host.c_str(), &addr) != 1)
      return std::string("not an IPv6 address in [ ]");
    port = rest.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::string("want http://host[:port]");
  } else {
    const auto colon = rest.find(':');
    const auto host = rest.substr(0, colon);
    // The port text keeps its ':', which the parsePort call later skips.
    if (colon != std::string_view::npos) port = rest.substr(colon);
    if (host.empty()) return std::string("no host");
    // 253 is the longest DNS name.
    if (host.size() > 253 || !std::all_of(host.begin(), host.end(), isNameChar))
      return std::string("not a host name or address");
    origin.host = std::string(host);
  }
  if (port.empty()) return origin;
  const auto value = redis::parsePort(port.substr(1));  // after the ':'
  if (!value) return std::string("port must be 1 to 65535");
  origin.port = *value;
  return origin;
}

}  // namespace orvanel::edge

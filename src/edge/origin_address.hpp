#pragma once
// Where the origin server listens, as given on the edge's command line (`-origin
// http://HOST:PORT`).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orvanel::edge {

struct OriginAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 80;

  // The Host header of requests to the origin: always with the port, so that it matches the
  // origin's -allowed-host whether that names a port or not.
  std::string hostHeader() const;
  friend bool operator==(const OriginAddress&, const OriginAddress&) = default;
};

// Reads `http://HOST:PORT`, or `http://HOST` for port 80, with at most one "/" after it. The
// scheme's letter case does not count; an IPv6 address goes in brackets. Anything else (another
// scheme, a path, a query or fragment, user information, no host, a port outside 1 to 65535) is
// refused with a short reason.
std::variant<OriginAddress, std::string> parseOrigin(std::string_view text);

}  // namespace orvanel::edge

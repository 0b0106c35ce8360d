#pragma once
// Where Redis listens, as given on the command line (`-redis HOST:PORT`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel::redis {

inline constexpr std::uint16_t kDefaultRedisPort = 6379;

struct Endpoint {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = kDefaultRedisPort;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Reads `host:port`, `[ipv6]:port`, or a host alone (the default port). The port is decimal,
// 1 to 65535. Nothing is resolved: a name is checked only for the characters a name may hold.
// An unbracketed IPv6 address is refused, since its last group cannot be told from a port.
std::optional<Endpoint> parseEndpoint(std::string_view text);

// A decimal port, 1 to 65535: digits only, no sign, at most five of them.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace orvanel::redis

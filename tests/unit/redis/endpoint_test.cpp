#include "redis/endpoint.hpp"

#include <gtest/gtest.h>

namespace orvanel::redis {
namespace {

TEST(RedisEndpoint, AcceptedForms) {
  const struct {
    std::string_view text;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"localhost:6380", "localhost", 6380},
      {"127.0.0.1:7000", "127.0.0.1", 7000},
      {"redis.internal-1.example:1", "redis.internal-1.example", 1},
      {"cache_a:65535", "cache_a", 65535},
      {"localhost", "localhost", 6379},  // no port: the default
      {"10.0.0.7", "10.0.0.7", 6379},
      {"[::1]:6390", "::1", 6390},
      {"[::1]", "::1", 6379},
      {"[fe80::1%eth0]:6379", "fe80::1%eth0", 6379},  // a link-local address with its interface
      {"[::ffff:10.0.0.1]:6000", "::ffff:10.0.0.1", 6000},
      {"host:00080", "host", 80},  // leading zeros are decimal, not octal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto ep = parseEndpoint(c.text);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }
}

TEST(RedisEndpoint, RefusedForms) {
  const std::string_view cases[] = {
      "",
      ":6379",             // no host
      "localhost:",        // a colon and no port
      "localhost:0",       // port 0 is not a port to connect to
      "localhost:65536",   // beyond 16 bits
      "localhost:123456",  // too many digits
      "localhost:-1",
      "localhost:+80",
      "localhost:80x",
      "localhost:0x50",
      "localhost: 80",
      "local host:80",  // a space in the name
      "::1",            // IPv6 needs brackets: ::1 could be host ":" and port 1
      "::1:6379",
      "fe80::1:6379",
      "[::1",       // unclosed
      "[::1]6379",  // no colon after the bracket
      "[::1]:",
      "[]:6379",
      "[fe80::1%]:6379",   // an empty interface name
      "[localhost]:6379",  // brackets hold an IPv6 address only
      "redis://localhost:6379",
      "user@localhost:6379",
      "localhost/0",
      "host\n:6379",
      "a:1:2",
  };
  for (const auto c : cases) {
    SCOPED_TRACE(std::string(c));
    EXPECT_FALSE(parseEndpoint(c).has_value());
  }
  // A name longer than DNS allows.
  EXPECT_FALSE(parseEndpoint(std::string(254, 'a') + ":6379").has_value());
  EXPECT_TRUE(parseEndpoint(std::string(253, 'a') + ":6379").has_value());
}

}  // namespace
}  // namespace orvanel::redis

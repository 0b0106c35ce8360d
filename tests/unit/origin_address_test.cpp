// The -origin value of an edge: what is taken, what it means, and why the rest is refused.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "edge/origin_address.hpp"

namespace orvanel::edge {
namespace {

TEST(OriginAddress, ParsesHostAndPortAndRefusesTheRestWithAReason) {
  const struct {
    std::string text;
    std::string host;  // empty: refused
    // Zero in refused rows, where it is never compared.
    unsigned port;
    std::string hostHeader;  // or, when refused, the reason
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"http://origin.internal", "origin.internal", 80, "origin.internal:80"},
      {"http://origin.internal/", "origin.internal", 80, "origin.internal:80"},
      {"HTTP://Origin-1.example:1", "Origin-1.example", 1, "Origin-1.example:1"},
      {"http://[::1]:9000", "::1", 9000, "[::1]:9000"},
      {"http://[::1]", "::1", 80, "[::1]:80"},
      {"http://h:65535", "h", 65535, "h:65535"},

      {"", "", 0, "want http://host[:port]"},
      {"127.0.0.1:8080", "", 0, "want http://host[:port]"},
      {"ftp://h:21", "", 0, "want http://host[:port]"},
      {"https://h:8443", "", 0, "https is not supported: want http://host[:port]"},
      {"http://", "", 0, "no host"},
      {"http:///", "", 0, "no host"},
      {"http://:8080", "", 0, "no host"},
      {"http://h:8080//", "", 0, "a path is not allowed"},
      {"http://h:8080/api", "", 0, "a path is not allowed"},
      {"http://h:8080?x=1", "", 0, "a query is not allowed"},
      {"http://h:8080/?x=1", "", 0, "a path is not allowed"},
      {"http://h#top", "", 0, "a fragment is not allowed"},
      {"http://user@h:8080", "", 0, "user information is not allowed"},
      {"http://user:pw@h", "", 0, "user information is not allowed"},
      {"http://h:0", "", 0, "port must be 1 to 65535"},
      {"http://h:65536", "", 0, "port must be 1 to 65535"},
      {"http://h:", "", 0, "port must be 1 to 65535"},
      {"http://h:80a", "", 0, "port must be 1 to 65535"},
      {"http://h:-1", "", 0, "port must be 1 to 65535"},
      {"http://h:008080", "", 0, "port must be 1 to 65535"},
      {"http://h:80:90", "", 0, "port must be 1 to 65535"},
      {"http://h o", "", 0, "not a host name or address"},
      {"http://::1:80", "", 0, "no host"},  // IPv6 needs its brackets
      {"http://[::1", "", 0, "unclosed [ in the host"},
      {"http://[nothost]:80", "", 0, "not an IPv6 address in [ ]"},
      {"http://[::1]x", "", 0, "want http://host[:port]"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseOrigin(c.text);
    if (c.host.empty()) {
      // An assert rather than an expect, so a text that parses by mistake stops here before
      // std::get<std::string> could throw.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::string>(parsed), c.hostHeader) << c.text;
      continue;
    }
    // The streamed message is only evaluated when the assertion fails, and then parsed holds the
    // reason string, so std::get<std::string> prints why the text was refused.
    ASSERT_TRUE(std::holds_alternative<OriginAddress>(parsed))
        << c.text << ": " << std::get<std::string>(parsed);
    const auto& origin = std::get<OriginAddress>(parsed);
    EXPECT_EQ(origin.host, c.host) << c.text;
    EXPECT_EQ(origin.port, c.port) << c.text;
    // The header is checked apart from host and port because it adds the brackets and the default
    // port back.
    EXPECT_EQ(origin.hostHeader(), c.hostHeader) << c.text;
  }
}

}  // namespace
}  // namespace orvanel::edge

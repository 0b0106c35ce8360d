// Cross-origin reads: which paths, which requests are preflights, and the headers each policy
// gives each origin.

#include "net/cors.hpp"

#include <gtest/gtest.h>

#include "net/listen_address.hpp"

namespace orvanel {
namespace {

// The match is exact: a trailing slash, a subpath or upper case all make a path unreadable, and
// only the three read-only paths pass.
TEST(Cors, OnlyTheReadOnlyEndpointsAreReadable) {
  const struct {
    std::string_view path;
    bool readable;
  } cases[] = {
      {"/events", true},     {"/api/history", true}, {"/metrics", true}, {"/api/cmd", false},
      {"/api/fast", false},  {"/healthz", false},    {"/", false},       {"/events/", false},
      {"/metrics/x", false}, {"/EVENTS", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crossOriginReadable(c.path), c.readable) << c.path;
}

// Only the upper-case method OPTIONS counts, and both the origin and the requested method must be
// non-empty.
TEST(Cors, PreflightNeedsOptionsOriginAndRequestMethod) {
  EXPECT_TRUE(isPreflight("OPTIONS", "http://a.example", "GET"));
  EXPECT_FALSE(isPreflight("OPTIONS", "", "GET"));
  EXPECT_FALSE(isPreflight("OPTIONS", "http://a.example", ""));
  EXPECT_FALSE(isPreflight("GET", "http://a.example", "GET"));
  EXPECT_FALSE(isPreflight("options", "http://a.example", "GET"));
}

TEST(Cors, HeadersPerPolicyAndOrigin) {
  const std::string allow = "Access-Control-Allow-Origin: ";
  const std::string vary = "Vary: Origin\r\n";
  const std::string preflightLines =
      "Access-Control-Allow-Methods: GET, HEAD\r\n"
      "Access-Control-Allow-Headers: Accept, Cache-Control, Last-Event-ID\r\n"
      "Access-Control-Max-Age: 600\r\n";
  const struct {
    std::vector<std::string> origins;
    std::string_view origin;
    std::string headers;  // of a reply; the preflight's add preflightLines when allowed
    bool allowed;
  } cases[] = {
      {{}, "http://dash.example", "", false},
      {{}, "", "", false},
      {{"http://dash.example"},
       "http://dash.example",
       allow + "http://dash.example\r\n" + vary,
       true},
      {{"http://dash.example"},
       "HTTP://DASH.example",
       allow + "http://dash.example\r\n" + vary,
       true},
      {{"http://dash.example"}, "http://dash.example:8080", vary, false},
      {{"http://dash.example"}, "https://dash.example", vary, false},
      {{"http://dash.example"}, "null", vary, false},
      {{"http://dash.example"}, "", vary, false},
      {{"http://a.example", "http://b.example:3000"},
       "http://b.example:3000",
       allow + "http://b.example:3000\r\n" + vary,
       true},
      {{"*"}, "http://anywhere.example", allow + "*\r\n", true},
      {{"*"}, "", allow + "*\r\n", true},
      {{"http://a.example", "*"}, "http://a.example", allow + "*\r\n", true},
  };
  for (const auto& c : cases) {
    const CorsPolicy policy(c.origins);
    const auto row =
        (c.origins.empty() ? std::string("off") : c.origins[0]) + " / " + std::string(c.origin);
    EXPECT_EQ(policy.enabled(), !c.origins.empty()) << row;
    EXPECT_EQ(policy.headersFor(c.origin), c.headers) << row;
    // A refused preflight gets exactly what an ordinary reply would. The method, header and
    // max-age lines are added only when the origin is allowed.
    EXPECT_EQ(policy.preflightHeadersFor(c.origin),
              c.allowed ? c.headers + preflightLines : c.headers)
        << row;
  }
}

TEST(ListenAddress, StartupLineAndConsoleAddress) {
  const struct {
    std::string_view bind;
    std::int64_t port;
    std::string text, url;
  } cases[] = {
      {"", 8080, ":8080", "http://localhost:8080"},
      {"", 0, ":0", "http://localhost:0"},
      {"127.0.0.1", 9000, "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"::1", 9000, "[::1]:9000", "http://[::1]:9000"},
      {"192.168.1.20", 80, "192.168.1.20:80", "http://192.168.1.20:80"},
      {"0.0.0.0", 8080, "0.0.0.0:8080", "http://localhost:8080"},
      {"::", 8080, "[::]:8080", "http://localhost:8080"},
      {"fe80::1", -1, "[fe80::1]:-1", "http://[fe80::1]:-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenAddressText(c.bind, c.port), c.text) << c.bind;
    EXPECT_EQ(consoleUrl(c.bind, c.port), c.url) << c.bind;
  }
}

}  // namespace
}  // namespace orvanel

// How a route's rules apply the head checks, through a server on a loopback port: the
// cross-origin guard and the method list act only on the routes that ask for them.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "net/http_types.hpp"
#include "robust_support.hpp"

namespace orvanel {
namespace {

using namespace std::chrono_literals;

TEST(RouteRules, GuardAndAllowApplyToTheRoutesThatAskForThem) {
  std::atomic<int> calls{0};
  // Each handler counts its calls, so every case can check whether the head checks let the request
  // reach it. This handler answers 405 itself for any method except POST.
  const auto postOnly = [&calls](const HttpRequest& r) {
    ++calls;
    if (r.method != "POST") return errorReply(405, "POST please");
    return HttpReply{200, "text/plain", "done\n", {}};
  };
  const auto anyMethod = [&calls](const HttpRequest&) {
    ++calls;
    return HttpReply{200, "text/plain", "done\n", {}};
  };
  RouteTable routes;
  routes.add({"/", PathMatch::fallback, PlainHandler(anyMethod)});
  // Same-origin only with an allow list: a cross-site POST is refused with 403 before the handler
  // runs. Other methods reach the handler, and its 405 then carries "Allow: POST".
  routes.add({"/post",
              PathMatch::exact,
              PlainHandler(postOnly),
              {.allow = "POST", .sameOriginOnly = true}});
  // An empty allow list with the guard on: only unsafe methods such as DELETE are refused
  // cross-site, while GET and HEAD pass.
  routes.add({"/unsafe",
              PathMatch::exact,
              PlainHandler(anyMethod),
              {.allow = "", .sameOriginOnly = true}});
  // With no rules the handler's own 405 goes out without an Allow header.
  routes.add({"/unguarded", PathMatch::exact, PlainHandler(postOnly)});
  robust::InProcessServer server(std::move(routes), ServerLimits{}, 1);

  const std::string crossSite = "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n";
  const struct {
    std::string method, path, headers;
    int status;
    bool handlerRuns;
    std::string allow;
  } cases[] = {
      {"POST", "/post", crossSite, 403, false, ""},
      {"POST", "/post", "", 200, true, ""},
      {"PUT", "/post", crossSite, 405, true, "POST"},  // a method it does not serve: its 405
      {"GET", "/post", "", 405, true, "POST"},
      {"DELETE", "/unsafe", crossSite, 403, false, ""},
      {"DELETE", "/unsafe", "Origin: http://evil.example\r\n", 403, false, ""},
      {"DELETE", "/unsafe", "", 200, true, ""},
      {"GET", "/unsafe", crossSite, 200, true, ""},  // safe methods are not guarded
      {"HEAD", "/unsafe", crossSite, 200, true, ""},
      {"POST", "/unguarded", crossSite, 200, true, ""},
      {"GET", "/unguarded", "", 405, true, ""},  // no methods named: no Allow
      {"POST", "/other", crossSite, 200, true, ""},
  };
  for (const auto& c : cases) {
    const int before = calls;
    robust::Client client(server.port());
    // Connection: close makes the server end the connection after the reply, so closedWithin
    // collects the whole response. Every method carries the same two-byte body.
    client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                c.headers + "Content-Length: 2\r\n\r\n{}");
    client.closedWithin(5s);
    const auto& got = client.received();
    const auto row = c.method + " " + c.path + " " + c.headers;
    // Twelve characters are "HTTP/1.1 " (9) plus the three-digit status, for example "HTTP/1.1
    // 403".
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << row;
    EXPECT_EQ(calls - before, c.handlerRuns ? 1 : 0) << row;
    const auto allowAt = got.find("\r\nAllow: ");
    // The offset 9 skips "\r\nAllow: " (2 + 7), and the next 4 characters hold "POST" when the
    // header is present.
    EXPECT_EQ(allowAt == std::string::npos ? "" : got.substr(allowAt + 9, 4), c.allow) << row;
    if (c.status == 403) {
      EXPECT_NE(got.find("\r\n\r\ncross-origin request refused\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvanel

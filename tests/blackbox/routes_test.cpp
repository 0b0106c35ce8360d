// Routing: the exact paths, the catch-all console page and redirects of unclean paths.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/suite_server.hpp"

namespace bb {
namespace {

// Black-box routing checks against the fixture's running server: any path besides the exact routes
// gets the console page, paths with empty, "." or ".." segments get a 301 to the normalized path,
// HEAD gets headers only, a kept-alive connection serves several requests, and malformed heads get
// a 400.
class Routes : public testsupport::SuiteServer<Server> {};

TEST_F(Routes, EveryOtherPathGetsTheConsolePage) {
  // Near misses such as a trailing slash, a deeper path, another case or an unrouted method fall
  // through to the page.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/"},         {"POST", "/"},           {"GET", "/index.html"}, {"GET", "/events/"},
      {"GET", "/events/x"}, {"DELETE", "/api/cmd/"}, {"GET", "/api/fast/x"}, {"PUT", "/api"},
      {"GET", "/?q=1"},     {"GET", "/EVENTS"},
  };
  for (const auto& [method, target] : cases) {
    const auto r = request(server->port(), method, target);
    EXPECT_EQ(r.status, 200) << method << " " << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_NE(r.body.find("<title>Orvanel Sim v2.0</title>"), std::string::npos) << target;
  }
}

TEST_F(Routes, UncleanPathsRedirect) {
  // Pairs of target and expected Location: the query is kept, ".." stops at the root,
  // "/x/../events" gives "/events", and a trailing slash survives as in "/a/./b/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/./events", "/events"},
      {"/x/../events", "/events"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/./b/", "/a/b/"},
      {"//events?x=1&y", "/events?x=1&y"},
      {"/api/../api/cmd", "/api/cmd"},
  };
  for (const auto& [target, location] : cases) {
    const auto r = request(server->port(), "GET", target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.header("Location"), location) << target;
  }
}

TEST_F(Routes, HeadGetsHeadersWithoutBody) {
  Conn c(server->port());
  c.send(
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto raw = c.readAll();
  // Two responses on one connection: the first has a length but no body.
  const auto first = raw.find("HTTP/1.1 200");
  // Starting at first + 1 skips the HEAD status line, so the slice up to the GET status line is
  // the whole HEAD reply.
  const auto second = raw.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << raw;
  const auto head = raw.substr(first, second - first);
  EXPECT_NE(head.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(Routes, KeepAliveServesSeveralRequests) {
  Conn c(server->port());
  for (int i = 0; i < 3; ++i) {
    // Emptying the buffer makes the prefix check at position 0 look at this round's reply only.
    c.received().clear();
    c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto raw = c.readUntil("</html>");
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK", 0), 0u) << i;
  }
}

TEST_F(Routes, MalformedRequestsGet400AndClose) {
  const std::vector<std::string> cases = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& raw : cases) {
    // A new connection per case, as each bad head should end its connection.
    Conn c(server->port());
    c.send(raw);
    const auto got = c.readAll();
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << raw << " -> " << got;
  }
}

}  // namespace
}  // namespace bb

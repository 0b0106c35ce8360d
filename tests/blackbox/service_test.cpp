// Running as a service: the health check, cross-origin reads of the read-only endpoints, and
// listening on one address.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace bb {
namespace {

// --- /healthz ---------------------------------------------------------------------------------

// Paused on purpose, the generators publish nothing and the check stays "ok"; sped up again,
// they get the time the pacing gives a sleep begun at the old speed.
TEST(Healthz, OkWhileRunningPausedAndResumed) {
  Server server;
  const auto port = server.port();
  const auto ok = request(port, "GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(ok.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  // Other methods get 405, with Allow naming the two accepted ones.
  const auto post = request(port, "POST", "/healthz", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");

  // A speed multiplier of 1e-300 is how the test pauses the generators.
  ASSERT_EQ(request(port, "POST", "/api/fast", R"({"fast":true,"mul":1e-300})").status, 200);
  // Past what any generator may take at real time (the attitude reading: 4.1 s).
  std::this_thread::sleep_for(6s);
  const auto paused = request(port, "GET", "/healthz");
  EXPECT_EQ(paused.status, 200) << paused.body;
  ASSERT_EQ(request(port, "POST", "/api/fast", R"({"fast":false})").status, 200);
  const auto resumed = request(port, "GET", "/healthz");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  // Three seconds at real speed again, well under the 6 s pause, and the check must still answer
  // 200.
  std::this_thread::sleep_for(3s);
  const auto later = request(port, "GET", "/healthz");
  EXPECT_EQ(later.status, 200) << later.body;
}

// --- Cross-origin reads ---------------------------------------------------------------------

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n";

// The head of the event stream (up to its blank line) for a GET with these headers.
std::string streamHead(std::uint16_t port, const std::vector<std::string>& headers) {
  Conn c(port);
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  c.send(req + "\r\n");
  // The stream's first bytes after its head are the ": connected" comment, so reading up to it
  // guarantees the whole head has arrived.
  const auto raw = c.readUntil(": connected\n\n");
  const auto end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  // 13 is the length of ": connected\n\n", which must follow the blank line directly.
  EXPECT_EQ(raw.substr(end + 4, 13), ": connected\n\n") << raw;
  // end + 2 keeps the last header's CRLF and drops the blank line, matching the shape of
  // kStreamHead.
  return raw.substr(0, end + 2);
}

const std::string kDash = "Origin: http://dash.example";
// A preflight: the origin, the method it will use and a header it will send.
const std::vector<std::string> kPreflight = {kDash, "Access-Control-Request-Method: GET",
                                             "Access-Control-Request-Headers: last-event-id"};

TEST(Cors, OffByDefault) {
  Server server;
  const auto port = server.port();
  // Sent with an Origin, yet with no --cors-origin flag neither an allow header nor Vary appears.
  const auto m = request(port, "GET", "/metrics", "", {kDash});
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(m.header("Vary"), "");
  // A preflight is an ordinary OPTIONS request: /metrics refuses the method.
  EXPECT_EQ(request(port, "OPTIONS", "/metrics", "", kPreflight).status, 405);
  // The stream's head, byte for byte as ever.
  EXPECT_EQ(streamHead(port, {kDash}), kStreamHead);
}

TEST(Cors, NamedOriginReadsTheReadOnlyEndpointsOnly) {
  // The origin is given as a separate argument here, while "--cors-origin=*" and "-bind=[::1]"
  // below show other spellings the binary takes.
  Server server({"--cors-origin", "http://dash.example"});
  const auto port = server.port();
  const std::string evil = "Origin: http://evil.example";
  const std::vector<std::string> evilPreflight = {evil, "Access-Control-Request-Method: GET"};
  // Rows of what is sent and what must come back. Origins match without regard to case, the reply
  // echoing the configured spelling; Vary: Origin appears on the read-only endpoints even for a
  // foreign or absent Origin, since the reply depends on it; preflights there get 204 whatever the
  // origin, but an allow header only for the named one.
  const struct {
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    std::string allowOrigin, vary;
  } cases[] = {
      {"GET", "/metrics", {kDash}, 200, "http://dash.example", "Origin"},
      {"GET", "/metrics", {"Origin: HTTP://Dash.Example"}, 200, "http://dash.example", "Origin"},
      {"GET", "/metrics", {evil}, 200, "", "Origin"},
      {"GET", "/metrics", {}, 200, "", "Origin"},
      {"OPTIONS", "/metrics", kPreflight, 204, "http://dash.example", "Origin"},
      {"OPTIONS", "/events", kPreflight, 204, "http://dash.example", "Origin"},
      {"OPTIONS", "/events", evilPreflight, 204, "", "Origin"},
      // Never on the endpoints that change the simulation, nor on anything else.
      {"OPTIONS", "/api/cmd", kPreflight, 405, "", ""},
      {"POST", "/api/cmd", {kDash, "Sec-Fetch-Site: cross-site"}, 403, "", ""},
      {"POST", "/api/fast", {kDash, "Sec-Fetch-Site: cross-site"}, 403, "", ""},
      {"GET", "/healthz", {kDash}, 200, "", ""},
      {"GET", "/", {kDash}, 200, "", ""},
      {"GET", "/metrics/", {kDash}, 200, "", ""},  // the console page
  };
  for (const auto& c : cases) {
    // POSTs carry an empty JSON object, everything else no body.
    const auto r = request(port, c.method, c.path, c.method == "POST" ? "{}" : "", c.headers);
    const auto row = c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(r.status, c.status) << row << "\n" << r.head;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowOrigin) << row;
    EXPECT_EQ(r.header("Vary"), c.vary) << row;
    // Allow-Methods and Allow-Headers come only with a 204 that also allowed the origin; the
    // foreign preflight's 204 lacks them.
    const bool allowedPreflight = c.status == 204 && !c.allowOrigin.empty();
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), allowedPreflight ? "GET, HEAD" : "") << row;
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
              allowedPreflight ? "Accept, Cache-Control, Last-Event-ID" : "")
        << row;
    // A 204 has no body, so it must not carry Content-Length either.
    if (c.status == 204) {
      EXPECT_EQ(r.header("Content-Length"), "") << row;
      EXPECT_EQ(r.body, "") << row;
    }
  }
  // For the named origin both CORS headers follow the ordinary stream head; a foreign origin gets
  // only Vary.
  EXPECT_EQ(streamHead(port, {kDash}),
            kStreamHead + "Access-Control-Allow-Origin: http://dash.example\r\nVary: Origin\r\n");
  EXPECT_EQ(streamHead(port, {evil}), kStreamHead + "Vary: Origin\r\n");

  // A preflight keeps the connection for the request it announces.
  Conn c(port);
  // Only the Origin and method lines of kPreflight are sent; the GET after it ends with
  // Connection: close so readAll can finish.
  c.send("OPTIONS /metrics HTTP/1.1\r\nHost: x\r\n" + kPreflight[0] + "\r\n" + kPreflight[1] +
         "\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n" + kDash + "\r\nConnection: close\r\n\r\n");
  const auto raw = c.readAll();
  EXPECT_EQ(raw.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << raw;
  const auto second = raw.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(second, std::string::npos) << raw;
  // The GET's reply is parsed from its status line on, leaving the 204 aside.
  const auto r = parseResponse(raw.substr(second));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://dash.example");
  EXPECT_NE(r->body.find("orvanel_uptime_seconds"), std::string::npos);
}

TEST(Cors, AnyOriginStillSendsNoCommands) {
  Server server({"--cors-origin=*"});
  const auto port = server.port();
  // With "*" the stream gets the wildcard even without an Origin, and no Vary, as the answer no
  // longer depends on the origin.
  EXPECT_EQ(streamHead(port, {}), kStreamHead + "Access-Control-Allow-Origin: *\r\n");
  const auto m = request(port, "GET", "/metrics", "", {"Origin: http://any.example"});
  EXPECT_EQ(m.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(m.header("Vary"), "");
  const auto cmd = request(port, "POST", "/api/cmd", R"({"op":"X"})",
                           {"Origin: http://any.example", "Sec-Fetch-Site: cross-site"});
  // Cross-site POSTs stay refused, with no allow header, whatever the CORS setting.
  EXPECT_EQ(cmd.status, 403);
  EXPECT_EQ(cmd.header("Access-Control-Allow-Origin"), "");
}

// --- Listening on one address ----------------------------------------------------------------

// 0 when a connection to address:port opens, else the errno of the failure.
int connectError(const std::string& address, std::uint16_t port) {
  // The sockaddr is built for the family the text implies: a colon means IPv6, else IPv4, and len
  // matches the filled struct.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // errno is read before close, which could overwrite it.
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// This machine's addresses, link-local ones left out (they need an interface to connect).
std::vector<std::string> localAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so the loopback test skips and the default test checks nothing.
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a6)) continue;
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::regex startupLine(const std::string& listen, const std::string& url) {
  return std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Orvanel Sim v2\.0 starting on )" +
                    std::regex_replace(listen, std::regex(R"([\[\]\.])"), R"(\$&)") +
                    " \xE2\x80\x94 open " +
                    std::regex_replace(url, std::regex(R"([\[\]\.])"), R"(\$&)") + "\n");
}

TEST(Bind, LoopbackOnlyRefusesTheMachinesOtherAddresses) {
  std::vector<std::string> others;
  for (const auto& a : localAddresses())
    if (a != "127.0.0.1") others.push_back(a);
  if (others.empty()) GTEST_SKIP() << "this machine has no local address but 127.0.0.1";
  Server server({"--bind", "127.0.0.1"});
  const auto p = std::to_string(server.port());
  EXPECT_TRUE(std::regex_search(server.stderrText(),
                                startupLine("127.0.0.1:" + p, "http://127.0.0.1:" + p)))
      << server.stderrText();
  // Loopback must both accept a connection and serve a request.
  EXPECT_EQ(connectError("127.0.0.1", server.port()), 0);
  EXPECT_EQ(request(server.port(), "GET", "/healthz").status, 200);
  for (const auto& a : others) {
    EXPECT_EQ(connectError(a, server.port()), ECONNREFUSED) << a;
    std::printf("[ info ] refused on %s\n", a.c_str());
  }
}

TEST(Bind, Ipv6LoopbackOnly) {
  // Port 1 on ::1 is a probe: a missing IPv6 family or address fails with one of these errors,
  // while a plain refusal means IPv6 loopback works.
  if (connectError("::1", 1) == EAFNOSUPPORT || connectError("::1", 1) == EADDRNOTAVAIL)
    GTEST_SKIP() << "no IPv6 loopback here";
  Server server({"-bind=[::1]"});
  const auto p = std::to_string(server.port());
  EXPECT_TRUE(
      std::regex_search(server.stderrText(), startupLine("[::1]:" + p, "http://[::1]:" + p)))
      << server.stderrText();
  EXPECT_EQ(connectError("::1", server.port()), 0);
  // IPv4 loopback is refused, so the listener is on ::1 only, not on both families.
  EXPECT_EQ(connectError("127.0.0.1", server.port()), ECONNREFUSED);
}

TEST(Bind, DefaultListensEverywhereAsBefore) {
  Server server;
  const auto p = std::to_string(server.port());
  // With no --bind the log shows only ":port" and a localhost URL.
  EXPECT_TRUE(std::regex_search(server.stderrText(), startupLine(":" + p, "http://localhost:" + p)))
      << server.stderrText();
  // Each non-link-local address of the machine must accept.
  for (const auto& a : localAddresses()) EXPECT_EQ(connectError(a, server.port()), 0) << a;
}

TEST(Bind, AddressNotOnThisMachineExitsOne) {
  const auto p = std::to_string(freePort());
  const auto r = runToExit({"--port", p, "--bind", "203.0.113.77"});
  // The startup line is logged before the bind fails, then the listen error with the system's
  // message, and the exit status is 1.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(
      std::regex_search(r.err, startupLine("203.0.113.77:" + p, "http://203.0.113.77:" + p)))
      << r.err;
  EXPECT_NE(
      r.err.find(" listen tcp 203.0.113.77:" + p + ": bind: Cannot assign requested address\n"),
      std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace bb

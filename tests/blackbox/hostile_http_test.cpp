// Requests built to misuse the HTTP layer, each sent raw as an attacker would send it: pages of
// other sites posting commands, names rebound to the server's address, bodies whose end is
// uncertain, redirects that would lead off the site, and heads that HTTP requires to be refused.
// After every refusal the simulation must be as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "records.hpp"

namespace bb {
namespace {

// Wall-clock milliseconds since the epoch, because expectStateUnchanged compares the result with
// record timestamps; a steady_clock reading would have an unrelated epoch and make that comparison
// meaningless.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every refusal must carry this exact Content-Type; expectRefusal checks it on each refused row.
const std::string kText = "text/plain; charset=utf-8";
// The page of the review: a no-preflight POST that would freeze the simulation.
const std::string kEvilFast = R"({"fast":true,"mul":5e-324})";
// An op that no accepted request ever sends, so any CMD_ACK or last_cmd for it would show that a
// refused command took effect.
const std::string kEvilCmd = R"({"op":"EVIL","body":"x"})";

// Builds the raw bytes of a POST. An empty host leaves out the Host line entirely, so rows can
// test a missing Host. Each entry in headers must end in CRLF. Content-Length always equals
// body.size(). Connection: close makes the server end the connection after one reply, which
// roundTrip waits for.
std::string post(const std::string& target, const std::string& host, const std::string& headers,
                 const std::string& body, const std::string& version = "HTTP/1.1") {
  return "POST " + target + " " + version + "\r\n" +
         (host.empty() ? "" : "Host: " + host + "\r\n") + headers +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one connection produced: every byte received, whether the server closed within 5 s, and how
// many status lines appeared.
struct Exchange {
  std::string raw;
  bool closed = false;
  int responses = 0;
};

// Sends bytes on a fresh connection and reads until the server closes it.
Exchange roundTrip(std::uint16_t port, const std::string& bytes) {
  Conn c(port);
  c.send(bytes);
  Exchange e;
  e.closed = c.closedWithin(5s);
  e.raw = c.received();
  // Counts each occurrence of "HTTP/1.1 " anywhere in the bytes, stepping one past each match. A
  // smuggled second request that got answered therefore shows up as 2 or more.
  for (std::size_t at = 0; (at = e.raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
    ++e.responses;
  return e;
}

// Fast mode at multiplier 100 (a health report every 20 ms, an acknowledgement within 50 ms) and
// "BEFORE x" as the last command, with the stream read up to a report that shows it.
void knownState(std::uint16_t port, Stream& stream) {
  // Pins the multiplier to 100 and checks the reply byte for byte, so that a later reply or HEALTH
  // report showing 100 proves nothing refused changed it.
  auto r = request(port, "POST", "/api/fast", R"({"fast":true,"mul":100})");
  ASSERT_EQ(r.body, "{\"fast\":true,\"mul\":100,\"ok\":true}\n");
  // Makes "BEFORE x" the last command. Any later last_cmd, or any CMD_ACK for another op, then
  // marks a refused request that got through.
  r = request(port, "POST", "/api/cmd", R"({"op":"BEFORE","body":"x"})");
  ASSERT_EQ(r.status, 200);
  // The health loop may still be in its first 2 s sleep.
  const auto got = stream.read(5s, [](const Record& rec) {
    return rec.type == "HEALTH" && rec.text("last_cmd") == "BEFORE x";
  });
  // The read stops at the first matching report or at the 5 s limit. Testing the last record tells
  // these apart: on a timeout it does not show the command.
  ASSERT_TRUE(!got.empty() && got.back().text("last_cmd") == "BEFORE x");
}

// Nothing refused has taken effect: no command was recorded or acknowledged since knownState,
// and the multiplier is still 100.
void expectStateUnchanged(std::uint16_t port, Stream& stream) {
  // Taken before reading, so only reports stamped after this moment count toward the minimum of
  // five.
  const auto since = wallMs();
  int reportsSince = 0;
  std::vector<std::string> changed;
  // No predicate, so this reads for the full 800 ms. At a report every 20 ms that is about 40
  // reports, which leaves the floor of five loose.
  for (const auto& rec : stream.read(800ms)) {
    if (rec.type == "CMD_ACK" && rec.text("cmd") != "BEFORE") changed.push_back(rec.payload);
    // Reports with an empty last_cmd name no command and are not compared.
    if (rec.type == "HEALTH" && !rec.raw("last_cmd").empty()) {
      // sim_speed is compared as raw text, so a multiplier like 5e-324 slipping through would show
      // here even though it would freeze the simulation.
      if (rec.text("last_cmd") != "BEFORE x" || rec.raw("sim_speed") != "100")
        changed.push_back(rec.payload);
      if (rec.timestamp > since) ++reportsSince;
    }
  }
  // gtest builds the failure message only when the check fails, so changed.front() runs only when
  // changed holds at least one payload.
  EXPECT_TRUE(changed.empty()) << changed.size()
                               << " records show a change, the first: " << changed.front();
  EXPECT_GE(reportsSince, 5);
  // {"fast":true} keeps a multiplier of 2 or more, so its reply shows the one in force.
  const auto r = request(port, "POST", "/api/fast", R"({"fast":true})");
  EXPECT_EQ(r.body, "{\"fast\":true,\"mul\":100,\"ok\":true}\n");
}

// row labels each case in failure messages. The reply must begin with the given status, be the
// only response, and end the connection. It must carry the plain-text type and nosniff, and its
// body must be text plus a newline.
void expectRefusal(const Exchange& e, int status, const std::string& text, const std::string& row) {
  // rfind with position 0 is a prefix test: the result is 0 only when raw starts with the string.
  EXPECT_EQ(e.raw.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0), 0u)
      << row << " -> " << e.raw.substr(0, 120);
  EXPECT_EQ(e.responses, 1) << row << " -> " << e.raw;
  EXPECT_TRUE(e.closed) << row;
  const auto r = parseResponse(e.raw);
  ASSERT_TRUE(r.has_value()) << row;
  EXPECT_EQ(r->header("Content-Type"), kText) << row;
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << row;
  EXPECT_EQ(r->body, text + "\n") << row;
}

TEST(HostileHttp, PagesOfOtherSitesCannotChangeTheSimulation) {
  // Only this exact origin (scheme, host and port) is trusted; the rows below probe neighbours of
  // it.
  Server server({"-trusted-origin", "http://console.example:9000"});
  const auto port = server.port();
  // Both the Host every request sends and the origin the console's own page would send.
  const std::string self = "127.0.0.1:" + std::to_string(port);
  Stream stream(port);
  knownState(port, stream);

  // Each row is refused with 403 whichever signal gives it away. These are a foreign Origin alone,
  // Sec-Fetch-Site alone, a different port on the same address, an opaque origin, and an origin
  // that differs from the trusted one only in port.
  const struct {
    const char* name;
    std::string target, headers, body;
  } refused[] = {
      {"the review's page, browser without Sec-Fetch-Site", "/api/fast",
       "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", kEvilFast},
      {"the review's page", "/api/fast",
       "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\nContent-Type: text/plain\r\n",
       kEvilFast},
      {"a sibling site", "/api/fast",
       "Origin: http://other.localhost:" + std::to_string(port) +
           "\r\nSec-Fetch-Site: same-site\r\n",
       kEvilFast},
      {"a command from another site", "/api/cmd",
       "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", kEvilCmd},
      {"same address, other port", "/api/cmd", "Origin: http://127.0.0.1:1\r\n", kEvilCmd},
      {"opaque origin", "/api/cmd", "Origin: null\r\n", kEvilCmd},
      {"cross-site without Origin", "/api/cmd", "Sec-Fetch-Site: cross-site\r\n", kEvilCmd},
      {"not quite the trusted origin", "/api/cmd",
       "Origin: http://console.example:9001\r\nSec-Fetch-Site: cross-site\r\n", kEvilCmd},
      {"announced body, refused before it is read", "/api/fast",
       "Origin: http://evil.example\r\nExpect: 100-continue\r\n", kEvilFast},
  };
  // For the Expect: 100-continue row, the absence of "100 Continue" shows the refusal came before
  // the server asked for the body.
  for (const auto& c : refused) {
    const auto e = roundTrip(port, post(c.target, self, c.headers, c.body));
    expectRefusal(e, 403, "cross-origin request refused", c.name);
    EXPECT_EQ(e.raw.find("100 Continue"), std::string::npos) << c.name;
  }
  expectStateUnchanged(port, stream);

  // The console's own requests, scripts and trusted origins pass. The body leaves the state as
  // it is, so each row shows only that the request was served.
  const struct {
    const char* name;
    std::string headers;
  } accepted[] = {
      {"the console's fetch",
       "Origin: http://" + self +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/json\r\n"},
      {"browser without Sec-Fetch-Site, same origin", "Origin: http://" + self + "\r\n"},
      {"typed in", "Sec-Fetch-Site: none\r\n"},
      {"curl", ""},
      {"trusted origin", "Origin: http://console.example:9000\r\nSec-Fetch-Site: cross-site\r\n"},
      {"trusted origin, browser without Sec-Fetch-Site", "Origin: http://Console.Example:9000\r\n"},
  };
  // Each accepted row posts the same multiplier already in force, so the exact reply proves the
  // request was served without altering the state. The Console.Example row shows the trusted
  // origin matches regardless of letter case in the host.
  for (const auto& c : accepted) {
    const auto e =
        roundTrip(port, post("/api/fast", self, c.headers, R"({"fast":true,"mul":100})"));
    const auto r = parseResponse(e.raw);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->body, "{\"fast\":true,\"mul\":100,\"ok\":true}\n") << c.name;
  }

  // Reading is not guarded, and a method the endpoint does not serve still gets its 405.
  const std::vector<std::string> crossSite = {"Origin: http://evil.example",
                                              "Sec-Fetch-Site: cross-site"};
  // These GETs carry cross-site headers and must still be served.
  for (const char* target : {"/", "/api"}) {
    const auto r = request(port, "GET", target, "", crossSite);
    EXPECT_EQ(r.status, 200) << target;
  }
  // A wrong method on a command endpoint gets 405 even from another site, rather than the
  // cross-origin 403.
  const auto r = request(port, "PUT", "/api/cmd", kEvilCmd, crossSite);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST required\n");
}

TEST(HostileHttp, AllowedHostsKeepOutNamesReboundToTheServer) {
  Server server({"--allowed-host=localhost,127.0.0.1"});
  const auto port = server.port();
  const std::string p = std::to_string(port);
  Stream stream(port);
  knownState(port, stream);  // its requests name "localhost"

  // A foreign name paired with the server's real port, as a browser would send it after the name
  // was pointed at this address.
  const std::string rebound = "evil.example:" + p;
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"the page", "GET / HTTP/1.1\r\nHost: " + rebound + "\r\n\r\n"},
      {"the stream", "GET /events HTTP/1.1\r\nHost: " + rebound + "\r\n\r\n"},
      // To the browser this is a same-origin request: only the name gives it away.
      {"the page's command",
       post("/api/fast", rebound,
            "Origin: http://" + rebound + "\r\nSec-Fetch-Site: same-origin\r\n", kEvilFast)},
      {"a name that begins like an allowed one",
       post("/api/cmd", "localhost.evil.example:" + p, "", kEvilCmd)},
      {"absolute target naming another host",
       post("http://" + rebound + "/api/cmd", "localhost:" + p, "", kEvilCmd)},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n"},
  };
  // Every row, including the event stream and a same-origin-looking POST, gets 421 and a closed
  // connection. HTTP/1.0 without Host is refused here because an allowed-host list is set.
  for (const auto& c : refused) {
    const auto e = roundTrip(port, c.bytes);
    expectRefusal(e, 421, "Misdirected Request: host not allowed", c.name);
  }
  expectStateUnchanged(port, stream);

  // Allowed names match with or without the port and in any letter case.
  const std::string allowed[] = {"localhost:" + p, "127.0.0.1:" + p, "LOCALHOST", "127.0.0.1"};
  for (const auto& host : allowed) {
    const auto e =
        roundTrip(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(e.raw.rfind("HTTP/1.1 200 ", 0), 0u) << host;
  }
}

TEST(HostileHttp, BodiesOfUncertainLengthAreRefusedAndEndTheConnection) {
  Server server;
  const auto port = server.port();
  Stream stream(port);
  knownState(port, stream);

  // The doubled slash would redirect, so an answer to this hidden request would show as a second
  // status line.
  const std::string smuggledGet = "GET /smuggled//x HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string smuggledBody = R"({"op":"SMUGGLED","body":"x"})";
  // If this hidden POST were parsed as its own request, it would queue SMUGGLED. Both the "queued"
  // check and expectStateUnchanged would catch that.
  const std::string smuggledPost = "POST /api/cmd HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   std::to_string(smuggledBody.size()) + "\r\n\r\n" + smuggledBody;
  // Wraps data as one chunk plus the terminating zero-size chunk. Ten bytes of data, for example,
  // give "a\r\n", the data, "\r\n0\r\n\r\n".
  const auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
  };
  // No Connection: close here, so the closed check shows the server ends the connection on its own
  // after refusing a body whose length it cannot trust.
  const std::string head = "POST /api/cmd HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"the review's request", head + "Transfer-Encoding: identity\r\n\r\n" + smuggledGet, 400},
      {"a command hidden in the body", head + "Transfer-Encoding: gzip\r\n\r\n" + smuggledPost,
       400},
      {"xchunked", head + "Transfer-Encoding: xchunked\r\n\r\n" + smuggledPost, 400},
      {"quoted chunked", head + "Transfer-Encoding: \"chunked\"\r\n\r\n" + smuggledPost, 400},
      {"chunked, then gzip", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggledPost, 400},
      {"chunked, then gzip in a second field",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggledPost, 400},
      {"a coding beside a length",
       head + "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + smuggledPost, 400},
      {"chunked beside a length, length first",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(smuggledBody) +
           smuggledPost,
       400},
      {"chunked beside a length, chunked first",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunk(smuggledBody) +
           smuggledPost,
       400},
      {"chunked on HTTP/1.0, kept alive",
       "POST /api/cmd HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunk(smuggledBody) + smuggledGet,
       400},
      {"two lengths", head + "Content-Length: 0\r\nContent-Length: 29\r\n\r\n" + smuggledBody, 400},
      {"two lengths in one field", head + "Content-Length: 0, 29\r\n\r\n" + smuggledBody, 400},
      {"a coding this server cannot undo",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(smuggledBody) + smuggledGet, 501},
  };
  for (const auto& c : cases) {
    const auto e = roundTrip(port, c.bytes);
    // Every row gets exactly one reply with its status. The last row gets 501 instead of 400
    // because its codings are understood as a request but cannot be decoded.
    EXPECT_EQ(e.raw.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.name << " -> " << e.raw.substr(0, 120);
    EXPECT_EQ(e.responses, 1) << c.name << " -> " << e.raw;  // nothing smuggled was answered
    EXPECT_TRUE(e.closed) << c.name;
    // No reply may contain "queued", so no hidden command was accepted.
    EXPECT_EQ(e.raw.find("queued"), std::string::npos) << c.name;
  }
  expectStateUnchanged(port, stream);

  // Equal lengths given twice are one length; chunked stays usable in any letter case.
  const std::string same = R"({"fast":true,"mul":100})";
  const std::string n = std::to_string(same.size());
  // Two equal Content-Length fields count as one length, and "Chunked" in mixed case still
  // decodes; both must reach the handler and echo the multiplier.
  for (const std::string& bytes :
       {"POST /api/fast HTTP/1.1\r\nHost: x\r\nContent-Length: " + n + "\r\nContent-Length: " + n +
            "\r\nConnection: close\r\n\r\n" + same,
        "POST /api/fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
        "Connection: close\r\n\r\n" +
            chunk(same)}) {
    const auto r = parseResponse(roundTrip(port, bytes).raw);
    ASSERT_TRUE(r.has_value()) << bytes;
    EXPECT_EQ(r->body, "{\"fast\":true,\"mul\":100,\"ok\":true}\n") << bytes;
  }
}

TEST(HostileHttp, RedirectsStayOnThisSite) {
  Server server;
  const struct {
    std::string target, location;
  } cases[] = {
      {"/./\\evil.example", "/%5Cevil.example"},  // the review's request
      {"//\\evil.example", "/%5Cevil.example"},
      {"/.//\\/evil.example", "/%5C/evil.example"},
      {"/a/..//\\\\evil.example/?q=\\", "/%5C%5Cevil.example/?q=\\"},
  };
  for (const auto& c : cases) {
    const auto r = request(server.port(), "GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    const auto location = r.header("Location");
    EXPECT_EQ(location, c.location) << c.target;
    ASSERT_GE(location.size(), 2u);
    // A second character of '/' or '\\' would make the location a network-path reference to
    // another host.
    EXPECT_TRUE(location[0] == '/' && location[1] != '/' && location[1] != '\\') << location;
    // The HTML body's link must name the same escaped location as the header.
    EXPECT_NE(r.body.find("href=\"" + c.location + "\""), std::string::npos) << r.body;
    // The location is clean: following it ends at the console page.
    const auto next = request(server.port(), "GET", location);
    EXPECT_EQ(next.status, 200) << location;
  }
}

TEST(HostileHttp, HostsMethodsAndLongTargetsGetThePreciseStatus) {
  Server server;
  const auto port = server.port();
  Stream stream(port);
  knownState(port, stream);

  // 405 names the one method served, whoever asks.
  for (const char* target : {"/api/cmd", "/api/fast"}) {
    // Method names are case-sensitive, so "post" is also refused. The cross-site header shows the
    // 405 is given before any origin check.
    for (const char* method : {"GET", "PUT", "DELETE", "OPTIONS", "post"}) {
      const auto r = request(port, method, target, "", {"Sec-Fetch-Site: cross-site"});
      EXPECT_EQ(r.status, 405) << method << " " << target;
      EXPECT_EQ(r.header("Allow"), "POST") << method << " " << target;
      // The two endpoints word their 405 body differently.
      EXPECT_EQ(r.body, std::string(target) == "/api/cmd" ? "POST required\n" : "POST only\n");
    }
  }

  // Missing Host is refused even when the target is absolute. A second Host is refused even when
  // it equals the first and the request is HTTP/1.0. An overlong target gets 414, and an overlong
  // header 431.
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 without Host", post("/api/fast", "", "", kEvilFast), 400,
       "Bad Request: missing Host header"},
      {"absolute target without Host", post("http://x/api/fast", "", "", kEvilFast), 400,
       "Bad Request: missing Host header"},
      {"two Hosts", post("/api/fast", "x", "Host: x\r\n", kEvilFast), 400,
       "Bad Request: more than one Host header"},
      {"two different Hosts", post("/api/cmd", "x", "Host: y\r\n", kEvilCmd), 400,
       "Bad Request: more than one Host header"},
      {"two Hosts on HTTP/1.0", post("/api/cmd", "x", "Host: x\r\n", kEvilCmd, "HTTP/1.0"), 400,
       "Bad Request: more than one Host header"},
      {"an 8,300-byte target", "GET /" + std::string(8300, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414, "URI Too Long"},
      {"an 8,300-byte command target",
       post("/api/cmd?" + std::string(8300, 'q'), "x", "", kEvilCmd), 414, "URI Too Long"},
      {"a 9,000-byte header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) expectRefusal(roundTrip(port, c.bytes), c.status, c.text, c.name);
  expectStateUnchanged(port, stream);

  // HTTP/1.0 needs no Host.
  const auto e = roundTrip(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(e.raw.rfind("HTTP/1.1 200 ", 0), 0u) << e.raw.substr(0, 80);
}

}  // namespace
}  // namespace bb

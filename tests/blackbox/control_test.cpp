// The command and fast-mode endpoints over a real socket: reply tables, body ceiling,
// interim responses, HEAD, and what a command's text looks like on the stream.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "records.hpp"

namespace bb {
namespace {

// One server for the reply checks, which do not depend on each other's state.
Server& shared() {
  static Server server;
  return server;
}

const std::string kText = "text/plain; charset=utf-8";

TEST(Control, ReplyTables) {
  const struct {
    std::string method, target, body;
    int status;
    std::string contentType, reply;
  } cases[] = {
      {"GET", "/api/cmd", "", 405, kText, "POST required\n"},
      {"PUT", "/api/cmd", R"({"op":"X"})", 405, kText, "POST required\n"},
      {"post", "/api/cmd", R"({"op":"X"})", 405, kText, "POST required\n"},
      {"POST", "/api/cmd", "", 400, kText, "bad json\n"},
      {"POST", "/api/cmd", R"({"op":5})", 400, kText, "bad json\n"},
      {"POST", "/api/cmd", R"({"op":"x"}{)", 200, "application/json", "{\"queued\":true}\n"},
      {"POST", "/api/cmd", R"({"op":"PING"})", 200, "application/json", "{\"queued\":true}\n"},
      {"GET", "/api/fast", "", 405, kText, "POST only\n"},
      {"PUT", "/api/fast", R"({"fast":true})", 405, kText, "POST only\n"},
      {"POST", "/api/fast", R"({"fast":"yes"})", 400, kText, "bad json\n"},
      {"POST", "/api/fast", R"({"mul":1e400})", 400, kText, "bad json\n"},
      {"POST", "/api/fast", R"({"fast":true})", 200, kText,
       "{\"fast\":true,\"mul\":10,\"ok\":true}\n"},
      {"POST", "/api/fast", R"({"fast":true,"mul":60})", 200, kText,
       "{\"fast\":true,\"mul\":60,\"ok\":true}\n"},
      {"POST", "/api/fast", R"({"fast":false})", 200, kText,
       "{\"fast\":false,\"mul\":1,\"ok\":true}\n"},
      {"POST", "/api/fast", R"({"mul":5})", 200, kText, "{\"fast\":false,\"mul\":5,\"ok\":true}\n"},
      {"POST", "/api/fast", R"({"MUL":1251534525752.7341,"Fast":false})", 200, kText,
       "{\"fast\":false,\"mul\":1251534525752.7341,\"ok\":true}\n"},
      {"POST", "/api/fast", "null", 200, kText, "{\"fast\":false,\"mul\":1,\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    const auto r = request(shared().port(), c.method, c.target, c.body,
                           {"Content-Type: application/x-www-form-urlencoded"});
    const auto row = c.method + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, c.status) << row;
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << row;
    EXPECT_EQ(r.body, c.reply) << row;
    EXPECT_EQ(r.header("X-Content-Type-Options"), c.status == 200 ? "" : "nosniff") << row;
    EXPECT_EQ(r.header("Allow"), c.status == 405 ? "POST" : "") << row;
  }
}

TEST(Control, HeadGetsTheHeadersAlone) {
  Conn c(shared().port());
  c.send(
      "HEAD /api/cmd HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /api/fast HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto raw = c.readAll();
  const auto second = raw.find("HTTP/1.1", 1);
  const auto third = raw.find("HTTP/1.1", second + 1);
  ASSERT_NE(third, std::string::npos) << raw;
  const auto head1 = raw.substr(0, second);
  const auto head2 = raw.substr(second, third - second);
  EXPECT_EQ(head1.rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_NE(head1.find("Content-Length: 14\r\n"), std::string::npos) << head1;
  EXPECT_EQ(head1.substr(head1.size() - 4), "\r\n\r\n");  // and nothing after
  EXPECT_NE(head2.find("Content-Length: 10\r\n"), std::string::npos) << head2;
  EXPECT_EQ(head2.substr(head2.size() - 4), "\r\n\r\n");
  const auto last = parseResponse(raw.substr(third));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "POST only\n");
}

TEST(Control, ExpectContinueGetsTheInterimResponse) {
  const std::string body = R"({"op":"SLOW_CLIENT","body":"waits for 100"})";
  Conn c(shared().port());
  c.send(
      "POST /api/cmd HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  const auto interim = c.readUntil("\r\n\r\n", 3s);
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.received().clear();
  c.send(body);
  const auto r = parseResponse(c.readAll());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"queued\":true}\n");
}

// Requests whose bodies arrive together with their heads, several in one segment: each body is
// taken whole and nothing of the next request with it.
TEST(Control, PipelinedBodiesStayApart) {
  auto post = [](const std::string& body, const std::string& extra = "") {
    return "POST /api/fast HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Conn c(shared().port());
  c.send(post(R"({"mul":7})") + post(R"({"mul":8})") +
         "POST /api/fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\n{\"mul\r\n4\r\n\":9}\r\n0\r\n\r\n" +
         post(R"({"mul":1})", "Connection: close\r\n"));
  const auto raw = c.readAll();
  std::vector<std::string> bodies;
  for (std::size_t at = 0; (at = raw.find("{\"fast\"", at)) != std::string::npos; ++at)
    bodies.push_back(raw.substr(at, raw.find('\n', at) - at));
  EXPECT_EQ(bodies,
            (std::vector<std::string>{
                R"({"fast":false,"mul":7,"ok":true})", R"({"fast":false,"mul":8,"ok":true})",
                R"({"fast":false,"mul":9,"ok":true})", R"({"fast":false,"mul":1,"ok":true})"}))
      << raw;
}

TEST(Control, BodyCeiling) {
  // A body of exactly 64 KiB is read; one byte more is refused.
  const std::string fill = R"({"op":"BIG","pad":")";
  std::string body = fill + std::string(64 * 1024 - fill.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 65536u);
  auto r = request(shared().port(), "POST", "/api/cmd", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"queued\":true}\n");

  body.insert(body.size() - 2, "x");
  for (const char* target : {"/api/cmd", "/api/fast"}) {
    r = request(shared().port(), "POST", target, body);
    EXPECT_EQ(r.status, 413) << target;
    EXPECT_EQ(r.header("Content-Type"), kText);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, "request body too large\n");
  }

  // Told in advance that the body is too large, the server answers at once, before any body
  // byte and without an interim response, and closes.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    Conn c(shared().port());
    c.send(std::string("POST /api/cmd HTTP/1.1\r\nHost: x\r\n") + expect +
           "Content-Length: 10000000000\r\n\r\n");
    const auto raw = c.readAll(3s);
    EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << expect << raw;
    EXPECT_TRUE(c.closedWithin(1s));
  }

  // A chunked body is cut off once it passes the ceiling.
  Conn c(shared().port());
  c.send("POST /api/cmd HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 20; ++i) c.send("1000\r\n" + std::string(0x1000, ' ') + "\r\n");
  c.send("0\r\n\r\n");
  const auto raw = c.readAll(3s);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);
}

TEST(ControlStream, CommandTextReachesTheRecordsAsValidUtf8) {
  Server server;
  // Fast mode off: reports stay at 2 s while the acknowledgement takes microseconds.
  auto r = request(server.port(), "POST", "/api/fast", R"({"mul":1251534525752.7341})");
  ASSERT_EQ(r.body, "{\"fast\":false,\"mul\":1251534525752.7341,\"ok\":true}\n");
  Stream stream(server.port());
  stream.read(100ms);
  r = request(server.port(), "POST", "/api/cmd",
              "{\"op\":\"A\xFF\",\"body\":\"\xE2\x82 <tag> \\u00e9\"}");
  ASSERT_EQ(r.status, 200);

  const std::string fffd = "\xEF\xBF\xBD";
  const std::string op = "A" + fffd;
  const std::string body = fffd + fffd + " \\u003ctag\\u003e \xC3\xA9";
  const auto acks = stream.read(2s, [](const Record& rec) { return rec.type == "CMD_ACK"; });
  ASSERT_TRUE(!acks.empty() && acks.back().type == "CMD_ACK");
  EXPECT_EQ(acks.back().payload,
            "{\"body\":\"" + body + "\",\"cmd\":\"" + op + "\",\"delay\":0,\"result\":\"ACK\"}");

  const auto health = stream.read(3s, [](const Record& rec) { return rec.type == "HEALTH"; });
  ASSERT_TRUE(!health.empty() && health.back().type == "HEALTH");
  EXPECT_EQ(health.back().text("last_cmd"), op + " " + body);
  EXPECT_EQ(health.back().raw("sim_speed"), "1251534525752.7341");
}

// Operation and body hold at most 256 bytes each. A longer one, such as the 64 KiB of `<` that
// would have put 393 KB of escapes into every later health report, is refused with 400 and a
// plain-text reason, and changes nothing: the last command, the reports and the
// acknowledgements stay those of the command before it.
TEST(ControlStream, OverlongCommandTextIsRefusedAndChangesNothing) {
  Server server;
  // Fast mode off with a huge multiplier: acknowledgements at once, reports every 2 s.
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"mul":1e12})").status, 200);
  Stream stream(server.port());
  stream.read(100ms);
  ASSERT_EQ(request(server.port(), "POST", "/api/cmd", R"({"op":"FIRST","body":"kept"})").status,
            200);

  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {R"({"op":")" + std::string(257, 'x') + R"("})", "op too long\n"},
      {R"({"op":")" + std::string(65000, '<') + R"("})", "op too long\n"},
      // 86 invalid bytes are 258 bytes once each has become U+FFFD.
      {R"({"op":"X","body":")" + std::string(86, '\xFF') + R"("})", "body too long\n"},
      {R"({"op":"X","body":")" + std::string(257, 'y') + R"("})", "body too long\n"},
  };
  for (const auto& c : cases) {
    const auto r = request(server.port(), "POST", "/api/cmd", c.body);
    EXPECT_EQ(r.status, 400) << c.reason;
    EXPECT_EQ(r.header("Content-Type"), kText);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, c.reason);
  }
  const auto refused = std::chrono::steady_clock::now();
  const auto recs = stream.read(5s, [&](const Record& r) {
    return r.type == "HEALTH" && r.received > refused && !r.raw("last_cmd").empty();
  });
  ASSERT_TRUE(!recs.empty() && recs.back().type == "HEALTH") << "no health report within 5 s";
  EXPECT_EQ(recs.back().text("last_cmd"), "FIRST kept");
  std::size_t acks = 0, longest = 0;
  for (const auto& r : recs) {
    longest = std::max(longest, r.json.size());
    if (r.type != "CMD_ACK") continue;
    ++acks;
    EXPECT_EQ(r.text("cmd"), "FIRST");
  }
  EXPECT_EQ(acks, 1u);
  EXPECT_LT(longest, 1024u);
}

}  // namespace
}  // namespace bb

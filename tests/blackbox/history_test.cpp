// GET /api/history over real sockets: the window as JSON with its filters, the errors, and a
// history reply followed by a stream that continues from it with no gap and no duplicate.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "records.hpp"

namespace bb {
namespace {

struct HistoryRecord {
  std::uint64_t seq = 0;
  std::string type;
  std::string json;
};

// The records of a reply's JSON array. Payloads hold no objects and this test sends no command
// text, so each record ends at the first "}}".
std::vector<HistoryRecord> parseHistory(const std::string& body) {
  std::vector<HistoryRecord> out;
  if (body.size() < 2 || body.front() != '[' || body.back() != ']') {
    ADD_FAILURE() << "not an array: " << body.substr(0, 80);
    return out;
  }
  for (std::size_t at = 1; at + 1 < body.size();) {
    const auto end = body.find("}}", at);
    if (end == std::string::npos || body.compare(at, 7, "{\"seq\":") != 0) {
      ADD_FAILURE() << "at " << at << ": " << body.substr(at, 80);
      return {};
    }
    HistoryRecord r;
    r.json = body.substr(at, end + 2 - at);
    r.seq = std::stoull(r.json.substr(7));
    const auto t = r.json.find("\"type\":\"") + 8;
    r.type = r.json.substr(t, r.json.find('"', t) - t);
    out.push_back(std::move(r));
    at = end + 2;
    if (at < body.size() - 1) {
      if (body[at] != ',') {
        ADD_FAILURE() << "no comma at " << at;
        return {};
      }
      ++at;
    }
  }
  return out;
}

std::uint64_t seqOfId(const std::string& id) {
  return std::stoull(id.substr(id.find('-') + 1));
}

TEST(History, FiltersAndLimitsAgreeWithTheWholeWindow) {
  Server server;
  // A burst of every record type, then real time, so the window holds a mix and moves slowly.
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":40})").status, 200);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"fast":false})").status, 200);
  std::this_thread::sleep_for(200ms);

  const auto all = request(server.port(), "GET", "/api/history");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header("Content-Type"), "application/json");
  const auto window = parseHistory(all.body);
  ASSERT_GE(window.size(), 100u);
  for (std::size_t i = 1; i < window.size(); ++i) ASSERT_EQ(window[i].seq, window[i - 1].seq + 1);
  EXPECT_EQ(seqOfId(all.header("X-Last-Event-ID")), window.back().seq);
  const auto mid = std::to_string(window[window.size() / 2].seq);

  using Keep = std::function<bool(const HistoryRecord&)>;
  const struct {
    std::string query;
    Keep keep;
    std::size_t limit;
  } cases[] = {
      {"since=" + mid, [&](auto& r) { return r.seq > std::stoull(mid); }, SIZE_MAX},
      {"type=HEALTH", [](auto& r) { return r.type == "HEALTH"; }, SIZE_MAX},
      {"type=ATTITUDE&type=HEALTH",
       [](auto& r) { return r.type == "HEALTH" || r.type == "ATTITUDE"; }, SIZE_MAX},
      {"type=NO_SUCH_TYPE", [](auto&) { return false; }, SIZE_MAX},
      {"limit=5", [](auto&) { return true; }, 5},
      {"type=ATTITUDE&limit=3&since=" + mid,
       [&](auto& r) { return r.type == "ATTITUDE" && r.seq > std::stoull(mid); }, 3},
      {"limit=0", [](auto&) { return true; }, 0},
      {"since=0&limit=100000", [](auto&) { return true; }, SIZE_MAX},
  };
  for (const auto& c : cases) {
    const auto reply = request(server.port(), "GET", "/api/history?" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    const auto got = parseHistory(reply.body);
    // What the whole window, as it then stood, gives through the same filter.
    const auto whole = parseHistory(request(server.port(), "GET", "/api/history").body);
    const auto upTo = seqOfId(reply.header("X-Last-Event-ID"));
    std::vector<std::uint64_t> want;
    for (const auto& r : whole)
      if (r.seq <= upTo && c.keep(r)) want.push_back(r.seq);
    if (want.size() > c.limit) want.erase(want.begin(), want.end() - c.limit);
    std::vector<std::uint64_t> seqs;
    for (const auto& r : got) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, want) << c.query;
  }
  // The elements are the records' JSON forms, as the stream carries them.
  Stream stream(server.port());
  const auto live = stream.read(2s, [&](const Record& r) { return r.seq == window.back().seq; });
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().json, window.back().json);
}

TEST(History, BadRequestsAndOtherMethods) {
  Server server;
  const struct {
    const char* method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/history?since=x", 400, "since must be a whole number\n"},
      {"GET", "/api/history?limit=-1", 400, "limit must be a whole number\n"},
      {"GET", "/api/history?since=1&since=2", 400, "since given more than once\n"},
      {"GET", "/api/history?type=", 400, "type must not be empty\n"},
      {"GET", "/api/history?ids=1", 400, "unknown parameter (known: since, type, limit)\n"},
      {"GET", "/api/history?type=%G1", 400, "malformed query: bad percent escape\n"},
      {"POST", "/api/history", 405, "GET or HEAD only\n"},
      {"PUT", "/api/history", 405, "GET or HEAD only\n"},
      {"DELETE", "/api/history?since=1", 405, "GET or HEAD only\n"},
  };
  for (const auto& c : cases) {
    const auto r = request(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Allow"), c.status == 405 ? "GET, HEAD" : "") << c.method;
  }
  // HEAD: the head of the GET reply, no body.
  Conn conn(server.port());
  conn.send("HEAD /api/history HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto raw = conn.readAll(5s);
  const auto headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(raw.size(), headEnd + 4);
  Response head;
  head.head = raw.substr(0, headEnd + 2);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_GT(std::stoul(head.header("Content-Length")), 2u);
  // Only the exact path: below it is the console page, as any other path.
  const auto page = request(server.port(), "GET", "/api/history/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").rfind("text/html", 0), 0u);
}

// A page fills its plot from the history, then follows the stream from the id the history
// named: at a fast multiplier, with records published between the two requests, the two meet
// with no record missing and none twice.
TEST(History, HistoryThenStreamMeetWithoutGapOrDuplicate) {
  Server server;
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":100})").status, 200);
  std::this_thread::sleep_for(1500ms);
  for (int round = 0; round < 3; ++round) {
    const auto reply = request(server.port(), "GET", "/api/history");
    ASSERT_EQ(reply.status, 200);
    const auto history = parseHistory(reply.body);
    const auto id = reply.header("X-Last-Event-ID");
    ASSERT_FALSE(history.empty());
    ASSERT_EQ(seqOfId(id), history.back().seq);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    EventReader live(server.port(), "/events", {"Last-Event-ID: " + id});
    const auto events = live.readEvents(100, 10s);
    ASSERT_EQ(events.size(), 100u);
    std::vector<std::uint64_t> seqs;
    for (const auto& r : history) seqs.push_back(r.seq);
    for (const auto& e : events) {
      ASSERT_EQ(e.event, "");
      seqs.push_back(e.seq);
    }
    for (std::size_t i = 1; i < seqs.size(); ++i)
      ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "round " << round << " at " << i;
  }
}

}  // namespace
}  // namespace bb

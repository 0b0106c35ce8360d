// Event ids and resuming over real sockets: a client with ids that reconnects with the id it
// last saw gets exactly the records after it while the window moves on; one that cannot resume
// is told so with a reset event and gets the whole window; a client with ids that stops reading
// is ended after its last record in order, where a plain one loses records silently; and a
// plain stream's bytes are those of the frames with ids, less the id lines.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "records.hpp"

namespace bb {
namespace {

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";

void setSpeed(std::uint16_t port, bool fast, double mul) {
  const auto r = request(port, "POST", "/api/fast",
                         std::string(R"({"fast":)") + (fast ? "true" : "false") +
                             ",\"mul\":" + std::to_string(mul) + "}");
  ASSERT_EQ(r.status, 200) << r.head;
}

struct Newest {
  std::string run;
  std::uint64_t seq = 0;
  std::string id() const { return run + "-" + std::to_string(seq); }
};

// The run and the newest record's number, from the history's reply.
Newest newest(std::uint16_t port) {
  const auto id = request(port, "GET", "/api/history?limit=0").header("X-Last-Event-ID");
  const auto dash = id.find('-');
  if (dash == std::string::npos) return {};
  return {id.substr(0, dash), std::stoull(id.substr(dash + 1))};
}

Newest waitForNewest(std::uint16_t port, std::uint64_t atLeast, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto n = newest(port);
  while (n.seq < atLeast && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    n = newest(port);
  }
  return n;
}

// Records numbered from `first` on, one apart, each with the id of its own number in `run`.
void expectRecordsInOrder(const std::vector<Event>& records, const std::string& run,
                          std::uint64_t first) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& e = records[i];
    ASSERT_EQ(e.event, "") << i;
    ASSERT_EQ(e.seq, first + i) << "record " << i << " of " << records.size();
    ASSERT_EQ(e.id, run + "-" + std::to_string(e.seq)) << i;
  }
}

// At a fast multiplier, so that the window moves on while the client is away: it comes back
// with only the Last-Event-ID header (no ids=1) and gets the next record and every one after.
TEST(Resume, ReconnectGetsExactlyTheRecordsAfterTheLastIdSeen) {
  Server server;
  setSpeed(server.port(), true, 100);
  const auto run = waitForNewest(server.port(), 600, 30s).run;
  ASSERT_FALSE(run.empty());

  Event last;
  {
    EventReader first(server.port(), "/events?ids=1");
    const auto events = first.readEvents(600, 10s);
    ASSERT_EQ(events.size(), 600u);
    EXPECT_EQ(first.head(), kStreamHead);
    expectRecordsInOrder(events, run, events.front().seq);
    last = events.back();
  }
  std::this_thread::sleep_for(300ms);  // some 60 records meanwhile

  EventReader again(server.port(), "/events", {"Last-Event-ID: " + last.id});
  const auto events = again.readEvents(300, 10s);
  const auto now = newest(server.port());
  EXPECT_EQ(again.head(), kStreamHead);
  EXPECT_EQ(again.body().rfind(": connected\n\nid: ", 0), 0u);
  ASSERT_EQ(events.size(), 300u);
  expectRecordsInOrder(events, run, last.seq + 1);
  EXPECT_GT(now.seq, last.seq + 20) << "the window did not move while the client was away";
}

// A client whose id cannot be resumed from gets, after ": connected", one reset event saying
// why, then the whole window as a new client would, then live records.
TEST(Resume, WithoutAResumableIdAResetEventThenTheWholeWindow) {
  Server server;
  // Fill the window far beyond record 1, then slow down so that it barely moves while read.
  setSpeed(server.port(), true, 300);
  const auto filled = waitForNewest(server.port(), 1100, 30s);
  ASSERT_GE(filled.seq, 1100u);
  setSpeed(server.port(), false, 1);
  std::this_thread::sleep_for(200ms);
  const auto& run = filled.run;

  std::string otherRun = run;
  otherRun[0] = otherRun[0] == 'a' ? 'b' : 'a';
  // 10 KB of bytes a header value may hold (printable and 0x80 to 0xff), no id among them.
  std::string garbage(10 * 1024, ' ');
  std::mt19937 rng(11);
  for (auto& c : garbage) {
    const auto v = rng() % (94 + 128);
    c = static_cast<char>(v < 94 ? 0x21 + v : 0x80 + (v - 94));
  }
  const struct {
    std::string id;
    const char* reason;
  } cases[] = {
      {otherRun + "-700", "new run"},
      {run + "-1", "too old"},
      {garbage, "malformed"},
      {run + "-x1", "malformed"},
      {run + "-" + std::to_string(filled.seq + 100'000), "too far ahead"},
  };
  for (const auto& c : cases) {
    const auto before = newest(server.port()).seq;
    EventReader r(server.port(), "/events", {"Last-Event-ID: " + c.id});
    const auto events = r.readEvents(513, 10s);
    const auto after = newest(server.port()).seq;
    ASSERT_EQ(r.head(), kStreamHead) << c.reason;
    ASSERT_EQ(events.size(), 513u) << c.reason;
    EXPECT_EQ(r.body().rfind(": connected\n\nevent: reset\ndata: ", 0), 0u) << c.reason;
    EXPECT_EQ(events[0].event, "reset");
    EXPECT_EQ(events[0].id, "");
    EXPECT_EQ(events[0].data,
              std::string(R"({"run":")") + run + R"(","reason":")" + c.reason + R"("})");
    const std::vector<Event> records(events.begin() + 1, events.end());
    expectRecordsInOrder(records, run, records.front().seq);
    // The replay began with the oldest of the 512 held when the client joined.
    EXPECT_GE(records.front().seq + 511, before) << c.reason;
    EXPECT_LE(records.front().seq + 511, after) << c.reason;
  }
}

// An id of this run a little ahead of the newest record (seen through another server behind
// the same address) is waited for: nothing until records pass it, then only those.
TEST(Resume, AnIdAheadOfTheNewestIsWaitedFor) {
  Server server;
  const auto now = waitForNewest(server.port(), 3, 10s);
  EventReader r(server.port(), "/events",
                {"Last-Event-ID: " + now.run + "-" + std::to_string(now.seq + 2)});
  const auto events = r.readEvents(2, 15s);
  ASSERT_EQ(events.size(), 2u);
  expectRecordsInOrder(events, now.run, now.seq + 3);
  EXPECT_EQ(r.body().find("event: reset"), std::string::npos);
}

// The id is untrusted and may be long: a head may pass its limit by the id alone (up to 16 KiB
// more), not by any other field.
TEST(Resume, OnlyTheIdMayMakeAHeadLongerThanTheLimit) {
  Server server;
  const auto run = newest(server.port()).run;
  const struct {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"Last-Event-ID: " + std::string(20 * 1024, 'g')}, 200},
      {{"X-Pad: " + std::string(7000, 'p'), "Last-Event-ID: " + std::string(12 * 1024, 'g')}, 200},
      {{"Last-Event-ID: " + run + "-1", "X-Pad: " + std::string(9000, 'p')}, 431},
      {{"Last-Event-ID: " + std::string(30 * 1024, 'g')}, 431},
  };
  for (const auto& c : cases) {
    Conn conn(server.port());
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n";
    for (const auto& h : c.headers) req += h + "\r\n";
    conn.send(req + "\r\n");
    const auto got = conn.readUntil("\n\n", 5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << got.substr(0, 60);
    if (c.status == 200) {
      EXPECT_NE(conn.readUntil("reason", 5s).find("event: reset"), std::string::npos);
    }
  }
}

// Two clients stop reading at once, with small socket buffers so that the kernel holds little
// for them. The one with ids is ended cleanly once it has read every record it was given, in
// order, and resumes from its last id without a gap; the plain one stays connected and has
// silently lost records.
TEST(Resume, AStalledClientWithIdsIsEndedAfterItsLastRecordAndResumesWithoutAGap) {
  Server server;
  setSpeed(server.port(), true, 50);  // about 100 records a second
  const auto start = waitForNewest(server.port(), 600, 30s);
  ASSERT_GE(start.seq, 600u);
  EventReader withIds(server.port(), "/events?ids=1", {}, 4096, 536);
  EventReader plain(server.port(), "/events", {}, 4096, 536);
  // Far more than a queue of 256 and the little the kernel buffers, far less than the window.
  const auto stalledUntil = waitForNewest(server.port(), start.seq + 380, 30s);
  ASSERT_GE(stalledUntil.seq, start.seq + 380);

  const auto events = withIds.read(20s, [](const Event&) { return false; });
  ASSERT_TRUE(withIds.closed()) << events.size() << " records and still open";
  ASSERT_GE(events.size(), 512u + 256u);
  expectRecordsInOrder(events, start.run, events.front().seq);
  EXPECT_GE(events.front().seq + 511, start.seq);  // the whole window first
  EXPECT_TRUE(withIds.body().ends_with("}\n\n")) << "ended after a whole frame";

  EventReader again(server.port(), "/events", {"Last-Event-ID: " + events.back().id});
  const auto more = again.readEvents(100, 10s);
  ASSERT_EQ(more.size(), 100u);
  expectRecordsInOrder(more, start.run, events.back().seq + 1);

  const auto plainEvents = plain.read(2s, [](const Event&) { return false; });
  EXPECT_FALSE(plain.closed());
  ASSERT_GT(plainEvents.size(), 512u);
  std::uint64_t missing = 0;
  for (std::size_t i = 1; i < plainEvents.size(); ++i) {
    ASSERT_GT(plainEvents[i].seq, plainEvents[i - 1].seq);
    missing += plainEvents[i].seq - plainEvents[i - 1].seq - 1;
    ASSERT_EQ(plainEvents[i].id, "");
  }
  EXPECT_GT(missing, 0u);
}

// The complete frames of a stream's body, each with its closing blank line.
std::vector<std::string> framesOf(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) return out;
    out.push_back(body.substr(at, end + 2 - at));
    at = end + 2;
  }
}

// A plain stream (no ids=1, no Last-Event-ID; other queries too) carries the same frames as a
// stream with ids, without the id lines, and nothing else.
TEST(Resume, PlainStreamIsTheIdStreamWithoutItsIdLines) {
  Server server;
  const auto run = waitForNewest(server.port(), 3, 10s).run;
  EventReader withIds(server.port(), "/events?ids=1");
  std::vector<std::unique_ptr<EventReader>> plains;
  for (const char* target : {"/events", "/events?ids=0", "/events?ids=1x&a=b"})
    plains.push_back(std::make_unique<EventReader>(server.port(), target));
  withIds.read(2500ms, [](const Event&) { return false; });
  std::map<std::uint64_t, std::string> idFrames;  // seq -> the frame, id line and all
  for (const auto& f : framesOf(withIds.body())) {
    if (f.rfind("id: ", 0) != 0) continue;
    idFrames[std::stoull(f.substr(f.find('-') + 1))] = f;
  }
  ASSERT_GE(idFrames.size(), 4u);
  for (auto& p : plains) {
    p->read(500ms, [](const Event&) { return false; });
    ASSERT_EQ(p->head(), kStreamHead);
    const auto frames = framesOf(p->body());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], ": connected\n\n");
    std::size_t compared = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const auto& frame = frames[i];
      if (frame == ": ping\n\n") continue;
      ASSERT_EQ(frame.rfind("data: {\"seq\":", 0), 0u) << frame;
      const auto seq = std::stoull(frame.substr(13));
      const auto it = idFrames.find(seq);
      if (it == idFrames.end()) continue;
      EXPECT_EQ("id: " + run + "-" + std::to_string(seq) + "\n" + frame, it->second);
      ++compared;
    }
    EXPECT_GE(compared, 4u);
  }
}

}  // namespace
}  // namespace bb

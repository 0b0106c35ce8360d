// Event streams against hostile and crowded clients, on the real binary: readers that stop
// reading while records are as large as a command can make them, more streams than descriptors, and
// new clients joining while records race in from every side. Figures are printed as "[ figure ]"
// lines.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kStreamRequest = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether the server has closed or reset a connection, seen without reading from it.
bool closedByPeer(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// A stream client with a 4 KiB receive buffer that sends its request and never reads.
std::unique_ptr<Conn> stalledConn(std::uint16_t port) {
  auto c = std::make_unique<Conn>(port, "127.0.0.1", 4096);
  c->send(kStreamRequest);
  return c;
}

// One command of the largest text allowed (256 bytes of op and of body, each `<` escaped to six
// bytes) makes every later health report and acknowledgement about 3 KB. Readers that stop
// reading then hold references to shared records, never a copy of the window: twenty of them
// grow the process by a few MB, stay connected (their holding is far below the byte bound), and
// a plain request beside them is served at once. A longer text is refused.
TEST(Streams, StalledReadersAfterAMaximalCommandStayBounded) {
  Server server;
  const std::string text(256, '<');
  EXPECT_EQ(request(server.port(), "POST", "/api/cmd", R"({"op":")" + text + "<\"}").status, 400);
  const auto cmd = request(server.port(), "POST", "/api/cmd",
                           R"({"op":")" + text + R"(","body":")" + text + R"("})");
  ASSERT_EQ(cmd.status, 200) << cmd.head;
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":1000})").status, 200);
  // The generators take up the new pace at their next period; then the window fills with
  // large health reports. The highest RSS of the last two seconds is the baseline.
  std::this_thread::sleep_for(3s);
  long before = 0;
  for (int i = 0; i < 20; ++i) {
    before = std::max(before, rssKiB(server.pid()));
    std::this_thread::sleep_for(100ms);
  }

  constexpr int kReaders = 20;
  std::vector<std::unique_ptr<Conn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(stalledConn(server.port()));
    ASSERT_TRUE(readers.back());
    std::this_thread::sleep_for(100ms);  // each joins a different window
  }

  const auto asked = Clock::now();
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
  const auto served = Clock::now() - asked;

  // Long enough for every queue to fill with records that have left the window.
  long peak = before;
  const auto until = Clock::now() + 12s;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(server.pid()));
  }
  int open = 0;
  for (const auto& r : readers) open += closedByPeer(r->fd()) ? 0 : 1;
  EXPECT_EQ(open, kReaders);

  std::printf(
      "[ figure ] %d readers stalled after a maximal command: RSS %ld KiB before, peak %ld KiB "
      "(+%ld KiB, %.2f MiB each); a plain request beside them took %.3f s\n",
      kReaders, before, peak, peak - before, (peak - before) / 1024.0 / kReaders, seconds(served));
  if (!kSanitized) {
    // Each queue may hold 256 records of about 3 KB that have left the window, plus the
    // allocator's slack; a copy of the window per reader would be far beyond this.
    EXPECT_LT(peak - before, kReaders * 2 * 1024 + 32 * 1024);
  }
}

// Under a limit of 128 descriptors, streams stop well short of it: the next one gets a plain
// 503, and plain requests are served beside the full set of streams; a stream that ends makes
// room for a new one.
TEST(Streams, StreamsBeyondTheCapGet503AndPlainRequestsStillGetThrough) {
  Server server({}, 128);
  std::vector<std::unique_ptr<Conn>> streams;
  std::optional<Response> refusal;
  for (int i = 0; i < 140 && !refusal; ++i) {
    auto c = std::make_unique<Conn>(server.port());
    c->send(kStreamRequest);
    const auto got = c->readUntil("\n\n", 3s);
    if (got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      ASSERT_NE(c->readUntil(": connected\n\n", 3s).find(": connected"), std::string::npos);
      streams.push_back(std::move(c));
      continue;
    }
    ASSERT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << "stream " << i << ": " << got.substr(0, 80);
    refusal = parseResponse(c->readAll(3s));
    EXPECT_TRUE(c->closedWithin(3s));
  }
  ASSERT_TRUE(refusal) << streams.size() << " streams and no refusal";
  // The cap leaves the server's own descriptors and a reserve of 32 (a quarter of 128).
  EXPECT_GE(streams.size(), 60u);
  EXPECT_LE(streams.size(), 96u);
  EXPECT_EQ(refusal->status, 503);
  EXPECT_EQ(refusal->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refusal->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refusal->body, "too many streams\n");

  // Plain requests, several at once on kept-alive connections, are served beside them.
  std::vector<std::unique_ptr<Conn>> plain;
  for (int i = 0; i < 10; ++i) {
    plain.push_back(std::make_unique<Conn>(server.port()));
    plain.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& p : plain) EXPECT_EQ(p->readUntil("</html>", 5s).rfind("HTTP/1.1 200 OK", 0), 0u);
  const auto cmd = request(server.port(), "POST", "/api/cmd", R"({"op":"PING"})");
  EXPECT_EQ(cmd.status, 200);
  EXPECT_EQ(cmd.body, "{\"queued\":true}\n");

  // One stream ends: a new one is let in once the server has noticed.
  streams.front()->reset();
  streams.erase(streams.begin());
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    Conn c(server.port());
    c.send(kStreamRequest);
    admitted = c.readUntil("\n\n", 3s).rfind("HTTP/1.1 200 OK", 0) == 0;
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);
  std::printf("[ figure ] descriptor limit 128: %zu streams admitted, the next refused with 503\n",
              streams.size() + 1);
}

// Sequence numbers of one stream, in the order received.
std::vector<std::uint64_t> seqsOf(const std::string& bytes) {
  std::vector<std::uint64_t> out;
  const std::string key = "data: {\"seq\":";
  for (auto at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
    // Only whole frames count.
    if (bytes.find("\n\n", at) == std::string::npos) break;
    out.push_back(std::strtoull(bytes.c_str() + at + key.size(), nullptr, 10));
  }
  return out;
}

// At a multiplier of 50,000, with commands whose acknowledgements are published from the
// connections' threads racing the generators, 160 clients join: none receives a number twice
// (at the seam of the replay and the live records) or a number lower than one before it.
TEST(Streams, NoClientSeesASeqTwiceOrGoingBackwards) {
  Server server;
  ASSERT_EQ(request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":50000})").status,
            200);
  std::atomic<bool> stop{false};
  std::atomic<int> commands{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t)
    posters.emplace_back([&] {
      Conn c(server.port());
      const std::string body = R"({"op":"RECORD","body":"SAMPLE"})";
      const std::string post =
          "POST /api/cmd HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      while (!stop) {
        c.received().clear();
        c.send(post);
        if (c.readUntil("{\"queued\":true}", 5s).find("queued") == std::string::npos) return;
        ++commands;
      }
    });
  std::this_thread::sleep_for(1s);  // the generators take up the pace

  constexpr int kThreads = 4, kEach = 40;
  std::atomic<int> clients{0}, withRecords{0}, duplicates{0}, backwards{0};
  std::atomic<std::uint64_t> records{0};
  std::vector<std::thread> joiners;
  for (int t = 0; t < kThreads; ++t)
    joiners.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Conn c(server.port());
        c.send(kStreamRequest);
        // The replay and some live records (until the read has taken 150 ms).
        const auto start = Clock::now();
        while (Clock::now() - start < 150ms) c.readUntil("\x01never", 20ms);
        const auto seqs = seqsOf(c.received());
        ++clients;
        if (seqs.size() > 512) ++withRecords;  // got past the replay
        records += seqs.size();
        for (std::size_t k = 1; k < seqs.size(); ++k) {
          if (seqs[k] == seqs[k - 1]) ++duplicates;
          if (seqs[k] < seqs[k - 1]) ++backwards;
          if (seqs[k] <= seqs[k - 1])
            std::printf("client %d: seq %llu after %llu\n", clients.load(),
                        static_cast<unsigned long long>(seqs[k]),
                        static_cast<unsigned long long>(seqs[k - 1]));
        }
      }
    });
  for (auto& j : joiners) j.join();
  stop = true;
  for (auto& p : posters) p.join();

  EXPECT_EQ(clients, kThreads * kEach);
  EXPECT_GE(withRecords, kThreads * kEach / 2);  // the seam was crossed, not just the replay
  EXPECT_GT(commands, 100);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(backwards, 0);
  std::printf(
      "[ figure ] %d clients joined at multiplier 50000 beside %d commands: %llu records seen, "
      "%d duplicated, %d backwards\n",
      clients.load(), commands.load(), static_cast<unsigned long long>(records.load()),
      duplicates.load(), backwards.load());
}

}  // namespace
}  // namespace bb

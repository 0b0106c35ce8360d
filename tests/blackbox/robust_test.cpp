// Hostile clients against the real binary: oversized and malformed requests, huge bodies,
// stalled heads at the real limit, descriptor exhaustion, churn of vanishing stream clients and
// the cost of idle ones. Figures are printed as "[ figure ]" lines.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "records.hpp"
#include "support/suite_server.hpp"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t openDescriptors(int pid) {
  std::size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A raw client socket from a chosen loopback source address, so that tens of thousands of
// short connections do not run out of ephemeral ports. Returns -1 on failure.
int connectFrom(std::uint16_t port, int sourceHost) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(sourceHost));
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until needle arrives, the peer closes or the time passes; true when the needle came.
bool readUntil(int fd, std::string& buf, std::string_view needle,
               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buf.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[16384];
    const auto n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

void resetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The server under a descriptor limit: fork, set the limit, exec.
struct LimitedServer {
  int pid = -1;
  std::uint16_t port = 0;
  LimitedServer(rlim_t soft, rlim_t hard) {
    port = freePort();
    const std::string portText = std::to_string(port);
    pid = fork();
    if (pid == 0) {
      const rlimit lim{soft, hard};
      setrlimit(RLIMIT_NOFILE, &lim);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(ORVANEL_SERVER_BIN, ORVANEL_SERVER_BIN, "--port", portText.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const bool up = eventually(
        [&] {
          const int fd = connectFrom(port, 1);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        20s);
    if (!up) throw std::runtime_error("limited server did not start");
  }
  ~LimitedServer() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool alive() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
};

// The soft and hard limits on open files of a process.
std::pair<long, long> fileLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  long soft = -1, hard = -1;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0)
      std::sscanf(line.c_str() + 14, "%ld %ld", &soft, &hard);
  return {soft, hard};
}

class Robust : public testsupport::SuiteServer<Server> {};

// Oversized and malformed heads get their status and a closed connection; a stream client and
// a kept-alive client beside them carry on undisturbed.
TEST_F(Robust, OversizedAndMalformedHeadsAreRefusedAndCloseOnlyTheirConnection) {
  Conn stream(server->port());
  stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(stream.readUntil(": connected\n\n").find(": connected"), std::string::npos);
  Conn keptAlive(server->port());

  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 300; ++i)
    manyHeaders += "X-Header-" + std::to_string(i) + ": 0123456789abcdef0123456789\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"one huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"many headers", manyHeaders + "\r\n", 431},
      {"huge target", "GET /" + std::string(10000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      // Far more than the limit, still coming after the refusal: the reply must survive it.
      {"endless head", "GET / HTTP/1.1\r\nX-Endless: " + std::string(400000, 'e'), 431},
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/7.1\r\nHost: x\r\n\r\n", 400},
      {"space in header name", "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"control byte in value", std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"), 400},
      {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"target without path", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Conn conn(server->port());
    conn.send(c.bytes);
    const auto got = conn.readUntil("\r\n\r\n", 5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.name << " -> " << got.substr(0, 60);
    EXPECT_TRUE(conn.closedWithin(5s)) << c.name;
  }

  keptAlive.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(keptAlive.readUntil("</html>").find("HTTP/1.1 200 OK"), std::string::npos);
  // Records keep flowing to the stream client (one every 700 ms or so, or a ping).
  stream.received().clear();
  EXPECT_FALSE(stream.readUntil("\n\n", 12s).empty());
}

// A declared length over the ceiling is refused at once, whether or not the client goes on
// sending; a chunked body is refused once it passes the ceiling. The server's memory stays put.
TEST_F(Robust, BodiesOverTheCeilingAreRefusedUnread) {
  const long before = rssKiB(server->pid());
  {
    Conn c(server->port());
    // The whole 100 MB is sent, by a thread, while the reply is awaited.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      c.send("POST /api/cmd HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n");
      const std::string chunk(1 << 20, 'b');
      for (int i = 0; i < 100 && !stop; ++i) c.send(chunk);
    });
    const auto got = c.readUntil("\r\n\r\n", 10s);
    stop = true;
    sender.join();
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 80);
  }
  {
    Conn c(server->port());
    c.send("POST /api/cmd HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
    for (int i = 0; i < 64; ++i) c.send(chunk);  // 1 MiB in 16 KiB chunks
    const auto got = c.readUntil("\r\n\r\n", 10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 80);
    EXPECT_TRUE(c.closedWithin(10s));
  }
  const long after = rssKiB(server->pid());
  std::printf(
      "[ figure ] server RSS %ld KiB before, %ld KiB after refusing 100 MB and 1 MiB "
      "bodies\n",
      before, after);
  if (!kSanitized) {
    EXPECT_LT(after - before, 32 * 1024);
  }
}

// At the real limit: a thousand connections stalled inside their request line do not hold up
// a normal request, and are all closed once 30 seconds have passed.
TEST_F(Robust, StalledHeadsAreClosedAtTheRealLimit) {
  Server fresh;
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 1000; ++i) {
    stalled.push_back(std::make_unique<Conn>(fresh.port()));
    stalled.back()->send("GET /stall");
  }
  const auto opened = Clock::now();
  const auto sent = Clock::now();
  const auto r = request(fresh.port(), "GET", "/x");
  const auto served = Clock::now() - sent;
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(served, 10s);

  // None before the limit (a few seconds' allowance for our own lateness)...
  std::this_thread::sleep_for(25s - (Clock::now() - opened));
  std::size_t early = 0;
  for (auto& c : stalled)
    if (c->closedWithin(0ms)) ++early;
  EXPECT_EQ(early, 0u);
  // ...and every one soon after it.
  std::size_t closed = 0;
  for (auto& c : stalled)
    if (c->closedWithin(
            std::chrono::duration_cast<std::chrono::milliseconds>(45s - (Clock::now() - opened))))
      ++closed;
  const auto last = Clock::now() - opened;
  EXPECT_EQ(closed, stalled.size());
  std::printf(
      "[ figure ] request served in %.3f s beside 1000 stalled heads; all %zu closed "
      "%.2f s after opening (limit 30 s)\n",
      seconds(served), closed, seconds(last));
}

// Under a hard limit of 64 descriptors the server raises its soft limit to it, accepts until
// descriptors run out, keeps running, and serves the waiting clients once some close.
TEST_F(Robust, RunningOutOfDescriptorsOnlyDelaysAccepting) {
  LimitedServer s(32, 64);
  EXPECT_EQ(fileLimits(s.pid), std::make_pair(64L, 64L));

  std::vector<int> hogs;
  for (int i = 0; i < 120; ++i) {
    const int fd = connectFrom(s.port, 2);
    if (fd >= 0) hogs.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return openDescriptors(s.pid) >= 60; }, 10s))
      << openDescriptors(s.pid);
  const auto held = openDescriptors(s.pid);
  const int waiting = connectFrom(s.port, 3);
  ASSERT_GE(waiting, 0);
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(waiting, get.data(), get.size(), MSG_NOSIGNAL);
  std::string reply;
  EXPECT_FALSE(readUntil(waiting, reply, "\r\n\r\n", 1s)) << "not exhausted: " << reply;
  std::this_thread::sleep_for(1s);  // several rounds of failing accepts
  EXPECT_TRUE(s.alive());

  for (int fd : hogs) close(fd);
  EXPECT_TRUE(readUntil(waiting, reply, "\r\n\r\n", 10s));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 60);
  close(waiting);
  EXPECT_TRUE(s.alive());
  std::printf(
      "[ figure ] hard limit 64: server held %zu descriptors at exhaustion and served "
      "the waiting client once others closed\n",
      held);
}

// Tens of thousands of stream clients that vanish abruptly (reset at once, half-close, reset or
// close in the middle of the replay) leave no descriptor behind, and memory returns to where
// it stood.
TEST_F(Robust, ChurnOfVanishingStreamClientsLeavesNothingBehind) {
  int total = kSanitized ? 4000 : 20000;
  if (const char* env = std::getenv("ROBUST_CHURN_CLIENTS")) total = std::atoi(env);
  Server fresh;
  // Fast mode fills the window, so that the replay is long enough to be cut in the middle.
  request(fresh.port(), "POST", "/api/fast", R"({"fast":true,"mul":60})");
  std::this_thread::sleep_for(3s);

  const auto churn = [&](int count, int salt) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        const std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
        for (int i = t; i < count; i += 4) {
          const int fd = connectFrom(fresh.port(), 10 + (i + salt) % 200);
          if (fd < 0) {
            ++failed;
            continue;
          }
          send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          std::string buf;
          switch (i % 4) {
            case 0:  // reset straight after the request
              resetClose(fd);
              break;
            case 1:  // half-close after the first frame, then wait for the server's close
              readUntil(fd, buf, ": connected\n\n", 5s);
              shutdown(fd, SHUT_WR);
              readUntil(fd, buf, "\x01never", 5s);
              close(fd);
              break;
            case 2:  // reset in the middle of the replay
              readUntil(fd, buf, "\"seq\":", 5s);
              resetClose(fd);
              break;
            default:  // close with the replay unread
              readUntil(fd, buf, ": connected", 5s);
              close(fd);
          }
        }
      });
    for (auto& th : threads) th.join();
    return failed.load();
  };

  churn(2000, 0);  // warm-up: the allocator's pools and the loops' reactors reach their size
  ASSERT_TRUE(eventually([&] { return openDescriptors(fresh.pid()) <= 16; }, 20s));
  const auto fdsBefore = openDescriptors(fresh.pid());
  const long rssBefore = rssKiB(fresh.pid());
  // Two rounds: memory the first round leaves with the allocator is reused by the second, while
  // anything leaked per client would grow again.
  long rssAfter[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    const auto started = Clock::now();
    EXPECT_EQ(churn(total, 7 + round), 0);
    const auto took = Clock::now() - started;
    EXPECT_TRUE(eventually([&] { return openDescriptors(fresh.pid()) <= fdsBefore; }, 30s))
        << openDescriptors(fresh.pid()) << " descriptors, " << fdsBefore << " before";
    std::this_thread::sleep_for(1s);
    rssAfter[round] = rssKiB(fresh.pid());
    std::printf(
        "[ figure ] churn round %d: %d stream clients in %.1f s; descriptors %zu before, "
        "%zu after; RSS %ld KiB before, %ld KiB after\n",
        round + 1, total, seconds(took), fdsBefore, openDescriptors(fresh.pid()),
        round == 0 ? rssBefore : rssAfter[0], rssAfter[round]);
  }
  if (!kSanitized) {
    EXPECT_LT(rssAfter[0] - rssBefore, 16 * 1024);
    // The allocator may keep some pages from a busy round (a few tens of bytes per client); a
    // subscriber or coroutine left behind per client would cost kilobytes each, 20+ MiB here.
    EXPECT_LT(rssAfter[1] - rssAfter[0], 8 * 1024);
  }
  // The server still serves.
  EXPECT_EQ(request(fresh.port(), "GET", "/x").status, 200);
}

// Posts the bodies to /api/cmd on one kept-alive connection, a batch at a time, and returns
// the reply statuses in order (0 for a reply that never came).
std::vector<int> postPipelined(std::uint16_t port, const std::vector<std::string>& bodies) {
  Conn c(port);
  std::vector<int> statuses;
  constexpr std::size_t kBatch = 200;
  std::string buf;
  for (std::size_t at = 0; at < bodies.size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, bodies.size() - at);
    std::string out;
    for (std::size_t i = at; i < at + n; ++i)
      out += "POST /api/cmd HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
    c.send(out);
    const auto deadline = Clock::now() + 20s;
    std::size_t got = 0;
    while (got < n && Clock::now() < deadline) {
      // One whole reply at the front of buf: its head, then Content-Length bytes.
      const auto headEnd = buf.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto lenAt = buf.find("Content-Length: ");
        const std::size_t len = lenAt < headEnd ? std::stoul(buf.substr(lenAt + 16)) : 0;
        if (buf.size() >= headEnd + 4 + len) {
          statuses.push_back(std::stoi(buf.substr(9, 3)));
          buf.erase(0, headEnd + 4 + len);
          ++got;
          continue;
        }
      }
      pollfd p{c.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char tmp[65536];
      const auto k = recv(c.fd(), tmp, sizeof tmp, 0);
      if (k <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(k));
    }
    statuses.resize(at + n, 0);
  }
  return statuses;
}

// Retries a command until it is accepted; the seconds that took, or a negative value.
double secondsUntilAccepted(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    if (request(port, "POST", "/api/cmd", R"({"op":"LATER"})").status == 200)
      return seconds(Clock::now() - start);
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

// The cap on pending acknowledgements filled at a tiny multiplier frees itself once the speed
// is sane: each pending acknowledgement is due within its delay at the new multiplier (2 to
// 5 s at 1), counted from when it was taken, and every one of them is published.
TEST_F(Robust, PendingAcknowledgementsFollowTheSpeedAndFreeTheCap) {
  Server fresh;
  ASSERT_EQ(request(fresh.port(), "POST", "/api/fast", R"({"mul":1e-300})").status, 200);
  std::vector<std::string> bodies;
  for (int i = 0; i < 10'000; ++i)
    bodies.push_back(R"({"op":"FILL","body":")" + std::to_string(i) + "\"}");
  auto start = Clock::now();
  const auto statuses = postPipelined(fresh.port(), bodies);
  const double fill = seconds(Clock::now() - start);
  ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10'000);
  auto r = request(fresh.port(), "POST", "/api/cmd", R"({"op":"ONE_TOO_MANY"})");
  ASSERT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "too many pending commands\n");

  // Nothing is acknowledged at 1e-300; back at real time, all of them within 5 s of being taken.
  Stream stream(fresh.port());
  stream.read(200ms);
  start = Clock::now();
  ASSERT_EQ(request(fresh.port(), "POST", "/api/fast", R"({"fast":false})").status, 200);
  std::vector<bool> seen(bodies.size());
  std::size_t distinct = 0, dropped = 0;
  std::uint64_t lastSeq = 0;
  double lastAck = 0;
  stream.read(12s, [&](const Record& rec) {
    // Records this client lost (its queue of 256 overflowed) show as gaps in seq.
    if (lastSeq != 0 && rec.seq > lastSeq + 1) dropped += rec.seq - lastSeq - 1;
    lastSeq = rec.seq;
    if (rec.type != "CMD_ACK" || rec.text("cmd") != "FILL") return false;
    const auto i = std::stoul(rec.text("body"));
    if (i < seen.size() && !seen[i]) {
      seen[i] = true;
      ++distinct;
    }
    lastAck = seconds(rec.received - start);
    const double delay = rec.number("delay");
    EXPECT_GE(delay, 2);
    EXPECT_LE(delay, std::max(5.0, fill + 1) + 0.01);
    return distinct + dropped >= seen.size();
  });
  const double accepted = secondsUntilAccepted(fresh.port(), 10s);
  std::printf(
      "[ figure ] 10000 commands pending at multiplier 1e-300 (filled in %.2f s): after "
      "{\"fast\":false} %zu acknowledgements seen on a stream and %zu records lost to its "
      "queue, the last %.2f s after the change; a new command accepted %.2f s after the last\n",
      fill, distinct, dropped, lastAck, accepted);
  EXPECT_GE(accepted, 0) << "the cap never freed";
  // A slow build on a busy machine can let the client's queue overflow; the records it lost
  // were published all the same, and the places counted below show every one came back.
  EXPECT_GE(distinct + dropped, seen.size());
  EXPECT_LE(lastAck, std::max(5.0, fill + 1) + 2);

  // Every place came back: the full 10,000 fit again.
  ASSERT_EQ(request(fresh.port(), "POST", "/api/fast", R"({"mul":1e-300})").status, 200);
  std::this_thread::sleep_for(6s);  // and the one accepted above has gone out too
  const auto again = postPipelined(fresh.port(), bodies);
  EXPECT_EQ(std::count(again.begin(), again.end(), 200), 10'000);
  EXPECT_EQ(request(fresh.port(), "POST", "/api/cmd", R"({"op":"X"})").status, 503);
}

// Commands of the longest texts meet the byte bound before the count: the memory the cap can
// hold stays a few MiB, where 10,000 commands of 64 KiB each would have held gigabytes.
TEST_F(Robust, PendingAcknowledgementsAreBoundedInBytes) {
  Server fresh;
  ASSERT_EQ(request(fresh.port(), "POST", "/api/fast", R"({"mul":1e-300})").status, 200);
  ASSERT_EQ(request(fresh.port(), "POST", "/api/cmd", R"({"op":"WARM_UP"})").status, 200);
  std::this_thread::sleep_for(300ms);
  const long before = rssKiB(fresh.pid());
  // 256 bytes each: the op as 256 `<`, the body as 85 invalid bytes (255 bytes as U+FFFD) and
  // one more.
  const std::string body =
      R"({"op":")" + std::string(256, '<') + R"(","body":")" + std::string(85, '\xFF') + "x\"}";
  const std::vector<std::string> bodies(10'000, body);
  const auto statuses = postPipelined(fresh.port(), bodies);
  const auto taken = std::count(statuses.begin(), statuses.end(), 200);
  const auto refused = std::count(statuses.begin(), statuses.end(), 503);
  std::this_thread::sleep_for(300ms);
  const long after = rssKiB(fresh.pid());
  std::printf(
      "[ figure ] commands with op and body of 256 bytes at multiplier 1e-300: %ld pending, %ld "
      "refused with 503; RSS %ld -> %ld KiB, %.0f bytes per pending command\n",
      static_cast<long>(taken), static_cast<long>(refused), before, after,
      static_cast<double>(after - before) * 1024.0 / static_cast<double>(taken));
  EXPECT_EQ(taken + refused, 10'000);
  EXPECT_GT(taken, 6'000);
  EXPECT_LT(taken, 7'500);
  // Accepted until the bound, refused from then on.
  EXPECT_TRUE(
      std::all_of(statuses.begin(), statuses.begin() + taken, [](int s) { return s == 200; }));
  if (!kSanitized) {
    EXPECT_LT(after - before, 16 * 1024);
  }
  // Back at real time the cap frees itself.
  ASSERT_EQ(request(fresh.port(), "POST", "/api/fast", R"({"fast":false})").status, 200);
  EXPECT_GE(secondsUntilAccepted(fresh.port(), 10s), 0) << "the cap never freed";
}

// What an idle stream client costs the server in resident memory.
TEST_F(Robust, IdleStreamClientsCostLittle) {
  Server fresh;
  int clients = 5000;
  if (const char* env = std::getenv("ROBUST_IDLE_CLIENTS")) clients = std::atoi(env);
  const std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  // A few warm-up clients first, so that the loops' own start-up costs are not counted.
  for (int i = 0; i < 4; ++i) {
    const int fd = connectFrom(fresh.port(), 5);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string buf;
    readUntil(fd, buf, ": connected\n\n", 5s);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long before = rssKiB(fresh.pid());
  for (int i = 0; i < clients; ++i) {
    const int fd = connectFrom(fresh.port(), 20 + i % 100);
    ASSERT_GE(fd, 0);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (std::size_t i = 4; i < fds.size(); ++i) {
    std::string buf;
    ASSERT_TRUE(readUntil(fds[i], buf, ": connected\n\n", 10s)) << i;
  }
  std::this_thread::sleep_for(500ms);
  const long after = rssKiB(fresh.pid());
  const double perClient = static_cast<double>(after - before) * 1024.0 / clients;
  std::printf("[ figure ] %d idle stream clients: RSS %ld -> %ld KiB, %.0f bytes per client\n",
              clients, before, after, perClient);
  if (!kSanitized) {
    EXPECT_LT(perClient, 16 * 1024);
  }
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace bb

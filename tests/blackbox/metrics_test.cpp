// GET /metrics on the real binary: the text passes promtool, and the values move as the
// server works (commands by result, streams, frames and the records dropped for a stalled
// client, the probe's figures).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "harness.hpp"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

// The samples of a scrape, by series ("name" or "name{labels}").
std::map<std::string, double> scrape(std::uint16_t port) {
  const auto r = request(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200) << r.head;
  std::map<std::string, double> samples;
  std::size_t at = 0;
  while (at < r.body.size()) {
    const auto end = r.body.find('\n', at);
    const auto line = r.body.substr(at, end - at);
    at = end == std::string::npos ? r.body.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// Polls until pred holds for a scrape, or the time is up; returns the last scrape.
template <class Pred>
std::map<std::string, double> scrapeUntil(std::uint16_t port, Pred pred,
                                          std::chrono::seconds limit = 20s) {
  const auto until = Clock::now() + limit;
  auto s = scrape(port);
  while (!pred(s) && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    s = scrape(port);
  }
  return s;
}

std::string findPromtool() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + "promtool";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

TEST(Metrics, ScrapePassesPromtool) {
  const auto promtool = findPromtool();
  if (promtool.empty())
    GTEST_SKIP() << "promtool not found (Debian package prometheus; scripts/install-deps.sh "
                    "--test installs it)";
  Server server;
  // Something in every family: a stream, commands of each result, a speed change.
  Conn stream(server.port());
  stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(stream.readUntil(": connected").find(": connected"), std::string::npos);
  request(server.port(), "POST", "/api/cmd", R"({"op":"PING"})");
  request(server.port(), "POST", "/api/cmd", "nope");
  request(server.port(), "POST", "/api/cmd", R"({"op":"X"})",
          {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"});
  request(server.port(), "POST", "/api/fast", R"({"fast":true,"mul":100})");
  std::this_thread::sleep_for(300ms);

  const auto r = request(server.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  char name[] = "/tmp/orvanel-metrics-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(name, std::ios::binary) << r.body;
  const std::string cmd = promtool + " check metrics < " + name + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (const auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  std::remove(name);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n" << r.body;
  EXPECT_EQ(out, "") << r.body;  // no lint problem either
}

TEST(Metrics, CommandsCountedByResult) {
  Server server;
  const auto port = server.port();
  const auto before = scrape(port);
  // Paused: every accepted command stays pending.
  ASSERT_EQ(request(port, "POST", "/api/fast", R"({"fast":true,"mul":1e-300})").status, 200);
  const std::string tooLong = R"({"op":")" + std::string(257, 'x') + "\"}";
  const struct {
    std::string method, body;
    std::vector<std::string> headers;
    int status;
  } requests[] = {
      {"POST", R"({"op":"SET_MODE","body":"SAFE"})", {}, 200},
      {"POST", R"({"op":"RECORD"})", {}, 200},
      {"POST", "{", {}, 400},
      {"POST", tooLong, {}, 400},
      {"GET", "", {}, 405},
      {"POST", R"({"op":"X"})", {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"}, 403},
  };
  for (const auto& q : requests)
    ASSERT_EQ(request(port, q.method, "/api/cmd", q.body, q.headers).status, q.status) << q.body;
  const auto after = scrape(port);
  const auto delta = [&](const std::string& series) {
    return after.at(series) - before.at(series);
  };
  EXPECT_EQ(delta("orvanel_commands_total{result=\"accepted\"}"), 2);
  EXPECT_EQ(delta("orvanel_commands_total{result=\"bad\"}"), 3);
  EXPECT_EQ(delta("orvanel_commands_total{result=\"refused\"}"), 1);
  EXPECT_EQ(delta("orvanel_fast_mode_changes_total"), 1);
  EXPECT_EQ(after.at("orvanel_pending_acks"), 2);
  // The first scrape, the speed change and the two commands; the four refusals.
  EXPECT_EQ(delta("orvanel_http_requests_total{class=\"2xx\"}"), 4);
  EXPECT_EQ(delta("orvanel_http_requests_total{class=\"4xx\"}"), 4);
  EXPECT_EQ(delta("orvanel_http_requests_total{class=\"5xx\"}"), 0);
  // The probe's figures, and the speed now in force.
  EXPECT_EQ(after.at("orvanel_sim_speed"), 1e-300);
  EXPECT_EQ(after.at("orvanel_sim_fast_mode"), 1);
  EXPECT_EQ(after.at("orvanel_probe_mode{mode=\"NORMAL\"}"), 1);
  EXPECT_EQ(after.at("orvanel_probe_mode{mode=\"SAFE\"}"), 0);
  EXPECT_GT(after.at("orvanel_probe_rtg_watts"), 469);
  EXPECT_LE(after.at("orvanel_probe_rtg_watts"), 470);
  const double km = after.at("orvanel_probe_distance_km");
  EXPECT_GE(km, 2.4e10);
  EXPECT_NEAR(after.at("orvanel_probe_light_time_seconds"), km / 299792.458, 1e-6);
  EXPECT_EQ(after.at("orvanel_build_info{version=\"2.0\"}"), 1);
  EXPECT_GT(after.at("orvanel_uptime_seconds"), before.at("orvanel_uptime_seconds"));
}

// A client that stops reading loses records once its queue is full, and the drop counter says
// so; a reading client meanwhile gets frames. Both are counted as connected until they leave.
TEST(Metrics, StreamsFramesAndDropsMove) {
  Server server;
  const auto port = server.port();
  const std::string streams = "orvanel_stream_clients{ids=\"false\"}";
  EXPECT_EQ(scrape(port).at(streams), 0);
  // Health reports of about 3 KB (a command of the longest text) fill a stalled client's
  // socket buffers quickly.
  const std::string text(256, '<');
  ASSERT_EQ(request(port, "POST", "/api/cmd", R"({"op":")" + text + R"(","body":")" + text + "\"}")
                .status,
            200);
  auto reader = std::make_unique<Conn>(port);
  reader->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(reader->readUntil(": connected").find(": connected"), std::string::npos);
  auto stalled = std::make_unique<Conn>(port, "127.0.0.1", 4096);
  stalled->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto s = scrapeUntil(port, [&](const auto& m) { return m.at(streams) == 2; });
  EXPECT_EQ(s.at(streams), 2);
  EXPECT_EQ(s.at("orvanel_records_dropped_total"), 0);

  ASSERT_EQ(request(port, "POST", "/api/fast", R"({"fast":true,"mul":2000})").status, 200);
  const auto started = Clock::now();
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) {
      reader->received().clear();
      reader->readUntil("\x01", 100ms);
    }
  });
  s = scrapeUntil(port, [](const auto& m) { return m.at("orvanel_records_dropped_total") > 0; });
  done = true;
  drain.join();
  std::printf("[ figure ] first drop for the stalled client after %.2f s\n",
              seconds(Clock::now() - started));
  EXPECT_GT(s.at("orvanel_records_dropped_total"), 0);
  const double published = s.at("orvanel_records_published_total{type=\"HEALTH\"}") +
                           s.at("orvanel_records_published_total{type=\"ATTITUDE\"}");
  EXPECT_GT(published, 256);
  // The reader takes every record; the stalled client at least its replay.
  EXPECT_GT(s.at("orvanel_frames_written_total"), published);
  EXPECT_GE(s.at("orvanel_records_published_total{type=\"CMD_ACK\"}"), 1);

  reader.reset();
  stalled.reset();
  s = scrapeUntil(port, [&](const auto& m) { return m.at(streams) == 0; });
  EXPECT_EQ(s.at(streams), 0);
  EXPECT_EQ(s.at("orvanel_stream_clients{ids=\"true\"}"), 0);
}

// A client with ids is counted under its own label, and when it stops reading it loses nothing:
// its stream is ended (after its queue overflowed, or, with its socket full, as stalled) instead
// of records being dropped for it.
TEST(Metrics, StalledClientWithIdsIsEndedNotDropped) {
  Server server;
  const auto port = server.port();
  const std::string withIds = "orvanel_stream_clients{ids=\"true\"}";
  auto stalled = std::make_unique<Conn>(port, "127.0.0.1", 4096);
  stalled->send("GET /events?ids=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto s = scrapeUntil(port, [&](const auto& m) { return m.at(withIds) == 1; });
  EXPECT_EQ(s.at(withIds), 1);
  EXPECT_EQ(s.at("orvanel_stream_clients{ids=\"false\"}"), 0);

  ASSERT_EQ(request(port, "POST", "/api/fast", R"({"fast":true,"mul":2000})").status, 200);
  const auto ended = [](const auto& m) {
    return m.at("orvanel_streams_closed_overflow_total") +
           m.at("orvanel_streams_closed_stalled_total");
  };
  s = scrapeUntil(
      port, [&](const auto& m) { return ended(m) > 0; }, 30s);
  EXPECT_EQ(ended(s), 1);
  EXPECT_EQ(s.at("orvanel_records_dropped_total"), 0);
  s = scrapeUntil(port, [&](const auto& m) { return m.at(withIds) == 0; });
  EXPECT_EQ(s.at(withIds), 0);
}

TEST(Metrics, MethodsAndHead) {
  Server server;
  Conn c(server.port());
  c.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto raw = c.readAll();
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: "), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");  // the head alone
  const auto post = request(server.port(), "POST", "/metrics", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "GET only\n");
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  // Only the exact path: anything below it is the console page, as before.
  EXPECT_EQ(request(server.port(), "GET", "/metrics/x").header("Content-Type"),
            "text/html; charset=utf-8");
}

}  // namespace
}  // namespace bb

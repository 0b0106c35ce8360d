// The edge (orvanel_edge) as viewers and operators meet it, with real processes: a redis-server
// on a free loopback port, the origin writing every record into it, edges reading it, and nginx
// in front of two edges. A viewer of an edge gets the origin's bytes; when Redis stalls, goes
// away or loses its data, or the origin starts a new run, the viewer never skips or repeats a
// record without a reset event saying so; and one viewer that stops reading slows no other.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "records.hpp"
#include "redis/connection.hpp"
#include "redis/stream_entry.hpp"
#include "redis_server.hpp"

extern char** environ;

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

#define REQUIRE_REDIS_SERVER()                                                        \
  if (it::RedisServer::binary().empty())                                              \
  GTEST_SKIP() << "redis-server is not installed (Debian package redis-server); the " \
                  "edge tests need a real one"

const std::string kKey = "test:edge";

double wallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the processes ------------------------------------------------------------------------

std::string redisArg(const it::RedisServer& redis) {
  return "127.0.0.1:" + std::to_string(redis.port());
}

// The origin writing into `redis`; on `port` when given (a restart where the last one was).
std::unique_ptr<Server> startOrigin(const it::RedisServer& redis, std::uint16_t port = 0) {
  return std::make_unique<Server>(
      ORVANEL_SERVER_BIN, std::vector<std::string>{"-redis", redisArg(redis), "-redis-key", kKey},
      port);
}

std::unique_ptr<Server> startEdge(const it::RedisServer& redis, std::uint16_t originPort) {
  return std::make_unique<Server>(
      ORVANEL_EDGE_BIN, std::vector<std::string>{"-redis", redisArg(redis), "-origin",
                                                 "http://127.0.0.1:" + std::to_string(originPort),
                                                 "-redis-key", kKey});
}

void setSpeed(std::uint16_t port, int mul) {
  const auto r =
      request(port, "POST", "/api/fast", R"({"fast":true,"mul":)" + std::to_string(mul) + "}",
              {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
}

// Redis, the origin at multiplier `mul` (10: about 22 records a second) and `edges` edges.
struct Processes {
  explicit Processes(std::size_t edges, bool keepData = false, int mul = 10) : redis(keepData) {
    origin = startOrigin(redis);
    setSpeed(origin->port(), mul);
    for (std::size_t i = 0; i < edges; ++i) this->edges.push_back(startEdge(redis, origin->port()));
  }
  std::uint16_t edgePort(std::size_t i = 0) const { return edges.at(i)->port(); }

  it::RedisServer redis;
  std::unique_ptr<Server> origin;
  std::vector<std::unique_ptr<Server>> edges;
};

// The value of an unlabelled metric (or one given with its labels), -1 when absent.
double metric(std::uint16_t port, const std::string& name) {
  const auto body = request(port, "GET", "/metrics").body;
  const auto at = body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::strtod(body.c_str() + at + name.size() + 2, nullptr);
}

struct Newest {
  std::string run;
  std::uint64_t seq = 0;
};

// The run and the newest record's number, from a history reply.
Newest newest(std::uint16_t port) {
  const auto id = request(port, "GET", "/api/history?limit=0").header("X-Last-Event-ID");
  const auto dash = id.rfind('-');
  if (dash == std::string::npos) return {};
  return {id.substr(0, dash), std::stoull(id.substr(dash + 1))};
}

Newest waitForNewest(std::uint16_t port, std::uint64_t atLeast, Ms timeout = Ms(15'000)) {
  const auto deadline = Clock::now() + timeout;
  auto n = newest(port);
  while (n.seq < atLeast && Clock::now() < deadline) {
    std::this_thread::sleep_for(Ms(50));
    n = newest(port);
  }
  return n;
}

// The records of the stream in Redis, oldest first.
std::vector<orvanel::redis::StreamEntry> logEntries(const it::RedisServer& redis) {
  std::string error;
  auto c = orvanel::redis::Connection::open({"127.0.0.1", redis.port()}, Ms(1000), Ms(5000), error);
  if (!c) throw std::runtime_error("cannot connect to read the stream: " + error);
  std::vector<orvanel::redis::StreamEntry> entries;
  const auto range = c->command({"XRANGE", kKey, "-", "+"});
  if (!range || !orvanel::redis::decodeEntries(*range, entries))
    throw std::runtime_error("cannot read the stream");
  return entries;
}

// ---- viewers ------------------------------------------------------------------------------

struct Seen {
  Event e;
  double wallMs = 0;  // when the read that brought it returned
  bool isReset() const { return e.event == "reset"; }
  bool isRecord() const { return e.event.empty() && e.seq > 0; }
  std::string run() const { return e.id.substr(0, e.id.rfind('-')); }
};

// A stream read in short slices, every event stamped with the wall clock as it came.
class Viewer {
 public:
  explicit Viewer(std::uint16_t port, std::vector<std::string> headers = {},
                  const std::string& target = "/events?ids=1")
      : reader_(port, target, headers) {}

  void pump(Ms slice) {
    for (auto& e : reader_.read(slice, [](const Event&) { return false; }))
      seen_.push_back({std::move(e), wallMs()});
  }
  const std::vector<Seen>& seen() const { return seen_; }
  std::vector<Seen> records() const {
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.isRecord()) out.push_back(s);
    return out;
  }
  std::size_t resets() const {
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.isReset(); }));
  }
  std::uint64_t lastSeq() const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (it->isRecord()) return it->e.seq;
    return 0;
  }
  bool closed() const { return reader_.closed(); }
  const EventReader& reader() const { return reader_; }

 private:
  EventReader reader_;
  std::vector<Seen> seen_;
};

// Reads every viewer in turn until `done` holds or the time is up; whether it held.
template <class Pred>
bool pumpAll(const std::vector<Viewer*>& viewers, Ms timeout, Pred done) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto* v : viewers) v->pump(Ms(10));
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
  }
}
void pumpFor(const std::vector<Viewer*>& viewers, Ms time) {
  pumpAll(viewers, time, [] { return false; });
}

// Where a viewer's events go wrong: a record that is not the one after the record before it
// with no reset between them (a silent gap, or going back), or a record (run and seq) twice.
std::vector<std::string> breaks(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  std::set<std::string> ids;
  const Seen* prev = nullptr;
  bool resetSince = false;
  for (const auto& s : seen) {
    if (s.isReset()) {
      resetSince = true;
      continue;
    }
    if (!s.isRecord()) {
      out.push_back("an event that is neither a record nor a reset: " + s.e.data);
      continue;
    }
    if (!ids.insert(s.e.id).second) out.push_back("record " + s.e.id + " twice");
    if (prev && !resetSince && s.e.seq != prev->e.seq + 1)
      out.push_back("from " + std::to_string(prev->e.seq) + " to " + std::to_string(s.e.seq) +
                    " with no reset between");
    prev = &s;
    resetSince = false;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The complete frames of a stream's body that carry a record, by its seq.
std::map<std::uint64_t, std::string> recordFrames(const std::string& body) {
  std::map<std::uint64_t, std::string> out;
  const std::string tag = "data: {\"seq\":";
  for (std::size_t at = 0;;) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) return out;
    const auto frame = body.substr(at, end + 2 - at);
    at = end + 2;
    const auto data = frame.find(tag);
    if (data != std::string::npos)
      out[std::strtoull(frame.c_str() + data + tag.size(), nullptr, 10)] = frame;
  }
}

// ---- nginx in front of edges --------------------------------------------------------------

std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const auto p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Debian's nginx balancing plain HTTP over the edges, as a site in front of them would: HTTP/1.1
// upstream, nothing buffered. One process, ended by its id.
class Nginx {
 public:
  explicit Nginx(const std::vector<std::uint16_t>& upstreams) {
    char name[] = "/tmp/orvanel-edge-nginx-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
    chmod(name, 0755);  // nginx started as root keeps its temporary files as another user
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = freePort();
      std::ofstream(dir_ + "/nginx.conf") << config(upstreams);
      std::vector<std::string> args{findProgram("nginx"), "-p", dir_ + "/",         "-c",
                                    dir_ + "/nginx.conf", "-e", dir_ + "/error.log"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) throw std::runtime_error("cannot start nginx");
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;  // the port was taken meanwhile: another
          break;
        }
        try {
          Conn probe(port_);
          return;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(Ms(10));
        }
      }
    }
    throw std::runtime_error("nginx did not start: " + slurp(dir_ + "/error.log"));
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (Clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(Ms(5));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  std::string errorLog() const { return slurp(dir_ + "/error.log"); }

 private:
  std::string config(const std::vector<std::uint16_t>& upstreams) const {
    std::string servers;
    for (auto p : upstreams) servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    const std::string& d = dir_;
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
           "/nginx.pid;\nerror_log " + d +
           "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
           "  client_body_temp_path " +
           d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
           "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
           "/scgi;\n  upstream edges {\n" + servers +
           "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
           ";\n    location / {\n      proxy_pass http://edges;\n"
           "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
           // The stream ends when its edge goes: the viewer sees the close, not a last chunk.
           "      chunked_transfer_encoding off;\n"
           "      proxy_buffering off;\n      proxy_read_timeout 1h;\n    }\n  }\n}\n";
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// ---- the tests ----------------------------------------------------------------------------

// What a viewer or an operator gets from the edge is what the origin gives: the stream's head
// and frames (plain and with ids, the ids naming the origin's run), the history (the edge's
// reply a prefix of the origin's read just after, or the same refusal), the console page, and
// the replies to commands, which the edge forwards; a command sent through the edge is
// acknowledged on the edge's stream. With the origin gone, a command gets 502.
TEST(Edge, ServesTheOriginsBytesAndForwardsCommands) {
  REQUIRE_REDIS_SERVER();
  Processes s(1);
  const auto origin = s.origin->port(), edge = s.edgePort();

  for (const std::string target : {"/events", "/events?ids=1"}) {
    EventReader atOrigin(origin, target), atEdge(edge, target);
    constexpr std::uint64_t kUpTo = 40;
    for (auto* r : {&atOrigin, &atEdge})
      r->read(Ms(15'000), [&](const Event& e) { return e.seq >= kUpTo; });
    ASSERT_FALSE(atOrigin.head().empty()) << target;
    EXPECT_EQ(atEdge.head(), atOrigin.head()) << target;
    EXPECT_EQ(atEdge.body().rfind(": connected\n\n", 0), 0u) << target;
    const auto fromOrigin = recordFrames(atOrigin.body()), fromEdge = recordFrames(atEdge.body());
    // Both replayed from the first record: nothing has left a window yet.
    ASSERT_FALSE(fromEdge.empty()) << target;
    EXPECT_EQ(fromEdge.begin()->first, 1u) << target;
    EXPECT_EQ(fromOrigin.begin()->first, 1u) << target;
    std::size_t compared = 0;
    for (const auto& [seq, frame] : fromEdge) {
      const auto o = fromOrigin.find(seq);
      if (o == fromOrigin.end()) continue;
      EXPECT_EQ(frame, o->second) << target << " seq " << seq;
      ++compared;
    }
    EXPECT_GE(compared, kUpTo) << target;
    if (target.ends_with("ids=1")) {
      EXPECT_EQ(fromEdge.at(1).rfind("id: ", 0), 0u);
    }
  }

  // The edge's window may trail the origin's by a record or two, never lead it: read first, its
  // reply is the start of the origin's.
  for (const std::string query : {"", "?since=5", "?type=HEALTH&since=2", "?type=ATTITUDE"}) {
    const auto e = request(edge, "GET", "/api/history" + query);
    const auto o = request(origin, "GET", "/api/history" + query);
    ASSERT_EQ(e.status, 200) << query << e.head;
    ASSERT_EQ(o.status, 200) << query << o.head;
    EXPECT_EQ(e.header("Content-Type"), o.header("Content-Type")) << query;
    ASSERT_GT(e.body.size(), 100u) << query << e.body;
    ASSERT_EQ(e.body.back(), ']') << query;
    const auto shared = e.body.substr(0, e.body.size() - 1);
    ASSERT_EQ(o.body.rfind(shared, 0), 0u)
        << query << "\nedge:   " << e.body.substr(0, 300) << "\norigin: " << o.body.substr(0, 300);
    EXPECT_TRUE(o.body[shared.size()] == ',' || o.body[shared.size()] == ']') << query;
  }
  for (const std::string query : {"?since=x", "?limit=1&limit=2", "?bogus=1", "?type="}) {
    const auto e = request(edge, "GET", "/api/history" + query);
    const auto o = request(origin, "GET", "/api/history" + query);
    EXPECT_EQ(o.status, 400) << query;
    EXPECT_EQ(e.status, o.status) << query;
    EXPECT_EQ(e.header("Content-Type"), o.header("Content-Type")) << query;
    EXPECT_EQ(e.body, o.body) << query;
  }

  const auto pageAtEdge = request(edge, "GET", "/"), pageAtOrigin = request(origin, "GET", "/");
  EXPECT_EQ(pageAtEdge.status, 200);
  EXPECT_EQ(pageAtEdge.header("Content-Type"), pageAtOrigin.header("Content-Type"));
  EXPECT_GT(pageAtOrigin.body.size(), 1000u);
  EXPECT_TRUE(pageAtEdge.body == pageAtOrigin.body) << "the console pages differ";

  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
  } commands[] = {
      {"POST", "/api/cmd", "nope", 400},
      {"POST", "/api/cmd", R"({"op":")" + std::string(257, 'o') + R"(","body":"x"})", 400},
      {"POST", "/api/cmd", R"({"op":"PING","body":"both"})", 200},
      {"POST", "/api/fast", R"({"fast":true,"mul":10})", 200},
      {"POST", "/api/fast", R"({"fast":"yes"})", 400},
      {"GET", "/api/cmd", "", 405},
  };
  for (const auto& c : commands) {
    const auto e = request(edge, c.method, c.path, c.body, {"Content-Type: application/json"});
    const auto o = request(origin, c.method, c.path, c.body, {"Content-Type: application/json"});
    const auto what = std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40);
    EXPECT_EQ(o.status, c.status) << what << "\n" << o.head << o.body;
    EXPECT_EQ(e.status, o.status) << what << "\n" << e.head << e.body;
    for (const char* h : {"Content-Type", "X-Content-Type-Options", "Allow"})
      EXPECT_EQ(e.header(h), o.header(h)) << what << " " << h;
    EXPECT_EQ(e.body, o.body) << what;
  }

  // A command through the edge reaches the origin: its acknowledgement (2 to 5 s divided by
  // 10) comes back on the edge's stream.
  EventReader atEdge(edge, "/events?ids=1");
  const auto sent = request(edge, "POST", "/api/cmd", R"({"op":"EDGE_CHECK","body":"via edge"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto isAck = [](const Event& e) {
    return e.data.find("\"type\":\"CMD_ACK\"") != std::string::npos &&
           e.data.find("EDGE_CHECK") != std::string::npos;
  };
  const auto events = atEdge.read(Ms(5000), isAck);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(isAck(events.back())) << "no acknowledgement of the command within 5 s";

  s.origin->signal(SIGTERM);
  ASSERT_TRUE(s.origin->waitForExit(Ms(10'000)).has_value());
  for (const auto& [path, body] :
       {std::pair<std::string, std::string>{"/api/cmd", R"({"op":"PING"})"},
        {"/api/fast", R"({"fast":false})"}}) {
    const auto r = request(edge, "POST", path, body);
    EXPECT_EQ(r.status, 502) << path << "\n" << r.head << r.body;
    EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << path << r.head;
    EXPECT_EQ(r.body.rfind("origin unreachable", 0), 0u) << path << r.body;
  }
}

// Redis stalls or goes away for five seconds and comes back. The origin serves its own viewers
// at full pace meanwhile; the edge's viewer stays connected and, once Redis is back, follows on
// with no record skipped or repeated unless a reset says so. When Redis kept its data there is
// nothing to reset: the viewer continues with the next record, and the stream holds every
// record once, the held-back ones written after the outage. When Redis lost records the edge
// had not read yet (the edge stopped for a moment before Redis was killed), the viewer is told
// with one "records missed" reset and goes on with the records after the loss.
struct Outage {
  const char* name;
  bool keepData;  // Redis started with its append-only file
  void (*down)(it::RedisServer&);
  void (*up)(it::RedisServer&);
  bool mayReset;  // the data is lost: records may be missed, with a reset
  bool edgeLags;  // the edge is stopped (SIGSTOP) for 1.5 s before Redis goes, so it misses some
};

void PrintTo(const Outage& o, std::ostream* out) {
  *out << o.name;
}

class EdgeOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(EdgeOutage, ViewersNeverSkipARecordSilently) {
  REQUIRE_REDIS_SERVER();
  const auto& c = GetParam();
  Processes s(1, c.keepData);
  Viewer atOrigin(s.origin->port()), atEdge(s.edgePort());
  const std::vector<Viewer*> both{&atOrigin, &atEdge};
  ASSERT_TRUE(pumpAll(both, Ms(15'000), [&] { return atEdge.lastSeq() >= 20; }));

  if (c.edgeLags) {
    s.edges[0]->signal(SIGSTOP);
    pumpFor(both, Ms(1500));
  }
  const auto lastBeforeLoss = atEdge.lastSeq();
  const auto downAt = wallMs();
  c.down(s.redis);
  if (c.edgeLags) s.edges[0]->signal(SIGCONT);
  pumpFor(both, Ms(5000));
  c.up(s.redis);
  const auto upAt = wallMs();
  const auto originAtUp = atOrigin.lastSeq();
  const bool caughtUp =
      pumpAll(both, Ms(20'000), [&] { return atEdge.lastSeq() >= originAtUp + 5; });

  // The origin's viewer: records all along, never a second without one.
  std::size_t during = 0;
  double longest = 0, last = downAt;
  for (const auto& r : atOrigin.records()) {
    if (r.wallMs < downAt || r.wallMs > upAt) continue;
    ++during;
    longest = std::max(longest, r.wallMs - last);
    last = r.wallMs;
  }
  longest = std::max(longest, upAt - last);
  EXPECT_GE(during, 50u) << "records the origin served in the 5 s without Redis";
  EXPECT_LT(longest, 1000) << "ms without a record at the origin while Redis was away";
  EXPECT_TRUE(breaks(atOrigin.seen()).empty()) << joined(breaks(atOrigin.seen()));

  EXPECT_TRUE(caughtUp) << "the edge's viewer is at " << atEdge.lastSeq() << ", the origin was at "
                        << originAtUp << " when Redis came back\n"
                        << s.edges[0]->stderrText();
  EXPECT_FALSE(atEdge.closed());
  EXPECT_TRUE(breaks(atEdge.seen()).empty()) << joined(breaks(atEdge.seen()));
  if (!c.mayReset) {
    EXPECT_EQ(atEdge.resets(), 0u);
    // Every record, from the first, in the stream once and in order.
    const auto entries = logEntries(s.redis);
    ASSERT_GE(entries.size(), originAtUp);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_TRUE(entries[i].record.has_value()) << i;
      ASSERT_EQ(entries[i].record->seq, i + 1);
    }
  }
  if (c.edgeLags) {
    const auto& seen = atEdge.seen();
    const auto reset =
        std::find_if(seen.begin(), seen.end(), [](const Seen& x) { return x.isReset(); });
    ASSERT_NE(reset, seen.end()) << "records were lost and the viewer was not told";
    EXPECT_EQ(atEdge.resets(), 1u);
    const auto run = atEdge.records().front().run();
    EXPECT_EQ(reset->e.data, R"({"run":")" + run + R"(","reason":"records missed"})");
    const auto next = std::next(reset);
    ASSERT_NE(next, seen.end());
    EXPECT_GT(next->e.seq, lastBeforeLoss + 1) << "the reset announced no missing record";
    EXPECT_EQ(next->run(), run);
  }
  std::printf(
      "[ figure ] %s: %zu records at the origin during the outage, longest wait %.0f ms; "
      "the edge's viewer saw %zu records and %zu resets\n",
      c.name, during, longest, atEdge.records().size(), atEdge.resets());
}

INSTANTIATE_TEST_SUITE_P(
    Edge, EdgeOutage,
    ::testing::Values(Outage{"paused", false, [](it::RedisServer& r) { r.pause(); },
                             [](it::RedisServer& r) { r.resume(); }, false, false},
                      Outage{"restartedWithItsData", true, [](it::RedisServer& r) { r.shutdown(); },
                             [](it::RedisServer& r) { r.start(); }, false, false},
                      Outage{"killedAndRestartedEmpty", false, [](it::RedisServer& r) { r.kill(); },
                             [](it::RedisServer& r) { r.start(); }, true, false},
                      Outage{"killedWhileTheEdgeLagged", false,
                             [](it::RedisServer& r) { r.kill(); },
                             [](it::RedisServer& r) { r.start(); }, true, true}),
    [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

// The origin stops and starts again: every edge tells each of its viewers once, with the new
// run's token and the reason, within 2 s of the new run's first record, and goes on with the
// new run from its first record on the same stream.
TEST(Edge, ANewRunOfTheOriginIsOneResetOnEveryEdge) {
  REQUIRE_REDIS_SERVER();
  Processes s(2);
  Viewer one(s.edgePort(0)), two(s.edgePort(1));
  const std::vector<Viewer*> viewers{&one, &two};
  ASSERT_TRUE(
      pumpAll(viewers, Ms(15'000), [&] { return one.lastSeq() >= 10 && two.lastSeq() >= 10; }));
  const auto oldRun = one.records().back().run();

  const auto port = s.origin->port();
  s.origin->signal(SIGTERM);
  ASSERT_TRUE(s.origin->waitForExit(Ms(10'000)).has_value());
  s.origin = startOrigin(s.redis, port);
  setSpeed(port, 10);
  const auto newRunRecords = [&](const Viewer& v) {
    std::size_t n = 0;
    for (const auto& r : v.records()) n += r.run() != oldRun;
    return n;
  };
  ASSERT_TRUE(pumpAll(viewers, Ms(15'000),
                      [&] { return newRunRecords(one) >= 10 && newRunRecords(two) >= 10; }));

  for (const auto* v : viewers) {
    const auto& seen = v->seen();
    const auto reset =
        std::find_if(seen.begin(), seen.end(), [](const Seen& x) { return x.isReset(); });
    ASSERT_NE(reset, seen.end());
    EXPECT_EQ(v->resets(), 1u);
    const auto first = std::next(reset);
    ASSERT_NE(first, seen.end());
    ASSERT_TRUE(first->isRecord()) << first->e.data;
    const auto newRun = first->run();
    EXPECT_NE(newRun, oldRun);
    EXPECT_EQ(reset->e.data, R"({"run":")" + newRun + R"(","reason":"new run"})");
    EXPECT_EQ(first->e.seq, 1u);
    EXPECT_NE(first->e.data.find("\"notice\":\"system startup\""), std::string::npos);
    for (auto it = seen.begin(); it != reset; ++it) EXPECT_EQ(it->run(), oldRun);
    for (auto it = first; it != seen.end(); ++it) EXPECT_EQ(it->run(), newRun);
    // The record's timestamp is when the new origin made it, before it reached Redis.
    const auto ts = first->e.data.find("\"timestamp\":");
    const double madeAt = std::strtod(first->e.data.c_str() + ts + 12, nullptr);
    EXPECT_LT(reset->wallMs - madeAt, 2000) << "ms from the new run's first record to the reset";
    EXPECT_TRUE(breaks(seen).empty()) << joined(breaks(seen));
    EXPECT_FALSE(v->closed());
  }
}

// Two edges behind nginx: a viewer whose edge is killed reconnects through nginx with the last
// id it saw, reaches the other edge, and gets the next record and every one after.
TEST(Edge, AViewerMovesToTheOtherEdgeWithoutAGap) {
  REQUIRE_REDIS_SERVER();
  if (findProgram("nginx").empty()) GTEST_SKIP() << "nginx not found";
  Processes s(2);
  Nginx nginx({s.edgePort(0), s.edgePort(1)});

  Viewer first(nginx.port());
  ASSERT_TRUE(pumpAll({&first}, Ms(15'000), [&] { return first.lastSeq() >= 20; }))
      << nginx.errorLog();
  std::size_t holder = 2;
  for (std::size_t i = 0; i < 2; ++i)
    if (metric(s.edgePort(i), "orvanel_stream_clients{ids=\"true\"}") == 1) holder = i;
  ASSERT_LT(holder, 2u) << "neither edge counts the viewer";
  s.edges[holder]->signal(SIGKILL);
  ASSERT_TRUE(s.edges[holder]->waitForExit(Ms(5000)).has_value());
  ASSERT_TRUE(pumpAll({&first}, Ms(5000), [&] { return first.closed(); }))
      << "the stream through nginx stays open with its edge gone";
  const auto before = first.records();
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(breaks(first.seen()).empty()) << joined(breaks(first.seen()));

  const auto& last = before.back().e;
  Viewer again(nginx.port(), {"Last-Event-ID: " + last.id}, "/events");
  ASSERT_TRUE(pumpAll({&again}, Ms(10'000), [&] { return again.records().size() >= 20; }))
      << nginx.errorLog();
  const auto after = again.seen();
  ASSERT_TRUE(after.front().isRecord()) << after.front().e.event << " " << after.front().e.data;
  EXPECT_EQ(after.front().e.seq, last.seq + 1);
  EXPECT_EQ(after.front().run(), before.back().run());
  EXPECT_EQ(again.resets(), 0u);
  EXPECT_TRUE(breaks(after).empty()) << joined(breaks(after));
}

// A Last-Event-ID of this run ahead of the edge's newest record (one another edge, further on,
// gave) is waited for: nothing until records pass it, then only those, with no reset.
TEST(Edge, AnIdAheadOfTheEdgeIsWaitedFor) {
  REQUIRE_REDIS_SERVER();
  Processes s(1);
  ASSERT_GE(waitForNewest(s.edgePort(), 5).seq, 5u);
  for (const std::uint64_t ahead : {3, 15}) {
    const auto now = newest(s.edgePort());
    const auto id = now.run + "-" + std::to_string(now.seq + ahead);
    EventReader r(s.edgePort(), "/events", {"Last-Event-ID: " + id});
    const auto events = r.readEvents(3, Ms(10'000));
    ASSERT_EQ(events.size(), 3u) << id;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].event, "") << id;
      EXPECT_EQ(events[i].seq, now.seq + ahead + 1 + i) << id;
      EXPECT_EQ(events[i].id, now.run + "-" + std::to_string(events[i].seq)) << id;
    }
    EXPECT_EQ(r.body().find("event: reset"), std::string::npos) << id;
  }
}

// A viewer that connects and never reads, with small socket buffers so that the kernel holds
// little for it, does not hold back another viewer of the same edge: that one gets every record,
// promptly, while the edge drops records for the stalled one. At multiplier 50 (about 110
// records a second), so that the window is full within five seconds and the stalled viewer's
// queue overflows within a few more.
TEST(Edge, AStalledViewerDoesNotDelayAnother) {
  REQUIRE_REDIS_SERVER();
  Processes s(1, false, 50);
  Viewer reading(s.edgePort());
  // A full window first: its replay alone is more than the kernel holds for the stalled one.
  ASSERT_TRUE(pumpAll({&reading}, Ms(20'000), [&] { return reading.lastSeq() >= 520; }));
  EventReader stalled(s.edgePort(), "/events", {}, 4096, 536);
  const auto from = wallMs();
  pumpFor({&reading}, Ms(6000));

  std::vector<double> delays;
  for (const auto& r : reading.records()) {
    const auto ts = r.e.data.find("\"timestamp\":");
    const double madeAt = std::strtod(r.e.data.c_str() + ts + 12, nullptr);
    if (madeAt >= from) delays.push_back(r.wallMs - madeAt);
  }
  std::sort(delays.begin(), delays.end());
  ASSERT_GE(delays.size(), 300u) << "records made in the 6 s that reached the reading viewer";
  const double p95 = delays[delays.size() * 95 / 100], worst = delays.back();
  std::printf(
      "[ figure ] beside a stalled viewer: %zu records, delay median %.0f ms, 95th "
      "percentile %.0f ms, worst %.0f ms\n",
      delays.size(), delays[delays.size() / 2], p95, worst);
  EXPECT_LT(p95, 250);
  EXPECT_LT(worst, 1000);
  EXPECT_TRUE(breaks(reading.seen()).empty()) << joined(breaks(reading.seen()));
  EXPECT_FALSE(reading.closed());
  // The stalled viewer really fell behind: the edge left records out for it.
  const auto dropped = metric(s.edgePort(), "orvanel_records_dropped_total");
  EXPECT_GT(dropped, 0) << request(s.edgePort(), "GET", "/metrics").body;
}

}  // namespace
}  // namespace bb

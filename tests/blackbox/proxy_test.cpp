// The documented front proxy, for real: Debian's nginx with the site from deploy/, TLS with a
// throwaway certificate and HTTP/2 towards the client (curl), the real server behind it.
// Records must pass through without being held back, and commands must reach the server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.hpp"

extern char** environ;

namespace bb {
namespace {

namespace fs = std::filesystem;

const std::string kSite = std::string(ORVANEL_SOURCE_DIR) + "/deploy/nginx-orvanel.conf";
const std::string kDeployDoc = std::string(ORVANEL_SOURCE_DIR) + "/docs/deploy.md";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's path on $PATH or in the system directories that a non-root PATH may lack.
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

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// A child process with its standard output on a pipe and its standard error in a file.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& errFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = fds[0];
  }
  ~Child() {
    stop();
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what arrives within the time left; false at end of output or when time is up.
  bool read(std::string& buf, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    const auto n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // Waits for the exit; the status, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pid_ < 0) return status_;
    stop();
    return -1;
  }
  // Ends the process by its id: politely, then for sure.
  void stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

struct Output {
  int status = -1;
  std::string out, err;
};

Output run(std::vector<std::string> argv, const std::string& errFile,
           std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  Child child(std::move(argv), errFile);
  Output r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child.read(r.out, deadline)) {
  }
  r.status = child.wait(
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 deadline - std::chrono::steady_clock::now())));
  r.err = slurp(errFile);
  return r;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/orvanel-proxy-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    path_ = name;
    // nginx started as root drops to another user where it keeps temporary files.
    chmod(name, 0755);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The documented site with this test's ports and certificate. Every line replaced must be in
// the site as shipped, so a change there that the test would not follow fails here instead.
std::string siteFor(std::string site, std::uint16_t nginxPort, std::uint16_t serverPort,
                    const std::string& dir) {
  const std::pair<std::string, std::string> edits[] = {
      {"listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(nginxPort) + " ssl http2;"},
      {"    listen [::]:443 ssl http2;\n", ""},
      {"server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(serverPort) + ";"},
      {"/etc/ssl/certs/orvanel-sim.crt", dir + "/cert.pem"},
      {"/etc/ssl/private/orvanel-sim.key", dir + "/key.pem"},
  };
  for (const auto& [from, to] : edits) {
    const auto at = site.find(from);
    if (at == std::string::npos || site.find(from, at + 1) != std::string::npos)
      throw std::runtime_error("the site example no longer holds exactly one '" + from + "'");
    site.replace(at, from.size(), to);
  }
  return site;
}

// What Debian's /etc/nginx/nginx.conf sets around the sites (gzip on among them), with every
// path in the test's directory and one process, so that ending it by its id ends all of nginx.
std::string mainConfig(const std::string& dir) {
  std::string conf = R"(daemon off;
master_process off;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;
events { worker_connections 256; }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  default_type application/octet-stream;
  ssl_prefer_server_ciphers on;
  access_log off;
  gzip on;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  include @DIR@/site.conf;
}
)";
  for (std::size_t at; (at = conf.find("@DIR@")) != std::string::npos;) conf.replace(at, 5, dir);
  return conf;
}

// Why this machine cannot run the proxy tests, or "" when it can.
std::string missingTools() {
  for (const char* tool : {"nginx", "openssl", "curl"})
    if (findProgram(tool).empty())
      return std::string(tool) + " not found (scripts/install-deps.sh --test installs it)";
  TempDir dir;
  const auto v = run({findProgram("curl"), "--version"}, dir.path() + "/err");
  if (v.out.find("HTTP2") == std::string::npos) return "this curl has no HTTP/2";
  return {};
}

// The real server behind a real nginx carrying `site` (the documented one unless a test
// changes it), over TLS with a certificate made for this run.
class Proxy {
 public:
  explicit Proxy(const std::string& site) {
    const auto& d = dir_.path();
    const auto cert = run({findProgram("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/key.pem",
                           "-out", d + "/cert.pem", "-days", "1", "-subj", "/CN=localhost",
                           "-addext", "subjectAltName=IP:127.0.0.1"},
                          d + "/openssl.err");
    if (cert.status != 0) throw std::runtime_error("openssl failed: " + cert.err);
    std::ofstream(d + "/nginx.conf") << mainConfig(d);
    // Another process may take the port between the probe and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5 && !nginx_; ++attempt) {
      port_ = freePort();
      std::ofstream(d + "/site.conf") << siteFor(site, port_, server_.port(), d);
      nginx_ = std::make_unique<Child>(
          std::vector<std::string>{findProgram("nginx"), "-p", d + "/", "-c", d + "/nginx.conf",
                                   "-e", d + "/error.log"},
          d + "/nginx.out");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (nginx_->running() && !listening() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!nginx_->running()) nginx_.reset();
    }
    if (!nginx_ || !listening())
      throw std::runtime_error("nginx did not start: " + slurp(d + "/error.log"));
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& dir() const { return dir_.path(); }
  std::string errorLog() const { return slurp(dir_.path() + "/error.log"); }

  // curl over HTTP/2 checking the certificate made for this run, as a browser would ask
  // (accepting gzip).
  std::vector<std::string> curl(const std::string& path) const {
    return {findProgram("curl"),
            "-sS",
            "--http2",
            "--cacert",
            dir() + "/cert.pem",
            "-H",
            "Accept-Encoding: gzip, deflate, br",
            "--max-time",
            "60",
            url(path)};
  }

  // A POST through the proxy: the HTTP version and status, then the body.
  Output post(const std::string& path, const std::string& body) const {
    auto argv = curl(path);
    argv.insert(argv.end(), {"-d", body, "-w", "\n%{http_version} %{http_code}"});
    return run(argv, dir() + "/post.err");
  }

 private:
  bool listening() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  TempDir dir_;
  Server server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> nginx_;
};

struct Frame {
  std::string data;  // the record's JSON
  std::int64_t timestamp = 0;
  double receivedMs = 0;  // wall clock, ms since the epoch
};

// /events read through the proxy by curl; frames are stamped with the wall clock as they come.
class ProxyStream {
 public:
  explicit ProxyStream(const Proxy& proxy)
      : startMs_(nowMs()), curl_(withHead(proxy.curl("/events")), proxy.dir() + "/stream.err") {}

  // Reads for up to timeout, stopping once `until` holds for a new frame.
  template <class Pred>
  void read(std::chrono::milliseconds timeout, Pred until) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (curl_.read(raw_, deadline)) {
      const auto at = nowMs();
      if (parse(at, until)) return;
    }
  }
  // The response head as curl prints it ("HTTP/2 200", lower-case names), once complete.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  const std::vector<Frame>& frames() const { return frames_; }
  double startMs() const { return startMs_; }
  // Frames of records published since `sinceMs` (wall clock).
  std::vector<Frame> live(double sinceMs) const {
    std::vector<Frame> out;
    for (const auto& f : frames_)
      if (static_cast<double>(f.timestamp) >= sinceMs) out.push_back(f);
    return out;
  }

 private:
  static std::vector<std::string> withHead(std::vector<std::string> argv) {
    argv.insert(argv.end() - 1, {"-N", "-D", "-"});
    return argv;
  }
  template <class Pred>
  bool parse(double at, Pred until) {
    if (head_.empty()) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
    }
    bool done = false;
    for (std::size_t end; (end = raw_.find("\n\n")) != std::string::npos;) {
      const auto frame = raw_.substr(0, end);
      body_ += raw_.substr(0, end + 2);
      raw_.erase(0, end + 2);
      if (frame.rfind("data: ", 0) != 0) continue;
      Frame f{frame.substr(6), 0, at};
      static const std::regex ts(R"("timestamp":(\d+))");
      std::smatch m;
      if (std::regex_search(f.data, m, ts)) f.timestamp = std::stoll(m[1]);
      frames_.push_back(f);
      if (until(frames_.back())) done = true;
    }
    return done;
  }

  double startMs_;
  Child curl_;
  std::string raw_, head_, body_;
  std::vector<Frame> frames_;
};

// How long records took from publication to the client, in ms, sorted.
struct Delays {
  std::vector<double> ms;
  double share(double limit) const {
    if (ms.empty()) return 0;
    return static_cast<double>(
               std::count_if(ms.begin(), ms.end(), [&](double d) { return d <= limit; })) /
           static_cast<double>(ms.size());
  }
  double at(double q) const {
    return ms.empty() ? 0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))];
  }
  std::string summary() const {
    std::ostringstream s;
    s << ms.size() << " live records, median " << at(0.5) << " ms, 80th percentile " << at(0.8)
      << " ms, max " << (ms.empty() ? 0 : ms.back()) << " ms, " << share(100) * 100
      << "% within 100 ms";
    return s.str();
  }
  // Most, not all: a shared machine may stall any one process now and then.
  bool prompt() const { return ms.size() >= 20 && share(100) >= 0.8; }
};

// Speeds the simulation up through the proxy (about 19 records a second) and times the
// records published after the client started, 40 of them or as many as come within the
// window. A stall of the machine can spoil one such window, but a proxy that holds records
// back spoils every one: when the first is not prompt, a second is taken and the better kept.
Delays timeLiveRecords(const Proxy& proxy, ProxyStream& stream, std::chrono::milliseconds window) {
  const auto fast = proxy.post("/api/fast", R"({"fast":true,"mul":10})");
  EXPECT_EQ(fast.out, "{\"fast\":true,\"mul\":10,\"ok\":true}\n\n2 200") << fast.err;
  constexpr std::size_t wanted = 40;
  Delays best;
  double since = stream.startMs();
  for (int attempt = 0; attempt < 2 && !best.prompt(); ++attempt) {
    stream.read(window, [&](const Frame&) { return stream.live(since).size() >= wanted; });
    Delays d;
    for (const auto& f : stream.live(since))
      d.ms.push_back(f.receivedMs - static_cast<double>(f.timestamp));
    std::sort(d.ms.begin(), d.ms.end());
    std::cout << "  window " << attempt + 1 << ": " << d.summary() << "\n";
    if (attempt == 0 || d.share(100) > best.share(100)) best = d;
    since = nowMs();
  }
  return best;
}

TEST(Proxy, DeployDocQuotesTheSiteExample) {
  const auto site = slurp(kSite);
  ASSERT_FALSE(site.empty()) << kSite;
  EXPECT_NE(slurp(kDeployDoc).find("```nginx\n" + site + "```\n"), std::string::npos)
      << "docs/deploy.md must quote deploy/nginx-orvanel.conf as it is";
}

// Through the documented site: the stream arrives over HTTP/2 unchanged (not compressed,
// although the client accepts gzip and gzip is on), live records come within 100 ms of their
// publication, and a command is queued and acknowledged on the stream.
TEST(Proxy, StreamAndCommandsThroughTheDocumentedSite) {
  if (const auto why = missingTools(); !why.empty()) GTEST_SKIP() << why;
  Proxy proxy(slurp(kSite));
  ProxyStream stream(proxy);
  std::cout << "the documented site:\n";
  const auto delays = timeLiveRecords(proxy, stream, std::chrono::seconds(10));
  ASSERT_FALSE(stream.head().empty()) << "nothing came through the proxy within 10 s\n"
                                      << proxy.errorLog();
  EXPECT_EQ(stream.head().rfind("HTTP/2 200", 0), 0u) << stream.head();
  EXPECT_NE(stream.head().find("content-type: text/event-stream\r\n"), std::string::npos)
      << stream.head();
  EXPECT_EQ(stream.head().find("content-encoding"), std::string::npos) << stream.head();
  const std::regex first(R"(^: connected\n\ndata: \{"seq":1,"type":"HEALTH","timestamp":\d{13},)"
                         R"("payload":\{"notice":"system startup"\}\}\n\n)");
  EXPECT_TRUE(std::regex_search(stream.body(), first)) << stream.body().substr(0, 2000);
  EXPECT_TRUE(delays.prompt()) << delays.summary();

  const auto cmd = proxy.post("/api/cmd", R"({"op":"SET_MODE","body":"SAFE"})");
  EXPECT_EQ(cmd.out, "{\"queued\":true}\n\n2 200") << cmd.err;
  // At multiplier 10 the acknowledgement follows within half a second.
  const auto isAck = [](const Frame& f) {
    return f.data.find("\"type\":\"CMD_ACK\"") != std::string::npos &&
           f.data.find("\"body\":\"SAFE\",\"cmd\":\"SET_MODE\"") != std::string::npos;
  };
  stream.read(std::chrono::seconds(5), isAck);
  EXPECT_TRUE(std::any_of(stream.frames().begin(), stream.frames().end(), isAck))
      << stream.body().substr(stream.body().size() > 2000 ? stream.body().size() - 2000 : 0);
}

// The same measurement sees a proxy that holds records back: with buffering on and the
// server's "X-Accel-Buffering: no" ignored, records wait until nginx's buffer fills. With
// buffering on but the header honoured, the server still keeps its stream unbuffered.
TEST(Proxy, BufferingIsSeenAndTheServerHeaderPreventsIt) {
  if (const auto why = missingTools(); !why.empty()) GTEST_SKIP() << why;
  const std::string site = slurp(kSite), off = "proxy_buffering off;";
  ASSERT_NE(site.find(off), std::string::npos);
  const struct {
    const char* name;
    std::string replacement;
    bool prompt;
  } cases[] = {
      {"buffering on", "proxy_buffering on;", true},
      {"buffering on, header ignored",
       "proxy_buffering on;\n        proxy_ignore_headers X-Accel-Buffering;", false},
  };
  for (const auto& c : cases) {
    auto changed = site;
    changed.replace(changed.find(off), off.size(), c.replacement);
    Proxy proxy(changed);
    ProxyStream stream(proxy);
    std::cout << c.name << ":\n";
    const auto delays = timeLiveRecords(proxy, stream, std::chrono::seconds(6));
    EXPECT_EQ(delays.prompt(), c.prompt) << c.name << ": " << delays.summary();
  }
}

}  // namespace
}  // namespace bb

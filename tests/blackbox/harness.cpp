/*
 * Starts the server binary as a child process for black-box tests and talks to it over loopback.
 * Server::start picks a port with freePort, launches the child through forkServer when a
 * descriptor limit is given or spawnServer otherwise, and polls canConnect until it accepts or
 * exits, retrying on early exit. The destructor and waitForExit kill and reap the child and reset
 * pid_. request builds a one-shot HTTP/1.1 exchange over Conn and turns the reply into a Response
 * through parseResponse. Exit statuses are reported as the exit code, or 128 plus the signal
 * number.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bb {

namespace {

// The returned path is the mkstemp name with the tag appended, so it names a different file from
// the one mkstemp created; whoever opens it later creates it.
std::string tempFile(const char* tag) {
  char name[] = "/tmp/orvanel-bb-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return std::string(name) + tag;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The server with its limit on open files set before it starts.
int forkServer(const std::vector<std::string>& args, const std::string& errFile,
               long descriptorLimit) {
  // argv holds pointers into full, so full must stay alive until execv has copied them.
  std::vector<std::string> full{ORVANEL_SERVER_BIN};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  // fork is used here instead of posix_spawn because setrlimit has to run in the child before
  // exec.
  const pid_t pid = fork();
  if (pid == 0) {
    // Soft and hard limits are set equal, so the server cannot raise its own limit.
    const rlimit lim{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
    setrlimit(RLIMIT_NOFILE, &lim);
    const int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Only descriptors above 2 are closed: if a standard descriptor was free, open may have
    // returned 0, 1 or 2, and closing it would undo the dup2.
    for (int fd : {in, out, err})
      if (fd > 2) close(fd);
    execv(ORVANEL_SERVER_BIN, argv.data());
    // _exit skips the parent's atexit handlers and destructors that the forked copy would
    // otherwise run; 127 marks a failed exec.
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int spawnServer(const std::vector<std::string>& args, const std::string& outFile,
                const std::string& errFile, const std::string& binary = ORVANEL_SERVER_BIN) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> full{binary};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Passing environ lets the server inherit the test process's environment.
  const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

// On either loopback address: a server told to listen on ::1 alone answers there only.
bool canConnect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  if (ok) return true;
  // Falls back to ::1 so a server bound to IPv6 only is still detected.
  const int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd6 < 0) return false;
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_loopback;
  ok = connect(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  close(fd6);
  return ok;
}

}  // namespace

RunResult runToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const auto out = tempFile(".out"), err = tempFile(".err");
  const int pid = spawnServer(args, out, err);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Polls without blocking every 10 ms so the timeout can be enforced.
  for (;;) {
    const int w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.exitStatus = -2;  // still running: not an exit
      r.out = slurp(out);
      r.err = slurp(err);
      return r;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Exit code 3 gives 3; death by SIGTERM (15) gives 143.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

std::uint16_t freePort() {
  // Bound on every interface, as the server binds, so that a port some other socket holds on
  // any local address is not offered.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd >= 0) {
    const int off = 0;
    // With IPV6_V6ONLY off, the IPv6 wildcard bind also covers IPv4, so the chosen port is free on
    // both families.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // Port 0 in the zeroed address lets the kernel choose; getsockname reads back the choice. The
    // socket is closed before returning, so the port may be taken again by the time the server
    // binds, which is why start retries.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      close(fd);
      return ntohs(a.sin6_port);
    }
    close(fd);
  }
  // Reached when IPv6 sockets are unavailable or the dual-stack bind fails.
  const int fd4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd4, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd4, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd4);
  return ntohs(a.sin_port);
}

// A positive descriptorLimit routes start through forkServer.
Server::Server(std::vector<std::string> extraArgs, long descriptorLimit) {
  start(ORVANEL_SERVER_BIN, extraArgs, descriptorLimit, 0);
}

// A fixedPort of 0 means a free port is picked on each attempt.
Server::Server(const std::string& binary, std::vector<std::string> extraArgs, std::uint16_t port) {
  start(binary, extraArgs, 0, port);
}

void Server::start(const std::string& binary, const std::vector<std::string>& extraArgs,
                   long descriptorLimit, std::uint16_t fixedPort) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = fixedPort != 0 ? fixedPort : freePort();
    errFile_ = tempFile(".err");
    std::vector<std::string> args{"--port", std::to_string(port_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = descriptorLimit > 0 ? forkServer(args, errFile_, descriptorLimit)
                               : spawnServer(args, "/dev/null", errFile_, binary);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // An early exit usually means the port was taken; pid_ is cleared so the retry below runs.
      // With a fixed port the same port is tried again.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // exited (port taken meanwhile): try another
      }
      if (canConnect(port_)) return;
      std::this_thread::sleep_for(10ms);
    }
    // A child still running after 20 s without accepting ends the retries.
    if (pid_ > 0) break;
  }
  throw std::runtime_error("server did not start");
}

Server::~Server() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaping prevents a zombie from lingering after the test.
    waitpid(pid_, nullptr, 0);
  }
  std::remove(errFile_.c_str());
}

std::string Server::stderrText() const {
  return slurp(errFile_);
}

void Server::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> Server::waitForExit(std::chrono::milliseconds timeout) {
  // Clearing pid_ on both outcomes keeps the destructor from killing a pid that may since have
  // been reused.
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Response::header(const std::string& name) const {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // The colon must sit exactly at name.size(), so "Content-Length-X: 1" does not match
    // "Content-Length". Leading spaces of the value are trimmed, and an absent header gives an
    // empty string.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    auto v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return {};
}

std::optional<Response> parseResponse(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Response r;
  // head keeps the CRLF that ends the last header line, so header() sees every line terminated.
  r.head = raw.substr(0, end + 2);
  if (r.head.size() < 12) return std::nullopt;
  // Offset 9 skips "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(r.head.c_str() + 9);
  r.body = raw.substr(end + 4);
  const auto cl = r.header("Content-Length");
  if (!cl.empty()) {
    const auto n = static_cast<std::size_t>(std::stoul(cl));
    // A body shorter than Content-Length counts as incomplete; a longer one is cut to the declared
    // length.
    if (r.body.size() < n) return std::nullopt;
    r.body.resize(n);
  }
  return r;
}

Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body, const std::vector<std::string>& headers) {
  Conn c(port);
  // Connection: close makes the server end the connection, which lets readAll finish.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // POST and PUT always declare a length, even when the body is empty.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  const auto raw = c.readAll(10s);
  auto r = parseResponse(raw);
  if (!r) {
    Response bad;
    // On an unparseable reply, the raw bytes go into head so test failure messages can show them.
    bad.head = raw;
    return bad;
  }
  return *r;
}

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace bb

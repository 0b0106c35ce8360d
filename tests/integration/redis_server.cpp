/*
 * Runs a real redis-server as a child process for one test, on a kernel-chosen loopback port, with
 * its files in a fresh temporary directory. The constructor creates the directory, picks the port
 * and calls start. start forks, execs the binary that binary() finds, and blocks in waitReady
 * until a PING gets PONG or the child exits. pid_ is -1 while no child is known; signalAndReap
 * waits for the child and resets pid_, so start can run again on the same port and directory.
 */
#include "redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "redis/connection.hpp"

namespace it {

namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick a free port, and getsockname reads that port back; the
// socket is closed before redis-server binds the port.
std::uint16_t freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string RedisServer::binary() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  dirs.insert(dirs.end(), {"/usr/bin", "/usr/sbin"});
  for (const auto& d : dirs) {
    const std::string candidate = d + "/redis-server";
    // Empty PATH entries are skipped. The two fixed directories come after every PATH entry, so
    // the first executable found on PATH wins.
    if (!d.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

RedisServer::RedisServer(bool keepData) : keepData_(keepData) {
  char dir[] = "/tmp/orvanel-redis-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  port_ = freeLoopbackPort();
  start();
}

RedisServer::~RedisServer() {
  // Only a child that has not been reaped is killed. The error_code form of remove_all keeps the
  // destructor from throwing.
  if (pid_ > 0) signalAndReap(SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::start() {
  if (pid_ > 0) throw std::logic_error("redis-server is running already");
  const std::string bin = binary();
  // An empty --save value turns off snapshots, so data survives a restart only through the
  // append-only file that keepData_ enables. --daemonize no keeps redis-server in the forked
  // process, so pid_ stays its pid.
  std::vector<std::string> args{
      bin,  "--port",       std::to_string(port_),    "--bind", "127.0.0.1", "--save",
      "",   "--appendonly", keepData_ ? "yes" : "no", "--dir",  dir_,        "--daemonize",
      "no", "--logfile",    dir_ + "/redis.log"};
  std::vector<char*> argv;
  // These pointers point into the strings of args, which stay alive until execv runs.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard streams go to /dev/null; Redis writes its output to redis.log instead.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Not the test's own sockets: a copy held by Redis would keep a closed connection open.
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    execv(bin.c_str(), argv.data());
    // If execv fails, for example because binary() returned an empty string, the child exits with
    // 127. waitReady then notices the exit and throws with the log.
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  pid_ = pid;
  waitReady(15s);
}

void RedisServer::waitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const orvanel::redis::Endpoint here{"127.0.0.1", port_};
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG reaps a child that has already exited without blocking. Resetting pid_ stops the
    // destructor from signalling a process that is gone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server ended at start; its log:\n" +
                               slurp(dir_ + "/redis.log"));
    }
    std::string error;
    // A refused connection or any reply other than PONG is retried every 20 ms until the deadline.
    if (auto c = orvanel::redis::Connection::open(here, 200ms, 500ms, error)) {
      const auto reply = c->command({"PING"});
      if (reply && orvanel::redis::text(*reply) == "PONG") return;  // not LOADING any more
    }
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("redis-server did not answer PING in time; its log:\n" +
                           slurp(dir_ + "/redis.log"));
}

void RedisServer::signalAndReap(int sig) {
  ::kill(pid_, sig);
  if (sig == SIGTERM) ::kill(pid_, SIGCONT);  // a stopped process acts on SIGTERM only once resumed
  int status = 0;
  // This blocks until the child has exited. Resetting pid_ afterwards lets start run again and
  // makes the destructor skip the kill.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::pause() {
  ::kill(pid_, SIGSTOP);
}
void RedisServer::resume() {
  ::kill(pid_, SIGCONT);
}
void RedisServer::shutdown() {
  signalAndReap(SIGTERM);
}
void RedisServer::kill() {
  signalAndReap(SIGKILL);
}

}  // namespace it

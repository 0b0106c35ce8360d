#pragma once
// A real redis-server for one test: Debian's binary on a free loopback port, its files in a
// temporary folder, ended by its process id. Nothing is saved unless the test asks for the
// append-only file (so that a restart finds the data again).

#include <chrono>
#include <cstdint>
#include <string>

namespace it {

class RedisServer {
 public:
  // The redis-server on PATH (or in /usr/bin, /usr/sbin); empty when there is none.
  static std::string binary();

  // Starts it and waits until it answers PING; throws when it does not.
  explicit RedisServer(bool keepData = false);
  ~RedisServer();  // SIGKILL by its pid, and the folder removed
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }

  void pause();     // SIGSTOP: connections stay open and nothing is answered
  void resume();    // SIGCONT
  void shutdown();  // SIGTERM and wait: a clean stop, the append-only file complete
  void kill();      // SIGKILL and wait: what was only in memory is gone
  void start();     // again, on the same port and folder

 private:
  void waitReady(std::chrono::milliseconds timeout);
  void signalAndReap(int sig);

  bool keepData_;
  std::string dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

}  // namespace it

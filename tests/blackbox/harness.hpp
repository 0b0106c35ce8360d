#pragma once
// Black-box test harness: runs the real server binary and talks to it over plain sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/socket_client.hpp"

namespace bb {

using namespace std::chrono_literals;

// Result of running the binary to completion.
struct RunResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Runs the server with args and waits for it to exit (killed after timeout).
RunResult runToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s);

// A port that was free a moment ago.
std::uint16_t freePort();

// A running server on a free port, killed when the object goes. With a descriptor limit, the
// server starts with that soft and hard limit on open files.
class Server {
 public:
  explicit Server(std::vector<std::string> extraArgs = {}, long descriptorLimit = 0);
  // Another of the project's binaries (the edge, say) with its own arguments; on `port` when
  // one is given (a restart where the last one listened), else on a free one.
  Server(const std::string& binary, std::vector<std::string> extraArgs, std::uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // What the server wrote to standard error so far.
  std::string stderrText() const;
  // Sends sig to the server.
  void signal(int sig) const;
  // Waits up to timeout for the server to exit: its exit status (128 + the signal's number when
  // a signal ended it), or nothing when it still ran at the timeout (it is then killed).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  void start(const std::string& binary, const std::vector<std::string>& extraArgs,
             long descriptorLimit, std::uint16_t fixedPort);

  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string errFile_;
};

// A connected client socket with blocking I/O and read deadlines.
using Conn = testsupport::SocketClient;

struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

// One request on a fresh connection with "Connection: close"; the body is read to the end.
Response request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = {}, const std::vector<std::string>& headers = {});

// Parses one response (head + Content-Length body) from raw bytes.
std::optional<Response> parseResponse(const std::string& raw);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;  // memory figures mean nothing under a sanitizer
#else
inline constexpr bool kSanitized = false;
#endif

// Resident memory of a process in KiB, -1 when it cannot be read.
long rssKiB(int pid);

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace bb

#pragma once
// In-process server and a plain blocking socket client, for the tests of hostile clients.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "net/listener.hpp"

namespace robust {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An HttpServer on a free loopback port, its loops on threads of their own.
class InProcessServer {
 public:
  InProcessServer(orvanel::RouteTable routes, orvanel::ServerLimits limits, std::size_t loops = 2)
      : routes_(std::move(routes)), pool_(loops) {
    server_ = std::make_unique<orvanel::HttpServer>(pool_, routes_, limits);
    std::string error;
    if (!server_->listen(0, error)) throw std::runtime_error(error);
    server_->start([](const std::string& fatal) { throw std::runtime_error(fatal); });
    runner_ = std::thread([this] { pool_.run(); });
  }
  ~InProcessServer() {
    pool_.stop();
    runner_.join();
    server_.reset();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::uint16_t port() const { return server_->boundPort(); }

 private:
  orvanel::RouteTable routes_;
  orvanel::IoPool pool_;
  std::unique_ptr<orvanel::HttpServer> server_;
  std::thread runner_;
};

// A blocking client socket with read deadlines.
class Client {
 public:
  explicit Client(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until needle has arrived (true) or the deadline passes or the peer closes (false).
  bool readUntil(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (received_.find(needle) == std::string::npos)
      if (!readSome(deadline)) return false;
    return true;
  }

  // True when the peer closed (end of stream or reset) within the time; what arrived before
  // is kept in received().
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return closed_;
  }

  // Reads until nothing has arrived for the quiet time; false when the peer closed.
  bool readUntilQuiet(std::chrono::milliseconds quiet) {
    while (readSome(Clock::now() + quiet)) {
    }
    return !closed_;
  }

  // True when the peer has closed by now, without waiting.
  bool closedNow() { return closedWithin(0ms); }

  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  std::string& received() { return received_; }
  int fd() const { return fd_; }

 private:
  bool readSome(Clock::time_point deadline) {
    if (closed_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) return false;
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// Descriptors this process holds.
inline std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Polls cond until it holds or the time runs out.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace robust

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
#include "support/socket_client.hpp"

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
using Client = testsupport::SocketClient;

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

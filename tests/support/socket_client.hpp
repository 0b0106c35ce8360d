#pragma once
// A blocking client socket with read deadlines, for every suite that speaks to a server over
// loopback: the black-box tests (the real binary) and the integration tests (a server in the
// test process).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

class SocketClient {
 public:
  using Clock = std::chrono::steady_clock;

  // A receive buffer size, when given, is set before connecting, so that it bounds the window
  // the server sees; so is a maximum segment size, which bounds how much the server's kernel
  // buffers for this connection (on loopback, otherwise, about a megabyte).
  explicit SocketClient(std::uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0,
                        int maxSegment = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (maxSegment > 0) setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  SocketClient(std::uint16_t port, int receiveBuffer)
      : SocketClient(port, "127.0.0.1", receiveBuffer) {}
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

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
  bool waitFor(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + timeout;
    while (received_.find(needle) == std::string::npos)
      if (!readSome(deadline)) return false;
    return true;
  }
  // The same, returning everything read so far.
  std::string readUntil(std::string_view needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    waitFor(needle, timeout);
    return received_;
  }

  // Reads until the peer closes or the deadline passes; everything read so far.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    closedWithin(timeout);
    return received_;
  }

  // True when the peer closed (end of stream or reset) within the time; what arrived before
  // is kept in received().
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return closed_;
  }
  // True when the peer has closed by now, without waiting.
  bool closedNow() { return closedWithin(std::chrono::milliseconds(0)); }

  // Reads until nothing has arrived for the quiet time; false when the peer closed.
  bool readUntilQuiet(std::chrono::milliseconds quiet) {
    while (readSome(Clock::now() + quiet)) {
    }
    return !closed_;
  }

  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  // Abortive close (RST).
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  std::string& received() { return received_; }
  int fd() const { return fd_; }

 private:
  // Reads what is available within the remaining time; false on close, error or timeout.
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

}  // namespace testsupport

#pragma once
// Writing to a socket without a round trip through the event loop: what fits goes out in one
// system call at once, and only the rest waits for room.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace orvanel {

namespace asio = boost::asio;

enum class SendResult { All, Blocked, Failed };

// One gathered send, without waiting, of up to kMaxIov pieces of the n frames frameAt(0)...,
// skipping the first `done` bytes; adds what went out to done.
inline constexpr std::size_t kMaxIov = 1024;

template <class FrameAt>
SendResult sendNow(asio::ip::tcp::socket& socket, std::size_t n, FrameAt frameAt,
                   std::size_t& done) {
  for (;;) {
    // Only the system call uses this scratch, never across a suspension.
    thread_local std::array<iovec, kMaxIov> iov;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t skip = done;
    std::size_t i = 0;
    for (; i < n && count < kMaxIov; ++i) {
      const std::string_view f = frameAt(i);
      if (skip >= f.size()) {
        skip -= f.size();
        continue;
      }
      iov[count++] = {const_cast<char*>(f.data() + skip), f.size() - skip};
      bytes += f.size() - skip;
      skip = 0;
    }
    if (count == 0) return SendResult::All;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const auto sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      if (i == n && static_cast<std::size_t>(sent) == bytes) return SendResult::All;
      continue;  // more pieces, or a short send: the next try says whether the socket is full
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::Blocked;
    return SendResult::Failed;
  }
}

// Writes n frames, waiting for room in the socket when it is full. Returns false when the
// connection can no longer be written.
template <class FrameAt>
asio::awaitable<bool> writeFrames(asio::ip::tcp::socket& socket, std::size_t n, FrameAt frameAt,
                                  std::size_t done = 0) {
  for (;;) {
    switch (sendNow(socket, n, frameAt, done)) {
      case SendResult::All:
        co_return true;
      case SendResult::Failed:
        co_return false;
      case SendResult::Blocked:
        break;
    }
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

}  // namespace orvanel

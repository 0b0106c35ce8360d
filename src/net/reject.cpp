/*
 * Writes an error reply marked Connection: close, half-closes the socket, then discards incoming
 * bytes until a read fails. Each phase runs under its own deadline.
 */
#include "net/reject.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "net/reply.hpp"

namespace orvanel {

asio::awaitable<void> rejectAndClose(asio::ip::tcp::socket& socket, Deadline& deadline,
                                     const ServerLimits& limits, unsigned status,
                                     std::string_view text) {
  deadline.arm(limits.writeTimeout);
  const bool written = co_await writeReply(socket, errorReply(status, text), false, false);
  if (!written || deadline.expired()) co_return;
  boost::system::error_code ec;
  // Shutting down the send side tells the client the reply is complete, while its remaining bytes
  // can still be read.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  deadline.arm(limits.lingerTimeout);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [rec, n] =
        co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
  }
}

}  // namespace orvanel

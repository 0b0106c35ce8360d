/*
 * Binds the TCP acceptor, runs an accept loop on the pool's main loop, and spawns each accepted
 * socket's connection coroutine on the pool loop chosen for it, handing it a ticket on the shared
 * winding_ state. stop() marks that state as stopping, closes the acceptor and asks every loop to
 * end its idle connections. allClosed() then polls winding_->open until it reaches zero or the
 * deadline passes. The file also raises the process's descriptor limit and counts its open
 * descriptors.
 */
#include "net/listener.hpp"

#include <dirent.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>

#include "net/deadline.hpp"
#include "net/listen_address.hpp"

namespace orvanel {

using asio::ip::tcp;

HttpServer::HttpServer(IoPool& pool, const RouteTable& routes, ServerLimits limits)
    : pool_(pool), routes_(routes), limits_(limits), acceptor_(pool.main()) {}

bool HttpServer::listen(std::string_view bindAddress, std::int64_t port, std::string& error) {
  const std::string addr = listenAddressText(bindAddress, port);
  // The range is checked before the cast, because 70000 would otherwise wrap to 4464 as a
  // uint16_t.
  if (port < 0 || port > 65535) {
    error = "listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port";
    return false;
  }
  const auto p = static_cast<std::uint16_t>(port);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (bindAddress.empty()) {
    // Every local interface: IPv6 with IPv4 mapped where the host has IPv6, else IPv4 alone.
    acceptor_.open(tcp::v6(), ec);
    ep = tcp::endpoint(tcp::v6(), p);
    if (!ec) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    // Either open or the dual-stack option failing means there is no usable IPv6 socket: the
    // half-opened socket is closed and ec is cleared, so that the IPv4 attempt's own result
    // decides.
    if (ec) {
      acceptor_.close(ec);
      ec = {};
      acceptor_.open(tcp::v4(), ec);
      ep = tcp::endpoint(tcp::v4(), p);
    }
  } else {
    const auto address = asio::ip::make_address(std::string(bindAddress), ec);
    if (ec) {
      error = "listen tcp " + addr + ": address " + std::string(bindAddress) + ": " + ec.message();
      return false;
    }
    ep = tcp::endpoint(address, p);
    acceptor_.open(ep.protocol(), ec);
    // "::" takes IPv4 as well, as the default does.
    if (!ec && address.is_v6() && address.is_unspecified())
      acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    error = "listen tcp " + addr + ": socket: " + ec.message();
    return false;
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    error = "listen tcp " + addr + ": bind: " + ec.message();
    return false;
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "listen tcp " + addr + ": listen: " + ec.message();
    return false;
  }
  return true;
}

// When local_endpoint fails, a default endpoint comes back and the port is 0.
std::uint16_t HttpServer::boundPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::start(std::function<void(const std::string&)> onFatal) {
  onFatal_ = std::move(onFatal);
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

void HttpServer::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

asio::awaitable<void> HttpServer::acceptLoop() {
  asio::steady_timer backoff(acceptor_.get_executor());
  for (;;) {
    // The loop is picked before accepting so that the new socket belongs to that loop from the
    // start, and the connection then runs wholly on it.
    auto& loop = pool_.next();
    auto [ec, sock] = co_await acceptor_.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // An error here is ignored, and the connection is served either way.
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(loop,
                     serveConnection(std::move(sock), routes_, limits_, ConnectionTicket(winding_)),
                     asio::detached);
      continue;
    }
    // Closing the acceptor ends the loop without calling onFatal_.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;  // close()
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors or memory: wait for connections to close, then go on accepting.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
        ec.value() == EPROTO || ec.value() == EPERM || ec.value() == ETIMEDOUT ||
        ec.value() == EHOSTUNREACH || ec.value() == ENETUNREACH || ec.value() == ENOPROTOOPT)
      continue;  // the peer's failure, not the listener's
    // Any error not listed above ends accepting for good and is reported through onFatal_, which
    // start() has set.
    onFatal_("accept tcp " + acceptor_.local_endpoint(ec).address().to_string() + ": " +
             ec.message());
    co_return;
  }
}

void HttpServer::stop() {
  winding_->stopping.store(true, std::memory_order_release);
  close();
  // Each loop ends its idle connections itself: their deadlines are its own.
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    auto& loop = pool_.loop(i);
    // endIdle runs on the loop itself through a post, since each ConnectionWatch is that loop's
    // own service.
    asio::post(loop, [&loop] { asio::use_service<ConnectionWatch>(loop).endIdle(); });
  }
}

asio::awaitable<bool> HttpServer::allClosed(std::chrono::steady_clock::time_point deadline) {
  // Looked at every few milliseconds: this runs once, while the server stops.
  asio::steady_timer poll(acceptor_.get_executor());
  while (winding_->open.load(std::memory_order_acquire) > 0) {
    // The deadline is checked before each wait, so a deadline that has already passed returns
    // false at once unless no connection is open.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  // A return of 0 means the limit could not be read.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // When raising is refused, the old soft limit is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    // opendir holds one descriptor of its own while listing. With stdin, stdout, stderr and the
    // directory open, four entries are counted and 3 is returned. When opendir fails, 0 is
    // returned.
    --n;  // the directory's own
  }
  return n;
}

}  // namespace orvanel

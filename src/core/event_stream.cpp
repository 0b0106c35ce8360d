#include "core/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iterator>

#include "core/bus.hpp"

namespace orvanel {

using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";
constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kPing = ": ping\n\n";

// A buffer sequence over an optional prefix and n record frames, read in place from their
// container, so that a batch of any size goes out in gathered writes without copying.
template <class Source>
class FrameBuffers {
 public:
  FrameBuffers(std::string_view prefix, const Source& src, std::size_t n)
      : prefix_(prefix), src_(&src), n_(n) {}

  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = asio::const_buffer;
    using difference_type = std::ptrdiff_t;
    using pointer = const asio::const_buffer*;
    using reference = asio::const_buffer;

    iterator() = default;
    iterator(const FrameBuffers* owner, std::size_t i) : o_(owner), i_(i) {}
    asio::const_buffer operator*() const {
      if (!o_->prefix_.empty()) {
        if (i_ == 0) return asio::buffer(o_->prefix_);
        return asio::buffer(frameAt(*o_->src_, i_ - 1));
      }
      return asio::buffer(frameAt(*o_->src_, i_));
    }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    iterator& operator--() {
      --i_;
      return *this;
    }
    iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const FrameBuffers* o_ = nullptr;
    std::size_t i_ = 0;
  };

  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, n_ + (prefix_.empty() ? 0 : 1)}; }

 private:
  static const std::string& frameAt(const std::vector<RecordRef>& v, std::size_t i) {
    return v[i]->frame;
  }
  static const std::string& frameAt(const SseClient& c, std::size_t i) { return c.peek(i).frame; }

  std::string_view prefix_;
  const Source* src_;
  std::size_t n_;
};

// What the connection shares with the bus's wake-ups and with the departure watch.
struct StreamState {
  explicit StreamState(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
  tcp::socket& socket;
  asio::steady_timer timer;  // the keep-alive deadline, cancelled to wake the writer
  bool gone = false;
  std::array<char, 64> scratch{};
};

// Keeps one read pending on the socket: its end (EOF or error) means the client has gone.
// Whatever the client sends meanwhile is discarded.
void watchForDeparture(const std::shared_ptr<StreamState>& st) {
  st->socket.async_read_some(asio::buffer(st->scratch),
                             [st](const boost::system::error_code& ec, std::size_t) {
                               if (!ec) return watchForDeparture(st);
                               st->gone = true;
                               st->timer.cancel();
                               boost::system::error_code ignored;
                               st->socket.cancel(ignored);  // ends a write stuck on a full socket
                             });
}

}  // namespace

asio::awaitable<void> handleEvents(tcp::socket& socket, const HttpRequest& request) {
  if (request.method == "HEAD") {
    co_await asio::async_write(socket, asio::buffer(kHead), useTuple);
    co_return;
  }
  auto st = std::make_shared<StreamState>(socket);
  auto client =
      subscribe([st] { asio::post(st->timer.get_executor(), [st] { st->timer.cancel(); }); });
  struct Unsubscribe {
    const std::shared_ptr<SseClient>& c;
    ~Unsubscribe() { unsubscribe(c); }
  } unsubscribeOnExit{client};

  watchForDeparture(st);

  // Head and ": connected" go out first, then the window in one gathered write.
  bool writable = true;
  auto write = [&](const auto& buffers) -> asio::awaitable<void> {
    if (!writable) co_return;
    auto [ec, n] = co_await asio::async_write(socket, buffers, useTuple);
    // A failed write is not the signal that the client has gone; the pending read is.
    if (ec) writable = false;
  };
  co_await write(std::array{asio::buffer(kHead), asio::buffer(kConnected)});
  {
    const auto window = snapshotWindow();
    co_await write(FrameBuffers<std::vector<RecordRef>>({}, window, window.size()));
  }

  while (!st->gone) {
    if (const auto n = client->pending(); n > 0) {
      co_await write(FrameBuffers<SseClient>({}, *client, n));
      client->consume(n);
      continue;
    }
    if (!client->prepareToWait()) continue;
    st->timer.expires_after(kPingInterval);
    auto [ec] = co_await st->timer.async_wait(useTuple);
    if (!ec && !st->gone) co_await write(asio::buffer(kPing));
  }
  // Unsubscribe runs here; the departure watch has already completed.
}

}  // namespace orvanel

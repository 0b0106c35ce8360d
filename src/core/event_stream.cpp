#include "core/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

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

// Under a fast stream, clients are woken at most this often per event loop, so that each wake
// carries several records in one write instead of one write per record. At ordinary rates
// records are further apart than this and go out at once.
constexpr std::chrono::microseconds kWakeCoalescing{5000};

// What the connection shares with the bus's wake-ups and with the departure watch. Counted by
// hand, so that a pending wake-up keeps it alive without an allocation of its own.
struct StreamState {
  explicit StreamState(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
  tcp::socket& socket;
  asio::steady_timer timer;  // the keep-alive deadline, cancelled to wake the writer
  bool gone = false;
  std::atomic<std::uint32_t> refs{0};
  StreamState* nextWake = nullptr;  // link in its loop's list of clients to wake
  std::array<char, 32> scratch{};
};

void intrusive_ptr_add_ref(StreamState* s) {
  s->refs.fetch_add(1, std::memory_order_relaxed);
}
void intrusive_ptr_release(StreamState* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}
using StreamPtr = boost::intrusive_ptr<StreamState>;

// One per event loop: the streams of that loop which publications have woken. A publishing
// thread pushes onto a lock-free list and posts one handler only when the list was empty, so a
// publication reaching a thousand idle clients of a loop costs one post, not a thousand; the
// handler then wakes them all on their own loop.
class WakeHub : public asio::execution_context::service {
 public:
  using key_type = WakeHub;
  static inline asio::execution_context::id id;

  explicit WakeHub(asio::execution_context& ctx) : service(ctx) {}

  // On the loop's thread, before the first wake.
  void attach(const asio::any_io_executor& ex) {
    if (!timer_) {
      ex_ = ex;
      timer_.emplace(ex);
    }
  }

  // Any thread.
  void wake(StreamState* st) {
    intrusive_ptr_add_ref(st);
    auto* head = head_.load(std::memory_order_relaxed);
    do {
      st->nextWake = head;
    } while (!head_.compare_exchange_weak(head, st, std::memory_order_release,
                                          std::memory_order_relaxed));
    if (head == nullptr) asio::post(ex_, [this] { onPosted(); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  void onPosted() {
    const auto due = lastFlush_ + kWakeCoalescing;
    if (Clock::now() >= due) return flush();
    // Woken very recently: let records gather a little longer. The list stays non-empty
    // meanwhile, so publishers post nothing more.
    timer_->expires_at(due);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) flush();
    });
  }

  void flush() {
    lastFlush_ = Clock::now();
    StreamState* list = head_.exchange(nullptr, std::memory_order_acquire);
    // The list is newest first; wake in the order the clients became ready.
    StreamState* fifo = nullptr;
    while (list) {
      auto* next = list->nextWake;
      list->nextWake = fifo;
      fifo = list;
      list = next;
    }
    while (fifo) {
      auto* next = fifo->nextWake;
      fifo->nextWake = nullptr;
      if (!fifo->gone) fifo->timer.cancel();
      intrusive_ptr_release(fifo);
      fifo = next;
    }
  }

  void shutdown() override {
    for (auto* s = head_.exchange(nullptr); s;) {
      auto* next = s->nextWake;
      intrusive_ptr_release(s);
      s = next;
    }
    timer_.reset();
  }

  std::atomic<StreamState*> head_{nullptr};
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point lastFlush_{};
};

// Keeps one read pending on the socket: its end (EOF or error) means the client has gone.
// Whatever the client sends meanwhile is discarded.
void watchForDeparture(const StreamPtr& st) {
  st->socket.async_read_some(asio::buffer(st->scratch),
                             [st](const boost::system::error_code& ec, std::size_t) {
                               if (!ec) return watchForDeparture(st);
                               st->gone = true;
                               st->timer.cancel();
                               boost::system::error_code ignored;
                               st->socket.cancel(ignored);  // ends a write stuck on a full socket
                             });
}

// Writes n frames, frameAt(0) first, in as few system calls as the socket allows: one gathered
// send of up to kMaxIov pieces straight from the shared frames, waiting for room only when the
// socket is full. Returns false when the connection can no longer be written.
constexpr std::size_t kMaxIov = 1024;

template <class FrameAt>
asio::awaitable<bool> writeFrames(tcp::socket& socket, std::size_t n, FrameAt frameAt) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += frameAt(i).size();
  std::size_t done = 0;
  while (done < total) {
    // Only the system call uses this scratch, never across a suspension.
    thread_local std::array<iovec, kMaxIov> iov;
    std::size_t count = 0;
    std::size_t skip = done;
    for (std::size_t i = 0; i < n && count < kMaxIov; ++i) {
      const std::string_view f = frameAt(i);
      if (skip >= f.size()) {
        skip -= f.size();
        continue;
      }
      iov[count++] = {const_cast<char*>(f.data() + skip), f.size() - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const auto sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, useTuple);
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> handleEvents(tcp::socket& socket, const HttpRequest& request) {
  if (request.method == "HEAD") {
    co_await writeFrames(socket, 1, [](std::size_t) { return kHead; });
    co_return;
  }
  auto& hub =
      asio::use_service<WakeHub>(asio::query(socket.get_executor(), asio::execution::context));
  hub.attach(socket.get_executor());

  StreamPtr st(new StreamState(socket));
  auto client = subscribe([st, &hub] { hub.wake(st.get()); });
  struct Unsubscribe {
    const std::shared_ptr<SseClient>& c;
    ~Unsubscribe() { unsubscribe(c); }
  } unsubscribeOnExit{client};

  watchForDeparture(st);

  // A failed write is not the signal that the client has gone; the pending read is. After one,
  // records are still taken from the queue but no longer written.
  bool writable = true;

  // Head, ": connected" and the whole window go out together in one gathered write.
  {
    const auto window = snapshotWindow();
    writable = co_await writeFrames(socket, window.size() + 2, [&](std::size_t i) {
      if (i == 0) return kHead;
      if (i == 1) return kConnected;
      return std::string_view(window[i - 2]->frame);
    });
  }

  while (!st->gone) {
    if (const auto n = client->pending(); n > 0) {
      if (writable)
        writable = co_await writeFrames(
            socket, n, [&](std::size_t i) { return std::string_view(client->peek(i).frame); });
      client->consume(n);
      continue;
    }
    if (!client->prepareToWait()) continue;
    st->timer.expires_after(kPingInterval);
    auto [ec] = co_await st->timer.async_wait(useTuple);
    if (!ec && !st->gone && writable)
      writable = co_await writeFrames(socket, 1, [](std::size_t) { return kPing; });
  }
  // Unsubscribe runs here; the departure watch has already completed.
}

}  // namespace orvanel

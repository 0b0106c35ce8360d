#include "core/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/bus.hpp"
#include "core/socket_send.hpp"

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

using Clock = std::chrono::steady_clock;

// After writing to the clients that publications woke, an event loop lets records gather for a
// while before the next such round: three times as long as the round took, and at most this.
// One round per record is cheap for a few clients, so at ordinary rates and audiences records
// still go out at once; under a fast stream to thousands of clients each write carries several
// records instead of one.
// A build may set another limit, to measure what it trades (bench/run.sh sweep).
#ifndef ORVANEL_COALESCING_LIMIT_US
#define ORVANEL_COALESCING_LIMIT_US 5000
#endif
constexpr Clock::duration kMaxCoalescing = std::chrono::microseconds(ORVANEL_COALESCING_LIMIT_US);
constexpr int kCoalescingFactor = 3;

// A timer bound to its io_context's own executor rather than a type-erased one: about 100 bytes
// less per stream, in the timer and in its pending wait.
using LoopTimer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

asio::io_context& loopOf(tcp::socket& s) {
  return static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context));
}

// What the connection shares with the bus's wake-ups and with the departure watch. Counted by
// hand, so that a pending wake-up keeps it alive without an allocation of its own.
struct StreamState {
  explicit StreamState(tcp::socket& s) : socket(s), timer(loopOf(s)) {}
  tcp::socket& socket;
  LoopTimer timer;                  // the keep-alive deadline; cancelled to hand work to the writer
  SseClient* client = nullptr;      // set while the stream is subscribed
  Clock::time_point lastWrite{};    // a ping goes out kPingInterval after this
  std::size_t sentOfOldest = 0;     // bytes of the oldest queued frame already written
  bool gone = false;                // the client has left
  bool parked = false;              // the writer waits on the timer, so others may write
  bool writable = true;             // false after a write failed
  std::atomic<bool> queued{false};  // in its loop's wake list
  std::atomic<std::uint32_t> refs{0};
  StreamState* nextWake = nullptr;  // link in its loop's wake list
  std::array<char, 8> scratch{};    // whatever the client sends is read and dropped
};

void intrusive_ptr_add_ref(StreamState* s) {
  s->refs.fetch_add(1, std::memory_order_relaxed);
}
void intrusive_ptr_release(StreamState* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}
using StreamPtr = boost::intrusive_ptr<StreamState>;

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

std::string_view queuedFrame(const SseClient& c, std::size_t i) {
  return c.peek(i).frame;
}

// Drops the records of c that are fully written, given bytes written from the oldest on
// (counting the part of it written before); returns the bytes written of the new oldest.
std::size_t consumeWritten(SseClient& c, std::size_t n, std::size_t bytes) {
  std::size_t k = 0;
  while (k < n && bytes >= queuedFrame(c, k).size()) bytes -= queuedFrame(c, k++).size();
  c.consume(k);
  return k < n ? bytes : 0;
}

// One per event loop: the streams of that loop which publications have woken. A publishing
// thread pushes onto a lock-free list and posts one handler only when the list was empty, so a
// publication reaching a thousand idle clients of a loop costs one post, not a thousand. The
// handler then writes each woken client's records itself, straight from the shared frames,
// without resuming its coroutine; only a client whose socket is full is handed back to its
// coroutine, which waits for room.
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
    if (st->queued.exchange(true, std::memory_order_acq_rel)) return;
    intrusive_ptr_add_ref(st);
    auto* head = head_.load(std::memory_order_relaxed);
    do {
      st->nextWake = head;
    } while (!head_.compare_exchange_weak(head, st, std::memory_order_release,
                                          std::memory_order_relaxed));
    if (head == nullptr) asio::post(ex_, [this] { onPosted(); });
  }

 private:
  void onPosted() {
    if (!inRound_) schedule();
  }

  // Starts a round now, or arms the timer for when the last one allows.
  void schedule() {
    if (Clock::now() >= nextRound_) return startRound();
    // Records keep gathering meanwhile; the list stays non-empty, so publishers post nothing.
    timer_->expires_at(nextRound_);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !inRound_) startRound();
    });
  }

  void startRound() {
    StreamState* list = head_.exchange(nullptr, std::memory_order_acquire);
    // The list is newest first; serve in the order the clients became ready.
    round_ = nullptr;
    while (list) {
      auto* next = list->nextWake;
      list->nextWake = round_;
      round_ = list;
      list = next;
    }
    inRound_ = true;
    roundCost_ = {};
    continueRound();
  }

  // Serves the round in slices, letting the loop run its timers and sockets in between, so a
  // round over thousands of clients delays nothing else on this loop by more than a slice.
  void continueRound() {
    const auto start = Clock::now();
    for (int k = 0; round_ && k < kSlice; ++k) {
      auto* st = round_;
      round_ = st->nextWake;
      st->nextWake = nullptr;
      st->queued.store(false, std::memory_order_release);
      serve(*st, start);
      intrusive_ptr_release(st);
    }
    const auto end = Clock::now();
    roundCost_ += end - start;
    if (round_) return asio::post(ex_, [this] { continueRound(); });
    inRound_ = false;
    nextRound_ = end + std::min(kMaxCoalescing, roundCost_ * kCoalescingFactor);
    // Clients woken during the round posted nothing (the list was not empty): schedule them.
    if (head_.load(std::memory_order_acquire)) asio::post(ex_, [this] { onPosted(); });
  }

  void serve(StreamState& st, Clock::time_point now) {
    if (st.gone || !st.parked) return;  // a busy writer finds its records itself
    auto& c = *st.client;
    // A wake can be spurious (the records already went out with an earlier write); then
    // there is nothing to write, but the stream must still go back to idle.
    if (const auto n = c.pending(); n > 0) {
      std::size_t done = st.sentOfOldest;
      const auto result =
          st.writable ? sendNow(
                            st.socket, n, [&](std::size_t i) { return queuedFrame(c, i); }, done)
                      : SendResult::All;
      if (result == SendResult::Blocked) {
        st.sentOfOldest = consumeWritten(c, n, done);
        st.timer.cancel();  // the writer waits for room itself
        return;
      }
      if (result == SendResult::Failed) st.writable = false;
      c.consume(n);
      st.sentOfOldest = 0;
      st.lastWrite = now;
    }
    // Idle again, unless records came meanwhile: those go in the next round.
    if (!c.prepareToWait()) wake(&st);
  }

  void shutdown() override {
    for (auto* list : {head_.exchange(nullptr), std::exchange(round_, nullptr)}) {
      for (auto* s = list; s;) {
        auto* next = s->nextWake;
        intrusive_ptr_release(s);
        s = next;
      }
    }
    timer_.reset();
  }

  static constexpr int kSlice = 128;

  std::atomic<StreamState*> head_{nullptr};
  StreamState* round_ = nullptr;  // the rest of the round being served
  bool inRound_ = false;
  Clock::duration roundCost_{};
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point nextRound_{};
};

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
  st->client = client.get();
  struct Unsubscribe {
    const std::shared_ptr<SseClient>& c;
    StreamState& st;
    ~Unsubscribe() {
      unsubscribe(c);
      // Whatever ended the stream, the loop's wake handler must not write for it any more.
      st.gone = true;
      st.parked = false;
      st.client = nullptr;
    }
  } unsubscribeOnExit{client, *st};

  watchForDeparture(st);

  // Head, ": connected" and the whole window (one block shared by every stream that starts
  // before the next publication) go out together in one gathered write. A failed
  // write is not the signal that the client has gone; the pending read is. After one, records
  // are still taken from the queue but no longer written.
  {
    const auto window = windowImage();
    st->writable = co_await writeFrames(socket, 3, [&](std::size_t i) {
      if (i == 0) return kHead;
      if (i == 1) return kConnected;
      return std::string_view(window->frames);
    });
  }
  st->lastWrite = Clock::now();

  while (!st->gone) {
    if (const auto n = client->pending(); n > 0) {
      if (st->writable) {
        st->writable = co_await writeFrames(
            socket, n, [&](std::size_t i) { return queuedFrame(*client, i); }, st->sentOfOldest);
      }
      st->sentOfOldest = 0;
      client->consume(n);
      st->lastWrite = Clock::now();
      continue;
    }
    if (!client->prepareToWait()) continue;
    if (Clock::now() - st->lastWrite >= kPingInterval) {
      if (st->writable)
        st->writable = co_await writeFrames(socket, 1, [](std::size_t) { return kPing; });
      st->lastWrite = Clock::now();
      continue;
    }
    // Parked: from here until the timer completes, the loop's wake handler writes the records
    // of this stream. The deadline is counted from the last write, whoever made it.
    st->timer.expires_at(st->lastWrite + kPingInterval);
    st->parked = true;
    co_await st->timer.async_wait(useTuple);
    st->parked = false;
  }
  // Unsubscribe runs here; the departure watch has already completed.
}

}  // namespace orvanel

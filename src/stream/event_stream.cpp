#include "stream/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "net/loop_service.hpp"
#include "net/reply.hpp"
#include "net/socket_send.hpp"
#include "stream/resume.hpp"
#include "telemetry/bus.hpp"
#include "telemetry/metrics.hpp"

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

// The head goes out in pieces: its fixed lines, the headers the server adds for this request
// (cross-origin reads; usually none, and an empty piece costs nothing), the blank line.
constexpr std::size_t kHeadPieces = 3;
std::string_view headPiece(const HttpRequest& request, std::size_t i) {
  if (i == 0) return kHead.substr(0, kHead.size() - 2);
  if (i == 1) return request.replyHeaders;
  return "\r\n";
}
constexpr std::string_view kPing = ": ping\n\n";

using Clock = std::chrono::steady_clock;

// After writing to the clients that publications woke, an event loop lets records gather for a
// while before the next such round: a few times as long as the round took, so that the loop
// spends most of its time elsewhere, but never so long that a record waits beyond the latency
// budget. A record published just after a round began waits for the rest of that round, the
// gap and its place in the next round: the gap is the budget less two rounds. With few clients
// a round is short and records go out at once; with thousands, each write carries many records
// instead of one, which is most of what a frame costs.
constexpr int kCoalescingFactor = 3;

Clock::duration coalescingGap(Clock::duration roundCost, Clock::duration budget) {
  const auto room = budget - 2 * roundCost;
  if (room <= Clock::duration::zero()) return Clock::duration::zero();
  return std::min(room, roundCost * kCoalescingFactor);
}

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
  StreamState(tcp::socket& s, Clock::duration stall)
      : socket(s), timer(loopOf(s)), stallTimeout(stall) {}
  tcp::socket& socket;
  // While parked, the keep-alive deadline (cancelled to hand work to the writer); while a write
  // waits for room, the stall check.
  LoopTimer timer;
  Subscriber* client = nullptr;      // set while the stream is subscribed
  Metrics* metrics = nullptr;        // counts the frames written, when set
  Clock::time_point lastWrite{};     // a ping goes out kPingInterval after this
  Clock::time_point lastProgress{};  // the socket last took a byte
  Clock::duration stallTimeout{};
  std::uint32_t stallCheck = 0;        // generation of the stall check; a stale one does nothing
  std::size_t unacknowledgedSeen = 0;  // in the kernel's buffer at the last stall check
  bool stallArmed = false;             // a stall check is pending
  bool writeWaiting = false;           // the writer waits for room in the socket
  std::size_t sentOfOldest = 0;        // bytes of the oldest queued frame already written
  bool gone = false;                   // the client has left, or is being let go
  bool watching = true;                // the departure watch's read is pending
  bool stalled = false;                // let go at its hold limit for not reading
  bool parked = false;                 // the writer waits on the timer, so others may write
  bool writable = true;                // false after a write failed
  std::uint64_t skipThrough = 0;    // records up to this number are not sent (the client has them)
  std::atomic<bool> queued{false};  // in its loop's wake list
  std::atomic<std::uint32_t> refs{0};
  StreamState* nextWake = nullptr;  // link in its loop's wake list
  std::array<char, 8> scratch{};    // whatever the client sends is read and dropped
};

void countFrames(const StreamState& st, std::size_t n) {
  if (st.metrics && n) st.metrics->framesWritten(n);
}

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
                               // A stream being let go stops watching too.
                               if (!ec && !st->gone) return watchForDeparture(st);
                               st->watching = false;
                               st->gone = true;
                               st->timer.cancel();
                               boost::system::error_code ignored;
                               st->socket.cancel(ignored);  // ends a write stuck on a full socket
                             });
}

// Whether the stream must get rid of what it holds: it is at its hold limit, or it has ids and
// its queue overflowed (it then ends once it has written what it holds). Either way a client
// that stops reading is let go after the stall time.
bool mustDrain(const Subscriber& c) {
  return c.atHoldLimit() || c.overflowed();
}

// A client with ids that resumes from a number not yet published: the records up to it are
// taken from the queue unsent, until one past it arrives.
void skipSeen(StreamState& st) {
  if (st.skipThrough == 0) return;
  auto& c = *st.client;
  const auto n = c.pending();
  std::size_t k = 0;
  bool reached = false;
  for (; k < n && !reached; ++k) {
    const auto seq = c.peek(k).record.Seq;
    // A reset event (no number) ends the wait: what follows it is new to the client.
    if (seq == 0 || seq > st.skipThrough) break;
    reached = seq == st.skipThrough;
  }
  c.consume(k);
  // Numbers come in order: from here on every record is one the client has not seen.
  if (reached || k < n) st.skipThrough = 0;
}

// The socket took bytes: the stream is not stalled, and has room again if it was full.
void noteProgress(StreamState& st, Clock::time_point now) {
  st.lastProgress = now;
  if (st.client) st.client->clearAtHoldLimit();
}

// Bytes the kernel still holds for the client, sent or not, until it acknowledges them.
std::size_t unacknowledged(tcp::socket& socket) {
  int n = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// While a write waits for room and the stream is at its hold limit (a record did not fit), a
// check is due at the stall time after the socket last took a byte: if by then the client has
// not taken kStallMinBytes from the kernel's buffer either, it is not reading and the stream is
// let go. (A client that reads slowly drains that buffer long before the socket reports room
// for more, so its reading counts as progress too; a client that reads nothing still sees the
// odd few bytes pass, as the kernel probes its closed window, which does not.) Streams below
// their limit cost no check; the bus wakes a stream when it reaches its limit.
constexpr std::size_t kStallMinBytes = 16 * 1024;

void checkStallAt(const StreamPtr& st, Clock::time_point due) {
  st->timer.expires_at(due);
  st->timer.async_wait([st, check = st->stallCheck](const boost::system::error_code& ec) {
    if (ec || check != st->stallCheck || st->gone) return;
    if (!st->client || !mustDrain(*st->client)) {
      st->stallArmed = false;  // it made room meanwhile
      return;
    }
    const auto now = Clock::now();
    if (const auto left = unacknowledged(st->socket);
        left + kStallMinBytes <= st->unacknowledgedSeen) {
      st->unacknowledgedSeen = left;
      st->lastProgress = now;
    }
    if (now - st->lastProgress < st->stallTimeout)
      return checkStallAt(st, st->lastProgress + st->stallTimeout);
    st->stalled = true;
    st->gone = true;
    boost::system::error_code ignored;
    st->socket.cancel(ignored);  // ends the write's wait and the departure watch
  });
}

void armStallCheck(const StreamPtr& st) {
  if (st->stallArmed || !st->writeWaiting || !st->client || !mustDrain(*st->client)) return;
  st->stallArmed = true;
  st->unacknowledgedSeen = unacknowledged(st->socket);
  checkStallAt(st, st->lastProgress + st->stallTimeout);
}

void endWriteWait(StreamState& st) {
  st.writeWaiting = false;
  if (st.stallArmed) {
    st.stallArmed = false;
    ++st.stallCheck;  // the pending check, if any, does nothing
  }
}

// Writes n frames from `done` bytes on, waiting for room while the socket is full. Returns
// false when the connection can no longer be written, or the stream was let go as stalled.
template <class FrameAt>
asio::awaitable<bool> writeStream(const StreamPtr& st, std::size_t n, FrameAt frameAt,
                                  std::size_t done) {
  for (;;) {
    const auto before = done;
    const auto result = sendNow(st->socket, n, frameAt, done);
    if (done != before) noteProgress(*st, Clock::now());
    if (result != SendResult::Blocked) {
      endWriteWait(*st);
      co_return result == SendResult::All;
    }
    st->writeWaiting = true;
    armStallCheck(st);
    auto [ec] = co_await st->socket.async_wait(tcp::socket::wait_write, useTuple);
    // Let go as stalled while the wait was completing: no further write.
    if (ec || st->gone) {
      endWriteWait(*st);
      co_return false;
    }
  }
}

std::string_view queuedFrame(const Subscriber& c, std::size_t i) {
  return c.frameOf(c.peek(i));
}

// Drops the records of c that are fully written, given bytes written from the oldest on
// (counting the part of it written before); returns the bytes written of the new oldest.
std::size_t consumeWritten(StreamState& st, Subscriber& c, std::size_t n, std::size_t bytes) {
  std::size_t k = 0;
  while (k < n && bytes >= queuedFrame(c, k).size()) bytes -= queuedFrame(c, k++).size();
  c.consume(k);
  countFrames(st, k);
  return k < n ? bytes : 0;
}

// One per event loop: the streams of that loop which publications have woken. A publishing
// thread pushes onto a lock-free list and posts one handler only when the list was empty, so a
// publication reaching a thousand idle clients of a loop costs one post, not a thousand. The
// handler then writes each woken client's records itself, straight from the shared frames,
// without resuming its coroutine; only a client whose socket is full is handed back to its
// coroutine, which waits for room.
class WakeHub : public LoopService<WakeHub> {
 public:
  explicit WakeHub(asio::execution_context& ctx) : LoopService(ctx) {}

  // On the loop's thread, before the first wake. Every stream of a server brings the same
  // budget.
  void setBudget(Clock::duration budget) { budget_ = budget; }

  // Any thread.
  void wake(StreamState* st) {
    if (st->queued.exchange(true, std::memory_order_acq_rel)) return;
    intrusive_ptr_add_ref(st);
    auto* head = head_.load(std::memory_order_relaxed);
    do {
      st->nextWake = head;
    } while (!head_.compare_exchange_weak(head, st, std::memory_order_release,
                                          std::memory_order_relaxed));
    if (head == nullptr) asio::post(executor(), [this] { onPosted(); });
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
    if (round_) return asio::post(executor(), [this] { continueRound(); });
    inRound_ = false;
    nextRound_ = end + coalescingGap(roundCost_, budget_);
    // Clients woken during the round posted nothing (the list was not empty): schedule them.
    if (head_.load(std::memory_order_acquire)) asio::post(executor(), [this] { onPosted(); });
  }

  void serve(StreamState& st, Clock::time_point now) {
    if (st.gone) return;
    if (!st.parked) {
      // A busy writer finds its records itself; one that waits for room may have just
      // reached its hold limit, and is now watched for a stall.
      armStallCheck(StreamPtr(&st));
      return;
    }
    auto& c = *st.client;
    skipSeen(st);
    // A wake can be spurious (the records already went out with an earlier write); then
    // there is nothing to write, but the stream must still go back to idle.
    if (const auto n = c.pending(); n > 0) {
      std::size_t done = st.sentOfOldest;
      const auto result =
          st.writable ? sendNow(
                            st.socket, n, [&](std::size_t i) { return queuedFrame(c, i); }, done)
                      : SendResult::All;
      if (done != st.sentOfOldest) noteProgress(st, now);
      if (result == SendResult::Blocked) {
        st.sentOfOldest = consumeWritten(st, c, n, done);
        st.timer.cancel();  // the writer waits for room itself
        return;
      }
      if (result == SendResult::Failed) st.writable = false;
      if (result == SendResult::All && st.writable) countFrames(st, n);
      c.consume(n);
      st.sentOfOldest = 0;
      st.lastWrite = now;
    }
    // An overflowed stream takes no more records: its writer is woken to end it.
    if (c.overflowed()) {
      st.timer.cancel();
      return;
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
    LoopService::shutdown();
  }

  static constexpr int kSlice = 128;

  std::atomic<StreamState*> head_{nullptr};
  StreamState* round_ = nullptr;  // the rest of the round being served
  bool inRound_ = false;
  Clock::duration roundCost_{};
  Clock::duration budget_ = kDefaultLatencyBudget;
  Clock::time_point nextRound_{};
};

// Narrows the replay of a client with ids to what it has not seen, from the Last-Event-ID it
// sent; returns the reset event to send before the window when it cannot resume.
std::string planReplay(const std::string& run, Subscription& sub, StreamState& st,
                       const std::optional<std::string>& lastEventId) {
  const auto& records = sub.window->records;
  const auto newest = sub.window->lastSeq;
  const auto oldest = records.empty() ? newest + 1 : records.front()->record.Seq;
  const auto plan =
      planResume(lastEventId ? std::optional<std::string_view>(*lastEventId) : std::nullopt, run,
                 oldest, newest);
  switch (plan.action) {
    case ResumePlan::Action::replayAll:
      break;
    case ResumePlan::Action::resume:
      Bus::narrowReplay(sub, plan.after + 1 - oldest);
      break;
    case ResumePlan::Action::wait:
      Bus::narrowReplay(sub, records.size());
      st.skipThrough = plan.after;
      break;
    case ResumePlan::Action::reset:
      return resetFrame(run, plan.reason);
  }
  return {};
}

}  // namespace

std::size_t streamCapForDescriptors(std::uint64_t descriptorLimit, std::size_t inUse) {
  const std::uint64_t reserve = std::min<std::uint64_t>(kPlainRequestReserve, descriptorLimit / 4);
  if (descriptorLimit <= inUse + reserve) return 1;  // hardly any room: one stream still works
  const std::uint64_t room = descriptorLimit - inUse - reserve;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(room, std::numeric_limits<std::size_t>::max()));
}

asio::awaitable<void> EventStreams::handle(tcp::socket& socket, const HttpRequest& request) {
  if (request.method == "HEAD") {
    if (metrics_) metrics_->reply(200);
    co_await writeFrames(socket, kHeadPieces, [&](std::size_t i) { return headPiece(request, i); });
    co_return;
  }
  // At the cap the client gets a plain 503 and the connection closes at once: lingering to
  // drain it would hold a descriptor from the reserve that the cap exists to keep.
  if (open_.fetch_add(1, std::memory_order_relaxed) >= limits_.maxStreams) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    if (metrics_) metrics_->reply(503);
    static const std::string refusal =
        serializeReply(errorReply(503, "too many streams"), false, false);
    co_await writeFrames(socket, 1, [](std::size_t) { return std::string_view(refusal); });
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  const bool ids = wantsIds(request.query, request.lastEventId.has_value());
  const StreamKind kind = ids ? StreamKind::withIds : StreamKind::plain;
  struct Leave {
    std::atomic<std::size_t>& open;
    Metrics* metrics;
    StreamKind kind;
    ~Leave() {
      open.fetch_sub(1, std::memory_order_relaxed);
      if (metrics) metrics->streamClosed(kind);
    }
  } leave{open_, metrics_, kind};
  if (metrics_) {
    metrics_->reply(200);
    metrics_->streamOpened(kind);
  }

  auto& hub =
      asio::use_service<WakeHub>(asio::query(socket.get_executor(), asio::execution::context));
  hub.setBudget(limits_.latencyBudget);

  StreamPtr st(
      new StreamState(socket, std::chrono::duration_cast<Clock::duration>(limits_.stallTimeout)));
  // The window and the subscription are taken together: every record is either in the replay
  // or in the queue, never in both and never in neither.
  auto sub = bus_.subscribeWithWindow([st, &hub] { hub.wake(st.get()); }, limits_.holdBytes, ids);
  const auto& client = sub.client;
  st->client = client.get();
  // The window as it stood at subscription decides where a client with ids resumes.
  const std::string reset =
      ids ? planReplay(sub.window->run, sub, *st, request.lastEventId) : std::string();
  st->metrics = metrics_;
  struct Unsubscribe {
    Bus& bus;
    const std::shared_ptr<Subscriber>& c;
    StreamState& st;
    ~Unsubscribe() {
      bus.unsubscribe(c);
      // Whatever ended the stream, the loop's wake handler must not write for it any more.
      st.gone = true;
      st.parked = false;
      st.client = nullptr;
      st.timer.cancel();  // a pending stall check holds the state
    }
  } unsubscribeOnExit{bus_, client, *st};

  // Registered while it runs, so that stop() can wake it from its parking.
  std::list<std::function<void()>>::iterator stopHook;
  {
    std::lock_guard lock(stopHooksLock_);
    stopHook = stopHooks_.insert(stopHooks_.end(), [st] {
      asio::post(st->socket.get_executor(), [st] {
        if (st->parked) st->timer.cancel();
      });
    });
  }
  struct Unhook {
    EventStreams& streams;
    std::list<std::function<void()>>::iterator hook;
    ~Unhook() {
      std::lock_guard lock(streams.stopHooksLock_);
      streams.stopHooks_.erase(hook);
    }
  } unhookOnExit{*this, stopHook};

  watchForDeparture(st);

  // Head, ": connected" and the replay go out together in one gathered write, straight from
  // the records' own frames. A failed write is not the signal that the client has gone; the
  // pending read is. After one, records are still taken from the queue but no longer written.
  st->lastProgress = Clock::now();
  {
    const auto& records = sub.window->records;
    const std::size_t before = kHeadPieces + 1 + (reset.empty() ? 0 : 1);
    st->writable = co_await writeStream(
        st, before + records.size(),
        [&](std::size_t i) -> std::string_view {
          if (i < kHeadPieces) return headPiece(request, i);
          if (i == kHeadPieces) return kConnected;
          if (i < before) return reset;
          return client->frameOf(*records[i - before]);
        },
        0);
    if (st->writable) countFrames(*st, records.size());
    // Whatever of the window has left it since is released now, not with the stream.
    sub.window.reset();
    client->replayDone();
  }
  st->lastWrite = Clock::now();

  while (!st->gone) {
    skipSeen(*st);
    // Read before the queue: once it is set, every record the queue took is visible.
    const bool overflowed = client->overflowed();
    if (const auto n = client->pending(); n > 0) {
      if (st->writable) {
        st->writable = co_await writeStream(
            st, n, [&](std::size_t i) { return queuedFrame(*client, i); }, st->sentOfOldest);
        if (st->writable) countFrames(*st, n);
      }
      st->sentOfOldest = 0;
      client->consume(n);
      st->lastWrite = Clock::now();
      if (!stopping_.load(std::memory_order_acquire)) continue;
    }
    if (overflowed) {
      // Everything it held is written, in order: end the stream cleanly, and let the client
      // resume from the window.
      closedAfterOverflow_.fetch_add(1, std::memory_order_relaxed);
      if (metrics_) metrics_->streamClosedForOverflow();
      st->gone = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);  // ends the departure watch
      break;
    }
    if (stopping_.load(std::memory_order_acquire)) {
      // The server is stopping: what was queued is written whole; the server closes after it.
      st->gone = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);  // ends the departure watch
      break;
    }
    if (!client->prepareToWait()) continue;
    if (Clock::now() - st->lastWrite >= kPingInterval) {
      if (st->writable)
        st->writable = co_await writeStream(
            st, 1, [](std::size_t) { return kPing; }, 0);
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
  // A stream let go as stalled gets here with the departure watch's read cancelled but perhaps
  // not yet completed; its handler uses the socket, so wait for it (it cancels the timer).
  while (st->watching) {
    st->timer.expires_at(Clock::time_point::max());
    co_await st->timer.async_wait(useTuple);
  }
  if (st->stalled) {
    stalledOut_.fetch_add(1, std::memory_order_relaxed);
    // Reset rather than close: the kernel would otherwise go on holding the unsent bytes for a
    // client that takes none. (Closed here: a socket's destructor drops the linger option.)
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
  // Unsubscribe runs here; the departure watch has already completed.
}

void EventStreams::stop() {
  stopping_.store(true, std::memory_order_release);
  std::lock_guard lock(stopHooksLock_);
  for (const auto& wake : stopHooks_) wake();
}

}  // namespace orvanel

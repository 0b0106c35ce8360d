#include "net/deadline.hpp"

#include <boost/asio/io_context.hpp>

namespace orvanel {

using asio::ip::tcp;

namespace {
ConnectionWatch& watchOf(tcp::socket& socket) {
  return asio::use_service<ConnectionWatch>(
      asio::query(socket.get_executor(), asio::execution::context));
}
}  // namespace

Deadline::Deadline(tcp::socket& socket) : watch_(watchOf(socket)), socket_(socket) {}

Deadline::~Deadline() {
  watch_.unlink(*this);
}
void Deadline::arm(Clock::duration period) {
  watch_.arm(*this, period, false);
}
void Deadline::armIdle(Clock::duration period) {
  watch_.arm(*this, period, true);
}
void Deadline::disarm() {
  watch_.unlink(*this);
}

ConnectionWatch::ConnectionWatch(asio::execution_context& ctx) : LoopService(ctx) {}

void ConnectionWatch::arm(Deadline& d, Clock::duration period, bool idle) {
  unlink(d);
  Deadline::Queue& q = queueFor(period);
  d.due_ = Clock::now() + period;
  d.expired_ = false;
  d.idle_ = idle;
  d.queue_ = &q;
  d.prev_ = q.tail;
  (q.tail ? q.tail->next_ : q.head) = &d;
  q.tail = &d;
  // A deadline may pass up to 1/32 of its period before the watch acts on it. Without that
  // slack, every request on a busy loop would move the timer, each time a system call.
  if (d.due_ + period / 32 < waitingFor_) wait(d.due_);
}

void ConnectionWatch::unlink(Deadline& d) {
  Deadline::Queue* q = d.queue_;
  if (!q) return;
  (d.prev_ ? d.prev_->next_ : q->head) = d.next_;
  (d.next_ ? d.next_->prev_ : q->tail) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.queue_ = nullptr;
  // Let the loop finish when nothing is watched any more.
  if (timer_ && waitingFor_ != Clock::time_point::max() && allEmpty()) {
    ++generation_;
    waitingFor_ = Clock::time_point::max();
    timer_->cancel();
  }
}

void ConnectionWatch::endIdle() {
  for (auto& q : queues_) {
    for (Deadline* d = q.head; d;) {
      Deadline* next = d->next_;
      if (d->idle_) expire(*d);
      d = next;
    }
  }
}

Deadline::Queue& ConnectionWatch::queueFor(Clock::duration period) {
  for (auto& q : queues_)
    if (q.period == period) return q;
  return queues_.emplace_back(Deadline::Queue{period});
}

bool ConnectionWatch::allEmpty() const {
  for (const auto& q : queues_)
    if (q.head) return false;
  return true;
}

void ConnectionWatch::wait(Clock::time_point due) {
  if (!timer_) return;
  waitingFor_ = due;
  const auto generation = ++generation_;
  timer_->expires_at(due);  // a wait already pending ends as stale
  timer_->async_wait([this, generation](const boost::system::error_code&) {
    if (generation == generation_) sweep();
  });
}

// Shuts down every connection whose deadline has passed, then waits for the next one.
void ConnectionWatch::sweep() {
  waitingFor_ = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto& q : queues_) {
    while (q.head && q.head->due_ <= now) expire(*q.head);
    if (q.head && q.head->due_ < next) next = q.head->due_;
  }
  if (next != Clock::time_point::max()) wait(next);
}

void ConnectionWatch::expire(Deadline& d) {
  unlink(d);
  d.expired_ = true;
  boost::system::error_code ignored;
  // Both directions: a read or write pending now, or started later, ends at once.
  d.socket_.shutdown(tcp::socket::shutdown_both, ignored);
  d.socket_.cancel(ignored);
}

}  // namespace orvanel

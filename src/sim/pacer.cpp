#include "sim/pacer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace orvanel {

namespace asio = boost::asio;

nanoseconds periodAt(Scaling scaling, nanoseconds base, FastSettings settings) {
  if (scaling == Scaling::always)
    return clampedPeriod(static_cast<double>(base.count()) / settings.multiplier);
  return scaledPeriod(settings.fast, settings.multiplier, base);
}

asio::awaitable<nanoseconds> Pacer::sleep(asio::steady_timer& timer, Scaling scaling,
                                          nanoseconds base, nanoseconds d) {
  Sleep s{scaling, base, d, std::chrono::steady_clock::now(), {}, &timer};
  s.end = addSaturated(s.start, d);
  sleeps_.push_back(&s);
  // Taken off the list however the frame ends, including its destruction by a loop that stops.
  struct Unlist {
    std::vector<Sleep*>& list;
    Sleep* s;
    ~Unlist() { std::erase(list, s); }
  } unlist{sleeps_, &s};
  for (;;) {
    timer.expires_at(s.end);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by follow, which moved the end earlier: wait again for the new end.
    if (ec != asio::error::operation_aborted) break;
  }
  co_return s.counts;
}

void Pacer::follow(FastSettings settings) {
  const auto now = std::chrono::steady_clock::now();
  for (Sleep* s : sleeps_) {
    const auto next = periodAt(s->scaling, s->base, settings);
    const auto end = sleepEndAfterChange(s->end, now, next, s->base);
    if (end == s->end) continue;
    s->end = end;
    s->counts = next;
    s->timer->cancel();
  }
}

}  // namespace orvanel

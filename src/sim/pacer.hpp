#pragma once
// The generators' sleeps on their event loop, which a speed change can cut short.
//
// A change of fast mode or multiplier reaches a task at its next period. A sleep begun at a tiny
// multiplier can last 292 years, though, and would keep its task frozen whatever came next; so
// after a change every sleep far longer than its task's new period (sleepEndAfterChange) is
// cut short to that period, counted from the change.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vector>

#include "sim/state.hpp"

namespace orvanel {

// Where the multiplier acts on a task's period.
enum class Scaling {
  fastMode,  // base / multiplier in fast mode, else base (scaledPeriod)
  always,    // base / multiplier whether fast mode is on or not (the power decay)
};

// A task's period for the given settings.
nanoseconds periodAt(Scaling scaling, nanoseconds base, FastSettings settings);

// The sleeps of one simulation's tasks, which all run on one event loop: every member is used on
// that loop's thread only. Each simulation has its own, so that a speed change of one never cuts
// the sleeps of another on the same loop. A sleep in progress refers to its pacer until it ends,
// also when the loop destroys it: the pacer must outlive the loop's tasks.
class Pacer {
 public:
  Pacer() = default;
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Sleeps for d on timer, where d is the period of a task of real-time period base under
  // scaling. Returns the period the sleep stands for: d, or the new period when a speed change
  // cut it short (what went before the change was spent at a speed that all but stopped the
  // task, so it counts for next to nothing). Even a 1 ns sleep completes through the event
  // loop, so a task running flat out still lets every other handler on its loop take turns.
  boost::asio::awaitable<nanoseconds> sleep(boost::asio::steady_timer& timer, Scaling scaling,
                                            nanoseconds base, nanoseconds d);

  // The speed is now settings: cuts short every sleep far longer than its new period.
  void follow(FastSettings settings);

  std::size_t sleeping() const { return sleeps_.size(); }

 private:
  struct Sleep {
    Scaling scaling;
    nanoseconds base;
    nanoseconds counts;  // the period it stands for
    SteadyTime start;
    SteadyTime end;
    boost::asio::steady_timer* timer;
  };
  std::vector<Sleep*> sleeps_;  // the sleeps in progress; each lives in its task's frame
};

}  // namespace orvanel

#pragma once
// The long-lived generator tasks of one simulation, started once at start-up on an event loop.

#include <boost/asio/any_io_executor.hpp>

#include "sim/pacer.hpp"

namespace orvanel {

class GeneratorWatch;
class Simulation;

class Generators {
 public:
  // watch, when given, is told each time a generator acts. The simulation, the watch and this
  // object must outlive the loop (make them before it): the tasks refer to all three until the
  // loop destroys them.
  Generators(Simulation& sim, GeneratorWatch* watch = nullptr) : sim_(sim), watch_(watch) {}
  Generators(const Generators&) = delete;
  Generators& operator=(const Generators&) = delete;

  // Starts every generator on ex's loop, which then runs them for as long as it lives.
  void start(const boost::asio::any_io_executor& ex);

  // Tells the generators that fast mode or the multiplier has changed (call it after the
  // change, from any thread): on their loop, every sleep far longer than its task's new period
  // is cut short to that period (see Pacer). Does nothing before start.
  void followSpeed();

 private:
  Simulation& sim_;
  GeneratorWatch* const watch_;
  Pacer pacer_;  // used on the loop's thread only
  // Written once by start, before any request can arrive.
  boost::asio::any_io_executor loop_;
};

}  // namespace orvanel

#pragma once
// The long-lived generator tasks, started once at start-up on the given event loop.

#include <boost/asio/any_io_executor.hpp>

namespace orvanel {

class GeneratorWatch;

// watch, when given, is told each time a generator acts; it must outlive the loop.
void startGenerators(const boost::asio::any_io_executor& ex, GeneratorWatch* watch = nullptr);

// Tells the generators that fast mode or the multiplier has changed (call it after the change,
// from any thread): on their loop, every sleep far longer than its task's new period is cut
// short to that period (see Pacer). Does nothing before startGenerators.
void generatorsFollowSpeed();

}  // namespace orvanel

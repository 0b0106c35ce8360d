#pragma once
// The long-lived generator tasks, started once at start-up on the given event loop.

#include <boost/asio/any_io_executor.hpp>

namespace orvanel {

void startGenerators(const boost::asio::any_io_executor& ex);

// Tells the generators that fast mode or the multiplier has changed (call it after the change,
// from any thread): on their loop, every sleep far longer than its task's new period is cut
// short to that period (see Pacer). Does nothing before startGenerators.
void generatorsFollowSpeed();

}  // namespace orvanel

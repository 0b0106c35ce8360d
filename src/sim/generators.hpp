#pragma once
// The long-lived generator tasks, started once at start-up on the given event loop.

#include <boost/asio/any_io_executor.hpp>

namespace orvanel {

void startGenerators(const boost::asio::any_io_executor& ex);

}  // namespace orvanel

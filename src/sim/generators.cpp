#include "sim/generators.hpp"

namespace orvanel {

// The generator tasks are not built yet; start-up already calls this at the right moment.
void startGenerators(const boost::asio::any_io_executor&) {}

}  // namespace orvanel

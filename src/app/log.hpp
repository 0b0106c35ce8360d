#pragma once
#include <string_view>

namespace orvanel {

// Writes one line to standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 ").
void logLine(std::string_view message);

}  // namespace orvanel

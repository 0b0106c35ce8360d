#pragma once
#include <string_view>

namespace orvanel {

// The release, as the start-up line and the build information metric name it.
inline constexpr std::string_view kVersion = "2.0";

}  // namespace orvanel

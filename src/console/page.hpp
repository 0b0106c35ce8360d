#pragma once
#include <string_view>

#include "net/http_types.hpp"

namespace orvanel {

// The operator console document, the same for every request: the route table sends every path
// that no other route claims here.
HttpReply servePage(const HttpRequest& request);

// Where the page loads its chart library from. The version is part of the path, so browsers may
// keep the script for good; a new version gets a new path (see console/vendor/update.sh).
inline constexpr std::string_view kChartLibraryPath = "/assets/uplot-1.6.32.min.js";

// The chart library's script (uPlot), the same for every request to kChartLibraryPath.
HttpReply handleChartLibrary(const HttpRequest& request);

}  // namespace orvanel

#pragma once
// Texts compiled into the server from the files in this folder (see assemble.cmake).

#include <string_view>

namespace orvanel::assets {

// The console page as served: index.html with its style sheets and script inlined.
extern const std::string_view consolePage;
// The chart library's script (vendor/uPlot.iife.min.js), byte for byte.
extern const std::string_view chartLibrary;

}  // namespace orvanel::assets

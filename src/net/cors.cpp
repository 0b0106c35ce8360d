#include "net/cors.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

namespace orvanel {

namespace {

// What a preflight may ask for: reading, and the headers an event-stream client sends (a
// reconnecting one names the last event it saw). The answer may be cached for ten minutes.
constexpr std::string_view kPreflightLines =
    "Access-Control-Allow-Methods: GET, HEAD\r\n"
    "Access-Control-Allow-Headers: Accept, Cache-Control, Last-Event-ID\r\n"
    "Access-Control-Max-Age: 600\r\n";
constexpr std::string_view kVary = "Vary: Origin\r\n";

}  // namespace

bool crossOriginReadable(std::string_view path) {
  return std::find(kCrossOriginReadablePaths.begin(), kCrossOriginReadablePaths.end(), path) !=
         kCrossOriginReadablePaths.end();
}

bool isPreflight(std::string_view method, std::string_view origin, std::string_view requestMethod) {
  return method == "OPTIONS" && !origin.empty() && !requestMethod.empty();
}

CorsPolicy::CorsPolicy(std::span<const std::string> origins) {
  for (const auto& o : origins) {
    if (o == "*") {
      any_ = true;
      continue;
    }
    const bool seen = std::any_of(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.origin == o; });
    if (seen) continue;
    std::string headers = "Access-Control-Allow-Origin: " + o + "\r\n" + std::string(kVary);
    std::string preflight = headers + std::string(kPreflightLines);
    entries_.push_back({o, std::move(headers), std::move(preflight)});
  }
  if (any_) {
    // Any origin: one answer for all, so caches need not tell them apart.
    anyHeaders_ = "Access-Control-Allow-Origin: *\r\n";
    anyPreflight_ = anyHeaders_ + std::string(kPreflightLines);
  }
}

std::string_view CorsPolicy::headersFor(std::string_view origin) const {
  if (any_) return anyHeaders_;
  if (entries_.empty()) return {};
  for (const auto& e : entries_)
    if (boost::beast::iequals(origin, e.origin)) return e.headers;
  return kVary;
}

std::string_view CorsPolicy::preflightHeadersFor(std::string_view origin) const {
  if (any_) return anyPreflight_;
  if (entries_.empty()) return {};
  for (const auto& e : entries_)
    if (boost::beast::iequals(origin, e.origin)) return e.preflight;
  return kVary;
}

}  // namespace orvanel

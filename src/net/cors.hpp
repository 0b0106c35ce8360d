#pragma once
// Cross-origin reads: which pages of other sites may read the read-only endpoints (the event
// stream, the history and the metrics), and the headers that tell their browsers so. Off unless
// the operator names origins. It never reaches the endpoints that change the simulation: those
// keep their own check of where a request comes from (request_checks.hpp), and no header this
// module writes goes on their replies.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel {

// The paths whose replies other sites' pages may read once origins are allowed.
inline constexpr std::array<std::string_view, 3> kCrossOriginReadablePaths = {
    "/events", "/api/history", "/metrics"};
bool crossOriginReadable(std::string_view path);

// A browser's permission check before a request it may not send unasked: OPTIONS with an Origin
// and an Access-Control-Request-Method. Empty arguments stand for absent headers.
bool isPreflight(std::string_view method, std::string_view origin, std::string_view requestMethod);

class CorsPolicy {
 public:
  CorsPolicy() = default;
  // origins: normalized origins (normalizeOrigin) or "*" for any; none turns reads off.
  explicit CorsPolicy(std::span<const std::string> origins);

  bool enabled() const { return any_ || !entries_.empty(); }

  // The header lines ("Name: value\r\n" each) for the reply to a request with this Origin (empty
  // when absent): Access-Control-Allow-Origin when the origin may read, and, unless any origin
  // may, "Vary: Origin" so that a cache keeps the replies to different origins apart. Empty when
  // reads are off. The text lives as long as the policy.
  std::string_view headersFor(std::string_view origin) const;
  // The same for the answer to a preflight, with the methods and request headers allowed.
  std::string_view preflightHeadersFor(std::string_view origin) const;

 private:
  struct Entry {
    std::string origin;
    std::string headers;
    std::string preflight;
  };
  bool any_ = false;
  std::vector<Entry> entries_;
  std::string anyHeaders_, anyPreflight_;
};

}  // namespace orvanel

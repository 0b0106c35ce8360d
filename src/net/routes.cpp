/*
 * Decides whether a route's method is origin-checked, and which route serves a path.
 */
#include "net/routes.hpp"

namespace orvanel {

bool RouteRules::guardsOrigin(std::string_view method) const {
  if (!sameOriginOnly) return false;
  if (allow.empty())
    return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
  // The allow list is split at commas and trimmed of spaces, and methods compare case-sensitively.
  // With allow "GET, POST", a POST is guarded and a DELETE goes on to the handler's 405.
  for (std::string_view list = allow; !list.empty();) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == method) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

const Route* RouteTable::match(std::string_view path) const {
  const Route* fallback = nullptr;
  for (const auto& r : routes_) {
    // An exact route wins even when it is listed after the fallback, and of several fallbacks the
    // first one listed is kept.
    if (r.match == PathMatch::exact && r.path == path) return &r;
    if (r.match == PathMatch::fallback && !fallback) fallback = &r;
  }
  return fallback;
}

}  // namespace orvanel

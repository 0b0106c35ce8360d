/*
 * Detects a Last-Event-ID field among raw header lines by testing the start of each line, found
 * after every line feed, for the field name in any letter case.
 */
#include "net/last_event_id.hpp"

namespace orvanel {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    // Only s is folded to lower case, so lowerPrefix must already be in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

bool fieldsMentionLastEventId(std::string_view fields) {
  constexpr std::string_view name = "last-event-id:";
  for (std::size_t at = 0; at < fields.size();) {
    if (startsWithNoCase(fields.substr(at), name)) return true;
    const auto eol = fields.find('\n', at);
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return false;
}

}  // namespace orvanel

#include "stream/resume.hpp"

#include <charconv>

#include "telemetry/run_token.hpp"

namespace orvanel {

std::optional<EventId> parseEventId(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto run = text.substr(0, dash);
  if (!isRunToken(run)) return std::nullopt;
  const auto digits = text.substr(dash + 1);
  // from_chars alone would take a prefix, a leading zero or an overflow's first digits.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return EventId{run, seq};
}

bool wantsIds(std::string_view query, bool hasLastEventId) {
  if (hasLastEventId) return true;
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "ids=1") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

ResumePlan planResume(std::optional<std::string_view> lastEventId, std::string_view run,
                      std::uint64_t oldest, std::uint64_t newest) {
  using Action = ResumePlan::Action;
  if (!lastEventId) return {Action::replayAll, 0, {}};
  const auto id = parseEventId(*lastEventId);
  if (!id) return {Action::reset, 0, "malformed"};
  if (id->run != run) return {Action::reset, 0, "new run"};
  // The record after the id must still be in the window (or be the next one published).
  if (oldest > 0 && id->seq < oldest - 1) return {Action::reset, 0, "too old"};
  if (id->seq <= newest) return {Action::resume, id->seq, {}};
  if (id->seq - newest <= kMaxIdAhead) return {Action::wait, id->seq, {}};
  return {Action::reset, 0, "too far ahead"};
}

std::string resetFrame(std::string_view run, std::string_view reason) {
  // Both texts are the server's own ([0-9a-z] and fixed words): nothing to escape.
  std::string out = "event: reset\ndata: {\"run\":\"";
  out.append(run).append("\",\"reason\":\"").append(reason).append("\"}\n\n");
  return out;
}

}  // namespace orvanel

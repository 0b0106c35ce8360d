/*
 * text() and parse() convert between StreamId and its `<ms>-<seq>` form.
 */
#include "redis/stream_id.hpp"

#include <charconv>

namespace orvanel::redis {

namespace {

bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::string StreamId::text() const {
  return std::to_string(ms) + '-' + std::to_string(seq);
}

std::optional<StreamId> StreamId::parse(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  StreamId id;
  // The text is split at the first dash, so "1-2-3" fails because "2-3" is not all digits, and a
  // half too large for 64 bits fails through ec.
  if (!parseNumber(text.substr(0, dash), id.ms) || !parseNumber(text.substr(dash + 1), id.seq))
    return std::nullopt;
  return id;
}

}  // namespace orvanel::redis

#pragma once
// A Redis stream entry id, `<ms>-<seq>`: two unsigned 64-bit numbers, ordered as a pair.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel::redis {

struct StreamId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;

  friend auto operator<=>(const StreamId&, const StreamId&) = default;
  std::string text() const;
  // Exactly `<digits>-<digits>`, each fitting 64 bits.
  static std::optional<StreamId> parse(std::string_view text);
};

}  // namespace orvanel::redis

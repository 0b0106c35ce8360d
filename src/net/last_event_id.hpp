#pragma once
// The Last-Event-ID request header: a client's echo of the last event id it saw, which the
// stream answers by resuming. It is untrusted input of any length, so a head that carries one
// may be longer than the head limit by this much; its other fields must still fit the limit.
// Beyond that, the head is refused as too large, like any other.

#include <cstddef>
#include <string_view>

namespace orvanel {

inline constexpr std::size_t kLastEventIdAllowance = 16 * 1024;

// Whether raw header field lines (CRLF-separated, the first field at the start) hold a
// Last-Event-ID field, in any letter case.
bool fieldsMentionLastEventId(std::string_view fields);

}  // namespace orvanel

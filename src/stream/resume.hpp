#pragma once
// Resuming an event stream after a reconnect: which records a client with ids is sent, decided
// from the id it last saw (the Last-Event-ID header its browser sends back) and the window.
// Pure functions, free of the bus and of any network library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel {

// How far ahead of the newest record an id of this run may be and still be waited for: a
// client that went through several servers behind one address may have seen a little more
// than this one has published yet.
inline constexpr std::uint64_t kMaxIdAhead = 512;

struct EventId {
  std::string_view run;
  std::uint64_t seq = 0;
};

// "<run>-<seq>": a run token (1 to 16 of [0-9a-z]) and a decimal number without sign or
// leading zeros. Anything else, of any length and bytes, is nothing.
std::optional<EventId> parseEventId(std::string_view text);

// Whether a request to the stream asks for ids: the query holds "ids=1", or a Last-Event-ID
// header came (whatever its value).
bool wantsIds(std::string_view query, bool hasLastEventId);

struct ResumePlan {
  enum class Action {
    replayAll,  // a new client: the whole window, as without ids
    resume,     // the records after `after` from the window, then live ones
    wait,       // nothing from the window; live records only once they pass `after`
    reset,      // cannot resume: a reset event (`reason`), then the whole window
  };
  Action action = Action::replayAll;
  std::uint64_t after = 0;
  std::string_view reason;  // for reset: "malformed", "new run", "too old", "too far ahead"
};

// The plan for a client that sent lastEventId (nothing: no header) to a server of run `run`
// whose window holds the records numbered oldest to newest (oldest = newest + 1 when it is
// empty).
ResumePlan planResume(std::optional<std::string_view> lastEventId, std::string_view run,
                      std::uint64_t oldest, std::uint64_t newest);

// The event that precedes the window when a client cannot resume:
// "event: reset\ndata: {"run":"<run>","reason":"<reason>"}\n\n". It has no id, so the client's
// last id stays that of the last record it received.
std::string resetFrame(std::string_view run, std::string_view reason);

}  // namespace orvanel

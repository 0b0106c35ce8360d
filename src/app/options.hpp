#pragma once
// The command line: the port and the address to listen on, the origins and hosts that the
// cross-origin and DNS rebinding checks accept, the origins whose pages may read the read-only
// endpoints, and how long records may wait to be written together; each written -name or
// --name with its value after '=' or as the next argument. Texts and exit statuses follow the
// conventions of the classic flag-style parsers that operators already know.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/endpoint.hpp"
#include "redis/stream_entry.hpp"

namespace orvanel {

inline constexpr std::int64_t kDefaultPort = 8080;
// -latency-budget, in milliseconds: the longest an event loop lets records gather before
// writing them to its streams. Longer budgets put more records in each write.
inline constexpr std::int64_t kDefaultLatencyBudgetMs = 25;
inline constexpr std::int64_t kMaxLatencyBudgetMs = 1000;
inline constexpr std::size_t kMaxRedisKeyLength = 256;

// Which program reads the command line: the simulator (the origin), or an edge that serves the
// origin's records from Redis and forwards commands to it (-origin; -redis is then required).
enum class Role { origin, edge };

struct Options {
  std::int64_t httpPort = kDefaultPort;
  // -trusted-origin and -allowed-host, repeatable and comma-separated, in the order given,
  // normalized to lower case.
  std::vector<std::string> trustedOrigins;
  std::vector<std::string> allowedHosts;
  // -bind: one address of this host in canonical text (normalizeBindAddress); empty for every
  // interface.
  std::string bindAddress;
  // -cors-origin, repeatable and comma-separated: normalized origins, or "*".
  std::vector<std::string> corsOrigins;
  std::int64_t latencyBudgetMs = kDefaultLatencyBudgetMs;
  // -redis: where every record is also written, for edge processes to serve; none by default.
  std::optional<redis::Endpoint> redis;
  // -redis-key: the stream's key.
  std::string redisKey = std::string(redis::kDefaultKey);
  // -origin (edge only): the origin's address, where commands are forwarded, as given.
  std::string origin;
};

struct OptionsOutcome {
  std::optional<Options> options;  // set when the program should run
  int exitStatus = 0;              // when it should not: 0 after help, 2 for a bad command line
  std::string message;             // text for standard error, usage included
};

// args excludes the program name.
OptionsOutcome parseOptions(std::string_view programName, std::span<const std::string_view> args,
                            Role role = Role::origin);

std::string usageText(std::string_view programName, Role role = Role::origin);

}  // namespace orvanel

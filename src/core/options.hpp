#pragma once
// The command line: one integer option, "port", written -port or --port, with its value after
// '=' or as the next argument. Texts and exit statuses follow the conventions of the classic
// flag-style parsers that operators already know.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanel {

inline constexpr std::int64_t kDefaultPort = 8080;

struct Options {
  std::int64_t httpPort = kDefaultPort;
};

struct OptionsOutcome {
  std::optional<Options> options;  // set when the program should run
  int exitStatus = 0;              // when it should not: 0 after help, 2 for a bad command line
  std::string message;             // text for standard error, usage included
};

// args excludes the program name.
OptionsOutcome parseOptions(std::string_view programName, std::span<const std::string_view> args);

std::string usageText(std::string_view programName);

}  // namespace orvanel

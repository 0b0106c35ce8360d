/*
 * Checks parseOptions, which turns a program name, an argument list and a role into an
 * OptionsOutcome. The outcome holds either the options, or no options with an exit status and a
 * message. Flags take one or two dashes and a value after = or in the next argument. Single-valued
 * flags keep their last value, list flags gather every occurrence and split it at commas, and
 * parsing stops at the first non-option, a lone dash or --. Errors give status 2 and a first line
 * naming the fault above the full usage; help gives status 0 and the usage alone.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvanel {
namespace {

// Uses the simulator role by default; prog is the name printed in the usage header.
OptionsOutcome parse(std::vector<std::string_view> args) {
  return parseOptions("prog", args);
}

// Integers take a sign, 0x, 0o and 0b prefixes, a leading zero for octal, and single underscores
// between digits. The port is not range-checked here, so -5, 0 and both 64-bit extremes parse.
TEST(Options, AcceptedSpellingsAndValues) {
  const struct {
    std::vector<std::string_view> args;
    std::int64_t port;
  } cases[] = {
      {{}, 8080},
      {{"-port=9000"}, 9000},
      {{"--port=9000"}, 9000},
      {{"-port", "9000"}, 9000},
      {{"--port", "9000"}, 9000},
      {{"-port", "-5"}, -5},  // the next argument is the value, whatever it looks like
      {{"-port=0"}, 0},
      {{"-port=+7"}, 7},
      {{"-port=0x1F"}, 31},
      {{"-port=0X1f"}, 31},
      {{"-port=010"}, 8},  // leading zero: octal
      {{"-port=0o17"}, 15},
      {{"-port=0b101"}, 5},
      {{"-port=1_000"}, 1000},
      {{"-port=0x_1F"}, 31},
      {{"-port=9223372036854775807"}, 9223372036854775807},
      {{"-port=-9223372036854775808"}, INT64_MIN},
      {{"-port=1", "-port=2"}, 2},   // the last one wins
      {{"extra", "-port=1"}, 8080},  // parsing stops at the first non-option
      {{"-", "-port=1"}, 8080},      // a lone dash is not an option
      {{"--", "-port=1"}, 8080},     // nor is anything after "--"
      {{"-port=1", "--", "-h"}, 1},
  };
  // Every row must parse with an empty message; its first argument labels a failing row.
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    // A failing row reports the parser's message, which names the offending flag.
    ASSERT_TRUE(r.options.has_value()) << (c.args.empty() ? "" : c.args[0]) << " " << r.message;
    EXPECT_EQ(r.options->httpPort, c.port) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.message, "");
  }
}

// Origins and hosts come out lower-cased, with spaces around commas trimmed. Both lists gather
// values across repeated flags in order, whatever other flags lie between them. A non-option ends
// parsing, so values after it are lost.
TEST(Options, OriginAndHostListsAddUp) {
  using L = std::vector<std::string>;
  const struct {
    std::vector<std::string_view> args;
    L origins, hosts;
  } cases[] = {
      {{}, {}, {}},
      {{"-trusted-origin", "http://a.example"}, {"http://a.example"}, {}},
      {{"--trusted-origin=HTTPS://A.example:8443"}, {"https://a.example:8443"}, {}},
      {{"-trusted-origin=http://a.example,https://b.example:1"},
       {"http://a.example", "https://b.example:1"},
       {}},
      {{"-trusted-origin=http://a.example", "--trusted-origin", "http://b.example"},
       {"http://a.example", "http://b.example"},
       {}},
      {{"-allowed-host=localhost"}, {}, {"localhost"}},
      {{"--allowed-host", "LocalHost:8080, 127.0.0.1 ,[::1]"},
       {},
       {"localhost:8080", "127.0.0.1", "[::1]"}},
      {{"-allowed-host=a", "-port=1", "-allowed-host=b", "-trusted-origin=http://c"},
       {"http://c"},
       {"a", "b"}},
      {{"-allowed-host=a", "stop", "-allowed-host=b"}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    const auto row = c.args.empty() ? std::string() : std::string(c.args[0]);
    ASSERT_TRUE(r.options.has_value()) << row << " " << r.message;
    // Each list keeps the order of the flags and of the items inside one value.
    EXPECT_EQ(r.options->trustedOrigins, c.origins) << row;
    EXPECT_EQ(r.options->allowedHosts, c.hosts) << row;
  }
}

TEST(Options, BindAddressAndReadableOrigins) {
  using L = std::vector<std::string>;
  const struct {
    std::vector<std::string_view> args;
    std::string bind;
    L cors;
  } cases[] = {
      {{}, "", {}},
      {{"-bind=127.0.0.1"}, "127.0.0.1", {}},
      {{"--bind", "::1"}, "::1", {}},
      {{"-bind=[::1]"}, "::1", {}},  // brackets as in a URL
      {{"-bind", "0:0:0:0:0:0:0:1"}, "::1", {}},
      {{"-bind=0.0.0.0"}, "0.0.0.0", {}},
      {{"-bind=10.1.2.3", "-bind=192.168.0.7"}, "192.168.0.7", {}},  // the last one wins
      {{"-cors-origin=*"}, "", {"*"}},
      {{"--cors-origin", "HTTP://Dash.example:3000, *"}, "", {"http://dash.example:3000", "*"}},
      {{"-cors-origin=http://a.example", "-cors-origin", "https://b.example"},
       "",
       {"http://a.example", "https://b.example"}},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    const auto row = c.args.empty() ? std::string() : std::string(c.args[0]);
    ASSERT_TRUE(r.options.has_value()) << row << " " << r.message;
    EXPECT_EQ(r.options->bindAddress, c.bind) << row;
    EXPECT_EQ(r.options->corsOrigins, c.cors) << row;
    // Neither list feeds the other: reading the stream does not let a site send commands.
    EXPECT_TRUE(r.options->trustedOrigins.empty()) << row;
  }
}

// Budgets parse with the same integer grammar as -port; values outside 0 to 1000 appear among the
// rejected cases.
TEST(Options, LatencyBudget) {
  const struct {
    std::vector<std::string_view> args;
    std::int64_t ms;
  } cases[] = {
      {{}, 25},
      {{"-latency-budget=0"}, 0},
      {{"--latency-budget", "1000"}, 1000},
      {{"-latency-budget=5", "-latency-budget=40"}, 40},  // the last one wins
      {{"-latency-budget=0x10"}, 16},                     // integers as -port takes them
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    const auto row = c.args.empty() ? std::string() : std::string(c.args[0]);
    ASSERT_TRUE(r.options.has_value()) << row << " " << r.message;
    EXPECT_EQ(r.options->latencyBudgetMs, c.ms) << row;
    EXPECT_EQ(r.options->httpPort, kDefaultPort) << row;  // the number goes to its own flag
  }
}

// A bare host gets port 6379, a bracketed IPv6 host loses its brackets, and the key defaults to
// orvanel:records; a key given alone leaves redis unset.
TEST(Options, RecordLogInRedis) {
  const struct {
    std::vector<std::string_view> args;
    std::optional<redis::Endpoint> redis;
    std::string key;
  } cases[] = {
      {{}, std::nullopt, "orvanel:records"},
      {{"-redis=127.0.0.1:6380"}, redis::Endpoint{"127.0.0.1", 6380}, "orvanel:records"},
      {{"--redis", "cache.internal"}, redis::Endpoint{"cache.internal", 6379}, "orvanel:records"},
      {{"-redis=[::1]:7000", "-redis-key", "ops:probe-7"},
       redis::Endpoint{"::1", 7000},
       "ops:probe-7"},
      {{"-redis-key=k"}, std::nullopt, "k"},  // a key alone writes nothing
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    const auto row = c.args.empty() ? std::string() : std::string(c.args[0]);
    ASSERT_TRUE(r.options.has_value()) << row << " " << r.message;
    // The endpoint compares as an optional, so the nullopt rows check that no Redis is configured.
    EXPECT_EQ(r.options->redis, c.redis) << row;
    EXPECT_EQ(r.options->redisKey, c.key) << row;
  }
}

TEST(Options, RejectedWithMessageAndUsage) {
  // Compared verbatim, so any change to a flag's help text, type word or default must be made here
  // too; flags appear in name order.
  const std::string usage =
      "Usage of prog:\n"
      "  -allowed-host value\n"
      "    \tserve only requests for this host (host or host:port; repeat or separate with "
      "commas); by default every host is served\n"
      "  -bind string\n"
      "    \tlisten on this address only (an IPv4 or IPv6 address of this host, such as "
      "127.0.0.1 or ::1); by default every interface\n"
      "  -cors-origin value\n"
      "    \tlet browser pages of this origin read /events, /api/history and /metrics "
      "(scheme://host[:port], or * for any; repeat or separate with commas)\n"
      "  -latency-budget int\n"
      "    \tlongest time in milliseconds that records may wait to be written to the event "
      "streams together, 0 to 1000; longer budgets cost less CPU per record (default 25)\n"
      "  -port int\n    \tHTTP server port (default 8080)\n"
      "  -redis string\n"
      "    \talso write every record to this Redis (host:port, [ipv6]:port or host), for edge "
      "processes to serve; by default no Redis is used\n"
      "  -redis-key string\n    \tthe Redis stream that -redis writes (default "
      "\"orvanel:records\")\n"
      "  -trusted-origin value\n"
      "    \taccept commands from browser pages of this origin too (scheme://host[:port]; "
      "repeat or separate with commas)\n";
  // The -port grammar is strict. 08 has a bad octal digit, a prefix needs digits after it, and an
  // underscore may follow a prefix but may not start the number, end it or double. Surrounding
  // spaces are not trimmed, and values beyond the signed 64-bit range give value out of range
  // rather than parse error. A tab in the value is shown escaped as \t in the message.
  const struct {
    std::vector<std::string_view> args;
    // Status 0 is help, which wins even after valid flags and even as --help=yes; 2 is an error.
    int status;
    std::string firstLine;  // empty: usage alone
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help=yes"}, 0, ""},
      {{"-port=9000", "-h"}, 0, ""},
      {{"-port=abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=12.5"}, 2, "invalid value \"12.5\" for flag -port: parse error"},
      {{"-port=08"}, 2, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=0x"}, 2, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=_1"}, 2, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port=1__0"}, 2, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=1_"}, 2, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port= 1"}, 2, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port=a\tb"}, 2, "invalid value \"a\\tb\" for flag -port: parse error"},
      {{"-port=9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-9223372036854775809"},
       2,
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port=0xFFFFFFFFFFFFFFFFFF"},
       2,
       "invalid value \"0xFFFFFFFFFFFFFFFFFF\" for flag -port: value out of range"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--Port=1"}, 2, "flag provided but not defined: -Port"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"---port"}, 2, "bad flag syntax: ---port"},
      {{"-=1"}, 2, "bad flag syntax: -=1"},
      {{"-trusted-origin"}, 2, "flag needs an argument: -trusted-origin"},
      {{"--allowed-host"}, 2, "flag needs an argument: -allowed-host"},
      {{"-trusted-origin=evil.example"},
       2,
       "invalid value \"evil.example\" for flag -trusted-origin: want scheme://host[:port]"},
      {{"-trusted-origin=http://a.example/"},
       2,
       "invalid value \"http://a.example/\" for flag -trusted-origin: want scheme://host[:port]"},
      {{"-trusted-origin=http://a.example,"},
       2,
       "invalid value \"http://a.example,\" for flag -trusted-origin: want scheme://host[:port]"},
      {{"-trusted-origin="},
       2,
       "invalid value \"\" for flag -trusted-origin: want scheme://host[:port]"},
      {{"-allowed-host=http://localhost"},
       2,
       "invalid value \"http://localhost\" for flag -allowed-host: want host or host:port"},
      {{"-allowed-host", "a,,b"},
       2,
       "invalid value \"a,,b\" for flag -allowed-host: want host or host:port"},
      {{"-allowed-host=a\tb"},
       2,
       "invalid value \"a\\tb\" for flag -allowed-host: want host or host:port"},
      {{"-Allowed-Host=a"}, 2, "flag provided but not defined: -Allowed-Host"},
      {{"-bind"}, 2, "flag needs an argument: -bind"},
      {{"-bind=localhost"}, 2, "invalid value \"localhost\" for flag -bind: want an IP address"},
      {{"--bind", "127.0.0.1:80"},
       2,
       "invalid value \"127.0.0.1:80\" for flag -bind: want an IP address"},
      {{"-bind=127.1"}, 2, "invalid value \"127.1\" for flag -bind: want an IP address"},
      {{"-bind=[::1"}, 2, "invalid value \"[::1\" for flag -bind: want an IP address"},
      {{"-bind="}, 2, "invalid value \"\" for flag -bind: want an IP address"},
      {{"--cors-origin"}, 2, "flag needs an argument: -cors-origin"},
      {{"-cors-origin=ops.example"},
       2,
       "invalid value \"ops.example\" for flag -cors-origin: want scheme://host[:port] or *"},
      {{"-cors-origin", "http://a.example,**"},
       2,
       "invalid value \"http://a.example,**\" for flag -cors-origin: want scheme://host[:port] or "
       "*"},
      {{"-cors-origin=http://a.example/"},
       2,
       "invalid value \"http://a.example/\" for flag -cors-origin: want scheme://host[:port] or *"},
      {{"-latency-budget"}, 2, "flag needs an argument: -latency-budget"},
      {{"-latency-budget=1001"},
       2,
       "invalid value \"1001\" for flag -latency-budget: want 0 to 1000"},
      {{"-latency-budget=-1"}, 2, "invalid value \"-1\" for flag -latency-budget: want 0 to 1000"},
      {{"-latency-budget=2.5"}, 2, "invalid value \"2.5\" for flag -latency-budget: parse error"},
      {{"-redis"}, 2, "flag needs an argument: -redis"},
      {{"-redis=127.0.0.1:0"}, 2, "invalid value \"127.0.0.1:0\" for flag -redis: want host:port"},
      {{"-redis=::1"}, 2, "invalid value \"::1\" for flag -redis: want host:port"},
      {{"-redis-key="},
       2,
       "invalid value \"\" for flag -redis-key: want 1 to 256 printable characters without "
       "spaces"},
      {{"-redis-key=a b"},
       2,
       "invalid value \"a b\" for flag -redis-key: want 1 to 256 printable characters without "
       "spaces"},
      {{"-allowed-host=a", "-h"}, 0, ""},
  };
  // Flag names are case-sensitive and are echoed with one dash whatever was typed, and three
  // dashes or an empty name is bad syntax. List values fail as a whole when any item is empty or
  // malformed, as a trailing comma or a,,b shows. -bind wants a literal address without a port and
  // rejects names and the short form 127.1. -redis refuses port 0 and a bare IPv6 address. A Redis
  // key needs 1 to 256 printable characters without spaces.
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    // No options are returned on any refusal, help included.
    EXPECT_FALSE(r.options.has_value()) << c.args[0];
    EXPECT_EQ(r.exitStatus, c.status) << c.args[0];
    // The first line of an error is followed by a line feed and then the usage.
    EXPECT_EQ(r.message, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage) << c.args[0];
  }
}

// The edge reads the same command line, with -origin, and needs both -redis and -origin; the
// simulator does not know -origin.
TEST(Options, EdgeNeedsRedisAndOrigin) {
  // The edge usage adds -origin, describes -redis and -redis-key as the stream that is read, and
  // marks -redis and -origin as required.
  const std::string usage =
      "Usage of edge:\n"
      "  -allowed-host value\n"
      "    \tserve only requests for this host (host or host:port; repeat or separate with "
      "commas); by default every host is served\n"
      "  -bind string\n"
      "    \tlisten on this address only (an IPv4 or IPv6 address of this host, such as "
      "127.0.0.1 or ::1); by default every interface\n"
      "  -cors-origin value\n"
      "    \tlet browser pages of this origin read /events, /api/history and /metrics "
      "(scheme://host[:port], or * for any; repeat or separate with commas)\n"
      "  -latency-budget int\n"
      "    \tlongest time in milliseconds that records may wait to be written to the event "
      "streams together, 0 to 1000; longer budgets cost less CPU per record (default 25)\n"
      "  -origin string\n"
      "    \tthe simulator whose records this edge serves, where commands are forwarded "
      "(http://host:port); required\n"
      "  -port int\n"
      "    \tHTTP server port (default 8080)\n"
      "  -redis string\n"
      "    \tread the records from this Redis (host:port, [ipv6]:port or host); required\n"
      "  -redis-key string\n"
      "    \tthe Redis stream to read (default \"orvanel:records\")\n"
      "  -trusted-origin value\n"
      "    \taccept commands from browser pages of this origin too (scheme://host[:port]; "
      "repeat or separate with commas)\n";
  // Parses with Role::edge under the name edge.
  const auto edge = [](std::vector<std::string_view> args) {
    return parseOptions("edge", args, Role::edge);
  };
  // Both value forms mix freely, and -origin is kept exactly as given.
  const auto ok = edge({"-redis=127.0.0.1:6380", "-origin", "http://10.0.0.5:8080", "-port=9001"});
  ASSERT_TRUE(ok.options.has_value()) << ok.message;
  EXPECT_EQ(ok.options->origin, "http://10.0.0.5:8080");
  EXPECT_EQ(ok.options->redis, (redis::Endpoint{"127.0.0.1", 6380}));
  // -port applies to the edge exactly as it does to the simulator.
  EXPECT_EQ(ok.options->httpPort, 9001);

  // A missing required flag is named in the first line; help still returns status 0 for the edge.
  const struct {
    std::vector<std::string_view> args;
    int status;
    std::string firstLine;  // empty: usage alone
  } refused[] = {
      {{"-origin=http://a:1"}, 2, "missing required flag: -redis"},
      {{"-redis=r"}, 2, "missing required flag: -origin"},
      {{"-redis=r", "-origin=https://a:1"}, 2, ""},  // the reason is the parser's; see below
      {{"-h"}, 0, ""},
  };
  // Rows are labeled by their last argument, which differs across these rows.
  for (const auto& c : refused) {
    const auto r = edge(c.args);
    // Every refused edge row yields no options, whatever its status.
    EXPECT_FALSE(r.options.has_value()) << c.args.back();
    EXPECT_EQ(r.exitStatus, c.status) << c.args.back();
    // Help compares the usage alone, a named missing flag compares exactly, and the https origin
    // row checks only the message prefix, so the parser's reason is not fixed by this test.
    if (c.status == 0)
      EXPECT_EQ(r.message, usage);
    else if (!c.firstLine.empty())
      EXPECT_EQ(r.message, c.firstLine + "\n" + usage);
    else
      EXPECT_EQ(r.message.rfind("invalid value \"https://a:1\" for flag -origin: ", 0), 0u)
          << r.message;
  }
  // The simulator has no -origin.
  const auto sim = parse({"-origin=http://a:1"});
  // Only the first line is compared, because the simulator's usage follows it.
  EXPECT_EQ(sim.message.substr(0, sim.message.find('\n')),
            "flag provided but not defined: -origin");
}

}  // namespace
}  // namespace orvanel

// The command line: help, errors and exit statuses, and the start-up log line.

#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

namespace bb {
namespace {

// This is the full help text expected on stderr, byte for byte. It also follows every parse error,
// so any change to a flag's description must be made here as well.
const std::string kUsage =
    std::string("Usage of ") + ORVANEL_SERVER_BIN +
    ":\n"
    "  -allowed-host value\n"
    "    \tserve only requests for this host (host or host:port; repeat or separate with "
    "commas); by default every host is served\n"
    "  -bind string\n"
    "    \tlisten on this address only (an IPv4 or IPv6 address of this host, such as 127.0.0.1 "
    "or ::1); by default every interface\n"
    "  -cors-origin value\n"
    "    \tlet browser pages of this origin read /events, /api/history and /metrics "
    "(scheme://host[:port], or * for any; repeat or separate with commas)\n"
    "  -latency-budget int\n"
    "    \tlongest time in milliseconds that records may wait to be written to the event streams "
    "together, 0 to 1000; longer budgets cost less CPU per record (default 25)\n"
    "  -port int\n    \tHTTP server port (default 8080)\n"
    "  -redis string\n"
    "    \talso write every record to this Redis (host:port, [ipv6]:port or host), for edge "
    "processes to serve; by default no Redis is used\n"
    "  -redis-key string\n    \tthe Redis stream that -redis writes (default "
    "\"orvanel:records\")\n"
    "  -trusted-origin value\n"
    "    \taccept commands from browser pages of this origin too (scheme://host[:port]; repeat "
    "or separate with commas)\n";

// Each row gives the arguments, the expected exit status and the exact stderr. Status 0 is the
// help path; status 2, with the usage appended, is the parse-error path.
TEST(CommandLine, HelpAndErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-help=1"}, 0, kUsage},
      {{"--port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n" + kUsage},
      {{"-port=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n" + kUsage},
      {{"-port="}, 2, "invalid value \"\" for flag -port: parse error\n" + kUsage},
      {{"-port=0x1g"}, 2, "invalid value \"0x1g\" for flag -port: parse error\n" + kUsage},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose\n" + kUsage},
      {{"-x=1"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-port"}, 2, "flag needs an argument: -port\n" + kUsage},
      {{"--port"}, 2, "flag needs an argument: -port\n" + kUsage},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1\n" + kUsage},
      {{"--trusted-origin", "evil.example"},
       2,
       "invalid value \"evil.example\" for flag -trusted-origin: want scheme://host[:port]\n" +
           kUsage},
      {{"-allowed-host"}, 2, "flag needs an argument: -allowed-host\n" + kUsage},
      // Parsing stops at the first non-option and after "--": what follows is ignored.
      {{"stop", "-h"}, -2, ""},
      {{"--", "-h"}, -2, ""},
  };
  for (const auto& c : cases) {
    // Status -2 marks the rows where parsing stops before -h, so the server starts serving. Those
    // rows get a short 1.5 s run and are expected to be still running when stopped; every other
    // row must exit on its own within 10 s.
    const auto r = runToExit(c.args, c.status == -2 ? 1500ms : 10s);
    std::string joined;
    // The arguments, joined with trailing spaces, label a failing row.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exitStatus, c.status) << joined;
    // A killed server has printed its start-up line rather than help, so only the rows that exited
    // by themselves have their stderr and stdout compared.
    if (c.status != -2) {
      EXPECT_EQ(r.err, c.err) << joined;
      EXPECT_EQ(r.out, "") << joined;
    }
  }
}

TEST(CommandLine, PortFormsAndStartupLine) {
  // Each accepted spelling starts the server; the log line names the port as given.
  const auto port = freePort();
  const std::string p = std::to_string(port);
  // The last spelling shows that the arguments after the first non-option, here including -h, are
  // ignored and the port already given is used.
  const std::vector<std::vector<std::string>> spellings = {
      {"-port=" + p}, {"--port=" + p}, {"-port", p}, {"--port", p}, {"--port", p, "extra", "-h"}};
  // The dated line must match whole and name the port twice. The trailing \n$ means it is the only
  // line on stderr.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Orvanel Sim v2\.0 starting on :)" +
                        p + " \xE2\x80\x94 open http://localhost:" + p + "\n$");
  for (const auto& args : spellings) {
    const auto r = runToExit(args, 1500ms);
    EXPECT_EQ(r.exitStatus, -2) << args[0];  // still serving when killed
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  }
}

TEST(CommandLine, ListenerFailureExitsOne) {
  // The running server holds its port, so a second server given that port fails to bind with the
  // address in use.
  Server first;
  const std::string taken = std::to_string(first.port());
  const struct {
    std::vector<std::string> args;
    std::string errorPart;
  } cases[] = {
      {{"--port", taken}, "bind: Address already in use"},
      {{"--port=-1"}, "invalid port"},
      {{"--port=65536"}, "invalid port"},
  };
  // Ports -1 and 65536 parse as integers, so they fail only when the listener starts, and they
  // exit 1 rather than 2.
  for (const auto& c : cases) {
    const auto r = runToExit(c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.args[0];
    // The start-up line, then one dated line with the listener's error.
    const std::regex shape(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Orvanel Sim v2\.0 starting on [^\n]*\n)"
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp :-?\d+: [^\n]*\n$)");
    // The pattern :-?\d+ lets the negative port of the -1 row still fit the shape.
    EXPECT_TRUE(std::regex_match(r.err, shape)) << r.err;
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace bb

/*
 * Turns the argument list into Options, or into an exit status and a message. Each flag is matched
 * by name and its value is checked by the parser for its kind: origin, host, Redis endpoint, key,
 * bind address or integer. The first bad flag ends parsing with status 2 and the usage text. List
 * flags append, so they may repeat; the others keep their last value.
 */
#include "app/options.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "edge/origin_address.hpp"
#include "net/listen_address.hpp"
#include "net/request_checks.hpp"

namespace orvanel {

namespace {

// syntax means no integer in any accepted form, and range means well formed but outside int64;
// parseOptions reports them as "parse error" and "value out of range".
enum class NumError { none, syntax, range };

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s) {
  // saw is the kind of the last character: '^' none yet, '0' a digit, '_' an underscore, '!'
  // anything else. An underscore must follow a digit, and the end must not follow one: "1_000" and
  // "0x_ff" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) ++i;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i += 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Integer syntax with automatic base: 0x/0o/0b prefixes, a leading 0 for octal, optional sign
// and digit-separating underscores.
NumError parseInt64(std::string_view s0, std::int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return NumError::syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError::syntax;
  unsigned base = 10;
  // A leading 0 picks the base. 0b, 0o or 0x in either case means base 2, 8 or 16, but only when a
  // character follows the prefix; otherwise the 0 itself means octal. So "0" is zero and "010" is
  // 8, while "08" and a bare "0x" fail as syntax.
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal = std::numeric_limits<std::uint64_t>::max();
  // cutoff is the smallest n whose product with base does not fit in 64 bits; in base 10 it is
  // 1844674407370955162. An overflow is reported when it happens, even if a bad character follows.
  const std::uint64_t cutoff = maxVal / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  // Letters map to 10 through 35, so any letter beyond the base fails as syntax; underscores are
  // skipped here and judged on the whole text afterwards.
  for (const char c : s) {
    unsigned d;
    const char lc = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a' + 10);
    } else {
      return NumError::syntax;
    }
    if (d >= base) return NumError::syntax;
    if (n >= cutoff) return NumError::range;
    n *= base;
    const std::uint64_t n1 = n + d;
    // After the cutoff check the multiply cannot wrap, but adding the digit still can:
    // 1844674407370955161 × 10 + 6 wraps, and the wrap shows as n1 < n.
    if (n1 < n) return NumError::range;
    n = n1;
  }
  if (underscores && !underscoresOk(s0)) return NumError::syntax;
  // A negative magnitude may reach 2^63, one more than a positive one: "-9223372036854775808"
  // passes and "9223372036854775808" is out of range.
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (!neg && n >= limit) return NumError::range;
  if (neg && n > limit) return NumError::range;
  out = neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return NumError::none;
}

// Quotes a value the way operators see it echoed back: printable text as is, the rest escaped.
std::string quote(std::string_view s) {
  // Each byte is handled alone. The named C escapes cover quotes, backslash and the common
  // controls; other controls, DEL and every byte from 0x80 become \xNN. So a UTF-8 character comes
  // out as several escapes.
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Why an -origin value cannot be used, if it cannot.
std::optional<std::string> originProblem(std::string_view value) {
  auto parsed = edge::parseOrigin(value);
  if (auto* why = std::get_if<std::string>(&parsed)) return std::move(*why);
  return std::nullopt;
}

// The message comes first and the whole usage follows, with status 2 for a bad command line.
OptionsOutcome failure(std::string_view program, Role role, std::string message) {
  return {std::nullopt, 2, message + "\n" + usageText(program, role)};
}

// Adds the comma-separated entries of value to list; false when one of them is not of the form
// normalize accepts.
template <class Normalize>
bool appendList(std::string_view value, std::vector<std::string>& list, Normalize normalize) {
  // Entries gather in a list of their own, so one bad entry leaves list as it was. Only spaces are
  // trimmed, and an empty entry, as in "a,,b", goes to normalize, which decides.
  std::vector<std::string> entries;
  for (;;) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    auto entry = normalize(item);
    if (!entry) return false;
    entries.push_back(std::move(*entry));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  list.insert(list.end(), entries.begin(), entries.end());
  return true;
}

}  // namespace

std::string usageText(std::string_view programName, Role role) {
  const bool edge = role == Role::edge;
  std::string out = "Usage of ";
  out.append(programName);
  out.append(
      ":\n  -allowed-host value\n    \tserve only requests for this host (host or host:port; "
      "repeat or separate with commas); by default every host is served\n");
  out.append(
      "  -bind string\n    \tlisten on this address only (an IPv4 or IPv6 address of this host, "
      "such as 127.0.0.1 or ::1); by default every interface\n");
  out.append(
      "  -cors-origin value\n    \tlet browser pages of this origin read /events, /api/history "
      "and /metrics (scheme://host[:port], or * for any; repeat or separate with commas)\n");
  out.append(
      "  -latency-budget int\n    \tlongest time in milliseconds that records may wait to be "
      "written to the event streams together, 0 to 1000; longer budgets cost less CPU per "
      "record (default ");
  out.append(std::to_string(kDefaultLatencyBudgetMs));
  out.append(")\n");
  if (edge)
    out.append(
        "  -origin string\n    \tthe simulator whose records this edge serves, where commands "
        "are forwarded (http://host:port); required\n");
  out.append("  -port int\n    \tHTTP server port (default ");
  out.append(std::to_string(kDefaultPort));
  out.append(")\n");
  if (edge)
    out.append(
        "  -redis string\n    \tread the records from this Redis (host:port, [ipv6]:port or "
        "host); required\n");
  else
    out.append(
        "  -redis string\n    \talso write every record to this Redis (host:port, [ipv6]:port "
        "or host), for edge processes to serve; by default no Redis is used\n");
  out.append(edge ? "  -redis-key string\n    \tthe Redis stream to read (default \""
                  : "  -redis-key string\n    \tthe Redis stream that -redis writes (default \"");
  out.append(redis::kDefaultKey);
  out.append("\")\n");
  out.append(
      "  -trusted-origin value\n    \taccept commands from browser pages of this origin too "
      "(scheme://host[:port]; repeat or separate with commas)\n");
  return out;
}

OptionsOutcome parseOptions(std::string_view programName, std::span<const std::string_view> args,
                            Role role) {
  const auto failure = [&](std::string message) {
    return orvanel::failure(programName, role, std::move(message));
  };
  Options opts;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view s = args[i];
    // A lone "-" or any argument not starting with '-' ends the options, and no later argument is
    // read.
    if (s.size() < 2 || s[0] != '-') break;  // first non-option argument
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // a lone "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure("bad flag syntax: " + std::string(s));
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // -origin is a known flag only for an edge. -h and -help, even with a value after '=', return
    // the usage with status 0 and no options.
    if (name != "port" && name != "trusted-origin" && name != "allowed-host" && name != "bind" &&
        name != "cors-origin" && name != "latency-budget" && name != "redis" &&
        name != "redis-key" && (name != "origin" || role != Role::edge)) {
      if (name == "h" || name == "help") return {std::nullopt, 0, usageText(programName, role)};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    // Without '=', the next argument is the value whatever it looks like. In "-port -bind",
    // "-bind" becomes the port's value and fails to parse.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return failure("flag needs an argument: -" + std::string(name));
    const auto invalid = [&](std::string_view why) {
      return failure("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                     std::string(why));
    };
    if (name == "trusted-origin") {
      if (!appendList(value, opts.trustedOrigins, normalizeOrigin))
        return invalid("want scheme://host[:port]");
      continue;
    }
    if (name == "allowed-host") {
      if (!appendList(value, opts.allowedHosts, normalizeHost))
        return invalid("want host or host:port");
      continue;
    }
    if (name == "cors-origin") {
      const auto originOrAny = [](std::string_view o) -> std::optional<std::string> {
        if (o == "*") return std::string("*");
        return normalizeOrigin(o);
      };
      if (!appendList(value, opts.corsOrigins, originOrAny))
        return invalid("want scheme://host[:port] or *");
      continue;
    }
    if (name == "redis") {
      auto endpoint = redis::parseEndpoint(value);
      if (!endpoint) return invalid("want host:port");
      opts.redis = std::move(*endpoint);
      continue;
    }
    if (name == "redis-key") {
      // Every byte must be above space and not DEL. Bytes from 0x80 pass, and the 256 limit counts
      // bytes.
      const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
      });
      if (value.empty() || value.size() > kMaxRedisKeyLength || !printable)
        return invalid("want 1 to 256 printable characters without spaces");
      opts.redisKey = std::string(value);
      continue;
    }
    if (name == "origin") {
      if (const auto why = originProblem(value)) return invalid(*why);
      opts.origin = std::string(value);
      continue;
    }
    if (name == "bind") {
      auto address = normalizeBindAddress(value);
      if (!address) return invalid("want an IP address");
      opts.bindAddress = std::move(*address);
      continue;
    }
    // Only latency-budget and port reach here, and either may be written in any form parseInt64
    // accepts: 0x1f90 and 8_080 both give 8080.
    std::int64_t number = 0;
    switch (parseInt64(value, number)) {
      case NumError::syntax:
        return invalid("parse error");
      case NumError::range:
        return invalid("value out of range");
      case NumError::none:
        break;
    }
    if (name == "latency-budget") {
      if (number < 0 || number > kMaxLatencyBudgetMs) return invalid("want 0 to 1000");
      opts.latencyBudgetMs = number;
      continue;
    }
    opts.httpPort = number;
  }
  // The edge's required flags are checked after every argument, so their place on the line does
  // not matter. -redis is reported first when both are missing.
  if (role == Role::edge) {
    if (!opts.redis) return failure("missing required flag: -redis");
    if (opts.origin.empty()) return failure("missing required flag: -origin");
  }
  return {opts, 0, {}};
}

}  // namespace orvanel

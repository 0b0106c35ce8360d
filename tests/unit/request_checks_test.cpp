// The head checks: the cross-origin rule, the host allow-list, body framing, the syntax of the
// operator's origins and hosts, and redirect locations.

#include "net/request_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "net/http_types.hpp"

namespace orvanel {
namespace {

TEST(CrossOrigin, SecFetchSiteThenOriginAgainstHostThenTrustedOrigins) {
  const std::vector<std::string> trusted = {"http://console.example:9000", "https://ops.example"};
  // The empty list used by rows with useTrusted false, so only the header rules apply.
  const std::vector<std::string> none;
  const struct {
    std::string_view site, origin, host;
    bool useTrusted;
    bool allowed;
  } cases[] = {
      // Sec-Fetch-Site decides when present; Origin only matters for trust.
      {"same-origin", "http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
      {"same-origin", "http://evil.example", "127.0.0.1:8080", false, true},
      {"none", "", "localhost:8080", false, true},
      {"cross-site", "http://evil.example", "127.0.0.1:8080", false, false},
      {"cross-site", "", "127.0.0.1:8080", false, false},
      {"same-site", "http://a.localhost:8080", "localhost:8080", false, false},
      {"cross-site", "http://127.0.0.1:8080", "127.0.0.1:8080", false, false},  // header wins
      {"unheard-of", "", "localhost:8080", false, false},
      {"Same-Origin", "", "localhost:8080", false, true},
      {"cross-site", "http://console.example:9000", "127.0.0.1:8080", true, true},
      {"same-site", "https://ops.example", "127.0.0.1:8080", true, true},
      {"cross-site", "HTTP://Console.Example:9000", "127.0.0.1:8080", true, true},
      {"cross-site", "http://console.example:9001", "127.0.0.1:8080", true, false},
      {"cross-site", "http://ops.example", "127.0.0.1:8080", true, false},  // scheme counts
      // Without Sec-Fetch-Site: no Origin passes (curl, scripts); else Origin's host must be Host.
      {"", "", "127.0.0.1:8080", false, true},
      {"", "", "", false, true},
      {"", "http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
      {"", "https://localhost:8080", "LOCALHOST:8080", false, true},
      {"", "http://127.0.0.1:8081", "127.0.0.1:8080", false, false},
      {"", "http://127.0.0.1", "127.0.0.1:8080", false, false},
      {"", "http://evil.example", "127.0.0.1:8080", false, false},
      {"", "null", "127.0.0.1:8080", false, false},
      {"", "http://", "", false, false},
      {"", "http://127.0.0.1:8080/x", "127.0.0.1:8080", false, false},
      {"", "http://evil.example", "127.0.0.1:8080", true, false},
      {"", "http://console.example:9000", "127.0.0.1:8080", true, true},
      {"", "null", "127.0.0.1:8080", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crossOriginAllowed(c.site, c.origin, c.host, c.useTrusted ? trusted : none),
              c.allowed)
        << "Sec-Fetch-Site '" << c.site << "' Origin '" << c.origin << "' Host '" << c.host
        << "' trusted " << c.useTrusted;
  }
}

TEST(HostAllowList, NamesOnAnyPortOrExactHostAndPort) {
  const std::vector<std::string> list = {"localhost", "127.0.0.1:8080", "[::1]"};
  const struct {
    std::string_view host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:9", true},
      {"localhost:", true},
      {"127.0.0.1:8080", true},
      {"127.0.0.1", false},
      {"127.0.0.1:8081", false},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"localhost:80x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, list), c.allowed) << c.host;
  // An empty list turns the check off: every Host passes, even an empty one.
  EXPECT_TRUE(hostAllowed("anything", {}));
  EXPECT_TRUE(hostAllowed("", {}));
}

// codings holds the Transfer-Encoding values. With none the body is framed by length. Chunked is
// used only when the codings reduce to a single "chunked" token, matched without regard to case or
// surrounding blanks and with empty list elements skipped, on HTTP/1.1 and without Content-Length.
// Codings that end in chunked after another coding give unsupportedCoding. Anything else gives
// faulty, including chunked followed by another coding, a repeat, a parameter, quotes or an empty
// value.
TEST(BodyFraming, OnlyAFinalChunkedOnHttp11WithoutLengthIsUsable) {
  using V = std::vector<std::string_view>;
  const struct {
    V codings;
    bool http11, length;
    Framing framing;
  } cases[] = {
      {{}, true, false, Framing::byLength},
      {{}, true, true, Framing::byLength},
      {{}, false, true, Framing::byLength},
      {{"chunked"}, true, false, Framing::chunked},
      {{"Chunked"}, true, false, Framing::chunked},
      {{" chunked\t"}, true, false, Framing::chunked},
      {{", chunked,"}, true, false, Framing::chunked},
      {{"identity"}, true, false, Framing::faulty},
      {{"gzip"}, true, false, Framing::faulty},
      {{"xchunked"}, true, false, Framing::faulty},
      {{"\"chunked\""}, true, false, Framing::faulty},
      {{"chunked;x=1"}, true, false, Framing::faulty},
      {{"chunked, gzip"}, true, false, Framing::faulty},
      {{"chunked", "gzip"}, true, false, Framing::faulty},
      {{""}, true, false, Framing::faulty},
      {{"chunked, chunked"}, true, false, Framing::faulty},
      {{"chunked"}, true, true, Framing::faulty},    // with Content-Length
      {{"chunked"}, false, false, Framing::faulty},  // HTTP/1.0
      {{"gzip, chunked"}, true, false, Framing::unsupportedCoding},
      {{"gzip", "chunked"}, true, false, Framing::unsupportedCoding},
  };
  for (const auto& c : cases) {
    std::string row;
    // Each value goes in brackets, so blanks and empty values can be seen in a failure message.
    for (auto v : c.codings) row += "[" + std::string(v) + "]";
    EXPECT_EQ(requestFraming(c.codings, c.http11, c.length), c.framing)
        << row << " http11=" << c.http11 << " length=" << c.length;
  }
}

// Every input is given to both functions. normalizeOrigin accepts an http or https scheme with a
// host and an optional numeric port, in lower case, and refuses a path, user information, an empty
// or non-numeric port, and anything before the scheme. normalizeHost accepts a bare name, an
// address or a bracketed IPv6 address, each with an optional port, and lower-cases it, so "null"
// passes as a name. It refuses empty or bad brackets, a missing name, spaces, a path and "1234567"
// as a port.
TEST(OperatorLists, OriginsAndHostsAreCheckedAndLowerCased) {
  const struct {
    std::string_view in;
    std::optional<std::string> origin, host;
  } cases[] = {
      {"http://Console.Example:9000", "http://console.example:9000", std::nullopt},
      {"HTTPS://ops.example", "https://ops.example", std::nullopt},
      {"http://[::1]:8080", "http://[::1]:8080", std::nullopt},
      {"http://ops.example/", std::nullopt, std::nullopt},
      {"http://user@ops.example", std::nullopt, std::nullopt},
      {"http://ops.example:", std::nullopt, std::nullopt},
      {"http://ops.example:80a", std::nullopt, std::nullopt},
      {"://ops.example", std::nullopt, std::nullopt},
      {"1http://ops.example", std::nullopt, std::nullopt},
      {"null", std::nullopt, "null"},
      {"LocalHost", std::nullopt, "localhost"},
      {"localhost:8080", std::nullopt, "localhost:8080"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"[::1]:8080", std::nullopt, "[::1]:8080"},
      {"[::1", std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {"[zz]", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {":8080", std::nullopt, std::nullopt},
      {"a b", std::nullopt, std::nullopt},
      {"host:1234567", std::nullopt, std::nullopt},
      {"host/path", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeOrigin(c.in), c.origin) << c.in;
    EXPECT_EQ(normalizeHost(c.in), c.host) << c.in;
  }
}

// Browsers read a location that starts with two slashes, or a slash and a backslash, as the name
// of another host. These cases expect cleanPath to remove dot segments and empty segments, and
// redirectLocation to write each backslash as %5C, so that no location starts that way.
TEST(RedirectLocation, NeverLeavesThisSite) {
  const struct {
    std::string_view target, location;
  } cases[] = {
      {"/./\\evil.example", "/%5Cevil.example"},
      {"/.\\/evil.example", "/.%5C/evil.example"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"/\\\\evil.example/..", "/"},
      {"/a/../\\/\\evil", "/%5C/%5Cevil"},
      {"/./x?next=\\\\evil", "/x?next=\\\\evil"},  // a query cannot name a host
      {"//events?x=1&y", "/events?x=1&y"},
  };
  for (const auto& c : cases) {
    std::string path, query;
    // Every target here can be split. The assert stops a case whose path or query would be
    // meaningless.
    ASSERT_TRUE(splitTarget(c.target, path, query));
    EXPECT_EQ(redirectLocation(cleanPath(path), query), c.location) << c.target;
  }
  // Bytes that URL parsers drop or stop at never reach a location, whatever the path holds.
  EXPECT_EQ(redirectLocation("/\t/evil\r\n x\x7f", "a b"), "/%09/evil%0D%0A%20x%7F?a%20b");

  // Every mix of the characters that matter: after the first slash comes neither a slash nor a
  // backslash (which would make the rest a host name).
  const char alphabet[] = {'/', '\\', '.', 'e', '\t'};
  // Tries every path of 1 to 6 characters over the five characters above, which is 5 + 25 + 125 +
  // 625 + 3125 + 15625 = 19530 paths.
  for (int n = 1; n <= 6; ++n) {
    int total = 1;
    // total is 5 to the power n.
    for (int i = 0; i < n; ++i) total *= 5;
    for (int k = 0; k < total; ++k) {
      std::string path;
      // Reads k as base-5 digits, lowest first, each digit choosing a character. For n = 2 and k =
      // 7, the digit 2 gives '.' and then the digit 1 gives a backslash.
      for (int i = 0, v = k; i < n; ++i, v /= 5) path.push_back(alphabet[v % 5]);
      const auto loc = redirectLocation(cleanPath(path), "");
      ASSERT_EQ(loc[0], '/') << path;
      ASSERT_TRUE(loc.size() == 1 || (loc[1] != '/' && loc[1] != '\\')) << path << " -> " << loc;
      // A backslash or tab may only appear percent-encoded, never raw.
      ASSERT_EQ(loc.find_first_of("\\\t"), std::string::npos) << path << " -> " << loc;
    }
  }
}

}  // namespace
}  // namespace orvanel

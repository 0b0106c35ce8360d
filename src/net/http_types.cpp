/*
 * Builds the plain error reply and does the lexical work on request targets: splitting a target
 * into path and query, reading the authority of an absolute-form target, cleaning a path of
 * repeated slashes and dot segments, and percent-encoding a clean path and query into a redirect
 * Location. The functions share no state; cleanPath calls cleanRooted only after making the path
 * rooted.
 */
#include "net/http_types.hpp"

namespace orvanel {

HttpReply errorReply(unsigned status, std::string_view text) {
  HttpReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body.assign(text);
  r.body.push_back('\n');
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

namespace {

// Lexical cleaning of a rooted path.
std::string cleanRooted(std::string_view p) {
  // Index 0 is the leading slash already in out; each pass of the loop consumes one slash, one "."
  // segment, one ".." segment, or one whole name.
  std::string out = "/";
  std::size_t r = 1;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Example: "/a/b/../c" builds "/a/b", then the ".." pops back to "/a", then "/c" is
      // appended, giving "/a/c".
      r += 2;
      // Back up to the previous slash; ".." at the root stays at the root.
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      // No separator right after the root, so "/x" rather than "//x".
      if (out.size() != 1) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const std::string p = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = cleanRooted(p);
  // Puts back the trailing slash that cleanRooted drops, except at the root: "/a/b/" gives
  // "/a/b/", while "/a/../" gives "/".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string redirectLocation(std::string_view cleanPath, std::string_view query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(cleanPath.size() + query.size() + 1);
  const auto append = [&](std::string_view part, bool inPath) {
    for (const char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      // A tab (0x09) becomes "%09"; a backslash is encoded only in the path, not in the query.
      if (c <= 0x20 || c == 0x7F || (inPath && c == '\\')) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(ch);
      }
    }
  };
  append(cleanPath, true);
  if (!query.empty()) {
    out.push_back('?');
    append(query, false);
  }
  return out;
}

bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    // Absolute form: scheme "://" authority path.
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : target.substr(0, scheme)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    target.remove_prefix(scheme + 3);
    const auto slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      path = "/";
      query.assign(target.substr(1));
      return true;
    }
  }
  const auto q = target.find('?');
  path.assign(target.substr(0, q));
  query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  return true;
}

std::string_view targetAuthority(std::string_view target) {
  if (target.empty() || target[0] == '/') return {};
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  target.remove_prefix(scheme + 3);
  return target.substr(0, target.find_first_of("/?"));
}

}  // namespace orvanel

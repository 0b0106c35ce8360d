// Path cleaning, target splitting and redirect locations: the clean form is rooted, has no
// empty, "." or ".." segment, keeps a trailing slash, and cleaning it again changes nothing; the
// location of a redirect to it never leads to another site.

#include <string>

#include "fuzz_support.hpp"
#include "net/http_types.hpp"

namespace {

void checkClean(std::string_view in) {
  const std::string c = orvanel::cleanPath(in);
  fuzz::check(!c.empty() && c[0] == '/', "rooted");
  fuzz::check(c.find("//") == std::string::npos, "no repeated slash");
  fuzz::check(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos,
              "no dot segment inside");
  const auto endsWith = [&](std::string_view tail) {
    return c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
  };
  fuzz::check(!endsWith("/.") && !endsWith("/.."), "no dot segment at the end");
  fuzz::check(orvanel::cleanPath(c) == c, "idempotent");
  if (!in.empty() && in.back() == '/' && c != "/") fuzz::check(endsWith("/"), "trailing slash");
  // Cleaning only removes: every byte of the result other than '/' comes from the input.
  for (char ch : c)
    if (ch != '/') fuzz::check(in.find(ch) != std::string_view::npos, "no byte invented");
}

// The location of a redirect to the clean form stays on this site: after its first slash comes
// neither a slash nor a backslash, and it holds no byte that URL parsers drop (which could bring
// two slashes together).
void checkLocation(std::string_view clean, std::string_view query) {
  const std::string path = orvanel::redirectLocation(clean, {});
  const std::string loc = orvanel::redirectLocation(clean, query);
  fuzz::check(!path.empty() && path[0] == '/', "a location is rooted");
  fuzz::check(path.size() < 2 || (path[1] != '/' && path[1] != '\\'), "a location names no host");
  fuzz::check(path.find('\\') == std::string::npos, "a location's path holds no backslash");
  for (const char ch : loc) {
    const auto c = static_cast<unsigned char>(ch);
    fuzz::check(c > 0x20 && c != 0x7F, "a location holds no control byte or space");
  }
  fuzz::check(loc.compare(0, path.size(), path) == 0 &&
                  (query.empty() ? loc.size() == path.size() : loc[path.size()] == '?'),
              "the query follows the path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkClean(in);
  checkLocation(orvanel::cleanPath(in), {});

  std::string path, query;
  if (orvanel::splitTarget(in, path, query)) {
    fuzz::check(!path.empty() && path[0] == '/', "a split target has a rooted path");
    fuzz::check(path.find('?') == std::string::npos, "the path holds no query");
    checkClean(path);
    checkLocation(orvanel::cleanPath(path), query);
  } else {
    fuzz::check(in.empty() || in[0] != '/', "an origin-form target always splits");
  }
  return 0;
}

// Path cleaning and target splitting: the clean form is rooted, has no empty, "." or ".."
// segment, keeps a trailing slash, and cleaning it again changes nothing.

#include <string>

#include "core/http_types.hpp"
#include "fuzz_support.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkClean(in);

  std::string path, query;
  if (orvanel::splitTarget(in, path, query)) {
    fuzz::check(!path.empty() && path[0] == '/', "a split target has a rooted path");
    fuzz::check(path.find('?') == std::string::npos, "the path holds no query");
    checkClean(path);
  } else {
    fuzz::check(in.empty() || in[0] != '/', "an origin-form target always splits");
  }
  return 0;
}

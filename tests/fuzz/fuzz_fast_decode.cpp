// The fast-mode request decoder against an independent reading of its rules: "fast" a boolean
// or null, "mul" a finite number or null, anything else rejected; bytes after the first value
// change nothing.

#include <cmath>
#include <cstdlib>

#include "decode_reference.hpp"

namespace {

// The number's own text read with strtod, which rounds correctly (Boost.JSON 1.81 does not
// always, and reads "0e400" as infinity).
double readNumber(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = orvanel::decodeFastRequest(body);
  if (got) {
    fuzz::check(std::isfinite(got->Mul), "the multiplier is finite");
    const auto again = orvanel::decodeFastRequest(std::string(body) + " }{\"mul\":1e999 ");
    fuzz::check(again && again->Fast == got->Fast &&
                    (again->Mul == got->Mul || (again->Mul <= 0 && got->Mul <= 0)),
                "what follows the first value is not examined");
  }

  const auto ref = fuzz::readReference(body, {"fast", "mul"});
  if (ref.verdict == fuzz::Verdict::unknown) return 0;
  if (ref.verdict == fuzz::Verdict::reject) {
    fuzz::check(!got, "rejected like the reference");
    return 0;
  }
  const auto& fast = *ref.fields[0];
  const auto& mul = *ref.fields[1];
  const double mulValue = mul.is_number() ? readNumber(ref.numberText[1]) : 0;
  const bool fastOk = fast.is_null() || fast.is_bool();
  const bool mulOk = mul.is_null() || (mul.is_number() && std::isfinite(mulValue));
  fuzz::check((fastOk && mulOk) == got.has_value(),
              "accepted exactly when fast is a boolean and mul a finite number, or null");
  if (!got) return 0;
  fuzz::check(got->Fast == (fast.is_bool() && fast.get_bool()), "fast as given");
  if (mulValue <= 0)
    fuzz::check(got->Mul <= 0, "a multiplier not above zero stays not given");
  else
    fuzz::check(got->Mul == mulValue, "mul as given, correctly rounded");
  return 0;
}

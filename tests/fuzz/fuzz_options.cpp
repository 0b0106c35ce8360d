// The option parser: any argument list ends in options or in a message with the usage, and a
// port written in any accepted form reads back as itself.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "app/options.hpp"
#include "fuzz_support.hpp"
#include "net/listen_address.hpp"
#include "net/request_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The port is drawn first, as any int64 including negatives, so it does not depend on how the
  // argument list turns out.
  const auto port = in.ConsumeIntegral<std::int64_t>();
  std::vector<std::string> owned;
  // At most eight arguments of up to 40 bytes each. Input used up by the port leaves the list
  // empty, which must parse to options.
  while (in.remaining_bytes() > 0 && owned.size() < 8)
    owned.push_back(in.ConsumeRandomLengthString(40));
  const std::vector<std::string_view> args(owned.begin(), owned.end());

  // The same program name goes to usageText and parseOptions, so the usage inside a refusal can be
  // matched byte for byte.
  const std::string_view program = "orvanel_web_sim";
  const auto usage = orvanel::usageText(program);
  const auto out = orvanel::parseOptions(program, args);
  if (out.options) {
    fuzz::check(out.exitStatus == 0 && out.message.empty(), "success carries no message");
    // What the checks compare against is in its normal form already.
    for (const auto& o : out.options->trustedOrigins)
      fuzz::check(orvanel::normalizeOrigin(o) == o, "a trusted origin is normalized");
    for (const auto& h : out.options->allowedHosts)
      fuzz::check(orvanel::normalizeHost(h) == h, "an allowed host is normalized");
    for (const auto& o : out.options->corsOrigins)
      fuzz::check(o == "*" || orvanel::normalizeOrigin(o) == o, "a readable origin is normalized");
    const auto& bind = out.options->bindAddress;
    fuzz::check(bind.empty() || orvanel::normalizeBindAddress(bind) == bind,
                "a bind address is in its canonical text");
  } else {
    // Status 0 stands for a help request and 2 for a refusal. Either way, the message ends with
    // the full usage text, which the suffix comparison below checks.
    fuzz::check(out.exitStatus == 0 || out.exitStatus == 2, "exit status is 0 or 2");
    fuzz::check(
        out.message.size() >= usage.size() &&
            out.message.compare(out.message.size() - usage.size(), usage.size(), usage) == 0,
        "every refusal ends with the usage");
    if (out.exitStatus == 0) fuzz::check(out.message == usage, "help is the usage alone");
  }
  // Whatever follows the first non-option argument is never looked at.
  if (!args.empty() && (args[0].size() < 2 || args[0][0] != '-' || args[0] == "--")) {
    // A first argument shorter than two bytes, one not starting with '-', or exactly "--" ends
    // option parsing at once. For example, {"x", "-port", "1"} must still leave the default port.
    fuzz::check(out.options && out.options->httpPort == orvanel::kDefaultPort,
                "arguments after the options are ignored");
  }

  // to_string gives plain decimal, so -5 becomes "-5". The forms are: a separate value, "--port=",
  // and "-port=" followed by "x", a non-option argument that must be ignored.
  const std::string text = std::to_string(port);
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"-port", text}, {"--port=" + text}, {"-port=" + text, "x"}}) {
    const std::vector<std::string_view> a(form.begin(), form.end());
    const auto r = orvanel::parseOptions(program, a);
    fuzz::check(r.options && r.options->httpPort == port, "a decimal port reads back");
  }
  return 0;
}

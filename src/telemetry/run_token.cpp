#include "telemetry/run_token.hpp"

#include <unistd.h>

#include <chrono>
#include <random>

namespace orvanel {

namespace {

// SplitMix64's finaliser: every input bit reaches every output bit, so inputs that differ in a
// low bit only (two clock readings a nanosecond apart, neighbouring pids) give unrelated words.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

bool isRunToken(std::string_view s) {
  if (s.empty() || s.size() > kRunTokenMaxLength) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string makeRunToken(std::uint64_t timeNs, std::uint64_t entropy, std::uint64_t pid) {
  // Chained rather than xored side by side, so that no two inputs can cancel each other out.
  std::uint64_t v = mix(mix(mix(timeNs) ^ entropy) ^ pid);
  // Base 36: at most 13 characters for 64 bits.
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::string newRunToken() {
  using namespace std::chrono;
  const auto now = static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
  std::random_device rd;
  const std::uint64_t entropy = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return makeRunToken(now, entropy, static_cast<std::uint64_t>(::getpid()));
}

const std::string& processRunToken() {
  static const std::string token = newRunToken();
  return token;
}

}  // namespace orvanel

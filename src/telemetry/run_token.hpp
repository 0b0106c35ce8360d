#pragma once
// The run token: a short name for one run of the server, carried in every event id, so that a
// client reconnecting with an id from an earlier process is told its records are gone rather
// than resumed at a number that now means another record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanel {

inline constexpr std::size_t kRunTokenMaxLength = 16;

// 1 to kRunTokenMaxLength characters of [0-9a-z].
bool isRunToken(std::string_view s);

// A token mixed from three sources of difference. Each alone can repeat between two starts:
// the clock within one tick, a process id after a reboot, an entropy source that is not truly
// random; all three together do not.
std::string makeRunToken(std::uint64_t timeNs, std::uint64_t entropy, std::uint64_t pid);

// A new token from the wall clock, std::random_device and the process id.
std::string newRunToken();

// This process's token: made on first use, the same for the rest of its life.
const std::string& processRunToken();

}  // namespace orvanel

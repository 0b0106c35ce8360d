#pragma once
// The names of the record types the simulation publishes: the one place to add a type.

#include <array>
#include <string_view>

namespace orvanel::record_type {

inline constexpr std::string_view kHealth = "HEALTH";
inline constexpr std::string_view kAttitude = "ATTITUDE";
inline constexpr std::string_view kSpaceWeather = "SPACE_WEATHER";
inline constexpr std::string_view kCosmicRaySpike = "COSMIC_RAY_SPIKE";
inline constexpr std::string_view kAutocorrect = "AUTOCORRECT";
inline constexpr std::string_view kCmdAck = "CMD_ACK";

// Every type, in the order the metrics list them.
inline constexpr std::array<std::string_view, 6> kAll = {
    kHealth, kAttitude, kSpaceWeather, kCosmicRaySpike, kAutocorrect, kCmdAck};

}  // namespace orvanel::record_type

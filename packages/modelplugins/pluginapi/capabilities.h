// Capability kinds a plug-in contributes, in the order every produced list of kinds uses.
//
//   for (std::string_view kind : kCapabilities) if (contributions.Has(kind)) ...
#pragma once

#include <array>
#include <string_view>

namespace pluvo::modelplugins::pluginapi {

inline constexpr std::string_view kCapabilityAgent = "agent";
inline constexpr std::string_view kCapabilityText = "text";
inline constexpr std::string_view kCapabilityImage = "image";
inline constexpr std::string_view kCapabilityVideo = "video";
inline constexpr std::string_view kCapabilityAudio = "audio";

inline constexpr std::array<std::string_view, 5> kCapabilities = {
    kCapabilityAgent, kCapabilityText, kCapabilityImage, kCapabilityVideo, kCapabilityAudio};

inline bool IsCapability(std::string_view kind) {
  for (std::string_view known : kCapabilities) {
    if (kind == known) return true;
  }
  return false;
}

}  // namespace pluvo::modelplugins::pluginapi

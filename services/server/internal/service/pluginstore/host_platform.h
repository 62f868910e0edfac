// The platform and architecture names of this build, as manifests and catalog entries
// declare them; "any" always matches.
//
//   if (!HostPlatformMatches(manifest.platform, manifest.arch)) return kErrIncompatible;
#pragma once

#include <string_view>

namespace pluvo::service::pluginstore {

inline constexpr std::string_view kHostPlatform = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kHostArch = "arm64";
#else
inline constexpr std::string_view kHostArch = "amd64";
#endif

inline bool HostPlatformMatches(std::string_view platform, std::string_view arch) {
  return (platform == kHostPlatform || platform == "any") && (arch == kHostArch || arch == "any");
}

}  // namespace pluvo::service::pluginstore

// What the plug-in host needs of the online generation provider: its configuration, whose
// Enabled function the host replaces by the generation policy's answer, and the constructor
// of its plug-in (id "quorvel"). Until that provider is built no constructor is given, and
// contributions bound to it fail.
#pragma once

#include <functional>

#include "packages/generation/plugin.h"

namespace pluvo::app::generation::plugins {

inline constexpr char kOnlineProviderID[] = "quorvel";

struct OnlineProviderConfig {
  std::function<bool()> enabled;
};

using OnlineProviderFactory =
    std::function<::pluvo::generation::Plugin(const OnlineProviderConfig& config)>;

struct OnlineProviderOptions {
  OnlineProviderConfig config;
  OnlineProviderFactory factory;  // absent: no online provider in this build
};

}  // namespace pluvo::app::generation::plugins

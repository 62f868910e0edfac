// What the plug-in host needs of the online generation provider: its configuration, whose
// enabled function the host replaces by the generation policy's answer, and the constructor
// of its plug-in (id "quorvel"). Without a constructor contributions bound to it fail.
#pragma once

#include <functional>

#include "packages/generationengine/plugin.h"
#include "packages/generationengine/providers.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::app::generationwiring::plugins {

inline constexpr char kOnlineProviderID[] = "quorvel";

// The provider's own configuration; the host fills it (the generation module binds the
// signed-in account, and in the web target its client and both catalogs).
using OnlineProviderConfig = ::pluvo::providers::quorvel::Config;

using OnlineProviderFactory =
    std::function<generationengine::Plugin(const OnlineProviderConfig& config)>;

struct OnlineProviderOptions {
  OnlineProviderConfig config;
  OnlineProviderFactory factory;  // absent: no online provider in this build
};

}  // namespace pluvo::app::generationwiring::plugins

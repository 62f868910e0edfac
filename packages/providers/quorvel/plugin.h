// The gateway as a generation plug-in: id "quorvel", one provider record in its static
// catalog, the gateway's manifest as its catalog source (every 30 s, 12 s per load), image
// and video generations in its one queue group, and the route gate in front of every
// operation that talks to the gateway.
//
//   generationengine::Plugin plugin = quorvel::Plugin(config);   // defaults applied once
//   registry.Register(plugin);
//
// The gate, in order: the provider is enabled, the account's model list names the route's
// model, the remote catalog still declares the route unchanged, the base URL and the
// account's credential are usable.
#pragma once

#include <chrono>

#include "packages/base/clock.h"
#include "packages/generationengine/plugin.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel {

inline constexpr auto kCatalogRefreshInterval = std::chrono::seconds(30);
inline constexpr auto kCatalogRefreshTimeout = std::chrono::seconds(12);

// The plug-in record for one configuration; time drives the catalog's and the model
// list's freshness.
[[nodiscard]] generationengine::Plugin Plugin(Config config, const TimeSource& time = RealTime());

}  // namespace pluvo::providers::quorvel

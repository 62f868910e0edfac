// The host's rules for the routes a plug-in declares: which kinds may run synchronously or
// as durable asynchronous tasks. Static catalogs are checked when a plug-in is built into
// or registered with the runtime; dynamic catalogs on every load, through guarded loaders.
//
//   PLUVO_TRY(ValidateHostCatalog(/*durable=*/true, plugin.catalog));
//   plugin = GuardDynamicCatalogs(std::move(plugin));   // loads that break the rules fail
#pragma once

#include "packages/base/error.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"

namespace pluvo::service::generationplugins {

// Image and video routes may be asynchronous only on a durable host; audio and text routes
// must be synchronous; other kinds are refused. The first offending route fails the whole
// catalog with "route %q requires a task lifecycle not yet migrated".
[[nodiscard]] Error ValidateHostCatalog(bool durable,
                                        const generationengine::ModelCatalog& catalog);

// The plug-in with its catalog source and every partition source wrapped so that a load
// whose catalog fails ValidateHostCatalog in durable mode fails with that error. Dynamic
// catalogs are only accepted on durable hosts, so the durable rules apply.
[[nodiscard]] generationengine::Plugin GuardDynamicCatalogs(generationengine::Plugin plugin);

}  // namespace pluvo::service::generationplugins

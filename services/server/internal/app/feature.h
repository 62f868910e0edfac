// A feature of serve that stands on the shared resources alone: when the router is assembled
// it builds its own services from what the earlier modules left in the assembly, and gives
// its route area and, where it has one, the loop the workers run; it may also add to the
// lookups the assembly shares (session_sources, where sessions came from outside the studio).
// A feature is a directory below app/features/ (its library is found there) and one line in
// Features().
//
//   Result<Feature> Start(const ApplicationAssembly& shared, const kernel::ModuleContext&) {
//     auto service = std::make_shared<Service>(shared.workspace_paths.root);
//     return Feature{.routes = [service](auto& handlers) { ... }, .loop = ...};
//   }
#pragma once

#include <functional>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/kernel/module.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/http/router/router.h"

namespace pluvo::app {

struct Feature {
  http::router::AreaBuilder routes;
  // Runs until the context ends; empty for a feature without background work.
  std::function<void(const Context&)> loop;
};

// Builds one feature; a failure fails the start of the HTTP module.
using FeatureStart =
    std::function<Result<Feature>(const ApplicationAssembly& shared, const kernel::ModuleContext&)>;

// The features of serve, in the order their routes are added and their loops started.
[[nodiscard]] std::vector<FeatureStart> Features();

}  // namespace pluvo::app

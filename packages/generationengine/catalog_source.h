// Catalogs loaded at run time: one source for a plug-in, or one per connection of a plug-in
// whose catalog is partitioned by connection. The registry refreshes them in the background.
//
//   CatalogSource source{.label = "vendor models", .load = LoadFromVendor};
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"

namespace pluvo::generationengine {

struct CatalogSource {
  std::string label;  // shown in source status
  // Zero: the registry's defaults; negative values are refused.
  std::chrono::nanoseconds refresh_interval{0};
  std::chrono::nanoseconds refresh_timeout{0};
  std::function<Result<ModelCatalog>(const Context&)> load;
};

// The catalog source of one connection.
struct CatalogPartition {
  std::string target_id;  // the connection
  std::string revision;   // changes when the connection changes
  bool disabled = false;  // the connection is switched off
  CatalogSource source;
};

}  // namespace pluvo::generationengine

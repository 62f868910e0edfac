// The merged state of one consistent plug-in set: what NewRegistry builds and what every
// later change of the set rebuilds as a candidate and copies across when all of it is valid.
// Internal to the registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/catalog_source.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/setup.h"

namespace pluvo::generationengine::runtime::internal {

// A plug-in's catalog source and where its refresh stands.
struct CatalogSourceState {
  CatalogSource source;
  CatalogSourceStatus status;
  bool refreshing = false;
  bool failed = false;
  Clock::time_point next_refresh{};  // the zero time point: due at once
};

// The catalog source of one connection partition and its last published catalog.
struct PartitionState {
  CatalogPartition spec;  // as last taken over, source defaults applied
  CatalogSourceStatus status;
  ModelCatalog catalog;  // versions, routes and text stream routes only
  bool failed = true;    // cannot serve: never loaded, last load failed or list invalid
  bool refreshing = false;
  bool invalid = false;  // the plug-in's partition list is invalid
  Clock::time_point next_refresh{};
  CancelFunc cancel;  // ends the running load; empty when none was started
  // Tells a load whether the state it was started for is still the one under its key.
  uint64_t serial = 0;
};

// Registered records never change once frozen: readers share them.
using PluginRecord = std::shared_ptr<const Plugin>;

struct MergedPlugins {
  ModelCatalog catalog;  // its sources list stays empty
  std::vector<CredentialSpec> credentials;
  std::map<std::string, PluginRecord> plugins;
  std::map<std::string, std::string> owners;  // route id -> plug-in id
  std::map<std::string, ModelRoute> routes;
  std::vector<std::string> order;
  std::map<std::string, ModelCatalog> catalogs;
  std::map<std::string, CatalogSourceState> sources;
};

// Validates the records in their order and merges them; the first broken rule is the
// error and nothing is returned.
Result<MergedPlugins> MergePlugins(const std::vector<Plugin>& plugins);

}  // namespace pluvo::generationengine::runtime::internal

// The manifest compiled into the generation catalog: one priced route per entry, with its
// parameters, groups, combinations, translation, budget and reference policy, the families
// and versions the entries name, and the compiled model of every route.
//
//   PLUVO_ASSIGN_OR_RETURN(quorvel::CompiledCatalog compiled,
//                          quorvel::CompileCatalog(manifest.models));
//   registry_catalog = compiled.catalog;   // compiled.models[route_id].route: the same route
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/providers/quorvel/manifest.h"

namespace pluvo::providers::quorvel {

// One manifest entry with its compiled route and the account it was loaded for (empty for
// the public catalog).
struct RemoteModel {
  ManifestModel entry;
  generationengine::ModelRoute route;
  std::string subject;
};

struct CompiledCatalog {
  std::map<std::string, RemoteModel> models;  // by route id
  generationengine::ModelCatalog catalog;
};

// The catalog's one provider record, with its presentation.
[[nodiscard]] generationengine::ProviderInfo CatalogProvider();

// The route of one entry; any broken rule gives "Quorvel 模型声明无效或超出当前客户端协议能力".
[[nodiscard]] Result<generationengine::ModelRoute> CompileModel(const ManifestModel& model);

// Every entry in manifest order; one bad entry fails the whole catalog.
[[nodiscard]] Result<CompiledCatalog> CompileCatalog(const std::vector<ManifestModel>& models);

}  // namespace pluvo::providers::quorvel

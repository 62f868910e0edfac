/*
 * Opens a runtime together with its catalog and project operations. Retention and catalog are
 * checked first, so a bad value in either fails before a runtime exists.
 */
#include "packages/runtime/catalog/open.h"

#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/runtime/records/retention.h"

namespace pluvo::runtime::catalog {

Result<OpenedRuntime> OpenRuntime(handle::Config config) {
  PLUVO_ASSIGN_OR_RETURN(config.retention, handle::NormalizeRetention(config.retention));
  Result<std::vector<Definition>> defs = LoadCatalog(config.catalog_dir);
  if (!defs.ok()) return Errorf("load catalog: %w", defs.error());
  // A pruning function set by the caller is kept. The default passes on only the error of the
  // pruning result.
  if (!config.prune_diagnostics) {
    config.prune_diagnostics = [](handle::Runtime& rt, const Context& ctx) {
      return records::PruneAllProjectDiagnostics(rt, ctx, std::chrono::system_clock::now()).error;
    };
  }
  OpenedRuntime out;
  PLUVO_ASSIGN_OR_RETURN(out.runtime, handle::Runtime::Open(std::move(config)));
  out.catalog = std::make_unique<Catalog>(std::move(*defs));
  out.operations = std::make_unique<install::ProjectOperations>(*out.runtime);
  return out;
}

}  // namespace pluvo::runtime::catalog

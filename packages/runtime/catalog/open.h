// Opening a runtime directory together with its built-in catalog and the project operations
// that install into it. The catalog is loaded whole before the directory is touched, so a
// bad catalog leaves nothing behind.
//
//   PLUVO_ASSIGN_OR_RETURN(OpenedRuntime opened, OpenRuntime({.workspace_dir = dir,
//                                                              .catalog_dir = catalog}));
//   StartCatalogInstallation(*opened.runtime, *opened.operations, *opened.catalog, "x");
//   PLUVO_TRY(opened.runtime->Close());
#pragma once

#include <memory>

#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/project_operations.h"

namespace pluvo::runtime::catalog {

// Members end in reverse order: the operations before the runtime they run on.
struct OpenedRuntime {
  std::unique_ptr<handle::Runtime> runtime;
  std::unique_ptr<Catalog> catalog;
  std::unique_ptr<install::ProjectOperations> operations;
};

// Retention limits are checked first, then the catalog of config.catalog_dir is loaded
// ("load catalog: %w"), then the directory is opened. Without a pruner of its own the
// runtime prunes every project's diagnostics by its retention policy at open and close.
Result<OpenedRuntime> OpenRuntime(handle::Config config);

}  // namespace pluvo::runtime::catalog

// Starting the installation or update of a runtime project: from a catalog entry, with its
// adapter prepared for this operating system and its download sources resolved, or from a
// repository request. Each start builds the plan, with the catalog entry's step titles, and
// runs the install pipeline as one project operation.
//
//   PLUVO_ASSIGN_OR_RETURN(records::Installation rec,
//                          StartCatalogInstallation(rt, ops, catalog, "comfyui"));
//   PLUVO_TRY(ops.WaitInstallation(ctx, rec.id));
#pragma once

#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/pipeline.h"
#include "packages/runtime/install/project_operations.h"
#include "packages/runtime/records/adapter.h"
#include "packages/runtime/records/installation.h"

namespace pluvo::runtime::catalog {

// The name under which serviceArgsByOS lists this system's arguments: "darwin" on macOS,
// "linux" on Linux.
std::string_view HostOperatingSystem();

// A copy of the entry's adapter with the arguments listed for os appended to their
// services' commands; other systems' lists are ignored.
Result<records::Adapter> CatalogAdapter(const Definition& def,
                                        std::string_view os = HostOperatingSystem());

// The entry's titles laid over the steps of their phases; the steps unchanged when no entry
// has that id.
std::vector<records::InstallationStep> CatalogStepTitles(
    const Catalog& catalog, std::string_view catalog_id,
    std::vector<records::InstallationStep> steps);

// The download sources of the entry from the runtime's resolvers, validated and copied; with
// no resolver, empty settings.
Result<handle::CatalogInstallationSettings> ResolveCatalogInstallationSettings(
    handle::Runtime& rt, const Definition& def);

// Installs the entry's project, or updates it when an older or newer catalog version is
// installed; the same version answers ErrAlreadyExists and starts nothing.
Result<records::Installation> StartCatalogInstallation(handle::Runtime& rt,
                                                       install::ProjectOperations& ops,
                                                       const Catalog& catalog, std::string_view id);

// An invalid request starts nothing. An empty tool table counts as absent here: the tools
// are then detected and the plan keeps its toolchain steps.
Result<records::Installation> StartInstallation(handle::Runtime& rt,
                                                install::ProjectOperations& ops,
                                                const Catalog& catalog,
                                                install::RepositoryRequest request);

}  // namespace pluvo::runtime::catalog

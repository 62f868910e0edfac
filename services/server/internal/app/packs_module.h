// PacksModule: the prompt packs of the business module, built once by NewPacksModule: the
// pack service over the settings database, the project pack scopes over it, the prompt
// library generation reads its prompt references from, and the skills the packs carry.
//
//   packs = NewPacksModule(ctx, {.repository = repos.packs, .pack_files_dir = dir,
//                                .project_configs = configs});
//   packs->scopes->Resolve(ctx, "p1");
#pragma once

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/app/service_declarations.h"
#include "services/server/internal/repository/packs/repositories.h"

namespace pluvo::app {

struct PacksInputs {
  std::shared_ptr<repository::packs::PackRepository> repository;  // may be null
  // Why the services before the packs did not initialise: every pack operation then fails.
  Error init_error;
  std::string pack_files_dir;
  // The projects' pack settings; null without the project service.
  std::shared_ptr<const service::projectpackscope::ProjectConfigStore> project_configs;
};

struct PacksModule {
  std::shared_ptr<service::promptpacks::PromptPackService> packs;
  std::shared_ptr<service::projectpackscope::Service> scopes;
  std::shared_ptr<service::promptlibrary::Service> library;
  std::shared_ptr<service::skill::Registry> skills;
};

// What a killed import left is swept first, before any request: only files older than
// this process, so another process's import in flight stays.
[[nodiscard]] std::shared_ptr<const PacksModule> NewPacksModule(const Context& ctx, PacksInputs in);

}  // namespace pluvo::app

// The prompt packs as the business module builds them.
#include "services/server/internal/app/packs_module.h"

#include <utility>

#include "packages/base/interrupted_writes.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptlibrary/library.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/skill/registry.h"

namespace pluvo::app {

// Returns a module with its services built even without a repository or after a failed start; in
// those cases the sweep is skipped.
std::shared_ptr<const PacksModule> NewPacksModule(const Context& ctx, PacksInputs in) {
  auto module = std::make_shared<PacksModule>();
  // Worked out before the moves below: a moved-from shared pointer is null, so the same test made
  // later would always say no.
  const bool usable = in.repository && !in.init_error;
  module->packs = std::make_shared<service::promptpacks::PromptPackService>(
      std::move(in.repository), std::move(in.init_error), strings::TrimSpace(in.pack_files_dir));
  if (usable) {
    Result<int> swept = module->packs->SweepPackDebris(ctx, ProcessStartTime());
    if (!swept.ok()) {
      // A failed sweep is logged and construction goes on, since leftovers do not stop the packs
      // from working.
      Log().Warn("prompt pack debris could not be swept", {{"error", swept.error()}});
    } else if (*swept > 0) {
      Log().Info("prompt pack debris removed", {{"count", *swept}});
    }
  }
  module->scopes = std::make_shared<service::projectpackscope::Service>(
      std::move(in.project_configs), service::projectpackscope::NewPackCatalog(module->packs));
  // Needs the scopes built just above. The start error is not passed again; it has already moved
  // into the pack service.
  module->library =
      std::make_shared<service::promptlibrary::Service>(module->packs, Error(), module->scopes);
  module->skills =
      std::make_shared<service::skill::Registry>(service::skill::NewRegistry(module->packs));
  return module;
}

}  // namespace pluvo::app

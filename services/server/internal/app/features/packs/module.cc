/*
 * Wires three groups of prompt-pack routes over the shared services. Start prepares the project
 * settings service at once; the function it returns later appends the groups in a fixed order:
 * packs, project settings, library. The packs and library groups depend on their service being
 * there, the settings group does not.
 */
#include "services/server/internal/app/features/packs/module.h"

#include <memory>

#include "services/server/internal/http/packs/project_prompt_packs.h"
#include "services/server/internal/http/packs/prompt_library.h"
#include "services/server/internal/http/packs/prompt_packs.h"
#include "services/server/internal/http/packs/routes.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/projectpacksettings/settings.h"
#include "services/server/internal/service/projects/project_services.h"
#include "services/server/internal/service/promptlibrary/library.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::packsmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  std::shared_ptr<const service::projectpacksettings::ConfigStore> configs;
  // Either pointer may be null; configs then stays null, and the settings service is still created
  // over it.
  if (shared.workspace_state && shared.workspace_state->Projects()) {
    configs =
        service::projectpacksettings::NewConfigStore(shared.workspace_state->Projects()->Config());
  }
  auto settings = std::make_shared<const service::projectpacksettings::Service>(std::move(configs),
                                                                                shared.pack_scopes);
  std::shared_ptr<const service::promptpacks::PromptPackService> packs = shared.prompt_packs;
  std::shared_ptr<const service::promptlibrary::Service> library = shared.prompt_library;
  // The closure holds its own pointers and no reference to shared, so it can run after Start has
  // returned.
  return Feature{.routes = [packs, settings, library](http::router::Handlers& handlers) {
    if (packs) {
      handlers.feature_routes.push_back(http::packs::Routes(http::packs::NewPromptPacks(packs)));
    }
    // Needs no check, since settings is made in every case; with neither packs nor library this is
    // the one group added.
    handlers.feature_routes.push_back(
        http::packs::Routes(http::packs::NewProjectPromptPacks(settings)));
    if (library) {
      handlers.feature_routes.push_back(
          http::packs::Routes(http::packs::NewPromptLibrary(library)));
    }
  }};
}

}  // namespace pluvo::app::packsmodule

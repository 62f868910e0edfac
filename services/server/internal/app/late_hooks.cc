// The hooks serve installs after the service they belong to was built, because the
// collaborator comes from a later start-up step.
#include <memory>
#include <string>
#include <vector>

#include "services/server/internal/app/application.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {

// Each row asks the service itself whether its hook is present, so the list shows the state at the
// moment of the call and must be read after start-up has finished. The names and their order are
// compared exactly by TheStartedApplicationHasEveryLateHookInstalled, so a new, renamed or moved
// row has to be changed there as well.
std::vector<ApplicationAssembly::LateHook> ApplicationAssembly::LateHooks() const {
  // A module that was not built leaves its pointers null. The rows below then report their hooks
  // as not installed, through the null test before each question, instead of dereferencing a
  // missing service.
  const auto* gen = generation_module.get();
  const service::generation::core::GenerationService* generation =
      gen ? gen->Service.get() : nullptr;
  const service::generation::tasks::Service* tasks = gen ? gen->Tasks.get() : nullptr;
  // Held as a shared_ptr because Documents() is called here for its result, which keeps the
  // service alive until the rows are built. The raw pointers beside it borrow from modules the
  // assembly still holds.
  std::shared_ptr<service::documents::Service> documents =
      workspace_state ? workspace_state->Documents() : nullptr;
  const runtimemodule::Module* rt = runtime_module.get();
  const service::settings::Settings* settings = rt ? rt->Settings.get() : nullptr;
  const service::providerconnection::models::Connections* models = rt ? rt->Models.get() : nullptr;
  const service::runtimemanager::Manager* manager = rt ? rt->Manager.get() : nullptr;
  const service::media::MediaAssets* media = gen ? gen->MediaAssets.get() : nullptr;
  return {
      {"settings read the generation catalog, credentials and provider setups",
       settings && settings->HasGenerationSources()},
      {"a saved model profile reloads the model catalog", models && models->HasProfilesChanged()},
      {"the runtime manager asks whether generation keeps the workspace busy",
       manager && manager->HasWorkspaceBusyCheck()},
      {"the runtime manager admits a plug-in's work through its lease",
       manager && manager->HasPluginAdmission()},
      {"the runtime manager calls a plug-in's resource hooks",
       manager && manager->HasResourceHooks()},
      {"generation resolves the prompt library's references",
       generation && generation->HasPromptReferenceLibrary()},
      {"generation refuses projects whose documents cannot take its work",
       generation && generation->HasProjectWriteGuard()},
      {"documents count the assets generation made",
       documents && documents->generated_asset_counter() != nullptr},
      {"media assets read the asset library", media && media->HasLibrary()},
      {"generation tasks reach the asset catalog's media", tasks && tasks->HasCatalogServices()},
      {"generation tasks tell database projects apart",
       tasks && tasks->HasDatabaseProjectResolver()},
  };
}

std::vector<ApplicationAssembly::LateHook> Application::LateHooks() const {
  // Without an assembly the list is empty, which does not mean that the hooks are installed: a
  // loop over it checks nothing. The test therefore compares the listed names too.
  if (!assembly_) return {};
  return assembly_->LateHooks();
}

}  // namespace pluvo::app

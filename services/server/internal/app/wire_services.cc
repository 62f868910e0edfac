// Module business: prompt packs, the prompt library, skills, capabilities, selections, workflows,
// flow runs and the agent event broker. So far the broker, which journals every event it
// publishes through the workspace's chat journals, and the prompt packs: the pack service, the
// project pack scopes and settings, and the prompt library, which generation reads its prompt
// references from.
#include "packages/base/strings.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generation/module/module.h"
#include "services/server/internal/app/generation/workflow/project_pack_scope_port.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/projectpacksettings/settings.h"
#include "services/server/internal/service/promptlibrary/library.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/skill/registry.h"

namespace pluvo::app {

Error ApplicationAssembly::WireServices(const Context&, const kernel::ModuleContext&) {
  service::events::PersistFunc journal;
  if (workspace_state && workspace_state->Chat()) {
    journal = service::chat::AgentEventJournal(workspace_state->Chat());
  }
  // Every event is normalised once, before it is journaled and before subscribers see it.
  agent_events = std::make_shared<service::events::AgentEventBroker>(
      std::move(journal), service::events::NormalizeLiveAgentEvent);

  prompt_packs = std::make_shared<service::promptpacks::PromptPackService>(
      settings_repos.packs, InitializationError(),
      strings::TrimSpace(workspace_paths.PackFilesDir()));
  std::shared_ptr<const service::projectpackscope::ProjectConfigStore> configs;
  std::shared_ptr<const service::projectpacksettings::ConfigStore> settings_configs;
  if (workspace_state && workspace_state->Projects()) {
    configs =
        service::projectpackscope::NewProjectConfigStore(workspace_state->Projects()->Config());
    settings_configs =
        service::projectpacksettings::NewConfigStore(workspace_state->Projects()->Config());
  }
  pack_scopes = std::make_shared<service::projectpackscope::Service>(
      std::move(configs), service::projectpackscope::NewPackCatalog(prompt_packs));
  pack_settings = std::make_shared<service::projectpacksettings::Service>(
      std::move(settings_configs), pack_scopes);
  prompt_library =
      std::make_shared<service::promptlibrary::Service>(prompt_packs, Error(), pack_scopes);
  flow_pack_scopes = std::make_shared<generation::workflow::ProjectPackScopePort>(pack_scopes);
  skill_registry =
      std::make_shared<service::skill::Registry>(service::skill::NewRegistry(prompt_packs));
  if (generation_module && generation_module->Service) {
    generation_module->Service->SetPromptReferenceLibrary(
        service::promptlibrary::NewPromptSource(prompt_library));
  }

  // Workflows: the canvases and the flow runs.
  WireWorkflows();
  return Error();
}

}  // namespace pluvo::app

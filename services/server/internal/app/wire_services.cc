// Module business: prompt packs, the prompt library, skills, capabilities, selections, workflows,
// flow runs and the agent event broker. So far the broker, which journals every event it
// publishes through the workspace's chat journals, and the prompt packs: the pack service, the
// project pack scopes and settings, and the prompt library, which generation reads its prompt
// references from.
#include "packages/base/crypto.h"
#include "packages/sqldb/dialect.h"
#include "packages/sqldb/postgres_driver.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/packs_module.h"
#include "services/server/internal/repository/agents/run_lease_repository.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/service/agentapp/shared_run_leases.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/events/shared_events.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptlibrary/library.h"

namespace pluvo::app {

bool ApplicationAssembly::SharedDeployment() const {
  return config.web_mode && workspace_repos.db &&
         workspace_repos.db->dialect().engine() == sqldb::Engine::kPostgres;
}

Result<std::string> ApplicationAssembly::InstanceName() {
  if (instance_name.empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(16));
    instance_name = "instance-" + random;
  }
  return instance_name;
}

std::shared_ptr<service::agentapp::SharedRunLeases> ApplicationAssembly::InstanceLeases() {
  if (!SharedDeployment()) return nullptr;
  if (!instance_leases) {
    instance_leases = service::agentapp::SharedRunLeases::Start(
        std::make_shared<repository::agents::RunLeaseRepository>(workspace_repos.db));
  }
  return instance_leases;
}

Error ApplicationAssembly::WireServices(const Context& ctx, const kernel::ModuleContext& module) {
  service::events::PersistFunc journal;
  std::shared_ptr<service::chat::Service> chat =
      workspace_state ? workspace_state->Chat() : nullptr;
  if (chat) journal = service::chat::AgentEventJournal(chat);
  // A hosted deployment on PostgreSQL may have several instances: each tells the others of
  // the events it journaled, and hands theirs to its own subscribers.
  const bool shared = chat && SharedDeployment();
  std::string instance;
  std::shared_ptr<service::events::AgentEventAnnouncer> announcer;
  service::events::AnnounceFunc announce;
  if (shared) {
    PLUVO_ASSIGN_OR_RETURN(instance, InstanceName());
    announcer =
        std::make_shared<service::events::AgentEventAnnouncer>(workspace_repos.db, instance);
    announce = [announcer](const service::events::AgentEvent& e) { announcer->Announce(e); };
  }
  // Every event is normalised once, before it is journaled and before subscribers see it.
  agent_events = std::make_shared<service::events::AgentEventBroker>(
      std::move(journal), service::events::NormalizeLiveAgentEvent, RealTime(),
      std::move(announce));
  if (shared) {
    PLUVO_ASSIGN_OR_RETURN(sqldb::PostgresConnParams params,
                           repository::internal::PostgresSessionParams(config.database.dsn));
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<service::events::AgentEventReceiver> receiver,
                           service::events::AgentEventReceiver::Start(
                               std::move(params), workspace_repos.db, instance,
                               [chat](const Context& c, std::string_view project,
                                      std::string_view session, int64_t after, int limit) {
                                 return chat->LoadAgentEvents(c, project, session, after, limit);
                               },
                               *agent_events));
    PLUVO_TRY(OwnApplicationResource(
        module, "agent-event-relay",
        [broker = agent_events, receiver, announcer](const Context&) mutable {
          receiver.reset();  // stops listening before the broker may go
          announcer.reset();
          broker.reset();
          return Error();
        }));
  }

  std::shared_ptr<const service::projectpackscope::ProjectConfigStore> configs;
  if (workspace_state && workspace_state->Projects()) {
    configs =
        service::projectpackscope::NewProjectConfigStore(workspace_state->Projects()->Config());
  }
  packs = NewPacksModule(ctx, {.repository = settings_repos.packs,
                               .init_error = InitializationError(),
                               .pack_files_dir = workspace_paths.PackFilesDir(),
                               .project_configs = std::move(configs)});
  if (generation_module && generation_module->Service) {
    generation_module->Service->SetPromptReferenceLibrary(
        service::promptlibrary::NewPromptSource(packs->library));
  }
  return Error();
}

}  // namespace pluvo::app

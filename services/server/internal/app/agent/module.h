// Module: the agent stack the application assembly starts. Start builds the session index
// service, opens the run diagnostics store, the engine router, the terminal-event dispatcher,
// the event projector and the coordinator on its own root scope, recovers the runs a previous
// process left running, finishes their pending selection cards and builds the agent
// application, then the session attachments. Without the workspace's repositories it starts
// degraded: sessions and attachments only.
//
//   agentmodule::Module agent({.backend = pi, ...}, {.coordinator_state = store, ...});
//   Error err = agent.Start(ctx, shutdown_ctx, register_resource);
//   if (agent.application) api->SetApplication(agent.application);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/agent/coordinator.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/scope.h"
#include "services/server/internal/repository/agents/coordinator_state_store.h"
#include "services/server/internal/repository/agents/session_repository.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/capability_resolver.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"
#include "services/server/internal/service/agentapp/shared_run_commands.h"
#include "services/server/internal/service/agentapp/terminal_event_dispatcher.h"
#include "services/server/internal/service/agentdebug/store.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::service::agentapp::attachments {
class AgentAttachmentStore;
}  // namespace pluvo::service::agentapp::attachments

namespace pluvo::app::agentmodule {

inline constexpr std::string_view kAgentScopeName = "quorvel-pluvo-agent";

struct ModuleOptions {
  bool debug_options_enabled = false;  // detailed captures: prompts and request bodies
  service::agentapp::engine::Backend backend;
  bool web_mode = false;
  std::string build_id;
  std::string runtime_version;
  // Pins the online account's billing source to a run (given its id); handed to the
  // application unchanged.
  decltype(service::agentapp::AgentApplicationConfig::capture_billing) capture_billing;
  std::function<Result<modelplugins::pluginapi::AgentSelection>(const Context&,
                                                                std::string_view model)>
      resolve_model_route;
  std::string workspace_dir;
  std::string diagnostics_dir;  // the workspace's; the captures go below "agent-debug/v1"
  std::string bridge_url;
  std::string bridge_token;  // a secret: never logged
  std::string document_mcp_config_path;
  // False in a process beside the studio: runs stored as running are live there.
  bool recover_interrupted_runs = true;
};

struct ModuleDependencies {
  std::shared_ptr<repository::agents::AgentSessionRepository> sessions;  // may be absent
  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> coordinator_state;
  // Set when several instances share the database: runs are leased, and a run whose
  // instance died is recovered by the one instance that claims it, on start and every
  // recovery interval after.
  std::shared_ptr<pluvo::agent::RunLeases> run_leases;
  // With the leases: commands for turns that another instance runs go there, and this
  // instance carries out the others' commands for its own turns.
  std::shared_ptr<service::agentapp::SharedRunCommands> run_commands;
  Error repository_error;  // why the workspace's repositories did not open
  std::shared_ptr<service::selections::Service> selections;
  std::shared_ptr<service::selections::Service> document_selections;  // optional
  std::function<void(service::agentcontracts::AgentEvent)> publish;
  std::function<Error(service::agentcontracts::AgentEvent)> publish_persisted;
  // Journals, then publishes; the journal's refusal is returned.
  std::function<Error(service::agentcontracts::AgentEvent)> publish_journaled;
  service::agentapp::AppendOnceFunc append_event_once;
  std::function<Error(std::string_view account_id, std::string_view project_id)>
      require_account_project;
  std::function<Error(std::string_view project_id)> require_project_write;
  std::optional<service::agentapp::AgentApplicationWorkspace> workspace;
  std::shared_ptr<service::agentapp::AgentDocumentProposalApplier> proposals;
  decltype(service::agentapp::AgentApplicationConfig::resolve_attachments) resolve_attachments;
  decltype(service::agentapp::AgentApplicationConfig::resolve_references) resolve_references;
  decltype(service::agentapp::AgentApplicationConfig::load_system_prompt) load_system_prompt;
  decltype(service::agentapp::AgentApplicationConfig::build_context_segments)
      build_context_segments;
  decltype(service::agentapp::AgentApplicationConfig::load_chat) load_chat;
  decltype(service::agentapp::AgentApplicationConfig::first_offered_model) first_offered_model;
  // Builds the session attachments once the session index and, when it started, the
  // application exist; without it there are none.
  std::function<std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore>(
      const std::shared_ptr<service::agentapp::sessions::SessionService>& sessions,
      const std::shared_ptr<service::agentapp::AgentApplication>& application)>
      attachments;
};

// Takes a resource's name and its close function; when it cannot keep them it closes the
// resource at once and returns why.
using ResourceRegistrar =
    std::function<Error(std::string_view name, std::function<Error(const Context&)> close)>;

// The projector's terminal handler: a run that ended "cancelled" cancels its pending cards,
// any other end expires them. Failures are logged, never returned.
[[nodiscard]] service::agentapp::AgentRunTerminalHandler NewRunSelectionFinalizer(
    std::shared_ptr<service::selections::Service> selections);

class Module {
 public:
  Module(ModuleOptions options, ModuleDependencies deps)
      : options_(std::move(options)), deps_(std::move(deps)) {}

  // Once, on the module start thread. The root scope and the dispatcher's worker live on
  // app_ctx, so a start context that ends with Start stops neither.
  [[nodiscard]] Error Start(const Context& ctx, const Context& app_ctx,
                            const ResourceRegistrar& registrar);

  std::shared_ptr<service::agentdebug::Store> debug;                      // absent when degraded
  std::shared_ptr<service::agentapp::sessions::SessionService> sessions;  // always after Start
  std::shared_ptr<service::agentapp::AgentApplication> application;       // absent on failure
  std::shared_ptr<pluvo::agent::Coordinator> coordinator;
  // The session attachments; absent without their builder, and the attachment routes then
  // answer 503.
  std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> attachments;
  // The model catalog of the engine backend the module runs.
  [[nodiscard]] const std::shared_ptr<service::agentapp::engine::ModelCatalog>& catalog() const {
    return options_.backend.catalog;
  }

 private:
  std::vector<pluvo::agent::CoordinatorOption> CoordinatorOptionList() const;
  [[nodiscard]] Error StartRecoverer();
  // The steps of Start once the repositories are there: the debug store and engine, the
  // terminal event dispatcher and projector, the coordinator in its scope, the recovery of
  // interrupted runs, then the application.
  [[nodiscard]] Error Initialize(const Context& ctx, const Context& app_ctx,
                                 const ResourceRegistrar& registrar,
                                 service::agentapp::AgentRunTerminalHandler finalizer);
  [[nodiscard]] Result<std::shared_ptr<pluvo::agent::Engine>> StartEngine(
      const ResourceRegistrar& registrar,
      const std::shared_ptr<service::agentapp::engine::CoordinatorRunPlanRegistry>& plans);
  [[nodiscard]] Result<std::shared_ptr<service::agentapp::CoordinatorEventProjector>>
  StartProjector(
      const ResourceRegistrar& registrar,
      const std::shared_ptr<service::agentapp::engine::CoordinatorRunPlanRegistry>& plans,
      service::agentapp::AgentRunTerminalHandler finalizer);
  [[nodiscard]] Error RecoverRuns(const Context& ctx, const Context& app_ctx,
                                  const ResourceRegistrar& registrar);
  [[nodiscard]] Error StartApplication(
      const ResourceRegistrar& registrar,
      const std::shared_ptr<service::agentapp::engine::CoordinatorRunPlanRegistry>& plans,
      const std::shared_ptr<service::agentapp::CoordinatorEventProjector>& projector);

  ModuleOptions options_;
  ModuleDependencies deps_;
  kernel::Scope scope_;
  std::shared_ptr<service::agentapp::TerminalEventDispatcher> dispatcher_;
  // With run leases: recovers the runs of instances that stopped renewing their leases.
  std::jthread recoverer_;
};

}  // namespace pluvo::app::agentmodule

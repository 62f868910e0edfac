// Module agent: the agent module over the workspace's repositories, the selection and
// document services, the chat journals, the event broker and the pi engine. Runs whose
// process the last shutdown cut off are recovered, and the agent application then guards
// selection and approval decisions. Without the workspace's repositories the module starts
// degraded: the session index answers and runs are unavailable.
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/sqldb/dialect.h"
#include "services/server/internal/app/agent/module.h"
#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/app/agent/prompt_builder.h"
#include "services/server/internal/app/agent_billing.h"
#include "services/server/internal/app/agent_home.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/assets/module.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/packs_module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/repository/agents/run_lease_repository.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/service/agentapp/attachments/reference_resolver.h"
#include "services/server/internal/service/agentapp/attachments/store.h"
#include "services/server/internal/service/agentapp/documentedit/proposal_applier.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/engine/pi/descriptor.h"
#include "services/server/internal/service/agentapp/sessions/session_service.h"
#include "services/server/internal/service/agentapp/shared_run_commands.h"
#include "services/server/internal/service/agentapp/shared_run_leases.h"
#include "services/server/internal/service/agentdebug/store.h"
#include "services/server/internal/service/approvals/service.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app {

namespace {

namespace engine_pi = service::agentapp::engine::pi;

// The pi engine over the bundle of the agent bin directory; without a bundle its runs fail
// with "the pi runtime is not installed: …" while the rest of the agent works.
service::agentapp::engine::Backend PiBackend(
    const Config& config, std::shared_ptr<engine_pi::PiRuntimeConfigPreparer> models) {
  engine_pi::PiBundle bundle = engine_pi::ResolvePiBundle(config.agent_bin_dir);
  return engine_pi::NewBackend({.process_config = engine_pi::NewProcessConfig(
                                    {.executable = std::move(bundle.executable),
                                     .extension_path = std::move(bundle.extension),
                                     .bundle_unavailable = bundle.unavailable,
                                     .bridge_url = config.agent_bridge_url,
                                     .models = std::move(models),
                                     .model_idle_timeout = config.agent_model_idle_timeout}),
                                .unavailable = bundle.unavailable});
}

// The project directories attachments are imported from.
class AttachmentProjectDirs : public service::agentapp::attachments::AgentAttachmentProjectStore {
 public:
  explicit AttachmentProjectDirs(std::shared_ptr<service::documents::Service> documents)
      : documents_(std::move(documents)) {}
  Result<std::string> ProjectDir(const Context& ctx, std::string_view project_id) const override {
    return documents_->ProjectDir(ctx, project_id);
  }

 private:
  std::shared_ptr<service::documents::Service> documents_;
};

// A run's "connection/model" route resolved against the usable model connections; none
// without the connection service, and runs then fail "Agent model registry is unavailable".
std::function<Result<modelplugins::pluginapi::AgentSelection>(const Context&, std::string_view)>
ModelRoutes(std::shared_ptr<service::providerconnection::models::Connections> connections) {
  if (!connections) return nullptr;
  return [connections](const Context& ctx, std::string_view model) {
    return connections->ResolveSelection(ctx, model);
  };
}

// Agent events reach the broker; the chat journal records them once and gives the chat
// back.
void AddEventSinks(agentmodule::ModuleDependencies& deps,
                   const std::shared_ptr<service::events::AgentEventBroker>& broker,
                   const std::shared_ptr<service::chat::Service>& chat) {
  if (broker) {
    deps.publish = [broker](service::agentcontracts::AgentEvent e) {
      broker->Publish(std::move(e));
    };
    deps.publish_persisted = [broker](service::agentcontracts::AgentEvent e) {
      return broker->PublishPersisted(std::move(e));
    };
    deps.publish_journaled = [broker](service::agentcontracts::AgentEvent e) {
      return broker->PublishChecked(std::move(e));
    };
  }
  if (chat) {
    deps.append_event_once = [chat](service::agentcontracts::AgentEvent e) {
      return chat->AppendAgentEventOnce(Context::Background(), std::move(e));
    };
    deps.load_chat = [chat](std::string_view project, std::string_view session) {
      return chat->LoadAgentChat(Context::Background(), project, session);
    };
  }
}

// The project checks, the document proposals of final answers and the directories runs work
// in.
void AddDocumentHooks(agentmodule::ModuleDependencies& deps,
                      const std::shared_ptr<service::documents::Service>& documents,
                      const std::string& root) {
  if (documents) {
    deps.require_account_project = [documents](std::string_view account, std::string_view project) {
      return documents->RequireAccountProject(Context::Background(), account, project);
    };
    deps.require_project_write = [documents](std::string_view project) {
      return documents->RequireAgentWritable(Context::Background(), project);
    };
    // A run's final answer that proposes a document is saved on the version it read.
    deps.proposals =
        std::make_shared<service::agentapp::documentedit::AgentDocumentProposalApplier>(
            std::make_shared<service::agentapp::documentedit::DocumentServiceStore>(documents));
  }
  deps.workspace = service::agentapp::AgentApplicationWorkspace{
      .dir = [root] { return root; },
      .project_dir = [documents, root](std::string_view project) -> Result<std::string> {
        if (!documents) return root;
        return documents->ProjectDir(Context::Background(), project);
      }};
}

// Each turn: the embedded instruction, and the runtime context with the index of the skills
// of the project's packs ahead of the turn's own segments.
void AddPromptBuilders(agentmodule::ModuleDependencies& deps,
                       const std::shared_ptr<service::skill::Registry>& skills,
                       const std::shared_ptr<service::projectpackscope::Service>& pack_scopes,
                       const std::shared_ptr<service::documents::Service>& documents) {
  auto prompts = std::make_shared<const agentmodule::PromptBuilder>(skills, pack_scopes);
  deps.load_system_prompt = [prompts](const Context& c,
                                      const service::agentcontracts::AgentRunRequest& run) {
    return prompts->Load(c, run);
  };
  deps.build_context_segments =
      [context = std::make_shared<const agentmodule::WorkspaceContextBuilder>(
           agentmodule::ListProjectDocumentsOf(documents),
           [prompts](const Context& c, const service::agentcontracts::AgentRunRequest& run) {
             return prompts->RuntimeContext(c, run);
           })](const Context& c, const service::agentcontracts::AgentRunRequest& run) {
        return context->Build(c, run);
      };
}

// Session attachments. In the web target every call's session must be one the request's
// account can see, which the application's session read checks (weakly held: the
// application's runs resolve attachments through this store).
std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore> NewAttachmentStore(
    const std::string& workspace_dir,
    const std::shared_ptr<service::agentapp::sessions::SessionService>& sessions,
    const std::shared_ptr<service::documents::Service>& documents,
    const std::shared_ptr<service::assetcatalog::Library>& library,
    service::agentapp::attachments::LegacyCatalogResolver catalogs, bool web_mode,
    const std::shared_ptr<service::agentapp::AgentApplication>& application) {
  service::agentapp::attachments::AgentAttachmentStoreOptions options{
      .workspace_dir = workspace_dir,
      .sessions =
          [index = sessions](const Context& c, std::string_view project, std::string_view session) {
            return index->StatusForProject(c, session, project).second;
          },
      .projects = std::make_shared<AttachmentProjectDirs>(documents),
      .require_project_write =
          [documents](const Context& c, std::string_view project) {
            return documents->RequireAgentWritable(c, project);
          },
      // Uploads land in the asset library, and the user may pick library items.
      .library = library,
      .web_mode = web_mode,
      .catalog = std::move(catalogs)};
  if (web_mode) {
    options.require_session =
        [weak = std::weak_ptr<service::agentapp::AgentApplication>(application)](
            const Context& c, std::string_view project, std::string_view session) -> Error {
      std::shared_ptr<service::agentapp::AgentApplication> held = weak.lock();
      if (!held) return Error("agent session not found");
      return held->Session(c, project, session).error();
    };
  }
  return std::make_shared<const service::agentapp::attachments::AgentAttachmentStore>(
      std::move(options));
}

// Approvals of a run are decided through its live run once the application exists, and
// through the session index before (or without) it. The workspace's services hold the
// application as their guard while the application holds the workspace: on shutdown the
// session index takes the guard back, so the closed application, its coordinator and their
// threads are released.
Error GuardRunDecisions(const kernel::ModuleContext& module,
                        const std::shared_ptr<service::workspacestate::Service>& workspace_state,
                        const std::shared_ptr<service::agentapp::AgentApplication>& application,
                        const std::shared_ptr<service::agentapp::sessions::SessionService>& index) {
  if (!workspace_state) return Error();
  if (const auto& approvals = workspace_state->Approvals()) {
    if (application) {
      approvals->SetRunDecisionGuard(application);
    } else {
      approvals->SetRunDecisionGuard(index);
    }
  }
  if (!application) return Error();
  return OwnApplicationResource(module, "agent-decision-guards",
                                [state = workspace_state, index](const Context&) {
                                  if (const auto& approvals = state->Approvals())
                                    approvals->SetRunDecisionGuard(index);
                                  if (const auto& selections = state->Selections())
                                    selections->SetRunDecisionGuard(index);
                                  return Error();
                                });
}

}  // namespace

std::function<Error(const Context&, std::string_view)> AgentBillingCapture(
    std::shared_ptr<service::generation::core::QuorvelCredentialSource> source) {
  auto capture = std::dynamic_pointer_cast<service::generation::core::QuorvelBillingCapture>(
      std::move(source));
  return [capture](const Context& ctx, std::string_view run_id) -> Error {
    if (!capture) return Error();
    return capture->CaptureBillingSource(
        ctx, std::string(kAgentBillingOperationPrefix) + std::string(run_id));
  };
}

Error ApplicationAssembly::WireAgent(const Context& ctx, const kernel::ModuleContext& module) {
  std::shared_ptr<service::chat::Service> chat =
      workspace_state ? workspace_state->Chat() : nullptr;
  std::shared_ptr<service::documents::Service> documents =
      workspace_state ? workspace_state->Documents() : nullptr;
  Error repository_err = database_err;
  if (!repository_err && (!workspace_repos.agent_coordinator_state || !chat || !documents)) {
    repository_err = Error("agent repositories are unavailable");
  }
  agentmodule::ModuleDependencies deps{
      .sessions = workspace_repos.agent_sessions,
      .coordinator_state = workspace_repos.agent_coordinator_state,
      .repository_error = repository_err,
      .selections = workspace_state ? workspace_state->Selections() : nullptr};
  // A hosted deployment on PostgreSQL may have several instances on its database.
  if (std::shared_ptr<service::agentapp::SharedRunLeases> leases = InstanceLeases()) {
    deps.run_leases = leases;
    PLUVO_ASSIGN_OR_RETURN(sqldb::PostgresConnParams params,
                           repository::internal::PostgresSessionParams(config.database.dsn));
    PLUVO_ASSIGN_OR_RETURN(deps.run_commands,
                           service::agentapp::SharedRunCommands::Start(
                               std::move(params), workspace_repos.db, leases->owner()));
  }
  AddEventSinks(deps, agent_events, chat);
  // The older projects' file catalogs are reached only through their manager.
  service::agentapp::attachments::LegacyCatalogResolver catalogs;
  if (std::shared_ptr<service::assetcatalog::legacy::Manager> manager =
          asset_assembly ? asset_assembly->manager : nullptr) {
    catalogs = [manager](const Context& c, std::string_view project) {
      return manager->Resolve(c, project);
    };
  }
  // The library assets, documents and sections a message points at.
  deps.resolve_references =
      [references = std::make_shared<const service::agentapp::attachments::ReferenceResolver>(
           service::agentapp::attachments::ReferenceResolver{
               .library = library, .documents = documents, .catalog = catalogs})](
          const Context& c, std::string_view project,
          const std::vector<service::agentcontracts::AgentReference>& refs) {
        return references->Resolve(c, project, refs);
      };
  AddDocumentHooks(deps, documents, workspace_paths.root);
  AddPromptBuilders(deps, packs ? packs->skills : nullptr, packs ? packs->scopes : nullptr,
                    documents);

  std::shared_ptr<service::providerconnection::models::Connections> models =
      runtime_module ? runtime_module->Models : nullptr;
  service::agentapp::engine::Backend backend =
      agent_home ? agent_home->backend : PiBackend(config, models);
  PLUVO_TRY(WireAgentRuntimeInspector(module, backend.catalog));
  // A session of a project that has had no turn is started ahead with the model the picker
  // offers it first.
  if (std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector = agent_runtime_inspector) {
    deps.first_offered_model = [inspector](const Context& c,
                                           std::string_view project) -> Result<std::string> {
      PLUVO_ASSIGN_OR_RETURN(service::agentapp::engine::AgentRuntimeConfigResponse offered,
                             inspector->Inspect(c, project));
      if (!offered.model || offered.model->options.empty()) return std::string();
      return offered.model->options.front().value;
    };
  }
  // Runs resolve their messages' attachments through the store, which the module makes once
  // the session index exists.
  auto attachment_store = std::make_shared<
      std::shared_ptr<const service::agentapp::attachments::AgentAttachmentStore>>();
  deps.resolve_attachments =
      [attachment_store](
          const Context& c, std::string_view project, std::string_view session,
          const std::vector<service::agentcontracts::AgentAttachmentReference>& references)
      -> Result<std::vector<service::agentcontracts::AgentAttachment>> {
    if (!*attachment_store) {
      return Error("Agent attachment store is unavailable", ErrorKind::kUnavailable);
    }
    return (*attachment_store)->ResolveWithContext(c, project, session, references);
  };
  if (documents) {
    deps.attachments =
        [root = workspace_paths.root, documents, library = library, catalogs,
         web_mode = config.web_mode, attachment_store](
            const std::shared_ptr<service::agentapp::sessions::SessionService>& index,
            const std::shared_ptr<service::agentapp::AgentApplication>& application) {
          *attachment_store =
              NewAttachmentStore(root, index, documents, library, catalogs, web_mode, application);
          return *attachment_store;
        };
  }

  agent_module = std::make_shared<agentmodule::Module>(
      agentmodule::ModuleOptions{
          // Detailed captures hold prompts and request bodies: only where debug options are on.
          .debug_options_enabled = config.debug_options_enabled && !config.web_mode,
          .backend = std::move(backend),
          .web_mode = config.web_mode,
          .build_id = config.build_id,
          .runtime_version = config.runtime_version,
          .capture_billing = AgentBillingCapture(
              runtime_module ? runtime_module->AccountCredentialSource : nullptr),
          .resolve_model_route = ModelRoutes(models),
          .workspace_dir = workspace_paths.root,
          .diagnostics_dir = workspace_paths.DiagnosticsDir(),
          .bridge_url = agent_home && !agent_home->bridge_url.empty() ? agent_home->bridge_url
                                                                      : config.agent_bridge_url,
          .bridge_token = config.agent_bridge_token,
          .document_mcp_config_path = config.document_mcp_config_path,
          .recover_interrupted_runs = !config.beside_studio},
      std::move(deps));
  Error started = agent_module->Start(
      ctx, shutdown_ctx,
      [&module](std::string_view name, std::function<Error(const Context&)> close) {
        return OwnApplicationResource(module, std::string(name), std::move(close));
      });
  agent_init_err = started;
  PLUVO_TRY(GuardRunDecisions(module, workspace_state, agent_module->application,
                              agent_module->sessions));
  // A failed agent start leaves the rest of the studio serving; agent calls then answer
  // "agent runtime is unavailable".
  if (started) Log().Warn("agent runtime did not start", {{"error", started.Message()}});
  return Error();
}

}  // namespace pluvo::app

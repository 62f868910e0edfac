/*
 * Builds the bridge between Feishu chats and the studio and hooks it into the app. Start collects
 * the shared handles in a ModuleInputs, and NewBridge turns those present into adapters and
 * closures on service::feishu::Dependencies before it creates the service. The closures hold
 * shared_ptr copies, so what they use outlives Start. The Feishu store decides whether there is a
 * bridge at all; without one only the routes are registered, with neither a loop nor a session
 * source.
 */
#include "services/server/internal/app/features/feishu/module.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/app/features/feishu/external.h"
#include "services/server/internal/http/agentroutes/session_sources.h"
#include "services/server/internal/http/feishu/routes.h"
#include "services/server/internal/platform/feishu/client.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/selections/service.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::app::feishumodule {
namespace {

constexpr std::string_view kFeishuOpenBaseEnv = "QUORVEL_FEISHU_OPEN_BASE_URL";

// A loopback open-platform address for local test servers; anything else is ignored with a
// warning, so that the app secret never goes to a host other than Feishu's own.
std::string FeishuOpenBaseURL() {
  // Trimmed first, so a value of nothing but spaces counts as unset and logs no warning.
  const std::string raw = strings::TrimSpaceCopy(Getenv(kFeishuOpenBaseEnv));
  if (raw.empty()) return "";
  Result<URL> url = ParseURL(raw);
  // A failed parse leaves the host empty, which then fails the loopback test below.
  std::string host = url.ok() ? url->host : "";
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  // Compares whole names, so a longer host that merely starts with "localhost" does not pass.
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  // The test of url.ok() comes first because the later ones read through url. An address with a
  // user part is refused even on loopback.
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || !loopback ||
      url->user.has_value()) {
    // Logs the variable's name and not its value, which might contain a user name or password.
    Log().Warn("ignoring a Feishu open platform address that is not on loopback",
               {{"variable", std::string(kFeishuOpenBaseEnv)}});
    return "";
  }
  // Returns the trimmed text as given, port included; the shortened host served only for the test.
  return raw;
}

// The bridge's view of the agent application: it reads only a session's run in flight and a
// run's status word.
class FeishuAgentAdapter final : public service::feishu::Agent {
 public:
  explicit FeishuAgentAdapter(std::shared_ptr<service::agentapp::AgentApplication> app)
      : app_(std::move(app)) {}

  // Like the other calls here, hands a failure of the application back unchanged and converts only
  // a successful result.
  Result<service::feishu::AgentRunView> Run(const Context& ctx, std::string_view session_id,
                                            std::string_view run_id) override {
    PLUVO_ASSIGN_OR_RETURN(agent::Run run, app_->Run(ctx, session_id, run_id));
    return RunView(run);
  }
  Result<service::feishu::AgentSessionView> Session(const Context& ctx, std::string_view project_id,
                                                    std::string_view session_id) override {
    PLUVO_ASSIGN_OR_RETURN(agent::Session session, app_->Session(ctx, project_id, session_id));
    return SessionView(session);
  }
  Result<service::feishu::AgentSessionView> CreateSession(const Context& ctx,
                                                          std::string_view project_id,
                                                          std::string_view session_id,
                                                          std::string_view title) override {
    PLUVO_ASSIGN_OR_RETURN(agent::Session session,
                           app_->CreateSession(ctx, project_id, session_id, title));
    return SessionView(session);
  }
  // The caller chooses the run_id and passes it on with the request, so it knows the id it asked
  // for before the call returns.
  Result<service::feishu::AgentRunView> SubmitMessageWithAdmission(
      const Context& ctx, const service::agentcontracts::AgentMessageRequest& request,
      std::string_view run_id) override {
    PLUVO_ASSIGN_OR_RETURN(agent::Run run, app_->SubmitMessageWithAdmission(ctx, request, run_id));
    return RunView(run);
  }
  Error CancelRun(const Context& ctx, std::string_view project_id, std::string_view session_id,
                  std::string_view run_id) override {
    return app_->CancelRun(ctx, project_id, session_id, run_id);
  }
  Error ResolveInteraction(
      const Context& ctx,
      const service::agentcontracts::AgentInteractionDecisionRequest& decision) override {
    return app_->ResolveInteraction(ctx, decision);
  }

 private:
  // Flattens the typed id and status to strings, the only form in which the bridge sees a run.
  static service::feishu::AgentRunView RunView(const agent::Run& run) {
    return {.id = run.id.String(), .status = run.status.String()};
  }
  // The run in flight travels with the session, so the bridge can learn of it without a second
  // call.
  static service::feishu::AgentSessionView SessionView(const agent::Session& session) {
    return {.id = session.id.String(), .active_run_id = session.active_run_id.String()};
  }

  std::shared_ptr<service::agentapp::AgentApplication> app_;
};

// Narrows the chat service to the one read the bridge needs. The sequence and limit pass through
// as given, so paging follows the chat service's own rules.
class FeishuJournalAdapter final : public service::feishu::Journal {
 public:
  explicit FeishuJournalAdapter(std::shared_ptr<service::chat::Service> chat)
      : chat_(std::move(chat)) {}
  Result<std::vector<service::agentcontracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit) override {
    return chat_->LoadAgentEvents(ctx, project_id, session_id, after_sequence, limit);
  }

 private:
  std::shared_ptr<service::chat::Service> chat_;
};

// What the bridge uses; every member but the store may be null, and a bridge without one
// goes without what it gives (no agent: no chat message becomes a run).
struct ModuleInputs {
  std::shared_ptr<repository::feishu::Store> store;
  std::shared_ptr<repository::settings::AppSettingRepository> app_settings;
  std::shared_ptr<service::credentials::Service> credentials;
  std::string workspace_dir;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry;
  // Held as a shared_ptr because the closure made from it runs long after Start has returned.
  std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector;
  std::shared_ptr<service::agentapp::AgentApplication> agent;
  std::shared_ptr<service::chat::Service> chat;
  std::shared_ptr<service::selections::Service> selections;
};

// The bridge; null without a store (a workspace without the Feishu tables).
Result<std::shared_ptr<service::feishu::Service>> NewBridge(ModuleInputs in) {
  // This null comes inside a successful Result, so a caller must test the pointer as well as the
  // status.
  if (!in.store) return std::shared_ptr<service::feishu::Service>();
  service::feishu::Dependencies deps;
  deps.store = std::move(in.store);
  // Reading and writing settings are set together or not at all; without the repository both stay
  // as Dependencies left them.
  if (std::shared_ptr<repository::settings::AppSettingRepository> settings = in.app_settings) {
    deps.get_setting = [settings](std::string_view key) { return settings->GetAppSetting(key); };
    deps.set_setting = [settings](std::string_view key, std::string_view value) {
      return settings->SetAppSetting(key, value);
    };
  }
  if (std::shared_ptr<service::credentials::Service> store = in.credentials) {
    // The return type is spelled out because the body returns both an error, through the macro,
    // and a plain string. Only the secret's value leaves the stored credential.
    deps.get_credential = [store](std::string_view ref) -> Result<std::string> {
      PLUVO_ASSIGN_OR_RETURN(service::settings::StoredCredential got, store->Get(ref));
      return got.value;
    };
    deps.set_credential = [store](std::string_view ref, std::string_view secret) {
      return store->Set(ref, secret);
    };
    deps.clear_credential = [store](std::string_view ref) { return store->Clear(ref); };
  }
  // The factory is replaced only for an accepted loopback address; otherwise the one from
  // Dependencies stays in place. The app id and secret arrive with each call and are not captured.
  if (const std::string base = FeishuOpenBaseURL(); !base.empty()) {
    deps.factory = [base](const std::string& app_id, const std::string& secret) {
      return platform::feishu::New(app_id, secret, {.base_url = base});
    };
  }
  deps.workspace_dir = in.workspace_dir;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry = in.registry;
  // Unlike the optional callbacks above, this one and project_name are set even without a
  // registry, so the null test is made on each call.
  deps.project_active = [registry](const std::string& id) {
    if (!registry) return false;
    // The callback receives only an id, so the lookup uses a fresh Context and does not follow a
    // caller's cancellation.
    Result<repository::projects::WorkspaceProjectModel> p = registry->GetProject(Context(), id);
    // A project counts only if it was found, is active and is stored in the document database; a
    // failed lookup reads as not active.
    return p.ok() && p->status == "active" &&
           p->storage_mode == repository::projects::kStorageModeDocumentDB;
  };
  // Falls back to the id when there is no registry or the lookup fails, so the caller gets a
  // string to show and no error to handle.
  deps.project_name = [registry](const std::string& id) {
    if (!registry) return id;
    Result<repository::projects::WorkspaceProjectModel> p = registry->GetProject(Context(), id);
    return p.ok() ? p->name : id;
  };
  // The models the agent offers in the chat's scope, from the inspector the runtime
  // configuration routes share: a configuration can be turned on and messages run.
  if (std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector = in.inspector) {
    // Asks the inspector on each call, so the list reflects the configuration of that moment and
    // of that project.
    deps.inspect = [inspector](const Context& ctx, const std::string& project_id)
        -> Result<std::vector<service::feishu::ModelOption>> {
      PLUVO_ASSIGN_OR_RETURN(service::agentapp::engine::AgentRuntimeConfigResponse config,
                             inspector->Inspect(ctx, project_id));
      std::vector<service::feishu::ModelOption> options;
      // A configuration without a model part gives an empty list and not an error; a failed
      // inspection is the error case.
      if (!config.model) return options;
      for (const service::agentapp::engine::AgentRuntimeSelectOption& model :
           config.model->options) {
        service::feishu::ModelOption option{.value = model.value,
                                            .default_reasoning = model.default_reasoning};
        // Keeps just the value of each reasoning level, in the inspector's order.
        for (const auto& level : model.reasoning_options) {
          option.reasoning_options.push_back(level.value);
        }
        options.push_back(std::move(option));
      }
      return options;
    };
  }
  // The agent, its journal and the studio's selection cards; without the agent application
  // no chat message becomes a run.
  if (in.agent) deps.agent = std::make_shared<FeishuAgentAdapter>(std::move(in.agent));
  if (std::shared_ptr<service::chat::Service> chat = in.chat) {
    deps.journal = std::make_shared<FeishuJournalAdapter>(std::move(chat));
  }
  // The three callbacks are set as a group over one selection store, so a card shown by the first
  // can be decided by the second and checked by the third. They dereference the pointer freely
  // because this test covers them all.
  if (std::shared_ptr<service::selections::Service> selections = in.selections) {
    deps.external_actions = [selections](const Context& ctx,
                                         const platform::feishu::FeishuConversation& conversation,
                                         const service::agentcontracts::AgentEvent& event) {
      return FeishuExternalActions(*selections, ctx, conversation, event);
    };
    deps.resolve_external = [selections](const Context& ctx,
                                         const platform::feishu::FeishuAction& action) {
      return ResolveFeishuExternal(*selections, ctx, action);
    };
    deps.external_pending = [selections](const Context& ctx,
                                         const platform::feishu::FeishuAction& action) {
      return FeishuExternalPending(*selections, ctx, action);
    };
  }
  // Creating the service may fail as well; that error goes back through NewBridge and fails Start.
  return service::feishu::Service::New(std::move(deps));
}

}  // namespace

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  // A plain pointer is enough, as it is used only within this call to fetch the chat and selection
  // services, which are then held by their own shared_ptr.
  service::workspacestate::Service* workspace = shared.workspace_state.get();
  // Missing inputs go in as null and are sorted out by NewBridge. An error stops the feature from
  // starting, while a null bridge does not.
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<service::feishu::Service> bridge,
                         NewBridge({.store = shared.workspace_repos.feishu,
                                    .app_settings = shared.settings_repos.app_settings,
                                    .credentials = shared.credentials,
                                    .workspace_dir = shared.workspace_paths.root,
                                    .registry = shared.workspace_repos.workspace,
                                    .inspector = shared.agent_runtime_inspector,
                                    .agent = shared.agent_application,
                                    .chat = workspace ? workspace->Chat() : nullptr,
                                    .selections = workspace ? workspace->Selections() : nullptr}));
  // Registered even when the bridge is null; the HTTP side is then given that null.
  Feature feature{.routes = [bridge](http::router::Handlers& handlers) {
    handlers.feature_routes.push_back(
        http::feishu::Routes(http::feishu::New(http::feishu::BridgeService(bridge))));
  }};
  // Must come before the closures below, which call through bridge without a test.
  if (!bridge) return feature;
  // The closure's own copy keeps the bridge alive while the loop runs.
  feature.loop = [bridge](const Context& ctx) { bridge->Run(ctx); };
  // A session bound to a chat shows that chat in the agent's session lists.
  if (shared.session_sources) {
    // The id is copied into a string for the call, and an app without a session_sources registry
    // just skips this step.
    shared.session_sources->Add([bridge](const Context& ctx, std::string_view session_id) {
      return bridge->Source(ctx, std::string(session_id));
    });
  }
  return feature;
}

}  // namespace pluvo::app::feishumodule

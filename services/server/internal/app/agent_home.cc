// The coding agent's home, skills and engine backend, as the settings module builds them.
#include "services/server/internal/app/agent_home.h"

#include <chrono>
#include <map>
#include <utility>

#include "packages/agentpi/left_processes.h"
#include "packages/agentpi/warm_processes.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/app/agent_debris.h"
#include "services/server/internal/service/agentapp/engine/pi/descriptor.h"
#include "services/server/internal/service/agentapp/engine/weave/descriptor.h"
#include "services/server/internal/service/agentapp/engine/weave/history_database.h"
#include "services/server/internal/service/agentskill/service.h"
#include "services/server/internal/service/pluginstore/service.h"
#include "services/server/internal/service/providerconnection/models/connections.h"
#include "services/server/internal/service/providerconnection/models/runtime_home.h"
#include "services/server/internal/service/providerconnection/piaccount/manager.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::app {

namespace mp = service::pluginstore;

// CODEX_HOME is trimmed before the test, so a value of spaces counts as unset. With HOME=/home/a
// and no CODEX_HOME the result is /home/a/.codex. NewAgentHome takes an empty result as "nothing
// to migrate".
std::string LegacyAgentHome() {
  std::string home(strings::TrimSpace(Getenv("CODEX_HOME")));
  if (!home.empty()) return home;
  const std::string user = Getenv("HOME");
  return user.empty() ? "" : filepath::Join(user, ".codex");
}

// Builds the pi backend first and, on the web with model connections, files it under the
// in-process engine that then becomes the primary. The inputs come by value and are moved from
// piece by piece, so a field needed further down, such as the models, must not be moved earlier.
AgentBackend NewAgentBackend(AgentBackendInputs in) {
  namespace engine_pi = service::agentapp::engine::pi;
  // The inputs hold the configuration by reference, so the caller's Config has to live at least as
  // long as this call.
  const Config& config = in.config;
  AgentBackend out;
  out.bridge_url = strings::TrimSpaceCopy(config.agent_bridge_url);
  if (out.bridge_url.empty())
    out.bridge_url = engine_pi::DefaultBridgeURL(config.host, config.port);
  // An engine the configuration brings replaces the target's own; building those has no
  // effect beyond the descriptor, so they are not built at all.
  if (config.agent_backend) {
    // The bridge URL is already set at this point, so the caller gets it with a configured engine
    // too. The services in the inputs are not attached to such an engine.
    out.backend = *config.agent_backend;
    return out;
  }
  engine_pi::ProcessConfigOptions process{.bridge_url = out.bridge_url,
                                          .models = in.models,
                                          .model_idle_timeout = config.agent_model_idle_timeout};
  // The desktop's pi processes carry the marker the next start ends them by; a process beside
  // the studio leaves the studio's alone, and its own are the studio's to end.
  if (!config.web_mode && !config.beside_studio && !in.workspace_dir.empty()) {
    process.owner_marker = agentpi::OwnerMarker(in.workspace_dir);
  }
  // A bundle that is unavailable does not stop the build: its reason is handed to both the process
  // configuration and the backend.
  const engine_pi::PiBundle bundle =
      in.bundle ? *in.bundle : engine_pi::ResolvePiBundle(config.agent_bin_dir);
  process.executable = bundle.executable;
  process.extension_path = bundle.extension;
  process.bundle_unavailable = bundle.unavailable;
  if (in.tools) {
    // The callback owns a reference to the tools service and keeps it alive. Without the service
    // the hook stays unset.
    process.tool_environment = [tools = in.tools](const std::string& base_path) {
      return tools->AgentToolProcessEnv(base_path);
    };
  }
  if (in.skills) {
    // The service is asked on each call with that request's context, so the paths are not frozen
    // when the backend is built.
    process.skill_paths = [skills = in.skills](const Context& request) {
      return skills->RuntimeSkillPaths(request);
    };
  }
  // The process options are moved away here, so their fields have to be filled in above this line.
  engine_pi::BackendConfig backend{
      .process_config = engine_pi::NewProcessConfig(std::move(process)),
      .unavailable = bundle.unavailable};
  backend.open_tools = std::move(in.open_tools);
  // A limit of 0 leaves backend.warm unset, and so does web mode whatever the limit is.
  if (!config.web_mode && config.agent_warm_processes > 0) {
    backend.warm = agentpi::WarmProcesses::New(
        {.max_idle = config.agent_warm_processes,
         .idle_timeout =
             std::chrono::duration_cast<std::chrono::milliseconds>(config.agent_warm_idle)});
  }
  if (in.pi_account) {
    // Reads the revision at call time, so a change of account after the build is seen.
    backend.account_revision = [account = in.pi_account] { return account->Revision(); };
  }
  if (in.plugins) {
    // Held weakly so that the backend does not keep the plug-in service alive. Each call locks it
    // for its own duration and answers an error once the service is gone.
    std::weak_ptr<mp::Service> plugins = in.plugins;
    backend.acquire_connection =
        [plugins](const std::string& connection_id) -> Result<std::function<void()>> {
      std::shared_ptr<mp::Service> held = plugins.lock();
      if (!held) return Error("model plug-ins are unavailable");
      PLUVO_ASSIGN_OR_RETURN(auto release, held->AcquireConnection(connection_id));
      // The hold on the connection passes to the caller, who gives it back by calling this
      // function.
      return std::function<void()>(std::move(release));
    };
  }
  // Copied before the backend is moved into NewBackend, because the web engine below needs the
  // same callback. Without plug-ins it is an empty function.
  std::function<Result<std::function<void()>>(const std::string&)> acquire =
      backend.acquire_connection;
  out.backend = engine_pi::NewBackend(std::move(backend));
  // On the web without model connections pi stays the single engine.
  if (!config.web_mode || !in.models) return out;
  // The web target runs its turns in the in-process engine over the signed-in account's
  // connections; sessions already bound to pi stay on pi.
  namespace engine_weave = service::agentapp::engine::weave;
  // Both callbacks below lock this weak reference on each call, so they report an error instead of
  // using connections that are gone.
  std::weak_ptr<service::providerconnection::models::Connections> connections = in.models;
  engine_weave::BackendConfig weave{
      .connections = [connections](const Context& ctx)
          -> Result<std::map<std::string, modelplugins::pluginapi::AgentConnection>> {
        std::shared_ptr<service::providerconnection::models::Connections> held = connections.lock();
        if (!held) return Error("model connections are unavailable");
        return held->CurrentConnections(ctx);
      },
      .open_model_request =
          [connections](const Context& ctx, std::string_view method, std::string_view path,
                        std::string_view body, const httpclient::Headers& headers,
                        const httpclient::StreamHandler& answer) -> Result<httpclient::Response> {
        std::shared_ptr<service::providerconnection::models::Connections> held = connections.lock();
        if (!held) return Error("model connections are unavailable");
        return held->OpenQuorvelRequest(ctx, method, path, body, headers, answer);
      },
      .acquire_connection = std::move(acquire)};
  // On PostgreSQL every instance of the deployment reads the snapshots another one wrote.
  if (in.shared_history_db) {
    weave.history = engine_weave::NewDatabaseHistoryStore(in.shared_history_db);
  }
  service::agentapp::engine::Backend primary = engine_weave::NewBackend(std::move(weave));
  // Pi has to be entered under its own id before the next line overwrites out.backend, or it would
  // be lost and sessions bound to it would have no engine.
  primary.existing.emplace(out.backend.id, out.backend);
  out.backend = std::move(primary);
  return out;
}

// The order matters: the pi home is settled first because the connections, the cleanup, the
// migration and the skills all use it, and the skills must exist before the backend that asks them
// for paths.
std::shared_ptr<const AgentHome> NewAgentHome(const Context& ctx, AgentHomeInputs in) {
  namespace models = service::providerconnection::models;
  auto home = std::make_shared<AgentHome>();
  home->pi_home = in.pi_home.empty() ? models::DefaultPiHome(in.workspace_dir) : in.pi_home;
  home->connections = std::make_shared<models::Service>(home->pi_home);
  RemoveInterruptedAgentWrites(in.workspace_dir, home->pi_home);
  Error migration;
  const std::string legacy_home = LegacyAgentHome();
  // A failure is logged and kept but does not end the build. When the migration is skipped, the
  // error stays empty and is passed on as "no error".
  if (!legacy_home.empty() && !in.backend.config.web_mode) {
    migration = service::agentskill::MigrateLegacySkills(ctx, legacy_home, home->pi_home);
    if (migration) {
      Log().Warn("旧 Skills 迁移未完成，原文件保留；请查看技能设置诊断", {{"error", migration}});
    }
  }
  // The callback below captures this pointer and not home itself. Home owns the skills service,
  // which is given the callback, so capturing home could form a cycle of references that is never
  // freed.
  std::shared_ptr<const models::Service> connections = home->connections;
  home->skills = std::make_shared<service::agentskill::Service>(service::agentskill::NewService(
      in.workspace_dir, home->pi_home,
      [connections, workspace = in.workspace_dir](
          const Context& request) -> Result<service::agentskill::RuntimeHomeDescriptor> {
        return connections->DescribePiRuntimeHome(request, workspace);
      }));
  home->skills->SetMigrationError(migration);
  // Replaces whatever the caller put in these two fields. It has to happen before the inputs are
  // moved into NewAgentBackend.
  in.backend.skills = home->skills;
  in.backend.workspace_dir = in.workspace_dir;
  AgentBackend backend = NewAgentBackend(std::move(in.backend));
  home->bridge_url = std::move(backend.bridge_url);
  home->backend = std::move(backend.backend);
  return home;
}

}  // namespace pluvo::app

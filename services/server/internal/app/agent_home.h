// AgentHome: the coding agent's side of the settings module, built once by NewAgentHome
// after the runtime module and the plug-in tools: the private home the studio gives pi, the
// model connections that describe it, the inventory of its local skills (after the one-time
// migration of the legacy ones), and the engine backend the agent module runs, with the
// bridge URL the agent reaches the server at.
//
//   agent_home = NewAgentHome(ctx, {.workspace_dir = root, .pi_home = runtime->PiHome,
//                                   .backend = {.config = config, .models = runtime->Models}});
//   agent_home->skills->RuntimeSkillPaths(request);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "packages/base/context.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/app/agent_plugin_tools.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"

namespace pluvo::service::agentskill {
class Service;
}  // namespace pluvo::service::agentskill
namespace pluvo::service::pluginstore {
class Service;
}  // namespace pluvo::service::pluginstore
namespace pluvo::service::providerconnection::models {
class Connections;
class Service;
}  // namespace pluvo::service::providerconnection::models
namespace pluvo::service::providerconnection::piaccount {
class Manager;
}  // namespace pluvo::service::providerconnection::piaccount
namespace pluvo::service::runtimemanager::runtimetools {
class Service;
}  // namespace pluvo::service::runtimemanager::runtimetools

namespace pluvo::app {

// The legacy agent home: CODEX_HOME, else ~/.codex; empty when neither is known.
[[nodiscard]] std::string LegacyAgentHome();

// What the engine backend is built over; every service may be null.
struct AgentBackendInputs {
  const Config& config;
  // The runtime module's coding agent bundle; absent: the one of the agent bin directory.
  std::optional<service::agentapp::engine::pi::PiBundle> bundle;
  std::shared_ptr<service::runtimemanager::runtimetools::Service> tools;
  std::shared_ptr<service::agentskill::Service> skills;
  std::shared_ptr<service::providerconnection::models::Connections> models;
  std::shared_ptr<service::providerconnection::piaccount::Manager> pi_account;
  std::shared_ptr<service::pluginstore::Service> plugins;
  AgentToolsOpener open_tools;
  // The workspace database when several instances share it: where the in-process engine
  // keeps the snapshots every instance reads.
  std::shared_ptr<sqldb::DB> shared_history_db;
  // The workspace whose next start ends what this server's pi processes leave running;
  // empty: they carry no marker.
  std::string workspace_dir;
};

struct AgentBackend {
  std::string bridge_url;
  service::agentapp::engine::Backend backend;
};

// pi alone on the desktop; on the web the in-process engine as the primary over the model
// connections, keeping pi for the sessions already bound to it; a backend the configuration
// brings replaces either. The bridge URL is the configured one, else the server's own.
[[nodiscard]] AgentBackend NewAgentBackend(AgentBackendInputs in);

struct AgentHomeInputs {
  std::string workspace_dir;
  // The runtime module's pi home; blank: the default below the workspace.
  std::string pi_home;
  // The skills are filled in by NewAgentHome.
  AgentBackendInputs backend;
};

struct AgentHome {
  std::string pi_home;
  std::shared_ptr<service::providerconnection::models::Service> connections;
  std::shared_ptr<service::agentskill::Service> skills;
  std::string bridge_url;
  service::agentapp::engine::Backend backend;
};

// A failed legacy migration changes nothing, is tried again at the next start and is kept
// as the skill inventory's migration error; the desktop alone migrates.
[[nodiscard]] std::shared_ptr<const AgentHome> NewAgentHome(const Context& ctx, AgentHomeInputs in);

}  // namespace pluvo::app

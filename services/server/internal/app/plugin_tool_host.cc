// Part of module settings: the host-services sessions of plug-in tool calls, and the opener of
// an agent run's plug-in tools over them, which the pi engine calls once per run.
#include <memory>
#include <string>
#include <vector>

#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "services/server/internal/app/agent_plugin_tools.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/plugin_extensions.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"
#include "services/server/internal/service/plugintoolhost/session.h"
#include "services/server/internal/service/runtimemanager/plugin_runtime_call.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::app {

Result<std::shared_ptr<service::plugintoolhost::Session>> ApplicationAssembly::NewPluginToolHost(
    const std::string& directory, const std::string& project_id) const {
  namespace host = service::plugintoolhost;
  // Media tools come from the runtime when it is assembled, else from the platform.
  host::MediaResolver media =
      runtime_tools ? host::MediaResolverOf(runtime_tools) : host::SystemMediaTools();
  std::vector<host::RuntimeFactory> runtime;
  if (runtime_manager) {
    runtime.push_back(host::RuntimeFactoryOf(
        std::make_shared<service::runtimemanager::ManagerRuntimeCalls>(runtime_manager)));
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<host::Session> session,
                         host::Session::Open(directory, std::move(media), std::move(runtime)));
  std::vector<std::string> skill_roots;
  if (const std::string home = Getenv("HOME"); !home.empty()) {
    skill_roots.push_back(filepath::Join(home, ".agents", "skills"));
  }
  session->SetApplicationContext("", "", filepath::Join(workspace_paths.root, ".quorvel-pluvo"),
                                 pi_home, std::move(skill_roots), project_id, nullptr);
  return session;
}

AgentToolsOpener ApplicationAssembly::AgentPluginToolsOpener() {
  if (!plugin_tools || !plugin_tools->sessions) return nullptr;
  return AgentPluginTools(plugin_tools->sessions,
                          [this](const std::string& directory, const std::string& project_id) {
                            return NewPluginToolHost(directory, project_id);
                          });
}

}  // namespace pluvo::app

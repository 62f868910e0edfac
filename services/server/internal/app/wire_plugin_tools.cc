// Part of module settings: the host services session of any plug-in call, rooted at its
// directory with the workspace's state directory and the agent home, with the plug-in's own
// connection store in front; management actions get one rooted at their scratch directory.
#include <atomic>
#include <memory>
#include <utility>

#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/modelplugins/pluginapi/connection_host.h"
#include "services/server/internal/app/agent_home.h"
#include "services/server/internal/app/agent_plugin_tools.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/assets/module.h"
#include "services/server/internal/app/plugin_extensions.h"
#include "services/server/internal/app/plugin_tool_host.h"
#include "services/server/internal/app/plugins_module.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"
#include "services/server/internal/service/plugintoolhost/session.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/plugin_runtime_call.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::app {
namespace {

namespace mp = service::pluginstore;
namespace tool_api = modelplugins::pluginapi;
namespace toolhost = service::plugintoolhost;
namespace rm = service::runtimemanager;

// The user's shared skill directory, when the home directory is known.
std::vector<std::string> PluginSkillRoots() {
  // Read from the environment on every call, so a change to the variable shows up in the next
  // session that is opened.
  const std::string home = Getenv("HOME");
  // No home directory means no root at all, because joining an empty home would name a directory
  // that belongs to no user.
  if (home.empty()) return {};
  return {filepath::Join(home, ".agents", "skills")};
}

}  // namespace

// Opens a session on the given directory and hands it to the caller, who has to close it. Missing
// application parts narrow what the session can do but do not fail the call; only Session::Open
// can. The asset callback keeps a raw pointer to this assembly, so the assembly must outlive the
// session.
Result<std::shared_ptr<toolhost::Session>> ApplicationAssembly::NewPluginToolHost(
    const std::string& directory, const std::string& project_id) {
  // The tools and the manager are tested separately below, so a runtime module that has only one
  // of them still contributes that one.
  std::shared_ptr<rm::runtimetools::Service> tools = runtime_module ? runtime_module->Tools : nullptr;
  std::shared_ptr<rm::Manager> manager = runtime_module ? runtime_module->Manager : nullptr;
  toolhost::MediaResolver media;
  if (tools) {
    media = toolhost::MediaResolverOf(tools);
  } else {
    // Without runtime tools the refusal comes when a media tool is asked for, not here, so a
    // plug-in that needs none still gets its session.
    media = [](const Context&, std::string_view) -> Result<toolhost::MediaTool> {
      return Error("media tools are unavailable", ErrorKind::kUnavailable);
    };
  }
  // Holds one factory or none; an empty list is passed on to Session::Open as it is.
  std::vector<toolhost::RuntimeFactory> runtime;
  if (manager) {
    runtime.push_back(
        toolhost::RuntimeFactoryOf(std::make_shared<rm::ManagerRuntimeCalls>(manager)));
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<toolhost::Session> session,
                         toolhost::Session::Open(directory, std::move(media), std::move(runtime)));
  // The file catalogs exist once the assets module ran; calls come only after start.
  auto assets = std::make_shared<PluginAssetHost>(
      [this](const Context& ctx, std::string_view project)
          -> Result<std::shared_ptr<service::assetcatalog::legacy::Service>> {
        // A missing catalog is a successful null, which keeps it apart from an error returned by
        // Resolve. The check runs per call because the assets module may be wired after the
        // session was created.
        if (!asset_assembly || !asset_assembly->manager) {
          return std::shared_ptr<service::assetcatalog::legacy::Service>();
        }
        return asset_assembly->manager->Resolve(ctx, project);
      });
  // Set before the session is returned, so no caller gets one without these paths. WireSettings
  // hands out the management callback before it assigns agent_home, hence the empty fallback.
  session->SetApplicationContext("", "", filepath::Join(workspace_paths.root, ".quorvel-pluvo"),
                                 agent_home ? agent_home->pi_home : std::string(),
                                 PluginSkillRoots(), project_id, std::move(assets));
  return session;
}

// Returns the host unchanged when the plug-in is not installed or declares no connections. A
// declared store that cannot be served is an error, so the plug-in never runs with its store
// silently absent.
Result<std::shared_ptr<tool_api::ToolHost>> ApplicationAssembly::BindConnectionManagement(
    std::shared_ptr<tool_api::ToolHost> host, const std::string& plugin_id) {
  if (!plugins || !plugins->packages) return host;
  std::optional<mp::Installation> installed = plugins->packages->Lookup(plugin_id);
  if (!installed || !installed->manifest.connections) return host;
  // Refers into the local `installed` copy, so it is valid only until this function returns.
  const tool_api::ConnectionManagement& declaration = *installed->manifest.connections;
  // Tested after the declaration, so a plug-in without connections works even when there is no
  // runtime module.
  if (!runtime_module) return Error("connection store unavailable", ErrorKind::kUnavailable);
  service::providerconnection::connectionstore::Adapter adapter =
      runtime_module->ConnectionAdapter(plugin_id, declaration);
  // The first declaration seen keeps its store: a later one naming another store or
  // resource must not reach it.
  if (!adapter.Allows(plugin_id, &declaration)) {
    return Error("connection store unavailable", ErrorKind::kUnavailable);
  }
  return std::shared_ptr<tool_api::ToolHost>(std::make_shared<tool_api::PluginConnectionHost>(
      std::move(host), std::make_shared<AdapterConnectionStore>(adapter.call)));
}

// Opens the session, begins the call, then puts the store in front. A failure at any step undoes
// the earlier ones before its error is returned. On success the caller must run `release`, which
// closes the session.
Result<tool_api::ToolCallHost> ApplicationAssembly::OpenPluginControlHost(
    const Context& ctx, const std::string& plugin_id, const std::string& directory) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<toolhost::Session> session,
                         NewPluginToolHost(directory, ""));
  Result<tool_api::ToolCallHost> call = session->BeginToolCall(ctx, plugin_id);
  if (!call.ok()) {
    // The close result is dropped so that the caller sees why the call could not begin.
    session->Close().Ignore();
    return call.error();
  }
  Result<std::shared_ptr<tool_api::ToolHost>> bound =
      BindConnectionManagement(call->host, plugin_id);
  if (!bound.ok()) {
    // Same order as the normal release: end the call first, then close the session under it.
    if (call->release) call->release();
    session->Close().Ignore();
    return bound.error();
  }
  // The call context ends before the session's file root closes, and only once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Copies of this closure share one flag through the pointer, and the captured session stays
  // alive as long as any copy does.
  auto release = [done, end = std::move(call->release), session] {
    // exchange returns the old value: the first caller reads false and goes on, a second reads
    // true and leaves, even when both run at once.
    if (done->exchange(true)) return;
    if (end) end();
    session->Close().Ignore();
  };
  // The bound host is returned, not call->host, since only the bound one has the store in front.
  return tool_api::ToolCallHost{.host = std::move(bound).value(), .release = std::move(release)};
}

AgentToolsOpener ApplicationAssembly::AgentPluginToolsOpener() {
  // An empty opener tells the caller that there are no plug-in tool sessions to open.
  if (!plugins || !plugins->tools || !plugins->tools->sessions) return nullptr;
  return AgentPluginTools(plugins->tools->sessions,
                          [this](const std::string& directory, const std::string& project_id) {
                            // Agent calls carry their project id here, whereas management actions
                            // pass an empty one.
                            return NewPluginToolHost(directory, project_id);
                          });
}

}  // namespace pluvo::app

/*
 * Wires the plug-in tool services together over one shared view of the package manager, then
 * passes the settings handlers' calls on to them. Construction follows the dependencies: the
 * configurations come first, because sessions, MCP servers and actions take them. The shutdown
 * hooks are gathered in one value and bound to the manager last. Results of management actions
 * leave as raw JSON, while configurations and page sessions pass through in their own types.
 */
#include "services/server/internal/app/plugin_extensions.h"

#include <optional>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/service/pluginstore/tool_hooks.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::app {
namespace {

namespace mp = service::pluginstore;
namespace tool_api = modelplugins::pluginapi;

// The package manager's tool view, holding the manager itself: page sessions and running
// actions give their leases back when they are destroyed, which may be after the assembly
// let go of the manager.
class OwningToolPlugins final : public mp::ToolPlugins {
 public:
  // The view is made from the member, not the parameter, which is null once moved from. This
  // relies on manager_ being declared, and so initialised, before view_.
  OwningToolPlugins(std::shared_ptr<mp::Service> manager,
                    const std::vector<mp::BuiltinRegistration>& builtins)
      : manager_(std::move(manager)), view_(mp::ToolPluginsOf(*manager_, builtins)) {}

  std::vector<mp::Installation> List() const override { return view_->List(); }
  std::optional<mp::Installation> Lookup(const std::string& id) const override {
    return view_->Lookup(id);
  }
  Result<mp::Release> Acquire(const std::string& id) override { return view_->Acquire(id); }
  mp::Release LockPlugin(const std::string& id) override { return view_->LockPlugin(id); }
  std::shared_ptr<tool_api::ToolExecutor> BuiltinExecutor(const std::string& id) const override {
    return view_->BuiltinExecutor(id);
  }
  Context ControlContext() const override { return view_->ControlContext(); }

 private:
  // Declared first, so that it is released after the view that refers to it.
  std::shared_ptr<mp::Service> manager_;
  std::shared_ptr<mp::ToolPlugins> view_;
};

// Turns a typed result into raw JSON. A value that cannot be encoded comes back as an error, so
// the handlers never receive partial text.
template <typename T>
Result<json::Raw> Encoded(const T& value) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(value));
  return json::Raw(std::move(text));
}

}  // namespace

PluginToolServices NewPluginToolServices(std::shared_ptr<mp::Service> manager,
                                         const std::vector<mp::BuiltinRegistration>& builtins,
                                         std::shared_ptr<mp::ToolSettings> settings,
                                         std::shared_ptr<mp::ToolSecrets> secrets,
                                         mp::ManagementHostFactory management_host) {
  const std::string package_root = manager->Directory();
  // The manager is copied into the view, not moved, because the hooks are bound through it at the
  // end. The services below all take this one view.
  std::shared_ptr<mp::ToolPlugins> plugins = std::make_shared<OwningToolPlugins>(manager, builtins);
  PluginToolServices s;
  s.configurations = std::make_shared<mp::ToolConfigurations>(plugins);
  // Storage is bound when both parts are there; with settings but no secrets, neither is bound.
  // The configurations object exists in either case, so the services built on it need no null
  // check.
  if (settings && secrets) s.configurations->BindToolStorage(settings, secrets);
  s.sessions = std::make_shared<mp::ToolSessions>(plugins, s.configurations);
  s.mcp_servers = std::make_shared<mp::PluginMCPServers>(plugins, s.configurations);
  // Sessions and MCP servers are tied together in two steps: the sessions are built first, so the
  // opener can reach them only once the servers exist.
  s.sessions->BindMCPTools(s.mcp_servers->Opener());
  s.actions = std::make_shared<mp::ManagementActions>(plugins, s.configurations, package_root,
                                                      std::move(management_host));
  s.pages = std::make_shared<mp::PluginPages>(plugins);
  // Takes the actions as well as the view, so it must be built after them. It adds nothing to the
  // hooks below.
  s.runtime_assets = std::make_shared<mp::RuntimeAssets>(plugins, s.actions);

  // The MCP servers chain onto the sessions' wait for openings, so they fill after them.
  mp::ToolHooks hooks;
  s.sessions->FillHooks(&hooks);
  s.mcp_servers->FillHooks(&hooks);
  s.actions->FillHooks(&hooks);
  s.pages->FillHooks(&hooks);
  // Bound once, after the four services have added their parts; a hook filled in later would not
  // reach the manager, as the value has been moved away.
  manager->BindToolHooks(std::move(hooks));
  return s;
}

Result<http::settings::ToolConfiguration> PluginExtensions::ToolConfiguration(
    const std::string& plugin_id) {
  return services_.configurations->ToolConfiguration(plugin_id);
}

Result<http::settings::ToolConfiguration> PluginExtensions::SaveToolConfiguration(
    const std::string& plugin_id, const std::map<std::string, std::string>& values) {
  return services_.configurations->SaveToolConfiguration(plugin_id, values);
}

// An error from the action service returns as it is; encoding starts only after a successful call.
// InvokeControl and CancelControl work the same way.
Result<json::Raw> PluginExtensions::Management(const Context& ctx, const std::string& plugin_id) {
  PLUVO_ASSIGN_OR_RETURN(tool_api::ControlResult view,
                         services_.actions->Management(ctx, plugin_id));
  return Encoded(view);
}

Result<json::Raw> PluginExtensions::InvokeControl(const Context& ctx, const std::string& plugin_id,
                                                  const std::string& action,
                                                  const json::Raw& arguments) {
  PLUVO_ASSIGN_OR_RETURN(mp::ControlResponse response,
                         services_.actions->InvokeControl(ctx, plugin_id, action, arguments));
  return Encoded(response);
}

// There are three outcomes: an error when the lookup fails, the JSON text null when it succeeds
// without an operation, and the encoded operation otherwise. Callers must therefore not take
// success to mean that an operation exists.
Result<json::Raw> PluginExtensions::ControlOperation(const std::string& plugin_id,
                                                     const std::string& operation_id) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<mp::ControlOperation> operation,
                         services_.actions->ControlOperation(plugin_id, operation_id));
  // A plug-in that never ran a background action has no operation to show.
  if (!operation) return json::Raw("null");
  return Encoded(*operation);
}

// Unlike ControlOperation, the service returns a plain operation here, so success always carries
// one to encode.
Result<json::Raw> PluginExtensions::CancelControl(const std::string& plugin_id,
                                                  const std::string& operation_id) {
  PLUVO_ASSIGN_OR_RETURN(mp::ControlOperation operation,
                         services_.actions->CancelControl(plugin_id, operation_id));
  return Encoded(operation);
}

Result<http::settings::UISession> PluginExtensions::OpenUI(const std::string& plugin_id) {
  return services_.pages->OpenUI(plugin_id);
}

Error PluginExtensions::TouchUI(const std::string& plugin_id, const std::string& session_id) {
  return services_.pages->TouchUI(plugin_id, session_id);
}

// Returns nothing, so a caller cannot learn from it whether the session was still open.
void PluginExtensions::CloseUI(const std::string& plugin_id, const std::string& session_id) {
  services_.pages->CloseUI(plugin_id, session_id);
}

// Takes no plug-in id, unlike the other page calls: the session id alone has to lead to the right
// plug-in.
Result<std::string> PluginExtensions::UIAsset(const std::string& session_id,
                                              const std::string& asset_path) {
  return services_.pages->UIAsset(session_id, asset_path);
}

}  // namespace pluvo::app

// ModelPluginExtensions: what the model plug-in settings handlers need of the plug-in tool,
// management and page services: a plug-in's agent-tool configuration, its management view
// and actions with their background operations, and its sandboxed custom page sessions and
// their files. The handlers hold it through this interface so that the application can bind
// the real services once they are assembled; without one those handlers answer the shared
// operation failure and the page files answer 404.
//
//   ModelPlugins group = NewModelPlugins(manager, extensions);
//   Result<UISession> session = extensions->OpenUI("local.echo");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/pluginstore/page_sessions.h"
#include "services/server/internal/service/pluginstore/tool_config.h"

namespace pluvo::http::settings {

// A plug-in's agent-tool settings; secrets are only ever reported as configured.
using ToolConfiguration = service::pluginstore::ToolConfiguration;

// One open custom page of a plug-in; its files are served below base_path.
using UISession = service::pluginstore::UISession;

class ModelPluginExtensions {
 public:
  virtual ~ModelPluginExtensions() = default;

  virtual Result<settings::ToolConfiguration> ToolConfiguration(const std::string& plugin_id) = 0;
  virtual Result<settings::ToolConfiguration> SaveToolConfiguration(
      const std::string& plugin_id, const std::map<std::string, std::string>& values) = 0;
  // The management view, a ControlResult {data, close, view, preview, connections}.
  virtual Result<json::Raw> Management(const Context& ctx, const std::string& plugin_id) = 0;
  // A ControlResponse {result, operation}.
  virtual Result<json::Raw> InvokeControl(const Context& ctx, const std::string& plugin_id,
                                          const std::string& action,
                                          const json::Raw& arguments) = 0;
  // A ControlOperation; an empty operation id means the plug-in's latest one.
  virtual Result<json::Raw> ControlOperation(const std::string& plugin_id,
                                             const std::string& operation_id) = 0;
  virtual Result<json::Raw> CancelControl(const std::string& plugin_id,
                                          const std::string& operation_id) = 0;
  virtual Result<UISession> OpenUI(const std::string& plugin_id) = 0;
  virtual Error TouchUI(const std::string& plugin_id, const std::string& session_id) = 0;
  virtual void CloseUI(const std::string& plugin_id, const std::string& session_id) = 0;
  // The bytes of one page file of the session's package.
  virtual Result<std::string> UIAsset(const std::string& session_id,
                                      const std::string& asset_path) = 0;
};

}  // namespace pluvo::http::settings

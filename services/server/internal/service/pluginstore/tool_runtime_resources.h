// The runtime projects a plug-in ships (the runtime resources of its management or agent
// tools declaration) are checked and registered with the runtime manager when the package
// manager activates the plug-in, and unregistered when it retires it. Until a runtime
// manager is assembled nothing is bound, and activating such a plug-in answers that the
// runtime resource host is unavailable.
//
//   manager.BindToolResources(RegisterToolResources(catalogs), UnregisterToolResources(catalogs));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {

inline constexpr std::chrono::seconds kRuntimeCatalogRegistrationTimeout{30};

// The project.json of a runtime resource directory: the directory's own name and the runtime
// project it installs. Readers allow fields besides these.
struct RuntimeResourceProject {
  std::string id;
  std::string runtime_project_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &RuntimeResourceProject::id),
                      json::Field("runtimeProjectId", &RuntimeResourceProject::runtime_project_id));
};

// The runtime manager's side.
class PluginCatalogs {
 public:
  virtual ~PluginCatalogs() = default;
  // catalog_dir: the checked catalog directory inside the plug-in's package.
  [[nodiscard]] virtual Error RegisterPluginCatalog(const Context& ctx, std::string_view plugin_id,
                                                    const std::string& catalog_dir) = 0;
  [[nodiscard]] virtual Error UnregisterPluginCatalog(const Context& ctx,
                                                      std::string_view plugin_id) = 0;
};

// Checks the catalog of an enabled record's runtime resources (every project directory
// declared, each with a project.json naming it; a local package's runtime project ids in
// its own namespace) and registers it, bounded by 30 s of its own.
[[nodiscard]] ToolResourcesFunc RegisterToolResources(std::shared_ptr<PluginCatalogs> catalogs);
[[nodiscard]] ToolResourcesRetireFunc UnregisterToolResources(
    std::shared_ptr<PluginCatalogs> catalogs);

}  // namespace pluvo::service::pluginstore

// ModelPlugins: the handler group of /api/v1/settings/model-plugins and of the plug-in page
// files at /plugin-ui/:session/*asset. It lists the installed plug-ins with the start-up
// issues and the package operations, reads the official catalog, queues installs, updates,
// imports and lifecycle changes on the package manager, and forwards tool configuration,
// management and page sessions to the plug-in extensions. Every failure of an operation
// answers the shared failure table (model_plugin_failure.h).
//
//   ModelPlugins group = NewModelPlugins(manager, /*extensions=*/nullptr);
//   api.Get("/settings/model-plugins", [group](auto& req, auto& w) { group.HandleList(req, w); });
#pragma once

#include <cstddef>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/settings/model_plugin_extensions.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::http::settings {

// The largest local package a user may import.
inline constexpr size_t kMaxModelPluginImportBytes = 128 * 1024 * 1024;
// The acknowledgement an import must carry that the package runs local code.
inline constexpr std::string_view kModelPluginTrustHeader = "X-Model-Plugin-Trust";
inline constexpr std::string_view kModelPluginTrustLocalCode = "local-code";

class ModelPlugins {
 public:
  ModelPlugins(std::shared_ptr<service::pluginstore::Service> service,
               std::shared_ptr<ModelPluginExtensions> extensions)
      : service_(std::move(service)), extensions_(std::move(extensions)) {}

  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCatalog(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInstall(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleInstallCurrent(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdate(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleImport(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleActivate(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDisable(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUninstall(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleReinstall(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  void HandleToolConfiguration(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleSaveToolConfiguration(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleManagement(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleManagementAction(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleManagementOperation(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCancelManagementOperation(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleOpenUI(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleTouchUI(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCloseUI(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // The page files, outside the API and without the readiness check.
  void ServeUIAsset(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  // False after answering 503 when there is no service or its storage did not open.
  bool Ready(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void QueueFromBody(httpserver::Request& req, httpserver::ResponseWriter& w,
                     std::string_view action) const;
  void QueueForRoute(httpserver::Request& req, httpserver::ResponseWriter& w,
                     std::string_view action) const;

  std::shared_ptr<service::pluginstore::Service> service_;
  std::shared_ptr<ModelPluginExtensions> extensions_;
};

[[nodiscard]] ModelPlugins NewModelPlugins(
    std::shared_ptr<service::pluginstore::Service> service,
    std::shared_ptr<ModelPluginExtensions> extensions = nullptr);

}  // namespace pluvo::http::settings

// The application's side of the host services plug-in code calls: a session for one plug-in
// call (its media tools and runtime resources from the runtime, the workspace's state and
// agent home, the project and the project's file catalog), the plug-in's own connection
// store in front of it, and the file catalog's answers to asset requests.
//
//   PLUVO_ASSIGN_OR_RETURN(auto session, assembly.NewPluginToolHost(dir, project_id));
//   PLUVO_ASSIGN_OR_RETURN(ToolCallHost call, session->BeginToolCall(ctx, "acme.tools"));
//   PLUVO_ASSIGN_OR_RETURN(auto host, assembly.BindConnectionManagement(call.host, "acme.tools"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/connection_host.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/plugintoolhost/asset_host.h"
#include "services/server/internal/service/providerconnection/connectionstore/store.h"

namespace pluvo::app {

// A plug-in's connection store as the connection host calls it: the request decoded by the
// host, the store's answer encoded as JSON.
class AdapterConnectionStore final : public modelplugins::pluginapi::ConnectionStore {
 public:
  using StoreCall = std::function<Result<service::providerconnection::connectionstore::StoreResult>(
      const Context&, std::string_view operation,
      const service::providerconnection::connectionstore::ConnectionStoreRequest&)>;
  explicit AdapterConnectionStore(StoreCall call) : call_(std::move(call)) {}

  Result<::pluvo::json::Raw> Call(
      const Context& ctx, std::string_view operation,
      const modelplugins::pluginapi::ConnectionStoreRequest& request) override;

 private:
  StoreCall call_;
};

// The project's file catalog, or none; the workspace's for an empty project id.
using PluginCatalogResolver =
    std::function<Result<std::shared_ptr<service::assetcatalog::legacy::Service>>(
        const Context&, std::string_view project_id)>;

// Asset requests of plug-in calls against the file catalogs: staging copies a ready local
// file of the catalog to a path the call owns; importing is refused, the file catalog being
// read-only.
class PluginAssetHost final : public service::plugintoolhost::AssetHost {
 public:
  explicit PluginAssetHost(PluginCatalogResolver catalog) : catalog_(std::move(catalog)) {}

  Result<std::string> Import(const Context& ctx, std::string_view project_id,
                             std::string_view call_temp_dir, std::string_view source_path,
                             std::string_view source_identity, std::string_view filename,
                             std::string_view operation_id, int64_t max_bytes) override;
  Error Stage(const Context& ctx, std::string_view project_id, std::string_view scope,
              std::string_view asset_id, std::string_view kind, std::string_view target_path,
              int64_t max_bytes) override;

 private:
  Result<std::shared_ptr<service::assetcatalog::legacy::Service>> Catalog(
      const Context& ctx, std::string_view project_id) const;

  PluginCatalogResolver catalog_;
};

}  // namespace pluvo::app

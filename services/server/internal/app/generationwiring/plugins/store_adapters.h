// The plug-in host's view of the stores of model connections: the project binding and
// remote session stores of CLI plug-ins over the app settings and the workspace database,
// and each plug-in's connection store (made by the runtime module) as the host's adapter,
// whose calls cross as JSON.
//
//   deps.project_settings = ProjectStoresOver(app_settings);
//   deps.session_store = ProjectSessionsOver(workspace_db);
//   deps.connection_adapter = ConnectionAdaptersOver(make_adapter);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/modelplugins/pluginapi/connections.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/app/generationwiring/plugins/signins.h"
#include "services/server/internal/service/providerconnection/connectionstore/store.h"
#include "services/server/internal/service/settings/app_setting_store.h"

namespace pluvo::app::generationwiring::plugins {

// Project bindings kept in the app setting each declaration names.
ProjectStoreFactory ProjectStoresOver(std::shared_ptr<service::settings::AppSettingStore> settings);

// Remote sessions remembered in the workspace database's generation provider sessions and
// found or created through the plug-in. Each call of the factory makes one session service,
// whose concurrent calls for one project and account create at most one remote session.
ProjectSessionsFactory ProjectSessionsOver(std::shared_ptr<sqldb::Handle> workspace_db);

using ConnectionStoreMaker = std::function<service::providerconnection::connectionstore::Adapter(
    const std::string& plugin_id,
    const service::providerconnection::connectionstore::ConnectionManagement& declaration)>;

// The host's connection adapter of a plug-in over the store maker gives.
std::function<Result<ConnectionAdapter>(
    const std::string& plugin_id, const modelplugins::pluginapi::ConnectionManagement& declaration)>
ConnectionAdaptersOver(ConnectionStoreMaker make);

}  // namespace pluvo::app::generationwiring::plugins

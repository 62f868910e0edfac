/*
 * Maps the application configuration onto the options a router is built from. Switches, origin and
 * tokens are copied, the edition is worked out from the runtime extensions, and the health
 * identity is put together from the workspace paths and the version fields.
 */
#include "services/server/internal/app/http_options.h"

#include "packages/base/strings.h"
#include "services/server/internal/app/runtimemodule/extensions.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::app {

std::string EditionName(
    const std::vector<std::shared_ptr<http::router::RuntimeExtension>>& extensions) {
  return runtimemodule::Edition(extensions);
}

http::router::RouterOptions HTTPOptions(const Config& config) {
  http::router::RouterOptions options;
  // Web mode overrides the debug switch: with both set, the debug routes stay off.
  options.debug_routes_enabled = config.debug_options_enabled && !config.web_mode;
  options.web_mode = config.web_mode;
  options.web_origin = config.web_origin;
  options.sidecar_token = config.sidecar_token;
  options.agent_bridge_token = config.agent_bridge_token;
  options.edition_name = EditionName(config.runtime_extensions);

  // A reference into options, so the assignments below end up in the returned value.
  http::system::HealthIdentity& health = options.health_identity;
  // Lexical only: the directory may not exist before module database lays it out.
  service::workspacepaths::WorkspacePaths paths{
      service::workspacepaths::ResolveWorkspaceDir(config.workspace_dir)};
  health.storage = paths.DesktopStorage();
  health.runtime_version = config.runtime_version;
  health.build_id = config.build_id;
  health.protocol_major = config.protocol_major;
  health.database = config.database_compatibility;
  health.origin = config.origin;
  health.port = config.port;
  // The callback captures nothing, so it does not depend on config outliving this call.
  options.health_public_message = [](const Error& err) { return repository::PublicMessage(err); };
  return options;
}

}  // namespace pluvo::app

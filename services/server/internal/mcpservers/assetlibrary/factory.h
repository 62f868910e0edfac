// The per-request factory of the asset-library MCP route and the import directories it hands
// the server. A server is bound to the session's run that is active when it is built: its run
// check fails every later call once that run is no longer the session's active run. A request
// without session or run, with a malformed project id, without an active run or without the
// library gets no server.
//
//   http::mcproutes::ServerFactory factory = assetlibrary::AssetLibraryFactory(deps);
//   std::shared_ptr<sdk::Server> server = factory(req);   // nullptr: not entitled
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/assetlibrary/server.h"

namespace pluvo::mcpservers::assetlibrary {

// The largest file one import may read.
inline constexpr int64_t kMaxImportBytes = 209'715'200;

// (context, session id, project id) -> the session's active run in that project, or nullopt.
using ActiveRunResolver = std::function<std::optional<std::string>(
    const Context& ctx, std::string_view session_id, std::string_view project_id)>;

struct FactoryDependencies {
  std::shared_ptr<const service::assetcatalog::Library> library;
  std::shared_ptr<const service::assetcatalog::assetuse::Service> use;
  std::shared_ptr<const service::media::MediaAssets> media;
  std::shared_ptr<service::imagepreview::Service> previews;
  // The documents' agent write check, and the directory of a registered project; either may
  // be absent (no write check; no import source).
  std::function<Error(const Context& ctx, std::string_view project_id)> require_write;
  std::function<Result<std::string>(const Context& ctx, std::string_view project_id)> project_dir;
  std::string workspace_dir;  // as configured
  // Absent until the agent facade answers it: then no request gets a server.
  ActiveRunResolver active_run;
};

// The directories an import of the session may read, relative to the project's directory
// (project scope) or to the workspace directory (global scope).
[[nodiscard]] Result<service::assetcatalog::LocalImportSource> AssetImportSource(
    const Context& ctx, const FactoryDependencies& deps, std::string_view project_id,
    std::string_view session_id);

[[nodiscard]] http::mcproutes::ServerFactory AssetLibraryFactory(FactoryDependencies deps);

}  // namespace pluvo::mcpservers::assetlibrary

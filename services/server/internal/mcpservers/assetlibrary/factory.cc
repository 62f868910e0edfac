/*
 * Turns the query of an MCP request into a server tied to one session, to one project or none, and
 * to one run. The factory checks ids and dependencies first, asks for the active run, and then
 * fills the server's options with two callbacks. These outlive the request: one asks for the
 * active run again on later calls, the other works out the import directories when an import needs
 * them. All servers of one factory share the same dependencies.
 */
#include "services/server/internal/mcpservers/assetlibrary/factory.h"

#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::mcpservers::assetlibrary {
namespace {

const Error kRunEnded("Agent run is no longer active");

}  // namespace

// An empty project id selects the global scope. With base "/ws/p1" the directory "/ws/p1/work" is
// handed on as "work", next to the session's "tmp".
Result<service::assetcatalog::LocalImportSource> AssetImportSource(const Context& ctx,
                                                                   const FactoryDependencies& deps,
                                                                   std::string_view project_id,
                                                                   std::string_view session_id) {
  if (ctx.Done()) return ctx.Err();
  const std::string session = strings::TrimSpaceCopy(session_id);
  // The project resolver is required in the global scope too: without it there is no import source
  // at all.
  if (!deps.project_dir || session.empty()) return domain::ErrInvalidCatalogData;
  PLUVO_ASSIGN_OR_RETURN(service::workspacepaths::WorkspacePaths paths,
                         service::workspacepaths::ResolveWorkspacePaths(deps.workspace_dir));
  std::string base;
  std::vector<std::string> dirs;
  if (!project_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(base, deps.project_dir(ctx, project_id));
    dirs = {filepath::Join(base, "work"),
            filepath::Join(service::workspacepaths::ProjectAgentSessionDir(base, session), "tmp")};
  } else {
    base = deps.workspace_dir;
    dirs = {paths.GlobalAgentSessionWorkDir(session),
            filepath::Join(paths.GlobalAgentSessionDir(session), "tmp")};
  }
  service::assetcatalog::LocalImportSource source{.base_dir = base, .max_bytes = kMaxImportBytes};
  // Each directory must lie strictly below the base. One that equals it (".") or leads out of it
  // ("..") refuses the whole source instead of being left out.
  for (const std::string& dir : dirs) {
    Result<std::string> rel = filepath::Rel(base, dir);
    if (!rel.ok() || !filepath::IsLocal(*rel) || *rel == ".") return domain::ErrInvalidCatalogData;
    source.directories.push_back(std::move(rel).value());
  }
  return source;
}

http::mcproutes::ServerFactory AssetLibraryFactory(FactoryDependencies deps) {
  // The dependencies move to the heap once; the factory and the callbacks of each server hold a
  // reference and keep them alive.
  auto shared = std::make_shared<const FactoryDependencies>(std::move(deps));
  return [shared](httpserver::Request& req) -> std::shared_ptr<pluvo::mcp::sdk::Server> {
    const FactoryDependencies& d = *shared;
    const std::string project = strings::TrimSpaceCopy(req.Query("projectId"));
    const std::string session = strings::TrimSpaceCopy(req.Query("sessionId"));
    if (session.empty() || strings::TrimSpace(req.Query("runId")).empty()) return nullptr;
    // A blank project id is allowed and means the global scope, so only a given one is checked.
    if (!project.empty() && !domain::ValidExternalProjectID(project)) return nullptr;
    if (!d.active_run || !d.library) return nullptr;
    std::optional<std::string> run = d.active_run(req.Context(), session, project);
    if (!run) return nullptr;

    // Session, project and run are captured by value, since the request is gone when the callbacks
    // run. Each callback takes the context of the later call, not that of this request.
    Options options{
        .library = d.library,
        .require_write = d.require_write,
        .project_id = project,
        .session_id = session,
        .use = d.use,
        .media = d.media,
        .previews = d.previews,
        .authorize = [shared, session, project, run = *run](const Context& ctx) -> Error {
          if (ctx.Done()) return ctx.Err();
          std::optional<std::string> now = shared->active_run(ctx, session, project);
          // A server built for run "r1" fails here once the resolver answers "r2" or nothing.
          return now && *now == run ? Error() : kRunEnded;
        },
        .import_source =
            [shared, project, session](const Context& ctx) {
              return AssetImportSource(ctx, *shared, project, session);
            }};
    Result<std::shared_ptr<pluvo::mcp::sdk::Server>> server = NewServer(std::move(options), "http");
    if (!server.ok()) {
      // The cause goes to the log; the client sees the same missing server as for a refused
      // request.
      Log().Error("asset library MCP unavailable", {{"error", server.error().Message()}});
      return nullptr;
    }
    // The web target reads no local files and links nothing: those tools go, and the
    // changed list is announced.
    if (!domain::AccountID(req.Context()).empty()) {
      (*server)->RemoveTools({"import_assets", "use_assets"});
    }
    return *server;
  };
}

}  // namespace pluvo::mcpservers::assetlibrary

/*
 * Lists MCP tools by source, and supplies the table of built-in servers that such a listing can
 * draw on. BuiltinServers turns the wired services into ids with deferred builders, and the caller
 * hands that table to MCPToolCatalog inside CatalogDeps. A built-in request finds its row, builds
 * a server, puts the call-refusing filter on it and only then lets the reader query it. Plug-in
 * and external requests go straight to their callbacks. The closures own copies of the
 * dependencies they use, so the listing can outlive the structs passed in.
 */
#include "services/server/internal/mcpservers/catalog/catalog.h"

#include <utility>

#include "packages/mcp/sdk/protocol.h"
#include "services/server/internal/mcpservers/assetlibrary/server.h"
#include "services/server/internal/mcpservers/document/server.h"
#include "services/server/internal/mcpservers/generationtools/core_service.h"
#include "services/server/internal/mcpservers/generationtools/generation_server.h"
#include "services/server/internal/mcpservers/projectmanagement/server.h"
#include "services/server/internal/mcpservers/promptpack/server.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::catalog {
namespace {

namespace mc = service::mcpcatalog;
namespace sdk = mcp::sdk;

// Keeps two failures apart: an id without a row is not found, while a row whose builder is empty,
// fails or yields a null server is unavailable.
Result<mc::Catalog> ListBuiltin(const Context& ctx, const CatalogDeps& deps,
                                const std::string& id) {
  // Tested before the lookup, so without a workspace even an unknown id answers unavailable and
  // not not-found.
  if (!deps.workspace) return mc::ErrToolsUnavailable();
  for (const BuiltinServer& entry : deps.builtin) {
    if (entry.id != id) continue;
    if (!entry.build) return mc::ErrToolsUnavailable();
    // The builder runs on each request, and its result is not cached here.
    Result<std::shared_ptr<sdk::Server>> built = entry.build();
    if (!built.ok() || !*built) return mc::ErrToolsUnavailable();
    (*built)->AddReceivingMiddleware(RefuseToolCalls());
    // The filter has to be attached before this hand-over, so that the reader meets a server that
    // already refuses calls.
    return mc::ReadServer(ctx, std::move(built).value());
  }
  return mc::ErrServerNotFound();
}

}  // namespace

sdk::Middleware RefuseToolCalls() {
  return [](sdk::MethodHandler next) -> sdk::MethodHandler {
    // The inner handler owns next, because it runs long after the outer lambda has returned.
    return [next = std::move(next)](const Context& ctx, std::string_view method,
                                    const json::Raw& params) -> Result<std::string> {
      // The match is exact: "tools/call" ends here without reaching next, while "tools/list"
      // passes through with its parameters untouched.
      if (method == "tools/call") return Error(std::string(kRefusedToolCall));
      return next(ctx, method, params);
    };
  };
}

http::settings::MCPInspector MCPToolCatalog(CatalogDeps deps) {
  return
      [deps = std::move(deps)](const Context& ctx, const http::settings::MCPCatalogRequest& request)
          -> Result<std::vector<mcp::client::Tool>> {
        if (request.source == "builtin") return ListBuiltin(ctx, deps, request.id);
        if (request.source == "plugin") {
          // Calling an empty std::function would throw std::bad_function_call, so an absent
          // callback becomes an error result first.
          if (!deps.plugin) return mc::ErrToolsUnavailable();
          return deps.plugin(ctx, request.plugin_id, request.id);
        }
        if (request.source == "external") {
          if (!deps.external) return mc::ErrToolsUnavailable();
          return deps.external(ctx, request.id);
        }
        return mc::ErrServerNotFound();
      };
}

// Five rows are returned whatever is wired. A missing service empties the row's builder but keeps
// its id, which is how ListBuiltin can tell unavailable from unknown. Creating the table starts no
// server.
std::vector<BuiltinServer> BuiltinServers(BuiltinServerDeps deps) {
  std::vector<BuiltinServer> out;
  if (deps.workspace) {
    // Capturing deps by value keeps its shared services alive until the builder is destroyed.
    out.push_back({"quorvel_pluvo", [deps]() -> Result<std::shared_ptr<sdk::Server>> {
                     PLUVO_ASSIGN_OR_RETURN(
                         document::BuiltDocumentServer built,
                         document::NewDocumentServerFromWorkspace(
                             deps.workspace, kCatalogScope, "memory", deps.skills, deps.scopes,
                             protocol::DocumentConfig{}));
                     return built.server;
                   }});
  } else {
    out.push_back({"quorvel_pluvo", nullptr});
  }
  ServerBuilder projects;
  // Both levels are checked now because the builder dereferences Projects() when it runs later.
  if (deps.workspace && deps.workspace->Projects()) {
    // No session and no run: every tool refuses, the list is all the catalog reads.
    projects = [deps]() -> Result<std::shared_ptr<sdk::Server>> {
      return projectmanagement::NewServer(
          {.store = std::make_shared<const service::projects::ProjectMetadataOperations>(
               deps.workspace->Projects()->Metadata())},
          "memory");
    };
  }
  out.push_back({"quorvel_pluvo_projects", std::move(projects)});
  ServerBuilder generation;
  if (deps.generation) {
    // The service adapter and directory are computed once, with the table, and reused by each
    // build. Without a workspace the directory is an empty string.
    generation = [service = generationtools::CoreGenerationService(deps.generation),
                  dir = deps.workspace ? deps.workspace->Dir()
                                       : std::string()]() -> Result<std::shared_ptr<sdk::Server>> {
      // On failure the macro returns the error from this lambda, and ListBuiltin then replaces it
      // with its unavailable error.
      PLUVO_ASSIGN_OR_RETURN(generationtools::BuiltGenerationServer built,
                             generationtools::NewAgentGenerationServer(dir, kCatalogScope, service,
                                                                       "", "", nullptr, "memory"));
      return built.server;
    };
  }
  out.push_back({"quorvel_pluvo_generation", std::move(generation)});
  ServerBuilder prompt_pack;
  // Only packs decides whether this row has a builder; without a workspace the selections are
  // passed as null.
  if (deps.packs) {
    prompt_pack = [deps]() -> Result<std::shared_ptr<sdk::Server>> {
      return promptpack::NewGlobalPromptPackServer(
          deps.packs, deps.skills, deps.workspace ? deps.workspace->Selections() : nullptr, nullptr,
          nullptr, "memory", protocol::DocumentConfig{});
    };
  }
  out.push_back({"quorvel_pluvo_prompt_pack", std::move(prompt_pack)});
  ServerBuilder assets;
  // The library alone is required here. asset_use and media are passed on even when null, and
  // previews are asked for only if media is present.
  if (deps.library) {
    assets = [deps]() -> Result<std::shared_ptr<sdk::Server>> {
      return assetlibrary::NewServer(
          {.library = deps.library,
           .project_id = std::string(kCatalogScope),
           .session_id = std::string(kCatalogScope),
           .use = deps.asset_use,
           .media = deps.media,
           .previews = deps.media ? deps.media->ImagePreviews() : nullptr},
          "memory");
    };
  }
  out.push_back({"quorvel_pluvo_asset_library", std::move(assets)});
  return out;
}

}  // namespace pluvo::mcpservers::catalog

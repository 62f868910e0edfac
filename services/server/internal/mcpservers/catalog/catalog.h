// The MCP tool catalog of the settings page: the tools of a built-in server, built in memory
// for the listing only (every tools/call refused), of an MCP server a plug-in declares, or
// of an external server of the coding agent's configuration. The built-in servers are a
// table with one builder per server id; an id whose builder is absent (its server is not
// part of this build, or its services are not wired) answers that the tools are
// unavailable.
//
//   http::settings::MCPInspector inspect = MCPToolCatalog({
//       .workspace = workspace, .builtin = BuiltinServers(deps), .plugin = ..., .external = ...});
//   PLUVO_ASSIGN_OR_RETURN(auto tools, inspect(ctx, {.source = "builtin", .id = "quorvel_pluvo"}));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/mcpcatalog/reader.h"

namespace pluvo::service::workspacestate {
class Service;
}  // namespace pluvo::service::workspacestate
namespace pluvo::service::skill {
class Registry;
}  // namespace pluvo::service::skill
namespace pluvo::service::projectpackscope {
class Resolver;
}  // namespace pluvo::service::projectpackscope
namespace pluvo::service::generation::core {
class GenerationService;
}  // namespace pluvo::service::generation::core
namespace pluvo::service::assetcatalog {
class Library;
}  // namespace pluvo::service::assetcatalog
namespace pluvo::service::assetcatalog::assetuse {
class Service;
}  // namespace pluvo::service::assetcatalog::assetuse
namespace pluvo::service::media {
class MediaAssets;
}  // namespace pluvo::service::media
namespace pluvo::service::promptpacks {
class PromptPackService;
}  // namespace pluvo::service::promptpacks

namespace pluvo::mcpservers::catalog {

// The placeholder project and session of a server built for a listing.
inline constexpr std::string_view kCatalogScope = "project-mcp-catalog";
inline constexpr std::string_view kRefusedToolCall = "tool inspection does not execute tools";

using ServerBuilder = std::function<Result<std::shared_ptr<mcp::sdk::Server>>()>;

struct BuiltinServer {
  std::string id;
  ServerBuilder build;  // absent: the tools are unavailable
};

struct CatalogDeps {
  // Without it no built-in server is listed.
  std::shared_ptr<service::workspacestate::Service> workspace;
  std::vector<BuiltinServer> builtin;
  // Source "plugin" (plug-in id, server id) and "external" (server id); absent: unavailable.
  std::function<Result<service::mcpcatalog::Catalog>(const Context&, const std::string& plugin_id,
                                                     const std::string& id)>
      plugin;
  std::function<Result<service::mcpcatalog::Catalog>(const Context&, const std::string& id)>
      external;
};

// Fails with the reader's not-found error for an unknown source or id, else with its
// unavailable error; the cause of a failed build is not passed on.
[[nodiscard]] http::settings::MCPInspector MCPToolCatalog(CatalogDeps deps);

// The receiving filter of a server built for a listing: tools/call fails, the rest passes.
[[nodiscard]] mcp::sdk::Middleware RefuseToolCalls();

struct BuiltinServerDeps {
  std::shared_ptr<service::workspacestate::Service> workspace;
  std::shared_ptr<const service::skill::Registry> skills;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes;
  std::shared_ptr<const service::generation::core::GenerationService> generation;
  std::shared_ptr<const service::assetcatalog::Library> library;
  std::shared_ptr<const service::assetcatalog::assetuse::Service> asset_use;
  std::shared_ptr<service::media::MediaAssets> media;
  std::shared_ptr<const service::promptpacks::PromptPackService> packs;
};

// The five built-in servers by id, in the settings page's order: "quorvel_pluvo" (the
// document server), "quorvel_pluvo_projects", "quorvel_pluvo_generation",
// "quorvel_pluvo_prompt_pack" and "quorvel_pluvo_asset_library".
[[nodiscard]] std::vector<BuiltinServer> BuiltinServers(BuiltinServerDeps deps);

}  // namespace pluvo::mcpservers::catalog

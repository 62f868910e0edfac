// The Settings group's MCP handlers: the coding agent's MCP servers with the built-in ones,
// and the tool listing of one MCP server, bounded to 20 seconds so that a hung server
// cannot hold the request.
#include <chrono>
#include <tuple>

#include "packages/base/format.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/runtimemanager/access/access.h"

namespace pluvo::http::settings {
namespace {

namespace rmtools = service::runtimemanager::runtimetools;

constexpr std::chrono::seconds kMCPToolListingLimit{20};
// Applies to id and plugin_id alike and is inclusive: 256 bytes pass, 257 are refused. It counts
// bytes, so 86 characters of three bytes each (258) are already too many.
constexpr size_t kMaxMCPIdentityBytes = 256;

// pluginId may be left out, and plugin_id then stays empty; a request for a built-in server needs
// only source and id.
struct MCPToolsRequest {
  std::string source;
  std::string id;
  std::string plugin_id;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("source", &MCPToolsRequest::source), json::Field("id", &MCPToolsRequest::id),
      json::Field("pluginId", &MCPToolsRequest::plugin_id));
};

// The tools exactly as the server described them.
struct MCPToolCatalog {
  std::vector<json::Raw> tools;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("tools", &MCPToolCatalog::tools));
};

// The source must match exactly, so "Builtin" is refused. An empty id is refused too, but an empty
// plugin_id passes here for each of the three sources.
bool ValidMCPIdentity(const MCPToolsRequest& body) {
  return !body.id.empty() && body.id.size() <= kMaxMCPIdentityBytes &&
         body.plugin_id.size() <= kMaxMCPIdentityBytes &&
         (body.source == "builtin" || body.source == "plugin" || body.source == "external");
}

}  // namespace

void Settings::HandlePiMCPServers(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  // A missing runtime becomes an ordinary error, so it takes the same path below as a listing that
  // failed.
  Result<rmtools::PiMCPList> listed =
      runtime_.mcp ? runtime_.mcp->ListPiMCPServers(req.Context())
                   : Result<rmtools::PiMCPList>(Errorf(
                         "%w: Runtime 未装配", service::runtimemanager::access::kErrUnavailable));
  rmtools::PiMCPList list;
  if (listed.ok()) {
    list = std::move(listed).value();
  } else if (runtime_.builtin_mcp.empty()) {
    // There is nothing to show in this case, so the failure itself is the answer.
    return WriteSettingsError(req, w, listed.error());
  } else {
    // The built-in servers can still be shown. The flag lets the page tell servers that could not
    // be read from an empty list.
    list.external_unavailable = true;
  }
  // Must come after the move above, which replaces the whole list and would wipe the built-in
  // servers if they were set earlier.
  list.builtin_servers = runtime_.builtin_mcp;
  response::OK(req, w, list);
}

// The body is checked before the inspector, so a bad identity answers 400 even where no inspector
// is configured.
void Settings::HandleMCPTools(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  Result<MCPToolsRequest> body = request::DecodeJSON<MCPToolsRequest>(req);
  if (!body.ok() || !ValidMCPIdentity(*body)) {
    return response::ErrorWithReason(req, w, 400, "", {}, "MCP identity is invalid");
  }
  const Error& unavailable = service::pluginstore::ErrMCPToolsUnavailable();
  if (!runtime_.inspect_mcp) {
    return response::ErrorWithReason(req, w, 503, "", {}, unavailable.Message());
  }
  // The limit is laid over the request's own context, and the inspector has to honour ctx for it
  // to take effect.
  auto [ctx, cancel] = WithTimeout(req.Context(), kMCPToolListingLimit);
  Result<std::vector<mcp::client::Tool>> listed = runtime_.inspect_mcp(
      ctx, {.source = body->source, .id = body->id, .plugin_id = body->plugin_id});
  cancel();
  if (!listed.ok()) {
    // Built once, on the first failure. Errors other than a missing server fall to the 503 row,
    // whose fixed message keeps a server's own error text out of the answer.
    static const response::ErrorTable table(
        {{service::pluginstore::ErrMCPServerNotFound(),
          {.status = 404, .message = service::pluginstore::ErrMCPServerNotFound().Message()}}},
        {.status = 503, .message = unavailable.Message(), .quiet = true});
    return table.Answer(req, w, listed.error());
  }
  MCPToolCatalog catalog;
  // Only the raw record goes out; the fields parsed from it stay behind.
  for (const mcp::client::Tool& tool : *listed) catalog.tools.push_back(tool.record);
  // Keeps browsers and proxies from storing the listing, so a later visit asks the server again.
  w.Header().Set("Cache-Control", "no-store");
  response::OK(req, w, catalog);
}

}  // namespace pluvo::http::settings

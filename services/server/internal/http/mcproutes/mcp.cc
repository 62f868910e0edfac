/*
 * Answers MCP requests by picking a server factory and running a one-request transport over it.
 * New and the With methods build up a value holding the factories and a digest of the bridge
 * token; the Handle methods are const and only read it. An internal request passes AuthorizeBridge
 * first, then, for document and generation, the project id check in ServeProject, and last the
 * factory. Whichever check fails has already written the answer, so the caller just returns.
 */
#include "services/server/internal/http/mcproutes/mcp.h"

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/mcp/transports.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::mcproutes {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The lambda holds the factory by reference, which is sound because the handler is built and run
// within this one statement. Calling an empty std::function would throw, so an absent factory is
// turned into nullptr and the transport answers for it.
void Serve(Request& req, ResponseWriter& w, const ServerFactory& factory) {
  pluvo::mcp::NewStatelessHTTPHandler(
      [&factory](Request& r) { return factory ? factory(r) : nullptr; })(req, w);
}

}  // namespace

MCP MCP::New(std::string_view bridge_token, ServerFactory external, ProjectServerFactory document,
             ProjectServerFactory generation, std::vector<ServerFactory> prompt_pack) {
  MCP group;
  // An empty token must leave the digest empty. Hashing it would give a real digest that a request
  // with an empty token would match, while an empty digest makes AuthorizeBridge skip the
  // comparison.
  if (!bridge_token.empty()) group.bridge_token_digest_ = crypto::Sha256(bridge_token);
  group.external_server_ = std::move(external);
  group.document_server_ = std::move(document);
  group.generation_server_ = std::move(generation);
  // front() on an empty vector is undefined, hence the test; without a factory the endpoint stays
  // mounted but has no server to give.
  if (!prompt_pack.empty()) group.prompt_pack_server_ = std::move(prompt_pack.front());
  return group;
}

// Like the other With methods, changes a copy and leaves this object as it was, so the result has
// to be kept and calls can be chained.
MCP MCP::WithAssetLibrary(ServerFactory factory) const {
  MCP copy = *this;
  copy.asset_library_server_ = std::move(factory);
  return copy;
}

MCP MCP::WithProjectManagement(ServerFactory factory) const {
  MCP copy = *this;
  copy.project_management_server_ = std::move(factory);
  return copy;
}

MCP MCP::WithPluginTools(ServerFactory factory) const {
  MCP copy = *this;
  copy.plugin_tools_server_ = std::move(factory);
  return copy;
}

// Replaces the factory New may have taken from its prompt_pack list.
MCP MCP::WithPromptPack(ServerFactory factory) const {
  MCP copy = *this;
  copy.prompt_pack_server_ = std::move(factory);
  return copy;
}

bool MCP::AuthorizeBridge(Request& req, ResponseWriter& w, std::string_view kind) const {
  // The flag is set by earlier middleware. When it is absent or false the request is not refused
  // yet but falls through to the token check.
  if (const bool* authorized = req.ValueAs<bool>(middleware::kWebAgentAuthorizedKey);
      authorized != nullptr && *authorized) {
    return true;
  }
  // Kept in a named string because token is a view into it.
  const std::string header = req.Header().Get("Authorization");
  std::string_view token = header;
  // The match is case-sensitive and drops exactly seven characters: "Bearer abc" gives "abc",
  // "Bearer  abc" gives " abc" and fails. A header without the prefix is compared whole, so the
  // bare token is accepted too.
  if (token.size() >= 7 && strings::HasPrefix(token, "Bearer ")) token.remove_prefix(7);
  // Digests on both sides: the comparison shows neither the token's length nor its content.
  if (!bridge_token_digest_.empty() &&
      crypto::TokenEqual(crypto::Sha256(token), bridge_token_digest_)) {
    return true;
  }
  // With kind "document" the message reads "unauthorized document mcp request".
  response::Error(req, w, 401,
                  "unauthorized " + std::string(kind.empty() ? "mcp" : kind) + " mcp request");
  return false;
}

void MCP::ServeProject(Request& req, ResponseWriter& w, std::string_view kind,
                       std::string_view log_message, const ProjectServerFactory& factory) const {
  // Authorization comes before the project id, so an unauthorised caller gets 401 whether or not
  // its project id is valid.
  if (!AuthorizeBridge(req, w, kind)) return;
  std::optional<std::string> project_id = request::RequiredProjectID(req, w);
  if (!project_id) return;
  // The level is tested first so that the attributes are not built when debug logging is off.
  if (log::DefaultEnabled(log::kDebug))
    Log().Debug(log_message, {{"method", req.Method()},
                              {"project_id", domain::DiagnosticProjectID(*project_id)},
                              {"session_id", req.Query("sessionId")},
                              {"run_id", req.Query("runId")}});
  // The lambda refers to this local, which outlives the handler call below.
  const std::string project = *project_id;
  pluvo::mcp::NewStatelessHTTPHandler(
      [&factory, &project](Request& r) { return factory ? factory(r, project) : nullptr; })(req, w);
}

void MCP::HandleExternalMCP(Request& req, ResponseWriter& w) const {
  if (log::DefaultEnabled(log::kDebug))
    Log().Debug("external mcp http request", {{"method", req.Method()}, {"path", req.Path()}});
  Serve(req, w, external_server_);
}

void MCP::HandleInternalDocumentMCP(Request& req, ResponseWriter& w) const {
  ServeProject(req, w, "document", "document mcp http request", document_server_);
}

void MCP::HandleInternalGenerationMCP(Request& req, ResponseWriter& w) const {
  ServeProject(req, w, "generation", "generation mcp http request", generation_server_);
}

void MCP::HandleInternalPromptPackMCP(Request& req, ResponseWriter& w) const {
  // A refused request returns before the log line, so that line stands for authorised requests.
  if (!AuthorizeBridge(req, w, "prompt pack")) return;
  if (log::DefaultEnabled(log::kDebug))
    Log().Debug("prompt pack mcp http request", {{"method", req.Method()},
                                                 {"session_id", req.Query("sessionId")},
                                                 {"run_id", req.Query("runId")}});
  Serve(req, w, prompt_pack_server_);
}

void MCP::HandleInternalAssetLibraryMCP(Request& req, ResponseWriter& w) const {
  if (!AuthorizeBridge(req, w, "asset library")) return;
  Serve(req, w, asset_library_server_);
}

void MCP::HandleInternalPluginToolsMCP(Request& req, ResponseWriter& w) const {
  if (!AuthorizeBridge(req, w, "plugin tools")) return;
  Serve(req, w, plugin_tools_server_);
}

void MCP::HandleInternalProjectMCP(Request& req, ResponseWriter& w) const {
  if (!AuthorizeBridge(req, w, "project management")) return;
  Serve(req, w, project_management_server_);
}

}  // namespace pluvo::http::mcproutes

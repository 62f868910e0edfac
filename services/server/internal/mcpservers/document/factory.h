// The document MCP routes' server factory: one server per HTTP request for the route's (or
// the query's) project, bound to the request's session and the session's live run. The run's
// document scope comes from the agent application; without one every document tool answers
// "Agent application unavailable". A request bound to an account gets that account's
// document service and no load_skill tool.
//
//   http::mcproutes::ProjectServerFactory document = DocumentServerFactory(deps);
//   http::mcproutes::MCP group = http::mcproutes::MCP::New(token, nullptr, document, generation);
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/http/mcproutes/mcp.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::document {

// The agent application's document scope of (project, session, run).
using DocumentToolScopeFunc = std::function<Result<protocol::AgentDocumentToolScope>(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id)>;

struct DocumentRouteDeps {
  std::shared_ptr<service::workspacestate::Service> workspace;
  std::shared_ptr<const service::skill::Registry> skills;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes;
  DocumentToolScopeFunc document_scope;  // empty without an agent application
  // The bridge defaults, the live run of a session and the event bus of a run.
  std::shared_ptr<protocol::RuntimeConfigSource> runtime;
};

// Answers no server when construction fails (logged as "document mcp http server
// unavailable").
[[nodiscard]] http::mcproutes::ProjectServerFactory DocumentServerFactory(DocumentRouteDeps deps);

}  // namespace pluvo::mcpservers::document

// The document MCP server: the project agent's main tool server. One server is built per
// HTTP request (transport "http"), per catalog listing ("memory") or per stdio command; it is
// bound to one cleaned project id and one agent run's configuration, and its document tools
// answer only while that run's document scope can be read.
//
//   PLUVO_ASSIGN_OR_RETURN(BuiltDocumentServer built,
//       NewDocumentServerFromWorkspace(state, "p1", "http", skills, scopes, config));
//   Error err = RunDocumentMCP(ctx, dir, "p1", STDIN_FILENO, STDOUT_FILENO, {db}, config);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::document {

// A run's document scope as the tools check it: a node session has a target, a selection
// session has selection text.
using DocumentTarget = service::agentcontracts::AgentDocumentTarget;
using DocumentToolScope = protocol::AgentDocumentToolScope;

// One built server's binding: the store, the resources it opened (stdio only), the
// configuration with the fixed persona and the defaulted tag, and the cleaned project id.
class DocumentServer {
 public:
  // documents: the document service the tools use; the store's own when null.
  DocumentServer(std::shared_ptr<service::workspacestate::Service> store,
                 protocol::DocumentConfig config, std::string project_id,
                 std::shared_ptr<const service::documents::Service> documents = nullptr)
      : store_(std::move(store)),
        documents_(documents ? std::move(documents)
                   : store_  ? store_->Documents()
                             : nullptr),
        config_(std::move(config)),
        project_id_(std::move(project_id)) {}

  const std::shared_ptr<service::workspacestate::Service>& store() const { return store_; }
  // The document service the tools use: the store's, or an account's view of it.
  const std::shared_ptr<const service::documents::Service>& documents() const { return documents_; }
  const protocol::DocumentConfig& config() const { return config_; }
  const std::string& project_id() const { return project_id_; }

  // Releases what the server opened itself; no error without resources.
  [[nodiscard]] Error Close();
  void SetResources(std::shared_ptr<workspace::Resources> resources) {
    resources_ = std::move(resources);
  }

 private:
  std::shared_ptr<service::workspacestate::Service> store_;
  std::shared_ptr<const service::documents::Service> documents_;
  std::shared_ptr<workspace::Resources> resources_;
  protocol::DocumentConfig config_;
  std::string project_id_;
};

struct BuiltDocumentServer {
  std::shared_ptr<mcp::sdk::Server> server;
  std::shared_ptr<DocumentServer> document;
};

// Fails "document MCP workspace is required" without a store, with the store's start-up
// error, and "document MCP skill registry is required" without a registry. The tools read
// documents (an account's view of the store's, say), else the store's own.
[[nodiscard]] Result<BuiltDocumentServer> NewDocumentServerFromWorkspace(
    std::shared_ptr<service::workspacestate::Service> store, std::string_view project_id,
    std::string_view transport, std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes,
    protocol::DocumentConfig config,
    std::shared_ptr<const service::documents::Service> documents = nullptr);

// Opens the workspace of the directory first (the settings database too without a
// registry, whose skill services then stand in); the server's Close releases it.
[[nodiscard]] Result<BuiltDocumentServer> NewDocumentServerWithSkillRegistry(
    std::string_view workspace_dir, std::string_view project_id, std::string_view transport,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes,
    const std::vector<config::DatabaseConfig>& databases, protocol::DocumentConfig config);

// The stdio command: serves the server over the two descriptors until the input ends and
// closes the workspace on every way out.
[[nodiscard]] Error RunDocumentMCP(const Context& ctx, std::string_view workspace_dir,
                                   std::string_view project_id, int in_fd, int out_fd,
                                   const std::vector<config::DatabaseConfig>& databases,
                                   protocol::DocumentConfig config);

}  // namespace pluvo::mcpservers::document

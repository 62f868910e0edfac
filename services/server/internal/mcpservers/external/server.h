// The external MCP server: what an MCP client outside the studio (a coding agent the user
// points at the studio) reaches. It serves three read-only tools over the whole workspace
// and accepts only project ids in their exact, strict form, so a client cannot reach a
// project by a near-miss of its id.
//
//   PLUVO_ASSIGN_OR_RETURN(BuiltExternalServer built,
//       NewExternalServerFromWorkspace(state, "http", nullptr, skills, scopes));
//   Error err = RunExternalMCP(ctx, dir, publisher, STDIN_FILENO, STDOUT_FILENO, {db});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/mcpservers/document/project_tools.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/mcpservers/workspace/resources.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::external {

class ExternalServer : public document::ProjectResolver {
 public:
  ExternalServer(std::shared_ptr<service::workspacestate::Service> store,
                 std::shared_ptr<protocol::EventPublisher> events,
                 std::shared_ptr<const service::skill::Registry> skills)
      : store_(std::move(store)), events_(std::move(events)), skills_(std::move(skills)) {}

  // The strict id: the trimmed input when it is already clean and 1 to 64 letters, digits,
  // "_" or "-".
  Result<std::string> NormalizeProjectID(std::string_view id) const override;
  // A binding for the strict id, tagged "external"; whether the project exists is found when
  // its configuration is read.
  Result<std::shared_ptr<document::DocumentServer>> ResolveDocument(
      std::string_view id) const override;

  // Releases what the stdio command opened; nothing otherwise.
  [[nodiscard]] Error Close() const { return workspace::Close(resources_); }
  void SetResources(std::shared_ptr<workspace::Resources> resources) {
    resources_ = std::move(resources);
  }
  const std::shared_ptr<service::workspacestate::Service>& store() const { return store_; }

 private:
  std::shared_ptr<service::workspacestate::Service> store_;
  std::shared_ptr<workspace::Resources> resources_;
  std::shared_ptr<protocol::EventPublisher> events_;
  std::shared_ptr<const service::skill::Registry> skills_;
};

struct BuiltExternalServer {
  std::shared_ptr<mcp::sdk::Server> server;
  std::shared_ptr<ExternalServer> external;
};

// Fails "external MCP workspace is required" without a store, with the store's start-up
// error, and "external MCP skill registry is required" without a registry.
[[nodiscard]] Result<BuiltExternalServer> NewExternalServerFromWorkspace(
    std::shared_ptr<service::workspacestate::Service> store, std::string_view transport,
    std::shared_ptr<protocol::EventPublisher> events,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes);

// Opens the workspace of the directory first (the settings database too without a registry,
// whose skill services then stand in); the ExternalServer's Close releases it.
[[nodiscard]] Result<BuiltExternalServer> NewExternalServerWithSkillRegistry(
    std::string_view workspace_dir, std::string_view transport,
    std::shared_ptr<protocol::EventPublisher> events,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes,
    const std::vector<config::DatabaseConfig>& databases);

// The stdio command: serves until the input ends and closes the workspace on every way out.
[[nodiscard]] Error RunExternalMCP(const Context& ctx, std::string_view workspace_dir,
                                   std::shared_ptr<protocol::EventPublisher> events, int in_fd,
                                   int out_fd,
                                   const std::vector<config::DatabaseConfig>& databases);

}  // namespace pluvo::mcpservers::external

// The project management tool family: list_projects, get_project, create_project and
// update_project of the global agent's project management server, registered from one table
// over the operations of a Dispatcher.
//
//   auto family = std::make_shared<projectmanagement::Family>(dispatcher);
//   mcp::server::NewProjectManagementServer(family, {.transport = "http"});
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/mcpservers/projectmanagement/tool_records.h"

namespace pluvo::mcpservers::projectmanagement {

// The operations the tools call; each fails with the agent-facing text of its failure.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<ProjectListOutput> ListProjects(const Context& ctx, ProjectListInput in) const = 0;
  virtual Result<ProjectSummary> GetProject(const Context& ctx, ProjectGetInput in) const = 0;
  virtual Result<ProjectMutationOutput> CreateProject(const Context& ctx,
                                                      ProjectCreateInput in) const = 0;
  virtual Result<ProjectMutationOutput> UpdateProject(const Context& ctx,
                                                      ProjectUpdateInput in) const = 0;
};

// The table's rows, in registration order.
extern const mcp::ToolDefinition kListProjects;
extern const mcp::ToolDefinition kGetProject;
extern const mcp::ToolDefinition kCreateProject;
extern const mcp::ToolDefinition kUpdateProject;

void Register(mcp::sdk::Server& server, std::shared_ptr<const Dispatcher> dispatcher,
              const mcp::ToolRegistered& registered);

class Family : public mcp::server::ToolFamily {
 public:
  explicit Family(std::shared_ptr<const Dispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override;

 private:
  std::shared_ptr<const Dispatcher> dispatcher_;
};

}  // namespace pluvo::mcpservers::projectmanagement

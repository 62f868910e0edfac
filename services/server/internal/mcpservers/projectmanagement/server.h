// The project management MCP server "quorvel_pluvo_projects" of the account-wide agent: it
// lists, reads, creates and renames projects through the project metadata operations, and
// shows the user a "project" card after every successful write.
//
// Every tool re-checks the run it was built for (Authorize) and answers a failure as one
// fixed agent-facing text. A write names the agent's operationId; the metadata operations get
// "mcp-project-" + SHA-256(session/kind/operationId), so one operationId is scoped to one
// session and one kind of write, and a retry replays the stored result.
//
//   projectmanagement::Options options{.session_id = "s1", .run_id = "r1", .store = metadata,
//                                      .events = broker, .authorize = run_check};
//   PLUVO_ASSIGN_OR_RETURN(auto server, projectmanagement::NewServer(std::move(options), "http"));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/mcp/sdk/server.h"
#include "services/server/internal/mcpservers/projectmanagement/tool_table.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/projects/metadata_operations.h"

namespace pluvo::mcpservers::projectmanagement {

inline constexpr std::string_view kRunUnavailable =
    "run_unavailable: an active global Agent run is required";

struct Options {
  std::string session_id;
  std::string run_id;  // the session's active global run
  std::shared_ptr<const service::projects::ProjectMetadataOperations> store;
  std::shared_ptr<service::events::EventPublisher> events;  // may be absent
  // Proves the run is still the session's active global run; absent: no run.
  std::function<Error(const Context& ctx)> authorize;
};

class Server final : public Dispatcher {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}

  Result<ProjectListOutput> ListProjects(const Context& ctx, ProjectListInput in) const override;
  Result<ProjectSummary> GetProject(const Context& ctx, ProjectGetInput in) const override;
  Result<ProjectMutationOutput> CreateProject(const Context& ctx,
                                              ProjectCreateInput in) const override;
  Result<ProjectMutationOutput> UpdateProject(const Context& ctx,
                                              ProjectUpdateInput in) const override;

 private:
  Error Authorize(const Context& ctx) const;
  void PublishCard(std::string_view item_id, std::string_view message,
                   const ProjectSummary& project) const;

  Options options_;
};

// "mcp-project-" + lowercase hex SHA-256 of session + "/" + kind + "/" + operation id.
[[nodiscard]] std::string DerivedOperationID(std::string_view session_id, std::string_view kind,
                                             std::string_view operation_id);

// The agent-facing error of a metadata or context failure; empty for none.
[[nodiscard]] Error ToolError(const Error& err);

[[nodiscard]] Result<std::shared_ptr<mcp::sdk::Server>> NewServer(Options options,
                                                                  std::string transport);

}  // namespace pluvo::mcpservers::projectmanagement

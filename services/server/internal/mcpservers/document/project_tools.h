// The project configuration and skill handlers shared by the document server and the
// external server. They work on the project of the server's own binding, or, on a server
// with a project resolver (the external one), on the project the resolver binds for the
// given id.
//
//   ToolContext context{.store = state, .skills = skills, .scopes = scopes, .document = server};
//   ProjectTools projects(context);
//   PLUVO_ASSIGN_OR_RETURN(auto out, projects.GetProjectConfig(ctx, "p1"));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/tools/project/tools.h"
#include "services/server/internal/mcpservers/document/server.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::mcpservers::document {

namespace project_tools = mcp::tools::project;

// Binds project ids the caller names (the external server's strict ids).
class ProjectResolver {
 public:
  virtual ~ProjectResolver() = default;
  [[nodiscard]] virtual Result<std::string> NormalizeProjectID(std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<DocumentServer>> ResolveDocument(
      std::string_view id) const = 0;
};

// What all tool groups of one server share.
struct ToolContext {
  std::shared_ptr<service::workspacestate::Service> store;
  std::shared_ptr<const service::skill::Registry> skills;
  std::shared_ptr<const service::projectpackscope::Resolver> scopes;
  std::shared_ptr<DocumentServer> document;  // the server's own binding; none on external
  std::shared_ptr<const ProjectResolver> resolver;
};

class ProjectTools : public project_tools::ProjectConfigStore {
 public:
  explicit ProjectTools(std::shared_ptr<const ToolContext> context)
      : context_(std::move(context)) {}

  Result<project_tools::ProjectConfigToolOutput> GetProjectConfig(
      const Context& ctx, std::string_view project_id) const override;
  Result<project_tools::ProjectConfigToolOutput> UpdateProjectConfig(
      const Context& ctx, std::string_view project_id,
      project_tools::ProjectConfigPatchInput in) const override;
  Result<mcp::ProjectList> ListProjects(const Context& ctx) const override;

 private:
  std::shared_ptr<const ToolContext> context_;
};

class SkillTools : public project_tools::SkillStore {
 public:
  explicit SkillTools(std::shared_ptr<const ToolContext> context) : context_(std::move(context)) {}

  project_tools::LoadSkillAnswer LoadSkill(const Context& ctx, std::string_view project_id,
                                           project_tools::LoadSkillInput in) const override;

 private:
  std::shared_ptr<const ToolContext> context_;
};

// The binding the configuration tools work on: the resolver's for a non-blank id when the
// context has one, else the server's own ("document mcp adapter is not configured").
[[nodiscard]] Result<std::shared_ptr<DocumentServer>> BindProject(const ToolContext& context,
                                                                  std::string_view project_id);

}  // namespace pluvo::mcpservers::document

// The project configuration and skill tools of the document server: get_project_config
// and update_project_config over a ProjectConfigStore, load_skill over a SkillStore, each
// bound to the project id fixed at registration so that an agent cannot address another
// project through them.
//
//   project::RegisterProjectConfigTools(server, owner, store, "p1", false, registered);
//   project::RegisterLoadSkillTool(server, owner, skills, "p1", false, registered);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/project_records.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/tools/project/records.h"

namespace pluvo::mcp::tools::project {

class ProjectConfigStore {
 public:
  virtual ~ProjectConfigStore() = default;
  virtual Result<ProjectConfigToolOutput> GetProjectConfig(const Context& ctx,
                                                           std::string_view project_id) const = 0;
  virtual Result<ProjectConfigToolOutput> UpdateProjectConfig(const Context& ctx,
                                                              std::string_view project_id,
                                                              ProjectConfigPatchInput in) const = 0;
  virtual Result<ProjectList> ListProjects(const Context& ctx) const = 0;
};

// The answer when found; a failure still carries an output (the requested name, and the
// skills that could have been loaded when none had that name).
struct LoadSkillAnswer {
  LoadSkillOutput output;
  Error error;
};

class SkillStore {
 public:
  virtual ~SkillStore() = default;
  virtual LoadSkillAnswer LoadSkill(const Context& ctx, std::string_view project_id,
                                    LoadSkillInput in) const = 0;
};

// The fixed lead of every configuration and skill tool description.
extern const std::string_view kToolLead;

extern const ToolDefinition kLoadSkill;
extern const ToolDefinition kGetProjectConfig;
extern const ToolDefinition kUpdateProjectConfig;

// CRLF to LF, trimmed, one final line feed; empty stays empty.
[[nodiscard]] std::string NormalizeMCPContent(std::string_view text);

// The error result of a failed load: one text item with the error's text and the output as
// structured content.
[[nodiscard]] sdk::CallToolResult LoadSkillErrorResult(const LoadSkillAnswer& answer);

void RegisterProjectConfigTools(sdk::Server& server, std::shared_ptr<const void> owner,
                                const ProjectConfigStore* store, std::string_view project_id,
                                bool open_world, const ToolRegistered& registered);
void RegisterLoadSkillTool(sdk::Server& server, std::shared_ptr<const void> owner,
                           const SkillStore* store, std::string_view project_id, bool open_world,
                           const ToolRegistered& registered);

}  // namespace pluvo::mcp::tools::project

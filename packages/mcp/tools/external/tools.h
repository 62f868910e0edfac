// The external MCP server's tools, for MCP clients outside the studio: list_projects,
// load_skill across every installed skill, and get_project_config with the project id the
// client names. All three only read.
//
//   external::Register(server, owner, store, false, registered);
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/project_records.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/tools/project/records.h"
#include "packages/mcp/tools/project/tools.h"

namespace pluvo::mcp::tools::external {

using ExternalListProjectsInput = project::EmptyInput;

struct ExternalGetProjectConfigInput {
  std::string project_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &ExternalGetProjectConfigInput::project_id));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonDescriptions =
      {{{"projectId", "目标项目 ID。"}}};
};

class ExternalStore {
 public:
  virtual ~ExternalStore() = default;
  virtual Result<project::ProjectConfigToolOutput> GetProjectConfig(
      const Context& ctx, std::string_view project_id) const = 0;
  virtual Result<ProjectList> ListProjects(const Context& ctx) const = 0;
  virtual project::LoadSkillAnswer LoadSkill(const Context& ctx, std::string_view project_id,
                                             project::LoadSkillInput in) const = 0;
};

extern const ToolDefinition kListProjects;
extern const ToolDefinition kExternalGetProjectConfig;

// Registers list_projects, load_skill and get_project_config, in that order.
void Register(sdk::Server& server, std::shared_ptr<const void> owner, const ExternalStore* store,
              bool open_world, const ToolRegistered& registered);

}  // namespace pluvo::mcp::tools::external

// The records of the project management tools. The answers are the project metadata
// operations' own records; an input is the operation's request with the descriptions that
// the tool's schema shows the agent, who writes its own operation id.
//
//   projectmanagement::ProjectCreateInput in;
//   in.name = "夜市";
//   in.operation_id = "create-1";
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "services/server/internal/service/projects/metadata_records.h"

namespace pluvo::mcpservers::projectmanagement {

using Descriptions = std::pair<std::string_view, std::string_view>;

inline constexpr std::string_view kOperationIDDescription =
    "本次操作唯一 ID，技术重试保留原 ID 和全部参数。";

using ProjectSummary = service::projects::ProjectSummary;
using ProjectGetInput = service::projects::ProjectGetInput;
using ProjectListOutput = service::projects::ProjectListOutput;
// The server answers the agent's own operation id in place of the derived one.
using ProjectMutationOutput = service::projects::ProjectMutationOutput;

struct ProjectListInput : service::projects::ProjectListInput {
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"status", "active（默认）、archived、trashed 或 all。"},
      {"limit", "默认 20，最多 50。"},
  }};
};

struct ProjectCreateInput : service::projects::ProjectCreateInput {
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"operationId", kOperationIDDescription},
  }};
};

// An absent or null name or description keeps the stored value; an empty description
// clears it.
struct ProjectUpdateInput : service::projects::ProjectUpdateInput {
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"operationId", kOperationIDDescription},
  }};
};

}  // namespace pluvo::mcpservers::projectmanagement

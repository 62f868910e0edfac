// The records of the project management tools: a project's public metadata with the version
// an update names, and the input and output of each tool. They are the tools' own view of
// the project metadata records, in the same JSON form, so a record passes between the two by
// its JSON. Input records give the tools' schemas; their descriptions are prompts to the agent.
//
//   projectmanagement::ProjectCreateInput in{.name = "夜市", .operation_id = "create-1"};
//   projectmanagement::ProjectMutationOutput out{.operation_id = in.operation_id};
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::mcp::tools::projectmanagement {

using Descriptions = std::pair<std::string_view, std::string_view>;

inline constexpr std::string_view kOperationIDDescription =
    "本次操作唯一 ID，技术重试保留原 ID 和全部参数。";

// Every key is always written.
struct ProjectSummary {
  std::string id;
  std::string storage_mode;
  bool read_only = false;
  std::string name;
  std::string description;
  std::string status;
  std::string version;
  std::string created_at;
  std::string updated_at;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &ProjectSummary::id),
                      json::Field("storageMode", &ProjectSummary::storage_mode),
                      json::Field("readOnly", &ProjectSummary::read_only),
                      json::Field("name", &ProjectSummary::name),
                      json::Field("description", &ProjectSummary::description),
                      json::Field("status", &ProjectSummary::status),
                      json::Field("version", &ProjectSummary::version),
                      json::Field("createdAt", &ProjectSummary::created_at),
                      json::Field("updatedAt", &ProjectSummary::updated_at));
};

struct ProjectListInput {
  std::string query;
  std::string status;
  std::string cursor;
  int64_t limit = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("query", &ProjectListInput::query, json::kOmitEmpty),
                      json::Field("status", &ProjectListInput::status, json::kOmitEmpty),
                      json::Field("cursor", &ProjectListInput::cursor, json::kOmitEmpty),
                      json::Field("limit", &ProjectListInput::limit, json::kOmitEmpty));
  static constexpr std::array<Descriptions, 2> kJsonDescriptions = {{
      {"status", "active（默认）、archived、trashed 或 all。"},
      {"limit", "默认 20，最多 50。"},
  }};
};

struct ProjectListOutput {
  std::vector<ProjectSummary> items;
  std::string next_cursor;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &ProjectListOutput::items),
                      json::Field("nextCursor", &ProjectListOutput::next_cursor, json::kOmitEmpty));
};

struct ProjectGetInput {
  std::string project_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &ProjectGetInput::project_id));
};

struct ProjectCreateInput {
  std::string name;
  std::string description;
  std::string operation_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &ProjectCreateInput::name),
      json::Field("description", &ProjectCreateInput::description, json::kOmitEmpty),
      json::Field("operationId", &ProjectCreateInput::operation_id));
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"operationId", kOperationIDDescription},
  }};
};

// An absent or null name or description keeps the stored value; an empty description
// clears it.
struct ProjectUpdateInput {
  std::string project_id;
  std::string expected_version;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string operation_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &ProjectUpdateInput::project_id),
      json::Field("expectedVersion", &ProjectUpdateInput::expected_version),
      json::Field("name", &ProjectUpdateInput::name, json::kOmitEmpty),
      json::Field("description", &ProjectUpdateInput::description, json::kOmitEmpty),
      json::Field("operationId", &ProjectUpdateInput::operation_id));
  static constexpr std::array<Descriptions, 1> kJsonDescriptions = {{
      {"operationId", kOperationIDDescription},
  }};
};

struct ProjectMutationOutput {
  ProjectSummary project;
  std::string operation_id;  // the agent's own
  bool replayed = false;     // the stored result of an earlier call

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("project", &ProjectMutationOutput::project),
                      json::Field("operationId", &ProjectMutationOutput::operation_id),
                      json::Field("replayed", &ProjectMutationOutput::replayed));
};

}  // namespace pluvo::mcp::tools::projectmanagement

// The records of the project metadata operations that agents use to list, read, create
// and rename projects: a summary with a version token, the requests, the answers and the
// two errors callers compare by identity.
//
//   ProjectUpdateInput in{.project_id = s.id, .expected_version = s.version,
//                         .name = "新名字", .operation_id = "rename-1"};
//   Result<ProjectMutationOutput> out = metadata.UpdateProjectMetadata(ctx, in);
//   if (!out.ok() && Is(out.error(), ErrProjectMetadataChanged)) { /* read again */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"

namespace pluvo::service::projects {

// A parameter breaks a rule of these operations.
inline const Error ErrInvalidProjectMetadataRequest =
    Sentinel("invalid project metadata request", ErrorKind::kInvalidInput);
// The project moved on since the version the caller saw, or an operation id was used
// with other parameters.
inline const Error ErrProjectMetadataChanged = Sentinel(
    "project metadata or operation changed; refresh before retrying", ErrorKind::kConflict);

// One project; every key is always written. Version is the digest of the summary with
// an empty version, so it changes whenever any other field does.
struct ProjectSummary {
  std::string id;
  std::string storage_mode;
  bool read_only = false;
  std::string name;
  std::string description;
  std::string status;  // "active", "archived" or "trashed"
  std::string version;
  std::string created_at;
  std::string updated_at;

  bool operator==(const ProjectSummary&) const = default;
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
  std::string status;  // "active" when empty, "archived", "trashed" or "all"
  std::string cursor;
  int64_t limit = 0;  // 20 when 0, at most 50

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("query", &ProjectListInput::query, json::kOmitEmpty),
                      json::Field("status", &ProjectListInput::status, json::kOmitEmpty),
                      json::Field("cursor", &ProjectListInput::cursor, json::kOmitEmpty),
                      json::Field("limit", &ProjectListInput::limit, json::kOmitEmpty));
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
};

// A present name or description replaces the stored one (also with the empty text); an
// absent one keeps it.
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
};

struct ProjectListOutput {
  std::vector<ProjectSummary> items;  // written as [] when empty
  std::string next_cursor;            // empty on the last page

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &ProjectListOutput::items),
                      json::Field("nextCursor", &ProjectListOutput::next_cursor, json::kOmitEmpty));
};

struct ProjectMutationOutput {
  ProjectSummary project;
  std::string operation_id;
  // True when an operation record of the same request already existed.
  bool replayed = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("project", &ProjectMutationOutput::project),
                      json::Field("operationId", &ProjectMutationOutput::operation_id),
                      json::Field("replayed", &ProjectMutationOutput::replayed));
};

}  // namespace pluvo::service::projects

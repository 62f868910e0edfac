// The project records the project services answer and the document, external and project
// tools pass on: a project's configuration as clients and agents read and write it, the
// change to it they send, one registered project and the listing of them. They live here, below
// both, so that the tool families of this package and the services share one definition.
//
//   mcp::ProjectConfig config{.schema_version = 2, .project_id = "p1", .name = "夜市"};
//   config.prompt_packs = {.mode = "custom", .enabled_pack_ids = {"pack-a"}};
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"

namespace pluvo::mcp {

struct ProjectConfigOverview {
  // Prompt category to preset id; left out when there are none.
  std::optional<std::map<std::string, std::string>> category_defaults;

  bool operator==(const ProjectConfigOverview&) const = default;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("categoryDefaults", &ProjectConfigOverview::category_defaults, json::kOmitEmpty));
};

struct ProjectPromptPackConfig {
  std::string mode;                           // "inherit" or "custom"
  std::vector<std::string> enabled_pack_ids;  // empty for "inherit"

  bool operator==(const ProjectPromptPackConfig&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("mode", &ProjectPromptPackConfig::mode),
                      json::Field("enabledPackIds", &ProjectPromptPackConfig::enabled_pack_ids));
};

struct ProjectConfig {
  int64_t schema_version = 0;
  std::string project_id;
  std::string name;
  std::string description;
  ProjectConfigOverview overview;
  ProjectPromptPackConfig prompt_packs;
  std::string created_at;

  bool operator==(const ProjectConfig&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &ProjectConfig::schema_version),
                      json::Field("projectId", &ProjectConfig::project_id),
                      json::Field("name", &ProjectConfig::name),
                      json::Field("description", &ProjectConfig::description),
                      json::Field("overview", &ProjectConfig::overview),
                      json::Field("promptPacks", &ProjectConfig::prompt_packs),
                      json::Field("createdAt", &ProjectConfig::created_at));
};

// A change to a configuration as a client or an agent sends it. The descriptions are what
// the project tools' input schema shows of it.
struct ProjectConfigPatchOverview {
  // Present (even empty) replaces every category default; absent keeps them.
  std::optional<std::map<std::string, std::string>> category_defaults;

  using R = ProjectConfigPatchOverview;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("categoryDefaults", &R::category_defaults, json::kOmitEmpty));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonDescriptions =
      {{
          {"categoryDefaults", "每分类默认预设：分类到预设 id；style 风格分类会被忽略。"},
      }};
};

struct ProjectConfigPatchInput {
  std::optional<ProjectConfigPatchOverview> overview;

  using R = ProjectConfigPatchInput;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("overview", &R::overview, json::kOmitEmpty));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonDescriptions =
      {{
          {"overview", "项目 Overview 配置。支持 categoryDefaults。"},
      }};
};

struct Project {
  std::string id;
  std::string storage_mode;
  bool read_only = false;  // true unless storage_mode is "document-db-v1"
  std::string name;
  std::string description;
  std::string status;
  std::string project_dir;
  std::string relative_dir;
  std::string original_project_dir;
  std::string trash_project_dir;
  int64_t document_count = 0;  // regular documents; filled only by listing and reopening
  std::string archived_at;
  std::string trashed_at;
  std::string created_at;
  std::string updated_at;
  // The registry placed the project in a workspace that has since moved or been copied, and
  // no directory is where it places it now.
  bool project_dir_missing = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Project::id), json::Field("storageMode", &Project::storage_mode),
      json::Field("readOnly", &Project::read_only), json::Field("name", &Project::name),
      json::Field("description", &Project::description, json::kOmitEmpty),
      json::Field("status", &Project::status, json::kOmitEmpty),
      json::Field("projectDir", &Project::project_dir, json::kOmitEmpty),
      json::Field("relativeDir", &Project::relative_dir, json::kOmitEmpty),
      json::Field("originalProjectDir", &Project::original_project_dir, json::kOmitEmpty),
      json::Field("trashProjectDir", &Project::trash_project_dir, json::kOmitEmpty),
      json::Field("documentCount", &Project::document_count, json::kOmitEmpty),
      json::Field("archivedAt", &Project::archived_at, json::kOmitEmpty),
      json::Field("trashedAt", &Project::trashed_at, json::kOmitEmpty),
      json::Field("createdAt", &Project::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &Project::updated_at, json::kOmitEmpty),
      json::Field("projectDirMissing", &Project::project_dir_missing, json::kOmitEmpty));
};

struct ProjectList {
  std::string workspace_dir;
  std::string database_path;
  std::vector<Project> projects;  // written as [] when empty

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("workspaceDir", &ProjectList::workspace_dir, json::kOmitEmpty),
                      json::Field("databasePath", &ProjectList::database_path, json::kOmitEmpty),
                      json::Field("projects", &ProjectList::projects));
};

}  // namespace pluvo::mcp

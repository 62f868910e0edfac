// Installed runtime projects as callers see them, rebuilt from the state database row on
// every read, and the replacement of a project's adapter under the project's lock.
//
//   PLUVO_ASSIGN_OR_RETURN(Project p, GetProject(rt, ctx, "demo"));
//   PLUVO_ASSIGN_OR_RETURN(Adapter stored, UpdateProjectAdapter(rt, ctx, "demo", adapter));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/records/adapter.h"

namespace pluvo::runtime::records {

// The row's spec_json: what the last install, update or attach decided.
struct ProjectSpec {
  std::string environment;  // "mise" or "native"
  std::map<std::string, std::string> tools;
  Adapter adapter;
  std::string catalog_id;
  std::string catalog_version;
  std::string source_kind;  // "managed" (also when empty) or "external"
  std::string external_source;
  std::string external_data;
  std::map<std::string, std::vector<std::string>> engine_download_base_urls;
  bool disable_official_fallback = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("environment", &ProjectSpec::environment),
      json::Field("tools", &ProjectSpec::tools, json::kOmitEmpty),
      json::Field("adapter", &ProjectSpec::adapter),
      json::Field("catalogId", &ProjectSpec::catalog_id, json::kOmitEmpty),
      json::Field("catalogVersion", &ProjectSpec::catalog_version, json::kOmitEmpty),
      json::Field("sourceKind", &ProjectSpec::source_kind, json::kOmitEmpty),
      json::Field("externalSource", &ProjectSpec::external_source, json::kOmitEmpty),
      json::Field("externalData", &ProjectSpec::external_data, json::kOmitEmpty),
      json::Field("engineDownloadBaseUrls", &ProjectSpec::engine_download_base_urls,
                  json::kOmitEmpty),
      json::Field("disableOfficialFallback", &ProjectSpec::disable_official_fallback,
                  json::kOmitEmpty));
};

struct Project {
  std::string id;
  std::string repository;
  std::string revision;
  std::string ecosystem;
  std::string state;
  std::string root_dir;
  std::string source_dir;
  std::string environment_dir;
  std::string cache_dir;
  std::string data_dir;
  std::string runs_dir;
  std::string source_kind;
  std::vector<std::string> actions;   // sorted
  std::vector<std::string> services;  // sorted
  std::string catalog_id;
  std::string catalog_version;
  Time installed_at;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Project::id), json::Field("repository", &Project::repository),
      json::Field("revision", &Project::revision, json::kOmitEmpty),
      json::Field("ecosystem", &Project::ecosystem), json::Field("state", &Project::state),
      json::Field("rootDir", &Project::root_dir), json::Field("sourceDir", &Project::source_dir),
      json::Field("environmentDir", &Project::environment_dir),
      json::Field("cacheDir", &Project::cache_dir), json::Field("dataDir", &Project::data_dir),
      json::Field("runsDir", &Project::runs_dir), json::Field("sourceKind", &Project::source_kind),
      json::Field("actions", &Project::actions, json::kOmitEmpty),
      json::Field("services", &Project::services, json::kOmitEmpty),
      json::Field("catalogId", &Project::catalog_id, json::kOmitEmpty),
      json::Field("catalogVersion", &Project::catalog_version, json::kOmitEmpty),
      json::Field("installedAt", &Project::installed_at));
};

Result<Project> PublicProject(handle::Runtime& rt, const store::ProjectRecord& row);

struct LoadedProject {
  Project project;
  ProjectSpec spec;
  store::ProjectRecord row;
};
// Refuses a project whose operation journal is still pending.
Result<LoadedProject> LoadProjectSpec(handle::Runtime& rt, const Context& ctx, std::string_view id);

Result<Project> GetProject(handle::Runtime& rt, const Context& ctx, std::string_view id);
// Ordered by id; the first unreadable project fails the whole list.
Result<std::vector<Project>> ListProjects(handle::Runtime& rt, const Context& ctx);
Result<Adapter> GetProjectAdapter(handle::Runtime& rt, const Context& ctx, std::string_view id);
// Validates, then replaces only the adapter of the stored specification.
Result<Adapter> UpdateProjectAdapter(handle::Runtime& rt, const Context& ctx, std::string_view id,
                                     const Adapter& adapter);

}  // namespace pluvo::runtime::records

// The requests and answers of the project lifecycle operations.
//
//   CreateWorkspaceProjectRequest req{.name = "夜市", .description = "短剧"};
//   PLUVO_ASSIGN_OR_RETURN(projects::Project p, service.CreateProject(ctx, "", req));
//   PLUVO_ASSIGN_OR_RETURN(ProjectChange c, service.ArchiveProject(ctx, p.id));
//   if (!c.changed) { /* no such project: the HTTP layer answers 404 */ }
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "packages/base/json_record.h"
#include "packages/mcp/project_records.h"
#include "services/server/internal/service/projects/project.h"

namespace pluvo::service::projects {

struct CreateWorkspaceProjectRequest {
  std::string name;
  std::string description;
  // Refused when not blank: new projects always live in the managed directory.
  std::string project_dir;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &CreateWorkspaceProjectRequest::name),
                      json::Field("description", &CreateWorkspaceProjectRequest::description),
                      json::Field("projectDir", &CreateWorkspaceProjectRequest::project_dir));
};

struct UpdateWorkspaceProjectRequest {
  std::string name;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &UpdateWorkspaceProjectRequest::name));
};

// The outcome of a state change: changed is true only when the operation changed and
// re-read the project; false means there was no such project or nothing to do, and the
// record is then empty.
struct ProjectChange {
  Project project;
  bool changed = false;
};

// The listing the project tools of the MCP package answer as well.
using ProjectList = mcp::ProjectList;

// A listing already encoded: its JSON is written into an answer from where it is kept,
// without a copy.
struct EncodedProjectList {
  std::shared_ptr<const std::string> json;
};

// The listing as an answer shows it: the workspace, database and project directories left
// out.
void LeaveOutServerPaths(Project& project);
void LeaveOutServerPaths(ProjectList& list);

}  // namespace pluvo::service::projects

namespace pluvo::json {

template <>
struct Codec<service::projects::EncodedProjectList> {
  static void Write(Writer& w, const service::projects::EncodedProjectList& v) {
    w.SplicedJSON(v.json);
  }
};

}  // namespace pluvo::json

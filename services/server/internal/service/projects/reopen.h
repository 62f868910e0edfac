// ProjectReopener: registers a complete project directory that already exists on disk as
// a project of the workspace again. Creation never takes an existing directory; reopening
// is how a user brings one in. A project registered this way keeps the stored default
// storage mode, so it is read-only: it can be viewed, previewed and exported, and every
// change is refused with ErrLegacyProjectReadOnly. A directory that is already registered
// with the same project comes back as it is stored, writable or not.
//
//   ProjectReopener reopener(core);
//   PLUVO_ASSIGN_OR_RETURN(ProjectReopenResult r, reopener.ReopenProject(ctx, "/videos/夜市"));
//   r.project.read_only;   // true for a newly registered directory
//
// The service lock is held exclusively only around the registration and the document
// count; the checks of the directory run without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/projects/project.h"
#include "services/server/internal/service/projects/project_service_core.h"

namespace pluvo::service::projects {

// Inside a project's metadata directory while an import into it has not finished.
inline constexpr std::string_view kImportPendingMarker = "import-pending";

// What rebuilding a project's asset catalog found. Reopening rebuilds nothing, so its
// report is always empty.
struct RebuildReport {
  int64_t records = 0;
  int64_t folders = 0;
  int64_t links = 0;
  std::vector<std::string> issues;
  std::vector<std::string> unresolved_links;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("records", &RebuildReport::records),
      json::Field("folders", &RebuildReport::folders), json::Field("links", &RebuildReport::links),
      json::Field("issues", &RebuildReport::issues),
      json::Field("unresolvedLinks", &RebuildReport::unresolved_links));
};

struct ProjectReopenResult {
  Project project;  // with its document count
  RebuildReport assets;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("project", &ProjectReopenResult::project),
                      json::Field("assets", &ProjectReopenResult::assets));
};

class ProjectReopener {
 public:
  explicit ProjectReopener(std::shared_ptr<const ProjectServiceCore> core);

  [[nodiscard]] ProjectReopener ForAccount(std::string_view account_id) const;

  // dir must be absolute (domain::ErrInvalidCatalogData otherwise). Refused: a missing
  // directory, a file or link in its place (the confined root's errors), a directory with
  // an unfinished import (domain::ErrCatalogConflict), an incomplete project directory
  // (ReadExistingManifest's errors), and a directory or id registered differently or in
  // the trash (domain::ErrCatalogConflict). When the documents cannot be counted the error
  // is returned and the registration stays.
  [[nodiscard]] Result<ProjectReopenResult> ReopenProject(const Context& ctx,
                                                          std::string_view dir) const;

 private:
  std::shared_ptr<const ProjectServiceCore> core_;
};

}  // namespace pluvo::service::projects

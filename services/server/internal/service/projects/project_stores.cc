/*
 * Encodes a store's listing on top of its own virtual list methods, so a store that does not
 * override ListProjectsJSON still answers it, and the first error on the way is returned
 * unchanged.
 */
#include "services/server/internal/service/projects/project_stores.h"

#include <memory>
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::service::projects {

Result<EncodedProjectList> ProjectLifecycleStore::ListProjectsJSON(
    const Context& ctx, std::string_view status, bool without_server_paths) const {
  status = strings::TrimSpace(status);
  Result<ProjectList> list = status.empty() ? ListProjects(ctx) : ListProjectsByStatus(ctx, status);
  if (!list.ok()) return list.error();
  // Must come before the encoding: afterwards the paths would be part of the text.
  if (without_server_paths) LeaveOutServerPaths(*list);
  Result<std::string> encoded = json::MarshalChecked(*list);
  if (!encoded.ok()) return encoded.error();
  return EncodedProjectList{std::make_shared<const std::string>(std::move(encoded).value())};
}

}  // namespace pluvo::service::projects

/*
 * Forwards each call to a LifecycleService held by value, adding no locking, caching or error
 * wrapping of its own.
 */
#include "services/server/internal/service/projects/lifecycle_service_core.h"

#include <utility>

namespace pluvo::service::projects {

// The core keeps its own copy of the service, so it may outlive the caller's; copies still share
// one lock.
std::shared_ptr<const ProjectServiceCore> LifecycleServiceCore::Wrap(LifecycleService service) {
  return std::make_shared<const LifecycleServiceCore>(std::move(service));
}

LifecycleServiceCore::LifecycleServiceCore(LifecycleService service)
    : service_(std::move(service)) {}

Error LifecycleServiceCore::RequireProjectWritable(const Context& ctx, std::string_view id) const {
  return service_.RequireProjectWritable(ctx, id);
}

// Takes no lock here: the caller must already hold lock().
Result<std::vector<documentrecords::WorkspaceDocument>> LifecycleServiceCore::LoadProjectDocuments(
    const Context& ctx, std::string_view project_id) const {
  return service_.LoadProjectDocuments(ctx, project_id);
}

// The result owns its bound service and does not depend on this core's lifetime.
std::shared_ptr<const ProjectServiceCore> LifecycleServiceCore::ForAccount(
    std::string_view account_id) const {
  return Wrap(service_.ForAccount(account_id));
}

}  // namespace pluvo::service::projects

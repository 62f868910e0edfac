// The project stores over the project services of the workspace: the lifecycle service
// with the metadata operations as ProjectStore, the configuration service as
// ProjectConfigStore and the brief service as ProjectBriefStore. ForAccount binds every
// service a store holds to the account, so an account-bound request never reaches another
// account's projects.
//
//   auto core = service::projects::LifecycleServiceCore::Wrap(lifecycle);
//   auto metadata = service::projects::ProjectMetadataOperations(core);
//   auto store = NewServiceProjectStore(lifecycle, metadata);
//   Projects projects = NewProjects(store, platform::id::RandomID);
#pragma once

#include <memory>

#include "services/server/internal/http/projects/stores.h"
#include "services/server/internal/service/projects/brief_service.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/metadata_operations.h"

namespace pluvo::http::projects {

[[nodiscard]] std::shared_ptr<ProjectStore> NewServiceProjectStore(
    service::projects::LifecycleService lifecycle,
    service::projects::ProjectMetadataOperations metadata);

[[nodiscard]] std::shared_ptr<ProjectConfigStore> NewServiceProjectConfigStore(
    service::projects::ProjectConfigService configs);

[[nodiscard]] std::shared_ptr<ProjectBriefStore> NewServiceProjectBriefStore(
    service::projects::ProjectBriefService briefs);

}  // namespace pluvo::http::projects

/*
 * Builds a workspace from the bottom up: paths and directories, then databases, then repositories,
 * then the state service, with later steps resting on earlier ones. Closing releases the service
 * before the databases. The skill services are assembled on request from the open store and
 * settings database, and OpenForSkills asks for them when its caller came without a registry.
 */
#include "services/server/internal/mcpservers/workspace/resources.h"

#include <string>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/strings.h"
#include "services/server/internal/config/environment.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/service/promptpacks/service.h"
#include "services/server/internal/service/workspacepaths/layout.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::mcpservers::workspace {

// Callers that arrive during the first close block in call_once until it is done, so close_result_
// is complete before anyone reads it.
Error Resources::Close() {
  std::call_once(close_once_, [this] {
    // The service goes first because its repositories work on the workspace database. An error
    // here does not skip closing the databases, and Join keeps both errors.
    Error store_err = service::workspacestate::Close(store_.get());
    Error db_err = repository::resources::CloseDatabaseResources(databases_);
    close_result_ = Join(store_err, db_err);
  });
  return close_result_;
}

SkillServiceSet Resources::SkillServices() const {
  std::string pack_dir;
  if (store_) {
    // A path that cannot be resolved is not reported: pack_dir just stays empty.
    Result<service::workspacepaths::WorkspacePaths> paths =
        service::workspacepaths::ResolveWorkspacePaths(store_->Dir());
    if (paths.ok()) pack_dir = strings::TrimSpaceCopy(paths->PackFilesDir());
  }
  std::shared_ptr<repository::packs::PackRepository> packs;
  if (databases_ && databases_->settings_db) {
    packs = std::make_shared<repository::packs::PackRepository>(databases_->settings_db);
  }
  // The registry and the pack catalog below share this one store, so both draw on the same packs.
  auto store = std::make_shared<service::promptpacks::PromptPackService>(std::move(packs), Error(),
                                                                         pack_dir);
  auto skills = std::make_shared<service::skill::Registry>(service::skill::NewRegistry(store));
  std::shared_ptr<const service::projectpackscope::ProjectConfigStore> configs;
  if (store_ && store_->Projects()) {
    configs = service::projectpackscope::NewProjectConfigStore(store_->Projects()->Config());
  }
  auto scopes = std::make_shared<service::projectpackscope::Service>(
      std::move(configs), service::projectpackscope::NewPackCatalog(store));
  return SkillServiceSet{.skills = std::move(skills), .scopes = std::move(scopes)};
}

Error Close(const std::shared_ptr<Resources>& resources) {
  return resources ? resources->Close() : Error();
}

Result<std::shared_ptr<Resources>> Open(std::string_view workspace_dir, bool with_settings,
                                        const std::vector<config::DatabaseConfig>& databases) {
  PLUVO_ASSIGN_OR_RETURN(service::workspacepaths::WorkspacePaths paths,
                         service::workspacepaths::ResolveWorkspacePaths(workspace_dir));
  PLUVO_TRY(service::workspacepaths::EnsureWorkspaceLayout(workspace_dir));
  const std::string settings_path = with_settings ? paths.SettingsDatabasePath() : "";
  config::DatabaseConfig database;
  // Just the first entry is read, and it is normalized before any database is opened, so a bad
  // configuration fails with nothing to close.
  if (!databases.empty()) {
    PLUVO_ASSIGN_OR_RETURN(database, config::NormalizeDatabaseConfig(databases.front()));
  } else {
    PLUVO_ASSIGN_OR_RETURN(database, config::DatabaseFromEnvironment({}, ProcessEnv()));
  }
  PLUVO_ASSIGN_OR_RETURN(
      std::shared_ptr<repository::resources::DatabaseResources> opened,
      repository::resources::OpenDatabaseResourcesWithOptions(
          Context::Background(), paths.DatabasePath(), settings_path, {.database = database}));
  // workspace_db has to be read here, before opened is moved into the Resources below.
  repository::resources::WorkspaceRepositories repos =
      repository::resources::NewWorkspaceRepositoriesAt(opened->workspace_db, paths.root);
  std::shared_ptr<service::workspacestate::Service> store =
      service::workspacestate::NewService(Context::Background(), paths.root, Error(), repos);
  auto resources = std::make_shared<Resources>(store, std::move(opened));
  // The Resources exists before this check, so a failed start releases the service and the
  // databases through the same Close.
  Error init = store ? store->InitErr() : Error("workspace state service is nil");
  if (!init) return resources;
  return Join(init, resources->Close());
}

Result<std::shared_ptr<Resources>> OpenForSkills(
    std::string_view workspace_dir, const std::vector<config::DatabaseConfig>& databases,
    SkillServiceSet* services) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Resources> resources,
                         Open(workspace_dir, services->skills == nullptr, databases));
  // Given a registry but no resolver, this is skipped and scopes stays null. Given a resolver but
  // no registry, the registry is built and the caller's resolver is kept.
  if (!services->skills) {
    SkillServiceSet built = resources->SkillServices();
    services->skills = built.skills;
    if (!services->scopes) services->scopes = built.scopes;
  }
  return resources;
}

}  // namespace pluvo::mcpservers::workspace

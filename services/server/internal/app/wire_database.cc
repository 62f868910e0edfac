// Module database: the workspace and its storage locations, the databases opened (and
// upgraded) through the resources, the repository bags over their handles, and the
// workspace service, which recovers interrupted deletions and projects found on disk.
#include <future>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/platform/secretbox/key_source.h"
#include "services/server/internal/repository/agents/session_journal_repository.h"
#include "services/server/internal/repository/projects/hosted_record_repository.h"
#include "services/server/internal/service/projects/project_record_store.h"
#include "services/server/internal/service/workspacepaths/layout.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacestate/deployment_identity.h"
#include "services/server/internal/service/workspacestate/filesystem_recovery.h"

namespace pluvo::app {

namespace {

struct SettingsRepositoriesInput {
  std::shared_ptr<const platform::secretbox::SecretBox> box;
  Error error;
};

// The API keys are sealed with a key kept outside the workspace; when it cannot be had the
// key store refuses its operations with the reason, and everything else still starts.
SettingsRepositoriesInput SettingsBox(bool web_mode) {
  Result<std::shared_ptr<const platform::secretbox::SecretBox>> box =
      platform::secretbox::LoadSecretBox({.web_target = web_mode});
  if (!box.ok()) {
    Log().Warn("api key encryption key is unavailable", {{"error", box.error()}});
    return {nullptr, box.error()};
  }
  return {*box, Error()};
}

std::string SettingsDatabasePath(const Config& config,
                                 const service::workspacepaths::WorkspacePaths& paths) {
  std::string path = strings::TrimSpaceCopy(config.settings_db_path);
  return path.empty() ? paths.SettingsDatabasePath() : path;
}

}  // namespace

std::shared_ptr<repository::resources::StagedDatabaseFiles> StageDatabaseFiles(
    const Config& config) {
  Result<service::workspacepaths::WorkspacePaths> paths =
      service::workspacepaths::ResolveWorkspacePaths(config.workspace_dir);
  if (!paths.ok()) return nullptr;
  Result<std::string> settings = paths->OwnedPath(SettingsDatabasePath(config, *paths));
  if (!settings.ok()) return nullptr;
  // The directories are the layout's, made as the module makes them; it reports a failure.
  if (service::workspacepaths::EnsureWorkspaceDirectories(paths->root)) return nullptr;
  return repository::resources::StageDatabaseFiles(paths->DatabasePath(), *settings,
                                                   config.database);
}

Error ApplicationAssembly::WireDatabase(const Context& ctx, const kernel::ModuleContext& module) {
  PLUVO_ASSIGN_OR_RETURN(workspace_paths,
                         service::workspacepaths::ResolveWorkspacePaths(config.workspace_dir));
  config.workspace_dir = workspace_paths.root;

  PLUVO_ASSIGN_OR_RETURN(settings_db_path,
                         workspace_paths.OwnedPath(SettingsDatabasePath(config, workspace_paths)));

  std::string media = strings::TrimSpaceCopy(config.media_dir);
  if (media.empty()) media = filepath::Join(workspace_paths.root, "library");
  PLUVO_ASSIGN_OR_RETURN(media_dir, platform::fsutil::CanonicalPath(media));

  // What a first start creates with syncs of its own and the databases do not need (the key
  // that seals the API keys, the workspace's library layout and manifest) is made beside
  // opening the databases; a later start only reads them.
  std::future<SettingsRepositoriesInput> box_pending = std::async(
      std::launch::async, [web_mode = config.web_mode] { return SettingsBox(web_mode); });
  std::future<Error> files_pending;
  database_err = service::workspacepaths::EnsureWorkspaceDirectories(config.workspace_dir);
  // The projects directory is listed while the databases open; the workspace state's
  // recovery, which needs both, then only takes the listing.
  std::shared_ptr<service::workspacestate::ProjectsDirListing> listed;
  if (!database_err) {
    listed = std::make_shared<service::workspacestate::ProjectsDirListing>(config.workspace_dir);
    files_pending = std::async(std::launch::async, [dir = config.workspace_dir] {
      return service::workspacepaths::EnsureWorkspaceFiles(dir);
    });
    Result<std::shared_ptr<repository::resources::DatabaseResources>> opened =
        repository::resources::OpenDatabaseResourcesWithOptions(
            ctx, workspace_paths.DatabasePath(), settings_db_path,
            {.database = config.database,
             .progress = config.database_progress,
             .staged = std::move(config.staged_databases)});
    // The layout comes first, as when it was made before the open.
    if (Error files = files_pending.get()) {
      if (opened.ok()) repository::resources::CloseDatabaseResources(*opened).Ignore();
      database_err = files;
    } else if (opened.ok()) {
      databases = *opened;
    } else {
      database_err = opened.error();
    }
  }
  SettingsRepositoriesInput box = box_pending.get();
  if (database_err) return database_err;

  std::shared_ptr<repository::resources::DatabaseResources> resources = databases;
  PLUVO_TRY(OwnApplicationResource(module, "databases", [resources](const Context&) {
    return repository::resources::CloseDatabaseResources(resources);
  }));

  workspace_repos = repository::resources::NewWorkspaceRepositories(databases->workspace_db);
  if (databases->settings_db) {
    settings_repos =
        repository::resources::NewSettingsRepositories(databases->settings_db, box.box, box.error);
  }

  // A hosted deployment on PostgreSQL is the whole database, whatever this instance's path.
  std::shared_ptr<const service::projects::ProjectRecordStore> project_records;
  // The chat journals too, so that every instance replays every session.
  std::shared_ptr<const repository::agents::SessionJournalRepository> session_journals;
  if (config.web_mode && databases->workspace_db->dialect().engine() == sqldb::Engine::kPostgres) {
    auto hosted = std::make_shared<const repository::projects::HostedRecordRepository>(
        databases->workspace_db);
    PLUVO_TRY(
        service::workspacestate::AdoptDeploymentWorkspaceID(ctx, config.workspace_dir, *hosted)
            .error());
    project_records = std::make_shared<const service::projects::ProjectRecordStore>(hosted);
    session_journals = std::make_shared<const repository::agents::SessionJournalRepository>(
        databases->workspace_db);
  }
  workspace_state = service::workspacestate::NewService(
      ctx, config.workspace_dir, Error(), workspace_repos,
      service::workspacestate::RecoveryStart::kOnBegin, std::move(listed),
      std::move(project_records), std::move(session_journals));
  std::shared_ptr<service::workspacestate::Service> state = workspace_state;
  PLUVO_TRY(OwnApplicationResource(module, "workspace-buffers", [state](const Context&) {
    return service::workspacestate::Close(state.get());
  }));
  return state->InitErr();
}

}  // namespace pluvo::app

// Module database: the workspace and its storage locations, the databases opened (and
// upgraded) through the resources, the repository bags over their handles, and the
// workspace service, which recovers interrupted deletions and projects found on disk.
#include <algorithm>
#include <chrono>
#include <future>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/database_watch.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/start_refusal.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/platform/secretbox/key_source.h"
#include "services/server/internal/repository/agents/session_journal_repository.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/projects/hosted_record_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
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

// The first pause before another attempt to reach the database of a hosted deployment,
// and the longest the pause grows to: the start goes on within seconds of its return.
constexpr std::chrono::milliseconds kFirstDatabaseRetry{250};
constexpr std::chrono::milliseconds kLongestDatabaseRetry{2000};
// The settings row holding the deployment's secrets key check value.
constexpr char kSecretsKeyCheckSetting[] = "secrets.key_check.v1";

// Opens the databases; in a hosted deployment a PostgreSQL server that cannot be reached
// yet is waited for, with a growing pause, and the wait is reported with its cause. A
// refused login or database ends the start with its line.
Result<std::shared_ptr<repository::resources::DatabaseResources>> OpenDatabases(
    const Context& ctx, const ApplicationAssembly& assembly, const std::string& settings_db_path,
    repository::resources::DatabaseOpenOptions options) {
  const std::string workspace = assembly.workspace_paths.DatabasePath();
  Result<std::shared_ptr<repository::resources::DatabaseResources>> opened =
      repository::resources::OpenDatabaseResourcesWithOptions(ctx, workspace, settings_db_path,
                                                              options);
  std::chrono::milliseconds pause = kFirstDatabaseRetry;
  bool waited = false;
  while (assembly.config.web_mode && !opened.ok() &&
         (Is(opened.error(), repository::kErrPostgresUnreachable) ||
          repository::IsDatabaseUnavailable(opened.error()))) {
    if (!waited) Log().Warn("database unavailable; waiting for it", {{"error", opened.error()}});
    waited = true;
    if (assembly.report_start_wait) {
      assembly.report_start_wait(repository::NewDatabaseUnavailableError(opened.error()));
    }
    if (ctx.WaitFor(pause)) return ctx.Err();
    pause = std::min(pause * 2, kLongestDatabaseRetry);
    options.staged = nullptr;  // a PostgreSQL open stages nothing; the files went first
    opened = repository::resources::OpenDatabaseResourcesWithOptions(ctx, workspace,
                                                                     settings_db_path, options);
  }
  if (waited && assembly.report_start_wait) assembly.report_start_wait(Error());
  if (waited && opened.ok()) Log().Info("database available; the start goes on");
  if (!opened.ok() && Is(opened.error(), repository::kErrPostgresRefused)) {
    return RefuseStart(opened.error().Message(), opened.error());
  }
  // A database file the open refused stays refused for as long as the server runs: health
  // names why, so that it reads apart from a start that is only slow.
  if (!opened.ok() && !ctx.Done() && !assembly.config.web_mode &&
      !Is(opened.error(), repository::kErrPostgresUnreachable)) {
    return repository::NewDatabaseRefusedError(opened.error());
  }
  return opened;
}

// Every instance of a hosted deployment must seal and open the stored secrets with one key:
// the first start keeps a check value of its key in the database, and an instance started
// with another key refuses to start instead of sealing secrets the others cannot open.
Error CheckSecretsKey(const Context& ctx, const SettingsRepositoriesInput& box,
                      repository::settings::AppSettingRepository& settings) {
  // The key source's reasons name the variable.
  if (!box.box) return RefuseStart(box.error.Message(), box.error);
  const std::string mine = box.box->KeyCheckValue();
  PLUVO_ASSIGN_OR_RETURN(std::string kept,
                         settings.KeepFirstAppSetting(ctx, kSecretsKeyCheckSetting, mine));
  if (!crypto::TokenEqual(kept, mine)) {
    return RefuseStart(
        Sprintf("%s is not the key this deployment's stored secrets are sealed "
                "with; start every instance with the same key",
                platform::secretbox::kSecretsKeyVariable));
  }
  return Error();
}

// The watch of a hosted deployment's database, over a pool of one connection of its own.
Result<std::shared_ptr<DatabaseWatch>> NewDatabaseWatch(
    const Context& ctx, const repository::resources::DatabaseResources& resources) {
  config::DatabaseConfig probe = *resources.postgres;
  probe.max_open_conns = 1;
  probe.max_idle_conns = 1;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, repository::OpenPostgres(ctx, probe));
  return std::make_shared<DatabaseWatch>(std::move(db), resources.pools());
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

  PLUVO_ASSIGN_OR_RETURN(const std::string settings_db_path,
                         workspace_paths.OwnedPath(SettingsDatabasePath(config, workspace_paths)));

  std::string media = strings::TrimSpaceCopy(config.media_dir);
  if (media.empty()) media = filepath::Join(workspace_paths.root, "library");
  PLUVO_ASSIGN_OR_RETURN(media_dir, platform::fsutil::CanonicalPath(media));

  // What a first start creates with syncs of its own and the databases do not need (the key
  // that seals the API keys, the workspace's library layout and manifest) is made beside
  // opening the databases; a later start only reads them.
  std::future<SettingsRepositoriesInput> box_pending =
      StartAsync([web_mode = config.web_mode] { return SettingsBox(web_mode); });
  std::future<Error> files_pending;
  database_err = service::workspacepaths::EnsureWorkspaceDirectories(config.workspace_dir);
  // The projects directory is listed while the databases open; the workspace state's
  // recovery, which needs both, then only takes the listing.
  std::shared_ptr<service::workspacestate::ProjectsDirListing> listed;
  if (!database_err) {
    listed = std::make_shared<service::workspacestate::ProjectsDirListing>(config.workspace_dir);
    files_pending = StartAsync([dir = config.workspace_dir] {
      return service::workspacepaths::EnsureWorkspaceFiles(dir);
    });
    Result<std::shared_ptr<repository::resources::DatabaseResources>> opened =
        OpenDatabases(ctx, *this, settings_db_path,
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

  workspace_repos = repository::resources::NewWorkspaceRepositoriesAt(databases->workspace_db,
                                                                      config.workspace_dir);
  if (databases->settings_db) {
    settings_repos =
        repository::resources::NewSettingsRepositories(databases->settings_db, box.box, box.error);
  }
  if (config.web_mode && settings_repos.app_settings) {
    PLUVO_TRY(CheckSecretsKey(ctx, box, *settings_repos.app_settings));
  }
  if (config.web_mode && databases->postgres) {
    PLUVO_ASSIGN_OR_RETURN(database_watch, NewDatabaseWatch(ctx, *databases));
    std::shared_ptr<sqldb::DB> probe = database_watch->ProbePool();
    PLUVO_TRY(OwnApplicationResource(module, "database-watch",
                                     [probe](const Context&) { return probe->Close(); }));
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

// A workspace for the archive crash test, opened the same way by the test and by the
// process it kills: the workspace database on SQLite, a media library with the project
// "active-db", the task store, the durable plug-in runtime with the fake studio plug-in,
// and a started coordinator that saves results into that library. Downloads are admitted
// from loopback only, where the test's CDN runs.
//
//   PLUVO_ASSIGN_OR_RETURN(auto ws, OpenCrashWorkspace(dir, package_dir));
//   ws->coordinator->ProjectTask(ctx, task_id);
//   PLUVO_TRY(ws->Close());
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationplugins/store.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/scope_location.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/runtime_adapter.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/media_assets_testing.h"

namespace pluvo::service::generation::execution::testing {

// Used as the id, the name and the directory of the one project.
inline constexpr char kCrashProject[] = "active-db";

// Holds what a test needs after opening. Members are destroyed in reverse order, so even without
// Close the coordinator goes before the runtime, and the database handle goes last.
struct CrashWorkspace {
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<tasks::Service> tasks;
  std::shared_ptr<generationplugins::Runtime> runtime;
  std::unique_ptr<GenerationCoordinator> coordinator;

  // Shuts down from the top: work is drained first, then the coordinator and runtime are dropped
  // while the database is still open. The background context sets no time limit, so this waits for
  // jobs in flight. Call it once, since the coordinator is null afterwards.
  Error Close() {
    Error err = coordinator->Close(Context::Background());
    coordinator.reset();
    runtime.reset();
    // The database is closed even when the coordinator failed to close, and both errors are
    // reported.
    return Join(err, db->Close());
  }
};

// Must be repeatable, because the same directory is opened again after the kill: existing
// directories are accepted, the manifest is written anew with the same content, and a project row
// already there is kept.
inline Error PrepareCrashWorkspaceFiles(const std::string& dir,
                                        repository::projects::WorkspaceRepository& projects) {
  const Context ctx = Context::Background();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(dir));
  PLUVO_TRY(root.MkdirAll("workspace/library", 0755));
  // Can be opened only now, because the call above creates the directory.
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot workspace, ConfinedRoot::Open(dir + "/workspace"));
  PLUVO_TRY(workspace.WriteFile("media.workspace.json",
                                R"({"schemaVersion":2,"workspaceId":"ws-1","name":"W",)"
                                R"("createdAt":"2024-05-01T08:00:00Z"})"));
  Result<repository::projects::WorkspaceProjectModel> existing =
      projects.GetProject(ctx, kCrashProject);
  if (existing.ok()) return Error();
  // Only a missing record leads to the insert. Any other error is returned, so a failed read is
  // not taken for an absent project.
  if (!repository::IsRecordNotFound(existing.error())) return existing.error();
  repository::projects::WorkspaceProjectModel row;
  row.id = kCrashProject;
  row.name = kCrashProject;
  row.relative_dir = kCrashProject;
  // For a dir of "/tmp/x" this is "/tmp/x/workspace/projects/active-db"; the directory itself is
  // not created here.
  row.project_dir = dir + "/workspace/projects/" + kCrashProject;
  row.storage_mode = std::string(repository::projects::kStorageModeDocumentDB);
  return projects.UpsertProject(ctx, row);
}

// Builds from the bottom up: schema, project row, media library, plug-in runtime, then the
// coordinator. A step that fails returns its error at once, and the half-built workspace is
// released with ws.
inline Result<std::unique_ptr<CrashWorkspace>> OpenCrashWorkspace(const std::string& dir,
                                                                  const std::string& package_dir) {
  const Context ctx = Context::Background();
  auto ws = std::make_unique<CrashWorkspace>();
  PLUVO_ASSIGN_OR_RETURN(ws->db, repository::OpenSQLite(ctx, dir + "/app.db"));
  // Has to come before the project row, which is read and written in these tables.
  PLUVO_TRY(repository::EnsureWorkspaceSchema(ctx, *ws->db));
  auto projects = std::make_shared<repository::projects::WorkspaceRepository>(ws->db);
  PLUVO_TRY(PrepareCrashWorkspaceFiles(dir, *projects));

  const std::string root = dir + "/workspace";
  // Captures the shared pointer by value, so the repository lives as long as any copy of this
  // lookup does.
  assetcatalog::ProjectLookup lookup = [projects](const Context& c, std::string_view id) {
    return projects->GetProject(c, id);
  };
  auto media =
      std::make_shared<media::MediaAssets>(media::MediaAssets::NewMediaAssetsFromRepository(
          std::make_shared<repository::media::MediaAssetRepository>(ws->db), root + "/library",
          root, projects, Error()));
  // Scope locations and project reads use the same lookup, so both see the same project rows.
  media->SetLibrary(std::make_shared<assetcatalog::Library>(assetcatalog::LibraryOptions{
      .root = root,
      .db = ws->db,
      .locate = assetcatalog::WorkspaceScopeLocation(root, root + "/library", lookup),
      .project = lookup}));
  media::MediaAssetsTestAccess::AdmitDownloadAddresses(
      *media, [](std::string_view address) { return address == "127.0.0.1"; });

  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<repository::generationplugins::Store> store,
                         repository::generationplugins::Store::Open(
                             ws->db, dir + "/.quorvel-pluvo/generation-plugins.lock"));
  generationplugins::testing::FakeStudioPackage package(package_dir);
  PLUVO_ASSIGN_OR_RETURN(generationengine::Plugin plugin, package.Plugin());
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<generationplugins::Runtime> runtime,
      generationplugins::Runtime::NewDurable(store, [store] { return store->Close(); },
                                             std::chrono::milliseconds(20), {plugin}));
  // Becomes a shared pointer here because the adapter below holds the runtime together with ws.
  ws->runtime = std::move(runtime);

  ws->tasks = std::make_shared<tasks::Service>(
      std::make_shared<repository::generationstore::GenerationTaskRepository>(ws->db));
  // The coordinator gets the same task service that ws exposes, so a test reads tasks through the
  // service the coordinator writes with.
  ws->coordinator = std::make_unique<GenerationCoordinator>(
      CoordinatorDependencies{.store = ws->tasks, .media_assets = media});
  // Install comes before Start, which fails while no runtime is installed.
  ws->coordinator->Install(std::make_shared<RuntimeAdapter>(ws->runtime), Error());
  PLUVO_TRY(ws->coordinator->Start(ctx));
  return ws;
}

}  // namespace pluvo::service::generation::execution::testing

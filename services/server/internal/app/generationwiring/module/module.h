// The generation module: the one place where the studio's generation services are put
// together. The application's kernel modules use it in three steps, then run its worker:
//
//   std::shared_ptr<Module> generation = NewModule(inputs);          // generation-services
//   Error unavailable = generation->OpenHost(host_options, host_deps);  // plugins
//   Error still = generation->StartPlugins(ctx);                     // generation-start
//   NewWorker(generation->PendingTasks(), 0s, 0).Run(app_ctx);       // workers
//
// Opening or starting the plug-in host never fails the application: its error stays in
// PluginError, generation through plug-ins answers it, and the rest of the studio works.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/artifacts/store.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/app/generationwiring/module/pending_worker.h"
#include "services/server/internal/app/generationwiring/plugins/host.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/notification_repository.h"
#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/repository/media/project_asset_repository.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/tasks/notification_broker.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/project_assets.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app::generationwiring::module {

// The directory of generated artifacts and the execution store's lock, below the
// workspace's hidden data directory.
inline constexpr char kDataDirName[] = ".quorvel-pluvo";
inline constexpr char kArtifactDirName[] = "generation-artifacts";
inline constexpr char kExecutionLockName[] = "generation-plugins.lock";
// The largest single artifact (200 MiB).
inline constexpr int64_t kMaxArtifactBytes = int64_t{200} << 20;

// "generation plugin initialization failed; existing data retained": what a panic while
// the host opens leaves in PluginError.
const Error& ErrPluginInitializationFailed();

// What NewModule builds the services from. Every repository may be missing; the services
// then carry why as their initialisation error.
struct ModuleInputs {
  bool web_mode = false;
  std::string workspace_dir;
  std::string media_dir;  // may be empty
  std::string ffmpeg_path;
  std::string tool_dir;       // where media tools are looked up
  std::string thumbnail_dir;  // the workspace's image thumbnail cache
  // Shared by the task and notification services; their defaults when empty.
  service::generation::tasks::IDGenerator id_generator;
  std::shared_ptr<repository::generationstore::GenerationPreferenceRepository> preferences;
  std::shared_ptr<repository::generationstore::GenerationPreferenceRepository> project_preferences;
  std::shared_ptr<repository::generationstore::GenerationNotificationRepository> notifications;
  // Beside other instances: tells them of every notification event published here.
  service::generation::tasks::NotificationAnnounceFunc announce_notification;
  std::shared_ptr<repository::generationstore::GenerationTaskRepository> tasks;
  std::shared_ptr<repository::media::MediaAssetRepository> media_assets;
  std::shared_ptr<repository::generationstore::GenerationListAssetRepository> list_assets;
  std::shared_ptr<repository::media::ProjectAssetRepository> project_assets;
  std::shared_ptr<repository::projects::WorkspaceRepository> workspace;
  // Makes the asset library the media facade saves through, given the facade. Called before
  // the facade is copied, because every copy (the generation service keeps several) holds
  // the library it had when copied; the library's storage may be configured later.
  std::function<std::shared_ptr<const service::assetcatalog::Library>(
      std::shared_ptr<const service::media::MediaAssets>)>
      library;
  Error settings_err;
  Error workspace_err;
  // Asked whether a provider is enabled.
  std::shared_ptr<const service::settings::Settings> settings;
  std::shared_ptr<service::generation::core::CredentialReader> credentials;
  // The workspace's documents, which generation reads and checks selections against.
  std::shared_ptr<const service::documents::Service> documents;
  std::shared_ptr<service::generation::core::WorkspaceAdmission> admission;
  // The maker account's credential source; may be absent.
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> quorvel_credentials;
  // Several instances on one database: the leases of the synchronous runs each one runs.
  std::shared_ptr<generationengine::tasks::TaskLeases> sync_run_leases;
};

struct HostOptions {
  std::string workspace_dir;
  plugins::Options providers;
};

struct HostDependencies {
  plugins::Dependencies providers;
  // Beside other instances: where the artifact store shares its entries with them.
  std::shared_ptr<generationengine::artifacts::EntryMirror> artifact_mirror;
  std::shared_ptr<sqldb::Handle> db;
  Error settings_err;
  Error workspace_err;
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  // Opens the artifact store and the plug-in host and installs them, or the error that
  // kept them from opening, into the generation service. Call once; returns PluginError.
  Error OpenHost(HostOptions options, HostDependencies deps);
  // Starts execution, and with it the plug-in runtime, unless PluginError is set already;
  // returns PluginError.
  Error StartPlugins(const Context& ctx);
  // Closes the plug-in runtime (which releases the execution store's lock) and the
  // artifact store.
  Error Close(const Context& ctx);

  // The generation service as the worker's source of pending tasks. While PluginError is
  // set the polls project nothing: the tasks' executions belong to a host that opened
  // elsewhere (or to none), and projecting them here would mark them unavailable.
  [[nodiscard]] std::shared_ptr<PendingGeneration> PendingTasks() const;

  [[nodiscard]] bool web_mode() const { return web_mode_; }

  std::optional<service::generation::preferences::Service> Preferences;
  std::shared_ptr<const service::generation::tasks::Notifications> Notifications;
  std::shared_ptr<service::generation::tasks::Service> Tasks;
  std::shared_ptr<service::media::MediaAssets> MediaAssets;
  std::optional<service::generation::lists::GenerationListAssetService> ListAssets;
  std::shared_ptr<service::imagepreview::Service> Thumbnails;
  std::shared_ptr<service::generation::core::GenerationService> Service;
  std::shared_ptr<const service::media::ProjectAssets> ProjectAssets;
  std::shared_ptr<generationengine::artifacts::Store> Artifacts;
  std::shared_ptr<service::generationplugins::Runtime> Plugins;
  Error PluginError;

 private:
  friend std::shared_ptr<Module> NewModule(ModuleInputs inputs);

  Error OpenHostSteps(HostOptions& options, HostDependencies& deps);
  Error BindOnlineAccount(plugins::OnlineProviderConfig& online);

  bool web_mode_ = false;
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> quorvel_credentials_;
  Error settings_err_;
  Error workspace_err_;
};

// Builds every generation service that does not need the plug-in host; never fails:
// construction errors stay inside the services as their initialisation errors.
[[nodiscard]] std::shared_ptr<Module> NewModule(ModuleInputs inputs);

}  // namespace pluvo::app::generationwiring::module

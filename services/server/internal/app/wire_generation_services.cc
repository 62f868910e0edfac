// Module generation-services: the generation module's services that need no plug-in host
// (preferences, notifications, tasks, the media facade, list assets, thumbnails, the
// generation service and project assets), behind the runtime manager's
// workspace admission and with the online account's credential source.
#include <memory>
#include <utility>

#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generation_admission.h"
#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/instance_task_leases.h"
#include "services/server/internal/app/own_resource.h"
#include "services/server/internal/app/runtimemodule/extensions.h"
#include "services/server/internal/app/runtimemodule/module.h"
#include "services/server/internal/app/workspace_library.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/generation/tasks/shared_notifications.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {

Error ApplicationAssembly::WireGenerationServices(const Context&,
                                                  const kernel::ModuleContext& module) {
  namespace gm = generationwiring::module;
  gm::ModuleInputs inputs{
      .web_mode = config.web_mode,
      .workspace_dir = workspace_paths.root,
      .media_dir = media_dir,
      .ffmpeg_path = config.ffmpeg_path,
      .tool_dir = config.ffmpeg_bin_dir,
      .thumbnail_dir = workspace_paths.ImageThumbnailCacheDir(),
      .preferences = settings_repos.generation_preferences,
      .project_preferences = workspace_repos.project_generation_preferences,
      .notifications = workspace_repos.generation_notifications,
      .tasks = workspace_repos.generation_tasks,
      .media_assets = workspace_repos.media_assets,
      .list_assets = workspace_repos.generation_list_assets,
      .project_assets = workspace_repos.project_assets,
      .workspace = workspace_repos.workspace,
      .settings_err = settings_repos.db ? Error() : Error("settings database is unavailable"),
      .workspace_err = database_err,
      .settings = runtime_module ? runtime_module->Settings : nullptr,
      // The extensions' own source: the online provider needs its operation ids and its web
      // generation ability, which the agent's adapter leaves out.
      .quorvel_credentials = runtimemodule::QuorvelCredentials(config.runtime_extensions),
  };
  // Weak: generation must not keep the runtime manager alive; once it is gone every request
  // is refused as unavailable.
  std::weak_ptr<service::runtimemanager::Manager> manager =
      runtime_module ? runtime_module->Manager : nullptr;
  inputs.admission = std::make_shared<GenerationAdmission>(
      [manager](const Context& ctx) -> Result<service::generation::core::WorkspaceLease> {
        std::shared_ptr<service::runtimemanager::Manager> held = manager.lock();
        return service::runtimemanager::BeginWorkspaceAdmission(held.get(), ctx);
      });
  if (std::shared_ptr<service::agentapp::SharedRunLeases> leases = InstanceLeases()) {
    inputs.sync_run_leases = std::make_shared<InstanceTaskLeases>(std::move(leases));
  }
  if (runtime_module && runtime_module->Credentials) {
    inputs.credentials = std::make_shared<
        service::generation::catalog::CredentialReaderOver<service::credentials::Service>>(
        runtime_module->Credentials);
  }
  if (workspace_state) inputs.documents = workspace_state->Documents();
  if (databases && databases->workspace_db) {
    inputs.library = [this](std::shared_ptr<const service::media::MediaAssets> media) {
      library = NewWorkspaceLibrary(*this, std::move(media));
      return std::shared_ptr<const service::assetcatalog::Library>(library);
    };
  }
  // Beside other instances, each tells the others of its notification events and hands
  // theirs to its own streams.
  std::shared_ptr<service::generation::tasks::NotificationAnnouncer> announcer;
  if (SharedDeployment() && workspace_repos.generation_notifications) {
    PLUVO_ASSIGN_OR_RETURN(std::string instance, InstanceName());
    announcer = std::make_shared<service::generation::tasks::NotificationAnnouncer>(
        workspace_repos.db, instance);
    inputs.announce_notification =
        [announcer](const service::generation::tasks::GenerationNotificationEvent& e) {
          announcer->Announce(e);
        };
  }
  generation_module = gm::NewModule(std::move(inputs));
  if (announcer) {
    PLUVO_ASSIGN_OR_RETURN(std::string instance, InstanceName());
    PLUVO_ASSIGN_OR_RETURN(sqldb::PostgresConnParams params,
                           repository::internal::PostgresSessionParams(config.database.dsn));
    PLUVO_ASSIGN_OR_RETURN(
        std::shared_ptr<service::generation::tasks::NotificationReceiver> receiver,
        service::generation::tasks::NotificationReceiver::Start(std::move(params), instance,
                                                                generation_module->Notifications));
    PLUVO_TRY(OwnApplicationResource(module, "notification-event-relay",
                                     [receiver, announcer](const Context&) mutable {
                                       receiver.reset();  // stops listening first
                                       announcer.reset();
                                       return Error();
                                     }));
  }
  // What media work is left running after an answer ends before the module's services go.
  std::shared_ptr<const service::media::MediaAssets> media = generation_module->MediaAssets;
  return OwnApplicationResource(module, "media-background-work", [media](const Context&) {
    media->CloseBackgroundWork();
    return Error();
  });
}

}  // namespace pluvo::app

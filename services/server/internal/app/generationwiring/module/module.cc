/*
 * Assembles the generation services from their repositories, then attaches the plug-in host in a
 * separate step, so that a host that cannot open leaves the services in place. Construction
 * follows dependency order and ends with the generation service, which receives most of the
 * others. Opening the host fills the provider options piece by piece and moves them into the
 * runtime; a failure on the way, thrown or returned, ends up in PluginError. Starting and polling
 * check that field first, so it acts as the switch for all plug-in work. Closing goes the other
 * way round, runtime before artifact store.
 */
#include "services/server/internal/app/generationwiring/module/module.h"

#include <exception>
#include <utility>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/log.h"
#include "services/server/internal/app/generationwiring/webtransport/quorvel_plugin_credentials.h"
#include "services/server/internal/app/generationwiring/webtransport/web_generation_client.h"
#include "services/server/internal/app/generationwiring/webtransport/web_generation_lease.h"
#include "services/server/internal/service/generation/catalog/configuration.h"
#include "services/server/internal/service/generation/lists/library_list_stores.h"

namespace pluvo::app::generationwiring::module {
namespace {

namespace core = service::generation::core;
namespace gtasks = service::generation::tasks;
namespace lists = service::generation::lists;

// The join of the two database errors; nothing when both opened.
Error DatabaseErrors(const Error& settings_err, const Error& workspace_err) {
  // An Error tests true when it holds a failure, so with one side empty the other is returned as
  // it is, and two empty sides give an empty result.
  if (!settings_err) return workspace_err;
  if (!workspace_err) return settings_err;
  return Join(settings_err, workspace_err);
}

// The database error takes precedence over the missing repository: with "database is gone" and no
// repository the result is "database is gone", and missing_text appears only when the database
// opened. With neither, the empty Error means the service is usable.
Error InitError(const Error& database_err, bool missing, const char* missing_text) {
  if (database_err) return database_err;
  if (missing) return Error(missing_text);
  return Error();
}

}  // namespace

const Error& ErrPluginInitializationFailed() {
  static const Error err = Sentinel(
      "generation plugin initialization failed; existing data retained", ErrorKind::kInternal);
  return err;
}

std::shared_ptr<Module> NewModule(ModuleInputs in) {
  auto m = std::make_shared<Module>();
  m->web_mode_ = in.web_mode;
  m->quorvel_credentials_ = in.quorvel_credentials;
  m->settings_err_ = in.settings_err;
  m->workspace_err_ = in.workspace_err;

  // A null repository leaves its optional empty. One empty optional is enough to put the whole
  // preference service into its error state, and it is the one service here that fails on either
  // database's error; the others look at the workspace error alone.
  std::optional<repository::generationstore::GenerationPreferenceRepository> global, projects;
  if (in.preferences) global = *in.preferences;
  if (in.project_preferences) projects = *in.project_preferences;
  m->Preferences.emplace(
      global, projects,
      InitError(DatabaseErrors(in.settings_err, in.workspace_err), !global || !projects,
                "generation preference repository is nil"));

  // The id generator is copied here and again for the tasks; moving it into the first service
  // would leave the second without one.
  m->Notifications = std::make_shared<const gtasks::Notifications>(
      in.notifications,
      InitError(in.workspace_err, !in.notifications, "generation notification repository is nil"),
      in.id_generator, in.announce_notification);
  m->Tasks = std::make_shared<gtasks::Service>(
      in.tasks, InitError(in.workspace_err, !in.tasks, "generation task repository is nil"),
      in.id_generator, in.workspace_dir);

  // Made before the media assets, which receive this same instance for their image previews.
  m->Thumbnails = service::imagepreview::NewService(in.thumbnail_dir, /*max_dimension=*/960,
                                                    /*jpeg_quality=*/80);
  m->Thumbnails->RemoveInterruptedWrites();
  m->MediaAssets = std::make_shared<service::media::MediaAssets>(
      service::media::MediaAssets::NewMediaAssetsFromRepository(
          in.media_assets, in.media_dir, in.workspace_dir, in.workspace, in.workspace_err,
          {.ffmpeg_path = in.ffmpeg_path,
           .ffmpeg_dir = in.tool_dir,
           .image_previews = m->Thumbnails}));
  m->MediaAssets->RemoveInterruptedPosterWrites();
  std::shared_ptr<const service::assetcatalog::Library> library;
  // The facade and the library need each other, so the facade is made first and given its library
  // afterwards. This has to stay above the list store and the generation service, which are both
  // built from *m->MediaAssets.
  if (in.library) {
    library = in.library(m->MediaAssets);
    m->MediaAssets->SetLibrary(library);
  }

  // Both list stores stay null when their repository is missing. No text of their own is made up
  // for that; the list service is told of the workspace error only.
  std::shared_ptr<lists::GenerationListAssetStore> list_store;
  if (in.list_assets)
    list_store = std::make_shared<lists::RepositoryListAssetStore>(in.list_assets);
  std::shared_ptr<const lists::GenerationListProjectStore> list_projects;
  if (in.workspace)
    list_projects = std::make_shared<lists::WorkspaceProjectListStore>(*in.workspace);
  m->ListAssets.emplace(std::move(list_store),
                        std::make_shared<lists::MediaAssetsListStore>(*m->MediaAssets),
                        std::move(list_projects), in.workspace_err);

  // Without settings the policy stays null. With them, the function holds a shared pointer to the
  // settings and asks them on each call, so the answer is not frozen at construction.
  std::shared_ptr<const core::GenerationPolicy> policy;
  if (std::shared_ptr<const service::settings::Settings> settings = in.settings) {
    policy = std::make_shared<service::generation::catalog::FunctionPolicy>(
        [settings](std::string_view provider) {
          return settings->GenerationProviderEnabled(provider);
        });
  }
  // The directory comes from the facade instead of in.media_dir, so that project assets and media
  // assets agree on one place.
  m->ProjectAssets = service::media::ProjectAssets::NewProjectAssetsFromRepository(
      in.project_assets, m->MediaAssets->MediaDir(), in.workspace, in.workspace_err);
  // Last, because its collaborators are built above. The plug-in runtime, the artifact store and
  // the operation opener are not among them: OpenHost supplies those later through setters.
  m->Service = std::make_shared<core::GenerationService>(
      core::NewGenerationService({.policy = std::move(policy),
                                  .credentials = in.credentials,
                                  .tasks = m->Tasks,
                                  .media_assets = *m->MediaAssets,
                                  .preferences = *m->Preferences,
                                  .notifications = m->Notifications,
                                  .list_assets = *m->ListAssets,
                                  .admission = in.admission,
                                  .project_assets = m->ProjectAssets,
                                  .documents = in.documents,
                                  .sync_run_leases = in.sync_run_leases}));
  return m;
}

// Both arguments are taken by value because the steps write into the options and move the
// providers out. An exception becomes the fixed sentinel, and its own text goes to the log alone.
Error Module::OpenHost(HostOptions options, HostDependencies deps) {
  try {
    PluginError = OpenHostSteps(options, deps);
  } catch (const std::exception& e) {
    PluginError = ErrPluginInitializationFailed();
    Log().Error("generation plugin initialization panic isolated", {{"panic", e.what()}});
  } catch (...) {
    PluginError = ErrPluginInitializationFailed();
    Log().Error("generation plugin initialization panic isolated", {{"panic", "unknown panic"}});
  }
  // Exactly once per opening, whatever happened above: execution keeps the error as its
  // installation error, so generation answers it instead of hanging.
  if (Service) Service->SetGenerationPlugins(Plugins, PluginError);
  return PluginError;
}

// The early returns leave Plugins null, while an artifact store that is already open stays in
// Artifacts for Close to release.
Error Module::OpenHostSteps(HostOptions& options, HostDependencies& deps) {
  if (quorvel_credentials_) PLUVO_TRY(BindOnlineAccount(options.providers.quorvel.config));

  const std::string data_dir = filepath::Join(options.workspace_dir, kDataDirName);
  Result<std::unique_ptr<generationengine::artifacts::Store>> artifacts =
      generationengine::artifacts::Store::Open(filepath::Join(data_dir, kArtifactDirName),
                                               kMaxArtifactBytes, deps.artifact_mirror);
  Error artifact_err;
  // A failure is kept, not returned at once, so that the service still gets its (then null) store
  // and the error can be joined with those of the databases. The sink goes to the shared options
  // and to the online provider's own config, which are separate fields.
  if (artifacts.ok()) {
    Artifacts = std::move(artifacts).value();
    options.providers.artifacts = Artifacts->Sink();
    options.providers.quorvel.config.artifacts = options.providers.artifacts;
  } else {
    artifact_err = artifacts.error();
  }
  if (Service) Service->SetArtifactStore(Artifacts);

  // Checked before the lock path is set and the runtime is made, so a failed database leaves no
  // lock file behind.
  PLUVO_TRY(Join(DatabaseErrors(deps.settings_err, deps.workspace_err), artifact_err));

  options.providers.db = deps.db;
  options.providers.lock_file = filepath::Join(data_dir, kExecutionLockName);
  if (Service) {
    // Weak, because the service is itself given the runtime: a strong pointer in a callback of
    // that runtime could tie the two into a cycle. Locking it keeps the service alive for the
    // length of one call.
    std::weak_ptr<core::GenerationService> service = Service;
    options.providers.resolve_inputs =
        [service](const Context& ctx, const generationengine::ModelRoute& route,
                  const generationengine::Request& request) -> Result<generationengine::Request> {
      std::shared_ptr<core::GenerationService> held = service.lock();
      if (!held) return Error("generation service is closed", ErrorKind::kUnavailable);
      return held->ResolvePluginInputs(ctx, route, request);
    };
  }
  if ((web_mode_ || quorvel_credentials_) && Tasks) {
    std::shared_ptr<gtasks::Service> tasks = Tasks;
    options.providers.bind_execution_context = [tasks](const Context& ctx,
                                                       const std::string& execution_id) {
      return tasks->BindExecutionContext(ctx, execution_id);
    };
  }
  // Moves the options away, so each field has to be set above this line. The runtime is stored
  // even beside an error, which OpenHost then records.
  auto [runtime, err] = plugins::New(std::move(options.providers), std::move(deps.providers));
  Plugins = std::move(runtime);
  return err;
}

// Outside web mode only the credentials are bound, and the caller's client and catalog settings
// stay untouched.
Error Module::BindOnlineAccount(plugins::OnlineProviderConfig& online) {
  online.credentials = webtransport::NewQuorvelCredentials(quorvel_credentials_);
  if (!web_mode_) return Error();
  // Sending web requests is a second interface that an account source may implement; the cast
  // finds it on the same object, or gives null when the source has only credentials.
  auto web = std::dynamic_pointer_cast<service::generation::core::QuorvelWebGeneration>(
      quorvel_credentials_);
  if (!web) {
    return Error("web target account source cannot send web generation requests",
                 ErrorKind::kUnavailable);
  }
  PLUVO_ASSIGN_OR_RETURN(httpclient::Client client,
                         webtransport::WebGenerationClient(online.base_url, web, {}));
  online.client = std::move(client);
  // The provider's calls of an operation carry its execution, not the browser's cookie:
  // execution opens the operation's lease while the submitting request is still at hand.
  if (Service) {
    Service->SetOperationOpener(webtransport::WebGenerationLeaseOpener(
        std::dynamic_pointer_cast<service::generation::core::QuorvelWebGenerationPreparation>(
            quorvel_credentials_)));
  }
  online.remote_catalog_enabled = true;
  online.public_catalog = true;
  return Error();
}

Error Module::StartPlugins(const Context& ctx) {
  // A failed start is kept as well, so a later call returns that error without trying again, and
  // the pending polls stop.
  if (!PluginError && Service) PluginError = Service->StartGenerationPlugins(ctx);
  return PluginError;
}

Error Module::Close(const Context& ctx) {
  Error closed;
  // The runtime goes first because its providers write through the artifact store's sink. The
  // store is closed even when that fails, and both errors are returned.
  if (Service && Plugins) closed = Service->CloseGenerationPlugins(ctx);
  if (Artifacts) closed = Join(closed, Artifacts->Close());
  return closed;
}

namespace {

// The pending tasks in the order the task store hands them out (those listed least
// recently first, so tasks whose projection changes nothing cannot starve newer ones),
// each brought up to date with its execution, at most five at once.
class ServicePendingGeneration final : public PendingGeneration {
 public:
  explicit ServicePendingGeneration(std::weak_ptr<const Module> module)
      : module_(std::move(module)) {}

  Error PollPendingGenerationTasks(const Context& ctx, int64_t limit) override;

 private:
  std::weak_ptr<const Module> module_;
};

}  // namespace

Error ServicePendingGeneration::PollPendingGenerationTasks(const Context& ctx, int64_t limit) {
  // The lock holds the module for the whole poll, which keeps the two references below valid. A
  // module that is gone, incomplete or without a working host counts as nothing to do, not as a
  // failure.
  std::shared_ptr<const Module> module = module_.lock();
  if (!module || !module->Service || !module->Tasks || module->PluginError) return Error();
  const std::shared_ptr<core::GenerationService>& service = module->Service;
  const std::shared_ptr<gtasks::Service>& tasks = module->Tasks;
  // The listing's failure is the poll's, so the worker reports it.
  PLUVO_ASSIGN_OR_RETURN(std::vector<gtasks::GenerationTaskRecord> pending,
                         tasks->ListPending(limit));
  const service::generation::execution::GenerationCoordinator& execution = service->Execution();
  // The callback captures by reference and is valid only during this call. How a single task fares
  // does not change the poll's result.
  service::generation::execution::ProjectPendingTasks(
      ctx, pending,
      [&execution, &ctx](const std::string& task_id) { execution.ProjectTask(ctx, task_id); });
  return Error();
}

std::shared_ptr<PendingGeneration> Module::PendingTasks() const {
  // Works only on a Module owned by a shared_ptr, as NewModule returns it; otherwise the weak
  // pointer is empty and the polls do nothing.
  return std::make_shared<ServicePendingGeneration>(weak_from_this());
}

}  // namespace pluvo::app::generationwiring::module

// Construction, wiring, account views and pass-throughs of the generation service.
#include "services/server/internal/service/generation/core/generation_service.h"

#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/document_sources.h"
#include "services/server/internal/service/generation/core/media_sources.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/execution/runtime_adapter.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/transcripts/media_assets_transcript_media.h"
#include "services/server/internal/service/generation/transcripts/transcripts.h"
#include "services/server/internal/service/generation/voicepreview/packaged.h"

namespace pluvo::service::generation::core {

const Error& ErrGenerationConversationChanged() { return execution::ErrConversationChanged(); }

namespace {

// Execution saves completed results, studio transcripts and inline references into the
// service's media library (an account view into its account's) and tells the service's
// notifications about its tasks.
execution::CoordinatorDependencies ExecutionDependencies(
    const GenerationServiceDependencies& deps) {
  execution::CoordinatorDependencies out{
      .store = deps.tasks,
      .notifications = execution::NotificationsOf(deps.notifications),
      .sync_run_leases = deps.sync_run_leases};
  if (deps.media_assets) {
    // The copy is what the lambda below captures, so the binder stays valid after deps has been
    // moved from. Without a media library this whole block is skipped and the four members keep
    // their defaults.
    media::MediaAssets media = *deps.media_assets;
    out.media_assets = std::make_shared<const media::MediaAssets>(media);
    out.transcripts = std::make_shared<const transcripts::Transcripts>(
        transcripts::MediaAssetsTranscriptMedia(media));
    out.inline_references = MediaInlineReferences(media);
    // Captures the library as it was given, not the inline references built above, so the
    // references for an account are derived through that account's own media view.
    out.bind_inline_references = [media](std::string_view account_id) {
      return MediaInlineReferences(media.ForAccount(account_id));
    };
  }
  return out;
}

}  // namespace

// Members are initialised before the body runs, so ExecutionDependencies reads deps while it is
// still whole. It takes copies of the shared pointers and of the media library; the body then
// moves the same members into the fields. Moving anything out of deps ahead of this point would
// leave the coordinator without it.
GenerationService::GenerationService(GenerationServiceDependencies deps)
    : fields_(std::make_shared<Fields>(deps.tasks, ExecutionDependencies(deps))) {
  Fields& f = *fields_;
  f.settings = std::move(deps.policy);
  f.credentials = std::move(deps.credentials);
  f.media_assets = std::move(deps.media_assets);
  f.generation_preferences = std::move(deps.preferences);
  f.workspace_admission = std::move(deps.admission);
  f.project_assets = std::move(deps.project_assets);
  if (deps.list_assets) {
    // The resolver has to be set before the next statement, which moves the component into a
    // pointer to const where it can no longer be changed.
    deps.list_assets->SetCatalogResolver(std::move(deps.list_catalog));
    f.list_assets =
        std::make_shared<const lists::GenerationListAssetService>(std::move(*deps.list_assets));
  }
  f.voice_previews = std::make_shared<const voicepreview::Service>(
      std::make_shared<const voicepreview::Store>(voicepreview::PackagedVoicePreviews()));
  // Built after settings, credentials and voice previews are in place, because it takes their
  // current values. Plug-ins are different: the lambda holds the shared plug-in holder and asks it
  // on demand, so a runtime installed later by SetGenerationPlugins is seen without rebuilding the
  // catalog. Capturing the holder rather than the fields also avoids a cycle, since the fields own
  // the catalog.
  f.catalog = std::make_shared<const catalog::CatalogViews>(
      [plugins = f.plugins] { return plugins->Get(); },
      catalog::Configuration{.policy = f.settings, .credentials = f.credentials}, f.voice_previews);
  if (f.generation_tasks) {
    // Weak: the task service must not keep the fields it reports to alive.
    std::weak_ptr<Fields> weak = fields_;
    // A successful lock keeps the fields alive until HandleTaskTerminal returns. Once the last
    // copy of the service is gone the lock yields null and the event is dropped.
    f.generation_tasks->SetTaskTerminalListener([weak](const tasks::GenerationTaskRecord& task) {
      if (std::shared_ptr<Fields> fields = weak.lock()) fields->execution.HandleTaskTerminal(task);
    });
  }
  if (std::shared_ptr<const tasks::Notifications> notifications = std::move(deps.notifications)) {
    f.generation_notifications = notifications;
    if (f.generation_tasks) {
      // These two listeners hold the notifications strongly, unlike the terminal listener above:
      // they capture only that object and not the fields, so the fields are still released with
      // the last copy of the service.
      f.generation_tasks->SetTaskStartedListener(
          [notifications](const tasks::GenerationTaskRecord& task) {
            notifications->AnnounceTaskStarted(task);
          });
      f.generation_tasks->SetTaskCompletionListener(
          [notifications](const tasks::GenerationTaskRecord& task) {
            notifications->AnnounceTaskCompletion(task);
          });
    }
  }
  // Documents are bound first because BindSelectedAssets builds over the collaborators present
  // when it runs, and the resources that selections are checked against come from here.
  BindDocuments(std::move(deps.documents), std::move(deps.document_source));
  BindSelectedAssets();
}

GenerationService NewGenerationService(GenerationServiceDependencies deps) {
  return GenerationService(std::move(deps));
}

// --- Wiring of later start-up steps ----------------------------------------------------------

void GenerationService::SetPromptReferenceLibrary(
    std::shared_ptr<inputs::PromptSource> prompt_references) {
  // Replaces the pointer in this set of fields only. An account view made earlier has its own copy
  // of the fields and keeps the library it was created with, which is why wiring comes before
  // requests.
  fields_->prompt_references = std::move(prompt_references);
}

bool GenerationService::HasPromptReferenceLibrary() const {
  return fields_->prompt_references != nullptr;
}
bool GenerationService::HasProjectWriteGuard() const {
  // An empty std::function converts to false, so setting an empty guard counts as having none.
  return static_cast<bool>(fields_->project_write_guard);
}

void GenerationService::SetProjectWriteGuard(ProjectWriteGuard guard) {
  fields_->project_write_guard = guard;
  fields_->execution.SetProjectWriteGuard(std::move(guard));
  // The selected-asset component was built in the constructor, before this guard existed. It is
  // rebuilt so that it works over the collaborators as they are now.
  BindSelectedAssets();
}

void GenerationService::SetArtifactStore(
    std::shared_ptr<generationengine::artifacts::Store> artifacts) {
  fields_->artifact_store = artifacts;
  fields_->execution.SetArtifactStore(std::move(artifacts));
}

void GenerationService::SetOperationOpener(execution::GenerationCoordinator::OperationOpener open) {
  fields_->execution.SetOperationOpener(std::move(open));
}

void GenerationService::SetGenerationPlugins(std::shared_ptr<generationplugins::Runtime> runtime,
                                             Error installation_error) {
  Fields& f = *fields_;
  {
    // Runtime and error change together under the lock, so a reader that takes the same mutex
    // cannot see a new runtime with an old error. Both are copied here because they are used again
    // below, and the inner scope releases the lock before the coordinator is called.
    std::unique_lock lock(f.plugins->mu);
    f.plugins->runtime = runtime;
    f.plugins->error = installation_error;
  }
  // The runtime outlives nothing of the service: the resolver holds the fields weakly so the
  // runtime, which the fields hold, does not keep them alive in a cycle.
  std::weak_ptr<Fields> weak = fields_;
  execution::InputResolver resolve =
      [weak](const Context& ctx, const generationengine::ModelRoute& route,
             const generationengine::Request& request) -> Result<generationengine::Request> {
    std::shared_ptr<Fields> fields = weak.lock();
    if (!fields) return Errorf("generation service is closed");
    // Wraps the locked fields in a temporary service through the private constructor. It shares
    // the same collaborators and keeps them alive until the inputs are resolved.
    return GenerationService(std::move(fields)).ResolvePluginInputs(ctx, route, request);
  };
  // A null runtime is passed on as a null adapter rather than wrapped, so the coordinator can tell
  // that nothing is installed and has the installation error beside it.
  f.execution.Install(runtime ? std::make_shared<execution::RuntimeAdapter>(runtime) : nullptr,
                      std::move(installation_error), std::move(resolve));
}

Error GenerationService::StartGenerationPlugins(const Context& ctx) const {
  return fields_->execution.Start(ctx);
}

Error GenerationService::CloseGenerationPlugins(const Context& ctx) const {
  return fields_->execution.Close(ctx);
}

// --- Account views ---------------------------------------------------------------------------

GenerationService GenerationService::ForAccount(std::string_view account_id) const {
  // Copies the fields, so pointers such as the plug-in holder and the catalog stay shared with
  // this service. The steps below replace the members that must be bound to the account; this
  // service's own fields are left untouched.
  auto view = std::make_shared<Fields>(*fields_);
  view->account_id = std::string(account_id);
  if (view->media_assets) view->media_assets = view->media_assets->ForAccount(account_id);
  if (view->generation_tasks) {
    view->generation_tasks =
        std::make_shared<tasks::Service>(view->generation_tasks->ForAccount(account_id));
  }
  if (view->generation_preferences) {
    view->generation_preferences = view->generation_preferences->ForAccount(account_id);
  }
  if (view->generation_notifications) {
    view->generation_notifications = std::make_shared<const tasks::Notifications>(
        view->generation_notifications->ForAccount(account_id));
  }
  view->execution = fields_->execution.ForAccount(account_id);
  // Only a source that knows about accounts is rebound. Another kind of source, or none at all,
  // makes the cast null and the copied pointer stays as it is.
  if (auto* documents = dynamic_cast<const AccountDocumentSource*>(view->documents.get())) {
    view->documents = documents->ForAccount(account_id);
  }
  view->project_assets = nullptr;
  return GenerationService(std::move(view));
}

GenerationService GenerationService::ForContext(const Context& ctx) const {
  std::string account = domain::AccountID(ctx);
  // Returning a copy of this service means that an account view asked with a context that has no
  // account stays bound to its own account.
  if (account.empty()) return *this;
  return ForAccount(account);
}

const std::string& GenerationService::account_id() const { return fields_->account_id; }

const catalog::CatalogViews& GenerationService::Catalog() const { return *fields_->catalog; }

// The reference points into the fields. Taken from a temporary account view it dangles once that
// view is destroyed, so keep the view in a variable while using it.
const execution::GenerationCoordinator& GenerationService::Execution() const {
  return fields_->execution;
}

catalog::PluginView GenerationService::Plugins() const {
  catalog::InstalledPlugins installed = fields_->plugins->Get();
  return catalog::PluginView(std::move(installed.runtime), std::move(installed.installation_error));
}

// --- Pass-throughs ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kVideoPreferenceSuffix = ":video";

// The scope without the video flavour: the place whose projects a preference write touches.
std::string_view PreferencePlace(std::string_view scope_id) {
  std::string_view place = strings::TrimSpace(scope_id);
  // The strict size test leaves a bare ":video" whole instead of reducing it to an empty place.
  // The suffix is removed once: " studio:video " is trimmed and becomes "studio", while
  // "studio:video:video" becomes "studio:video".
  if (place.size() > kVideoPreferenceSuffix.size() && place.ends_with(kVideoPreferenceSuffix)) {
    place.remove_suffix(kVideoPreferenceSuffix.size());
  }
  return place;
}

// Whether the preference service keeps rows for the scope: studio or agent, or a project.
bool IsPreferenceScope(std::string_view scope_id) {
  // Testing the place rather than the raw id lets both flavours through: "agent:video" is reduced
  // to "agent" and accepted. Any other place must yield a project id.
  const std::string_view place = PreferencePlace(scope_id);
  return place == "studio" || place == "agent" ||
         !scope::GenerationProjectIDFromScopeID(place).empty();
}

}  // namespace

Result<std::string> GenerationService::PreferenceScopeForSession(
    const Context& ctx, std::string_view session_id) const {
  std::string scope_id = scope::ScopeIDForSessionID(session_id);
  if (!AccountMode()) return scope_id;
  if (IsPreferenceScope(scope_id)) {
    // Another account's project has no preferences here, not empty ones.
    PLUVO_TRY(RequireScopeVisible(PreferencePlace(scope_id)));
    // The visibility check used the bare place, but the full scope is returned, so a ":video"
    // ending still selects the video preferences.
    return scope_id;
  }
  // A signed-in account's conversations each live in one of its projects: a conversation id
  // names the preferences of that scope.
  if (!fields_->generation_tasks) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<tasks::GenerationConversationRecord> conversation,
      fields_->generation_tasks->GetConversation(ctx, strings::TrimSpace(session_id)));
  // An unknown conversation and one whose scope holds no preferences give the same not-found
  // answer.
  if (!conversation || !IsPreferenceScope(conversation->scope_id)) {
    return domain::generationrecords::WrapError(domain::generationrecords::kErrorKindNotFound,
                                                Errorf("generation session not found"));
  }
  scope_id = conversation->scope_id;
  // The kind picks the flavour: a "video" conversation stored under "studio" gives "studio:video",
  // and one of another kind gives "studio".
  if (conversation->kind == "video") scope_id += kVideoPreferenceSuffix;
  return scope_id;
}

Result<domain::generationrecords::GenerationPreferenceRecord>
GenerationService::GetGenerationPreference(const Context& ctx, std::string_view scope_id) const {
  if (!fields_->generation_preferences) return Errorf("generation preference service is nil");
  return fields_->generation_preferences->GetPreference(ctx, scope_id);
}

Result<domain::generationrecords::GenerationPreferenceRecord>
GenerationService::UpdateGenerationPreference(
    const Context& ctx,
    const domain::generationrecords::UpdateGenerationPreferenceRequest& update) const {
  // The video preferences of a project are that project's too.
  PLUVO_TRY(RequireProjectWrite("", PreferencePlace(update.scope_id), ""));
  // Tested after the write rule, so a refused caller gets the refusal even when there is no
  // preference service. The upsert then receives the full scope id, keeping video preferences
  // apart from the others of the same place.
  if (!fields_->generation_preferences) return Errorf("generation preference service is nil");
  return fields_->generation_preferences->UpsertPreference(
      ctx, update.scope_id, update.family_ids, update.route_ids, update.version_ids,
      update.route_params, update.style_preset_id);
}

std::pair<domain::generationrecords::GenerationPreferenceRecord, bool>
GenerationService::GenerationPreferenceForProject(const Context& ctx,
                                                  std::string_view project_id) const {
  // A missing service is reported as "not found" with an empty record, because this signature has
  // no room for an error.
  if (!fields_->generation_preferences) return {{}, false};
  return fields_->generation_preferences->ForProject(ctx, project_id);
}

Result<int64_t> GenerationService::CountActiveGenerationTasks(const Context& ctx) const {
  // A moved-from service has null fields, so this must be tested before the task service is
  // reached through them.
  if (!fields_) return Errorf("generation service is nil");
  if (!fields_->generation_tasks) return Errorf("generation task service is nil");
  return fields_->generation_tasks->CountActive(ctx);
}

}  // namespace pluvo::service::generation::core

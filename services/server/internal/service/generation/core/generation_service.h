// GenerationService: the one entry for generation requests. It runs nothing itself: it checks
// who may write, holds the workspace admission, resolves a request's inputs, finds and checks
// the route, and hands the work to the execution coordinator, which stores and runs the task.
// The application wires it once, before requests arrive; a request that carries an account
// works on the account view of the service (ForAccount), which shares every collaborator
// through that collaborator's own account view.
//
//   GenerationService service = NewGenerationService({.policy = policy, .tasks = tasks});
//   service.SetProjectWriteGuard(guard);
//   service.SetGenerationPlugins(runtime, open_err);
//   PLUVO_TRY(service.StartGenerationPlugins(ctx));
//   PLUVO_ASSIGN_OR_RETURN(GenerationMessageResponse queued,
//                          service.CreateGenerationMessage(ctx, message));
//
// Copies share one set of collaborators. What exists when the service is built is given to
// it then; the setters install what later start-up steps make (plug-ins, prompt references,
// the write guard), before any request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/artifacts/store.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/tasks/store.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"
#include "services/server/internal/domain/generationrecords/preview_bodies.h"
#include "services/server/internal/domain/generationrecords/storyboard_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/generation/catalog/catalog_views.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/generation/core/multimodal_request.h"
#include "services/server/internal/service/generation/core/service_records.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/request_from_message.h"
#include "services/server/internal/service/generation/execution/text_stream.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"
#include "services/server/internal/service/generation/inputs/prompt_source.h"
#include "services/server/internal/service/generation/inputs/reference_resolver.h"
#include "services/server/internal/service/generation/lists/list_asset_service.h"
#include "services/server/internal/service/generation/preferences/service.h"
#include "services/server/internal/service/generation/selected/selected_generation_assets.h"
#include "services/server/internal/service/generation/tasks/notification_broker.h"
#include "services/server/internal/service/generation/tasks/notifications.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/text/completion.h"
#include "services/server/internal/service/generation/voicepreview/service.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/project_assets.h"

namespace pluvo::service::generation::core {

// The coordinator's "生成会话正在删除或已经改变，请重新选择会话", the same value, so callers
// of the service test for it without reaching into execution.
const Error& ErrGenerationConversationChanged();

// The provider request of a message; shared with task retry and text streams.
using execution::GenerationRequestFromMessage;

// What the service is built over. Any member may be missing; the operations that need it then
// fail with their own "unavailable" or "nil" errors.
struct GenerationServiceDependencies {
  std::shared_ptr<const GenerationPolicy> policy;
  std::shared_ptr<CredentialReader> credentials;
  std::shared_ptr<tasks::Service> tasks;
  std::optional<media::MediaAssets> media_assets;
  std::optional<preferences::Service> preferences;
  // Also announces the tasks' starts and completions.
  std::shared_ptr<const tasks::Notifications> notifications;
  // The list component with the catalog resolver it uses.
  std::optional<lists::GenerationListAssetService> list_assets;
  tasks::ScopeResolver list_catalog = tasks::NoCatalogResolver();
  // Without one, admission always succeeds.
  std::shared_ptr<WorkspaceAdmission> admission;
  std::shared_ptr<const media::ProjectAssets> project_assets;
  // The document service: the source of the documents requests name (bound per account) and
  // the resources that selections are checked against. A document_source replaces it as the
  // source only.
  std::shared_ptr<const documents::Service> documents;
  std::shared_ptr<inputs::DocumentSource> document_source;
  // Several instances on one store: the leases of the synchronous runs each instance runs.
  std::shared_ptr<generationengine::tasks::TaskLeases> sync_run_leases;
};

class GenerationService {
 public:
  // Refuses writes into a project; an empty project id passes. The context carries the
  // account of the view that asks, whose projects are the ones it may see.
  using ProjectWriteGuard = std::function<Error(const Context& ctx, std::string_view project_id)>;

  explicit GenerationService(GenerationServiceDependencies deps);

  // --- Wiring of later start-up steps (assembly only) ---------------------------------------
  // The prompt library is built by a start-up step after the service.
  void SetPromptReferenceLibrary(std::shared_ptr<inputs::PromptSource> prompt_references);
  void SetProjectWriteGuard(ProjectWriteGuard guard);
  bool HasPromptReferenceLibrary() const;
  bool HasProjectWriteGuard() const;
  void SetArtifactStore(std::shared_ptr<generationengine::artifacts::Store> artifacts);
  // What execution opens for each operation before it is sent (see GenerationCoordinator).
  void SetOperationOpener(execution::GenerationCoordinator::OperationOpener open);
  // The plug-in runtime (null: not installed), or the error that kept it from opening, with
  // this service's plug-in input resolution.
  void SetGenerationPlugins(std::shared_ptr<generationplugins::Runtime> runtime,
                            Error installation_error);
  [[nodiscard]] Error StartGenerationPlugins(const Context& ctx) const;
  [[nodiscard]] Error CloseGenerationPlugins(const Context& ctx) const;

  // --- Account views ------------------------------------------------------------------------
  // A copy bound to the account: account views of the media library, tasks, preferences,
  // notifications, coordinator and document service, and no project reference assets.
  [[nodiscard]] GenerationService ForAccount(std::string_view account_id) const;
  // The account view of the context's account; the service itself without one.
  [[nodiscard]] GenerationService ForContext(const Context& ctx) const;
  [[nodiscard]] const std::string& account_id() const;
  [[nodiscard]] bool AccountMode() const { return !account_id().empty(); }

  // --- Access rules -------------------------------------------------------------------------
  // The guard's refusal of the project, of the scope's project, or of the stored scope of
  // the conversation, as kind denied; in an account view a project the account cannot see
  // is kind not_found.
  [[nodiscard]] Error RequireProjectWrite(std::string_view project_id, std::string_view scope_id,
                                          std::string_view conversation_id) const;
  // In an account view, kind not_found for a scope whose project the account cannot see;
  // a project it sees passes, whether or not it may write there.
  [[nodiscard]] Error RequireScopeVisible(std::string_view scope_id) const;
  // The project rule for an existing task; an unknown task passes.
  [[nodiscard]] Error RequireTaskWrite(std::string_view task_id) const;
  [[nodiscard]] Result<WorkspaceLease> BeginWorkspaceAdmission(const Context& ctx) const;
  [[nodiscard]] std::pair<bool, Error> WorkspaceBusy(const Context& ctx) const;

  // --- Pass-throughs ------------------------------------------------------------------------
  // The task write rule, then the user's confirmation that the provider side of an uncertain
  // plug-in execution has ended.
  [[nodiscard]] Error ConfirmPluginRemoteEnded(const Context& ctx, std::string_view task_id) const;
  // The preference scope a session id of the preference routes names (ScopeIDForSessionID).
  // In an account view an id that is no preference scope names one of the account's
  // conversations, whose preferences are those of its scope (the video ones for a video
  // conversation); kind not_found when the account has no such conversation.
  [[nodiscard]] Result<std::string> PreferenceScopeForSession(const Context& ctx,
                                                              std::string_view session_id) const;
  [[nodiscard]] Result<domain::generationrecords::GenerationPreferenceRecord>
  GetGenerationPreference(const Context& ctx, std::string_view scope_id) const;
  [[nodiscard]] Result<domain::generationrecords::GenerationPreferenceRecord>
  UpdateGenerationPreference(
      const Context& ctx,
      const domain::generationrecords::UpdateGenerationPreferenceRequest& update) const;
  [[nodiscard]] std::pair<domain::generationrecords::GenerationPreferenceRecord, bool>
  GenerationPreferenceForProject(const Context& ctx, std::string_view project_id) const;
  [[nodiscard]] Result<int64_t> CountActiveGenerationTasks(const Context& ctx) const;

  // --- Message entry ------------------------------------------------------------------------
  // Checks, resolves, routes and submits a message; answers the queued task before any
  // result exists.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse>
  CreateGenerationMessage(const Context& ctx,
                          domain::generationrecords::GenerationMessageRequest message) const;
  // The message's route (plain errors; callers classify them).
  [[nodiscard]] Result<generationengine::ModelRoute> ResolveGenerationRoute(
      const Context& ctx, const domain::generationrecords::GenerationMessageRequest& message) const;
  // Why the route cannot run now, or nothing.
  [[nodiscard]] Error RequireGenerationRouteConfigured(
      const Context& ctx, const generationengine::ModelRoute& route) const;
  [[nodiscard]] bool RouteConfigured(const std::string& route_id) const;
  [[nodiscard]] Result<std::optional<generationengine::ModelRoute>>
  LookupGenerationRouteDeclaration(const std::string& route_id) const;
  [[nodiscard]] inputs::ReferenceResolutionPolicy ReferencePolicy(
      const generationengine::ModelRoute& route) const;
  // The provider-readable values of the message's references (plain errors).
  [[nodiscard]] Result<std::vector<std::string>> ResolveGenerationInputReferences(
      const generationengine::ModelRoute& route,
      const domain::generationrecords::GenerationMessageRequest& message) const;
  // The execution request with its local references made provider-readable; what the
  // plug-in runtime calls before a plug-in runs.
  [[nodiscard]] Result<generationengine::Request> ResolvePluginInputs(
      const Context& ctx, const generationengine::ModelRoute& route,
      const generationengine::Request& request) const;
  [[nodiscard]] Error ValidateGenerationRequest(const Context& ctx,
                                                const generationengine::Request& request,
                                                const generationengine::ModelRoute& route) const;

  // --- Batches ------------------------------------------------------------------------------
  // Up to 50 messages submitted together, 3 at a time, each through the message entry. An
  // error refuses the whole batch before anything is submitted; item failures show in the
  // items.
  [[nodiscard]] Result<domain::generationrecords::GenerationBatchResponse> CreateGenerationBatch(
      const Context& ctx, domain::generationrecords::GenerationBatchRequest batch) const;
  // The batch's tasks and the state derived from theirs; nothing for an id no task carries.
  [[nodiscard]] Result<std::optional<GenerationBatchTasksResponse>> GetGenerationBatch(
      std::string_view batch_id) const;

  // --- Estimates and prompt preview ---------------------------------------------------------
  // The credit estimate of a request; a runtime that cannot give one is an answer
  // ("unavailable"), not an error.
  [[nodiscard]] Result<generationengine::Estimate> EstimateGenerationCredits(
      const Context& ctx, generationengine::EstimateRequest request) const;
  // The prompt the route's provider would receive, with mentions rewritten; nothing stored.
  [[nodiscard]] Result<std::string> PreviewGenerationProviderPrompt(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::GenerationProviderPromptPreviewRequest& request) const;

  // --- Queues -------------------------------------------------------------------------------
  // A starting or closing runtime is a state of the answer, not an error.
  [[nodiscard]] Result<domain::generationrecords::GenerationQueuesResponse> InspectGenerationQueues(
      const Context& ctx) const;
  // Limits by queue group id; refused when expected_revision is no longer the stored one.
  [[nodiscard]] Result<domain::generationrecords::GenerationQueuesResponse> UpdateGenerationQueues(
      const Context& ctx, uint64_t expected_revision,
      const std::map<std::string, int64_t>& limits) const;

  // --- Conversations and response assets ----------------------------------------------------
  [[nodiscard]] Result<GenerationConversationsResponse> ListGenerationConversations(
      std::string_view scope_id, std::string_view kind) const;
  // Creates the conversation, or updates the stored one.
  [[nodiscard]] Result<tasks::GenerationConversationRecord> CreateGenerationConversation(
      const domain::generationrecords::CreateGenerationConversationRequest& request) const;
  // Deletes the conversation with its tasks; false when there was nothing to delete.
  [[nodiscard]] Result<bool> DeleteGenerationConversation(std::string_view conversation_id) const;
  // The response with its assets saved into the media library; assets that could not be
  // saved are listed under "asset_cache_warnings" instead of failing the call.
  [[nodiscard]] generationengine::Response CacheGenerationResponseAssets(
      const Context& ctx, generationengine::Response response) const;

  // --- Task operations ----------------------------------------------------------------------
  // Rebuilds the request from the stored task, resolves it against the current catalog and
  // resubmits it under the same task id.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse> RetryGenerationTask(
      const Context& ctx, std::string_view task_id) const;
  // The task brought up to date with its execution, as a message answer.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse> PollGenerationResult(
      const Context& ctx, std::string_view task_id) const;
  [[nodiscard]] Result<GenerationTasksResponse> ListGenerationTasks(
      const execution::GenerationTaskListQuery& query) const;
  // Read only: no write rule.
  [[nodiscard]] execution::ClientTaskAnswer GetGenerationTask(std::string_view task_id) const;
  // Each of these passes the task write rule first; its refusal is the answer's error.
  [[nodiscard]] execution::ClientTaskAnswer UpdateGenerationTaskAsset(
      std::string_view task_id, int64_t slot,
      const domain::generationrecords::UpdateGenerationTaskAssetRequest& request) const;
  [[nodiscard]] execution::ClientTaskAnswer DeleteGenerationTaskAsset(std::string_view task_id,
                                                                      int64_t slot) const;
  [[nodiscard]] execution::ClientTaskAnswer CancelGenerationTask(std::string_view task_id) const;
  // The tasks left after the delete.
  [[nodiscard]] execution::ClientTaskDeletion DeleteGenerationTask(std::string_view task_id) const;
  // Projects up to limit pending tasks and returns once every projection has finished;
  // answers why the pending tasks could not be listed, if they could not.
  [[nodiscard]] Error PollPendingGenerationTasks(const Context& ctx, int64_t limit) const;
  void PollGenerationTask(const Context& ctx, const tasks::GenerationTaskRecord& task) const;

  // --- Notification feed --------------------------------------------------------------------
  [[nodiscard]] Result<domain::generationrecords::GenerationNotificationsResponse>
  ListGenerationNotifications(const Context& ctx, std::string_view project_id) const;
  // (record, found).
  [[nodiscard]] Result<std::pair<domain::generationrecords::GenerationNotificationRecord, bool>>
  MarkGenerationNotificationRead(const Context& ctx, std::string_view notification_id) const;
  [[nodiscard]] Error MarkAllGenerationNotificationsRead(const Context& ctx,
                                                         std::string_view project_id) const;
  // Each caller's own stream; it must call unsubscribe when it stops reading. Without a
  // notification service the stream is already closed: its events queue is null.
  [[nodiscard]] tasks::NotificationSubscription SubscribeGenerationNotifications() const;
  [[nodiscard]] domain::generationrecords::GenerationNotificationEvent
  GenerationNotificationConnectedEvent(std::string_view project_id) const;
  // "generation notifications are unavailable" without a notification service.
  [[nodiscard]] Error RequireGenerationNotifications() const;

  // --- Selected generation assets -----------------------------------------------------------
  [[nodiscard]] Result<domain::generationrecords::SelectedGenerationAssetsResponse>
  ListSelectedGenerationAssets(std::string_view project_id,
                               const selected::SelectedGenerationAssetQuery& query) const;
  [[nodiscard]] Result<domain::generationrecords::UpdateSelectedGenerationAssetResponse>
  UpdateSelectedGenerationAsset(
      const Context& ctx, std::string_view project_id,
      domain::generationrecords::UpdateSelectedGenerationAssetRequest request) const;
  [[nodiscard]] Result<bool> DeleteSelectedGenerationAssetContext(
      const Context& ctx, std::string_view project_id, std::string_view selected_asset_id) const;
  [[nodiscard]] Result<bool> DeleteSelectedGenerationAsset(
      std::string_view project_id, std::string_view selected_asset_id) const;

  // --- Media import ---------------------------------------------------------------------------
  // One finished task per media asset id (repeats included), in order, in the conversation
  // the request names or the scope's default one; no model runs. The first asset that fails
  // stops the import and the tasks of the earlier ones stay.
  [[nodiscard]] Result<domain::generationrecords::GenerationTasksResponse>
  ImportGenerationMediaAssets(
      const Context& ctx,
      domain::generationrecords::ImportGenerationMediaAssetsRequest request) const;

  // --- Text streams and multimodal completion ----------------------------------------------
  // One text generation as a stream: prepared and checked like a message (the kind is always
  // text), then recorded as a task whose pieces of text reach emit as they arrive ("start",
  // a "delta" per piece, then "done" or "error"). A refusal before the task exists sends no
  // event and leaves no task.
  [[nodiscard]] Error StreamGenerationText(
      const Context& ctx, domain::generationrecords::GenerationMessageRequest message,
      const execution::TextStreamEmit& emit) const;
  // One complete answer of a text route, or of an image-understanding route when images are
  // given; no task is created.
  [[nodiscard]] Result<std::string> CompleteMultimodal(
      const Context& ctx, const MultimodalCompletionRequest& request) const;

  // --- Generation list assets ---------------------------------------------------------------
  // Each binds the context's account itself; without lists, "generation list asset service
  // is nil" (internal).
  [[nodiscard]] Result<domain::generationrecords::GenerationListAssetsResponse>
  ListGenerationListAssets(const Context& ctx, std::string_view project_id,
                           const lists::GenerationListAssetQuery& query) const;
  [[nodiscard]] Result<domain::generationrecords::AddGenerationListAssetsResponse>
  AddGenerationListAssets(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::AddGenerationListAssetsRequest& request) const;
  [[nodiscard]] Result<domain::generationrecords::DeleteGenerationListAssetResponse>
  DeleteGenerationListAsset(const Context& ctx, std::string_view project_id,
                            const lists::GenerationListAssetQuery& query,
                            std::string_view asset_id) const;

  // --- Storyboard video resources -----------------------------------------------------------
  // The reels of the project's storyboard documents with their selected videos and generated
  // counts, built on each call from the context's account view.
  [[nodiscard]] Result<domain::generationrecords::StoryboardVideoResourcesResponse>
  ListStoryboardVideoResources(const Context& ctx, std::string_view project_id) const;

  // --- Components ---------------------------------------------------------------------------
  // The model catalog views over the installed plug-ins, the settings and the credentials.
  [[nodiscard]] const catalog::CatalogViews& Catalog() const;
  [[nodiscard]] const execution::GenerationCoordinator& Execution() const;

  // Every collaborator, shared by copies; one set per account view.
  struct Fields;

 private:
  explicit GenerationService(std::shared_ptr<Fields> fields) : fields_(std::move(fields)) {}

  [[nodiscard]] inputs::ContextResolver DocumentContext() const;
  [[nodiscard]] inputs::ReferenceResolver References() const;
  [[nodiscard]] catalog::PluginView Plugins() const;
  // The text completions over the plug-in runtime installed now.
  [[nodiscard]] text::Service TextService() const;
  // The document source and selection resources of the dependencies (construction only).
  void BindDocuments(std::shared_ptr<const documents::Service> documents,
                     std::shared_ptr<inputs::DocumentSource> source);
  // Rebuilds the selected-asset component over the current collaborators (wiring only).
  void BindSelectedAssets();
  [[nodiscard]] domain::generationrecords::GenerationBatchItemResponse SubmitGenerationBatchItem(
      const Context& ctx, std::string_view batch_id, int64_t index,
      const domain::generationrecords::GenerationBatchRequest& batch,
      const domain::generationrecords::GenerationBatchItemRequest& item) const;
  [[nodiscard]] generationengine::Response CacheGenerationResponseAssetsFor(
      const Context& ctx, std::string_view project_id, generationengine::Response response) const;

  std::shared_ptr<Fields> fields_;
};

// The document service's generation rule as the project write guard, asked as the context's
// account: in the web target that account's projects only are seen, so another account's
// project is missing (the not-found error) rather than writable. Holds the service weakly.
[[nodiscard]] GenerationService::ProjectWriteGuard DocumentProjectWriteGuard(
    std::weak_ptr<const documents::Service> documents);

// The items with trimmed ids, "item-<position>" for a missing one (positions from 1); no
// items, more than 50, or an id met twice is refused.
[[nodiscard]] Result<std::vector<domain::generationrecords::GenerationBatchItemRequest>>
NormalizeGenerationBatchItems(
    std::vector<domain::generationrecords::GenerationBatchItemRequest> items);
// "error", "failed", "canceled" and "cancelled", trimmed and in any case.
[[nodiscard]] bool IsFailedGenerationBatchStatus(std::string_view status);

// The service over the packaged voice previews and a fresh coordinator over the task
// service.
[[nodiscard]] GenerationService NewGenerationService(GenerationServiceDependencies deps);

}  // namespace pluvo::service::generation::core

/*
 * Adapts the core generation service to the interfaces the HTTP handlers call, translating query
 * and answer types between the two layers and leaving the work to service_. Task cancels, deletes
 * and asset changes first pass the service's write rule and then run on its execution coordinator;
 * deletes also require a task that is no longer active. Some calls go to a service obtained from
 * the request's context, others hand the context on to service_. Binding an account yields a new
 * adapter around the bound service, so the original stays as it was.
 */
#include "services/server/internal/http/generationroutes/core_service.h"

#include <utility>

#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::http::generationroutes {

namespace dg = domain::generationrecords;
namespace execution = service::generation::execution;

namespace {

// An active task is refused as the task store refuses it, before the coordinator's checks of
// unsettled local or remote work: those answer plain texts that would read as a server fault.
Error RequireSettledTask(const execution::GenerationCoordinator& execution,
                         std::string_view task_id) {
  // The status is read through the same coordinator that will perform the delete. A failed lookup
  // is returned unchanged, so the delete isn't attempted on a task whose state is unknown.
  execution::ClientTaskAnswer current = execution.GetGenerationTask(task_id);
  if (current.err) return current.err;
  // A task that isn't found passes this check without an error. The delete that follows then
  // reports its own not-found, which callers receive as found = false.
  if (current.found && service::generation::tasks::IsActiveGenerationStatus(current.task.status)) {
    // The %w wraps the still-active error, so callers can recognise it beneath the added text. The
    // id is copied into a std::string because a string_view need not end in a null byte, which %s
    // relies on; the temporary lives until the whole call has finished.
    return Errorf("deleting generation task %s: %w", std::string(task_id).c_str(),
                  service::generation::tasks::ErrTaskStillActive());
  }
  return Error();
}

// Turns the coordinator's answer, which carries its error as a field, into a Result. The error is
// tested first, so task and found are dropped when it is set. A missing task isn't an error: it
// comes out as a success with found = false. The answer is taken by value so that its task can be
// moved out.
Result<TaskAnswer> FromClientAnswer(execution::ClientTaskAnswer answer) {
  if (answer.err) return answer.err;
  return TaskAnswer{.task = std::move(answer.task), .found = answer.found};
}

}  // namespace

// Wraps the service in a shared, const adapter. ForAccount builds its adapters here too, so a
// bound and an unbound service reach the handlers in the same form.
std::shared_ptr<const CoreGenerationService> NewCoreGenerationService(
    service::generation::core::GenerationService service) {
  return std::make_shared<const CoreGenerationService>(std::move(service));
}

// --- Tasks: the task write rule of the service, then the coordinator's client operation.

Result<TaskAnswer> CoreGenerationService::CancelGenerationTask(std::string_view task_id) const {
  // The write rule runs before the coordinator is touched, and its error ends the call, so a
  // refused cancel changes nothing.
  PLUVO_TRY(service_.RequireTaskWrite(task_id));
  return FromClientAnswer(service_.Execution().CancelGenerationTask(task_id));
}

// The order of the steps matters: first whether the caller may write the task, then whether the
// task is settled, then the delete. With the first two swapped, a caller without write access
// would learn from the error that the task is active.
Result<TaskDeletion> CoreGenerationService::DeleteGenerationTask(std::string_view task_id) const {
  PLUVO_TRY(service_.RequireTaskWrite(task_id));
  PLUVO_TRY(RequireSettledTask(service_.Execution(), task_id));
  execution::ClientTaskDeletion deletion = service_.Execution().DeleteGenerationTask(task_id);
  if (deletion.err) return deletion.err;
  // The coordinator's deleted flag becomes found, which the interface defines as whether the task
  // existed; the tasks that remain travel with it.
  return TaskDeletion{.tasks = std::move(deletion.tasks), .found = deletion.deleted};
}

// Removing one asset passes the same two checks as deleting the whole task. The index isn't
// range-checked here; it goes to the coordinator as given.
Result<TaskAnswer> CoreGenerationService::DeleteGenerationTaskAsset(std::string_view task_id,
                                                                    int64_t index) const {
  PLUVO_TRY(service_.RequireTaskWrite(task_id));
  PLUVO_TRY(RequireSettledTask(service_.Execution(), task_id));
  return FromClientAnswer(service_.Execution().DeleteGenerationTaskAsset(task_id, index));
}

// Needs write access but, unlike the asset delete, no settled task, so an update to an active task
// reaches the coordinator, which decides on it.
Result<TaskAnswer> CoreGenerationService::UpdateGenerationTaskAsset(
    std::string_view task_id, int64_t index,
    const dg::UpdateGenerationTaskAssetRequest& request) const {
  PLUVO_TRY(service_.RequireTaskWrite(task_id));
  return FromClientAnswer(service_.Execution().UpdateGenerationTaskAsset(task_id, index, request));
}

// A read, so it skips the write rule. An unknown id gives found = false and not an error.
Result<TaskAnswer> CoreGenerationService::GetGenerationTask(std::string_view task_id) const {
  return FromClientAnswer(service_.Execution().GetGenerationTask(task_id));
}

Result<std::vector<TaskRecord>> CoreGenerationService::ListGenerationTasks(
    const TaskListQuery& query) const {
  // Copies the query field by field into the coordinator's type. The one renamed field is
  // session_id, which becomes conversation_id. limit and offset pass through unchanged, including
  // their default of 0. Designated initializers must follow the declaration order of the target
  // struct, so reordering its fields means reordering these lines.
  return service_.Execution().ListGenerationTasks(
      execution::GenerationTaskListQuery{.batch_id = query.batch_id,
                                         .conversation_id = query.session_id,
                                         .kind = query.kind,
                                         .project_id = query.project_id,
                                         .scope_id = query.scope_id,
                                         .limit = query.limit,
                                         .offset = query.offset});
}

Result<dg::GenerationMessageResponse> CoreGenerationService::PollGenerationResult(
    const Context& ctx, std::string_view task_id) const {
  // Polls on the coordinator of the service that ForContext gives for this request, not on the one
  // of service_. The context is passed again because the poll itself takes it.
  return service_.ForContext(ctx).Execution().PollGenerationResult(ctx, task_id);
}

Result<dg::GenerationMessageResponse> CoreGenerationService::RetryGenerationTask(
    const Context& ctx, std::string_view task_id) const {
  // The retry goes whole to the service, not through the write rule and coordinator steps used
  // above.
  return service_.RetryGenerationTask(ctx, task_id);
}

Error CoreGenerationService::ConfirmPluginRemoteEnded(const Context& ctx,
                                                      std::string_view task_id) const {
  // Reports through the returned Error alone; there is no task in the answer, so a caller that
  // needs the new state has to read the task again.
  return service_.ConfirmPluginRemoteEnded(ctx, task_id);
}

// --- Messages, streams, imports and batches.

Result<dg::GenerationMessageResponse> CoreGenerationService::CreateGenerationMessage(
    const Context& ctx, dg::GenerationMessageRequest message) const {
  // The message is taken by value and moved on, which avoids a second copy of its contents.
  return service_.CreateGenerationMessage(ctx, std::move(message));
}

Error CoreGenerationService::StreamGenerationText(const Context& ctx,
                                                  dg::GenerationMessageRequest message,
                                                  const TextStreamEmit& emit) const {
  // emit is passed by reference and not copied here. The interface promises that the call returns
  // once the stream has ended, so the caller's function outlives each use of it during the stream.
  return service_.StreamGenerationText(ctx, std::move(message), emit);
}

Result<dg::GenerationTasksResponse> CoreGenerationService::ImportGenerationMediaAssets(
    const Context& ctx, dg::ImportGenerationMediaAssetsRequest request) const {
  return service_.ImportGenerationMediaAssets(ctx, std::move(request));
}

Result<dg::GenerationBatchResponse> CoreGenerationService::CreateGenerationBatch(
    const Context& ctx, dg::GenerationBatchRequest batch) const {
  return service_.CreateGenerationBatch(ctx, std::move(batch));
}

Result<std::optional<BatchTasks>> CoreGenerationService::GetGenerationBatch(
    std::string_view batch_id) const {
  // An id that no task carries comes back as a success holding an empty optional, so callers must
  // test both the Result and the optional before reading the batch.
  return service_.GetGenerationBatch(batch_id);
}

// --- Conversations.

Result<ConversationRecord> CoreGenerationService::CreateGenerationConversation(
    const dg::CreateGenerationConversationRequest& request) const {
  return service_.CreateGenerationConversation(request);
}

Result<bool> CoreGenerationService::DeleteGenerationConversation(
    std::string_view session_id) const {
  return service_.DeleteGenerationConversation(session_id);
}

Result<std::vector<ConversationRecord>> CoreGenerationService::ListGenerationConversations(
    std::string_view scope_id, std::string_view kind) const {
  // The service answers with a response body, while the interface wants the bare records, which
  // the handler wraps again. The std::move is needed: a member of a local isn't moved implicitly
  // on return, so without it the whole vector would be copied.
  PLUVO_ASSIGN_OR_RETURN(auto listed, service_.ListGenerationConversations(scope_id, kind));
  return std::move(listed.conversations);
}

// --- Catalog, estimates, previews.

dg::GenerationModelsResponse CoreGenerationService::ListGenerationModels() const {
  // Has no way to report a failure. HandleGenerationModels falls back to it when the service
  // doesn't offer the context listing.
  return service_.Catalog().ListGenerationModels();
}

Result<dg::GenerationModelsResponse> CoreGenerationService::ListGenerationModelsContext(
    const Context& ctx) const {
  // The listing that HandleGenerationModels prefers when its cast succeeds; an error from here is
  // what it answers as 503.
  return service_.Catalog().ListGenerationModelsContext(ctx);
}

void CoreGenerationService::RequestModelCatalogRefresh() const {
  // Returns nothing, so the caller can't tell from this call whether or when the catalog changed.
  service_.Catalog().RequestModelCatalogRefresh();
}

Result<Estimate> CoreGenerationService::EstimateGenerationCredits(const Context& ctx,
                                                                  EstimateRequest request) const {
  return service_.EstimateGenerationCredits(ctx, std::move(request));
}

Result<std::string> CoreGenerationService::PreviewGenerationProviderPrompt(
    const Context& ctx, std::string_view project_id,
    const dg::GenerationProviderPromptPreviewRequest& request) const {
  return service_.PreviewGenerationProviderPrompt(ctx, project_id, request);
}

Result<dg::GenerationVoicePreviewResponse> CoreGenerationService::PreviewGenerationVoice(
    const Context& ctx, const dg::GenerationVoicePreviewRequest& request) const {
  // Voice previews belong to the catalog, so this call and the sample lookup below go there
  // instead of to the service's own methods.
  return service_.Catalog().PreviewGenerationVoice(ctx, request);
}

Result<std::optional<VoicePreviewSample>> CoreGenerationService::GenerationVoicePreviewContent(
    std::string_view route_id, std::string_view voice_id) const {
  PLUVO_ASSIGN_OR_RETURN(auto content,
                         service_.Catalog().GenerationVoicePreviewContent(route_id, voice_id));
  // A missing sample is a success with an empty optional, kept apart from a failed lookup, which
  // the line above has already returned as an error.
  if (!content) return std::optional<VoicePreviewSample>();
  // The bytes are copied into a std::string so that the sample owns them and stays usable after
  // the local content is gone; the asset record is simply moved.
  return std::optional<VoicePreviewSample>(
      VoicePreviewSample{.asset = std::move(content->asset), .bytes = std::string(content->bytes)});
}

// --- Selections and storyboards.

Result<dg::SelectedGenerationAssetsResponse> CoreGenerationService::ListSelectedGenerationAssets(
    std::string_view project_id, const SelectedAssetQuery& query) const {
  // The filters are carried over as they are. Trimming and the choice between alternative
  // parameter names were already done by the handler, so another caller of this method has to
  // clean its own values.
  return service_.ListSelectedGenerationAssets(
      project_id, service::generation::selected::SelectedGenerationAssetQuery{
                      .kind = query.kind,
                      .resource_id = query.resource_id,
                      .resource_type = query.resource_type,
                      .source_document_id = query.source_document_id});
}

Result<dg::UpdateSelectedGenerationAssetResponse>
CoreGenerationService::UpdateSelectedGenerationAsset(
    const Context& ctx, std::string_view project_id,
    dg::UpdateSelectedGenerationAssetRequest request) const {
  return service_.UpdateSelectedGenerationAsset(ctx, project_id, std::move(request));
}

Result<bool> CoreGenerationService::DeleteSelectedGenerationAssetContext(
    const Context& ctx, std::string_view project_id, std::string_view selected_asset_id) const {
  // The bool inside a success tells whether the selection existed; the handler turns false into a
  // 404.
  return service_.DeleteSelectedGenerationAssetContext(ctx, project_id, selected_asset_id);
}

Result<dg::StoryboardVideoResourcesResponse> CoreGenerationService::ListStoryboardVideoResources(
    const Context& ctx, std::string_view project_id) const {
  return service_.ListStoryboardVideoResources(ctx, project_id);
}

// --- Notifications.

Result<dg::GenerationNotificationsResponse> CoreGenerationService::ListGenerationNotifications(
    const Context& ctx, std::string_view project_id) const {
  return service_.ListGenerationNotifications(ctx, project_id);
}

Error CoreGenerationService::MarkAllGenerationNotificationsRead(const Context& ctx,
                                                                std::string_view project_id) const {
  return service_.MarkAllGenerationNotificationsRead(ctx, project_id);
}

Result<std::pair<dg::GenerationNotificationRecord, bool>>
CoreGenerationService::MarkGenerationNotificationRead(const Context& ctx,
                                                      std::string_view notification_id) const {
  // The second half of the pair tells whether the notification was found, so the record should be
  // read only when it is true.
  return service_.MarkGenerationNotificationRead(ctx, notification_id);
}

service::generation::tasks::NotificationSubscription
CoreGenerationService::SubscribeGenerationNotifications() const {
  // Each caller gets a subscription of its own. Its events queue can be null, which stands for a
  // stream already closed, so test it before waiting on it.
  return service_.SubscribeGenerationNotifications();
}

dg::GenerationNotificationEvent CoreGenerationService::GenerationNotificationConnectedEvent(
    std::string_view project_id) const {
  return service_.GenerationNotificationConnectedEvent(project_id);
}

// --- Account binding.

std::shared_ptr<const GenerationTaskService> CoreGenerationService::ForAccount(
    std::string_view account_id) const {
  // Builds a separate adapter around the bound service and leaves this one untouched, so requests
  // for different accounts can each hold their own. The result is again a CoreGenerationService
  // behind the interface pointer, so the capability casts work on it just as on the unbound one.
  return NewCoreGenerationService(service_.ForAccount(account_id));
}

// --- Preferences, queues and list assets, which bind the context's account themselves.

Result<std::string> CoreGenerationService::PreferenceScopeForSession(
    const Context& ctx, std::string_view session_id) const {
  // Replaces the interface's default, which derives the scope from the session id alone. The
  // service chosen for the context resolves it here, so the same session id can lead to a
  // different scope for a signed-in account.
  return service_.ForContext(ctx).PreferenceScopeForSession(ctx, session_id);
}

Result<dg::GenerationPreferenceRecord> CoreGenerationService::GetGenerationPreference(
    const Context& ctx, std::string_view scope_id) const {
  // Looks the scope up in the service for the request's context. A scope obtained from
  // PreferenceScopeForSession should be used with the same context, since both calls choose their
  // service by it.
  return service_.ForContext(ctx).GetGenerationPreference(ctx, scope_id);
}

Result<dg::GenerationPreferenceRecord> CoreGenerationService::UpdateGenerationPreference(
    const Context& ctx, const dg::UpdateGenerationPreferenceRequest& update) const {
  // The update goes through the same context-bound service as the read above, so a later read with
  // that context asks the service that took the change.
  return service_.ForContext(ctx).UpdateGenerationPreference(ctx, update);
}

Result<dg::GenerationQueuesResponse> CoreGenerationService::InspectGenerationQueues(
    const Context& ctx) const {
  // Unlike the preference calls, the queue and list-asset calls go to service_ directly and leave
  // the use of the context to it.
  return service_.InspectGenerationQueues(ctx);
}

Result<dg::GenerationQueuesResponse> CoreGenerationService::UpdateGenerationQueues(
    const Context& ctx, uint64_t expected_revision,
    const std::map<std::string, int64_t>& limits) const {
  // The expected revision travels with the limits in one call, so the service can compare it when
  // it applies them. Neither the revision nor the limits are checked here.
  return service_.UpdateGenerationQueues(ctx, expected_revision, limits);
}

Result<dg::AddGenerationListAssetsResponse> CoreGenerationService::AddGenerationListAssets(
    const Context& ctx, std::string_view project_id,
    const dg::AddGenerationListAssetsRequest& request) const {
  return service_.AddGenerationListAssets(ctx, project_id, request);
}

Result<dg::DeleteGenerationListAssetResponse> CoreGenerationService::DeleteGenerationListAsset(
    const Context& ctx, std::string_view project_id, const ListAssetQuery& query,
    std::string_view asset_id) const {
  // Converts the query to the list service's own type, with scope_id before kind as the designated
  // initializers require. project_id and asset_id are both string views, so swapping them would
  // still compile.
  return service_.DeleteGenerationListAsset(ctx, project_id,
                                            service::generation::lists::GenerationListAssetQuery{
                                                .scope_id = query.scope_id, .kind = query.kind},
                                            asset_id);
}

Result<dg::GenerationListAssetsResponse> CoreGenerationService::ListGenerationListAssets(
    const Context& ctx, std::string_view project_id, const ListAssetQuery& query) const {
  // Uses the same scope and kind conversion as the delete above; a new filter field would have to
  // be added in both places to take effect.
  return service_.ListGenerationListAssets(ctx, project_id,
                                           service::generation::lists::GenerationListAssetQuery{
                                               .scope_id = query.scope_id, .kind = query.kind});
}

}  // namespace pluvo::http::generationroutes

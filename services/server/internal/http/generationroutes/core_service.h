// The generation service behind the handlers' interfaces: one value that answers every
// operation of the generation handler groups through the application's GenerationService,
// with every optional capability. Account binding gives the service's account view.
//
//   auto service = NewCoreGenerationService(generation_service);
//   handlers.feature_routes.push_back(Routes(NewGenerationTasks(service)));
//   handlers.feature_routes.push_back(Routes(NewGenerationQueueSettings(service)));
#pragma once

#include <memory>

#include "services/server/internal/http/generationroutes/task_service.h"
#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::http::generationroutes {

// Every override is const and service_ is the only state, so one instance can sit behind several
// handler groups as a shared pointer to const. The string_view arguments are lent for the call: an
// override that keeps an id past its return must copy it into a string. ForAccount returns the
// task interface alone, so code that needs another capability on a bound view has to cast the
// pointer to that interface.
class CoreGenerationService final : public GenerationTaskService,
                                    public AccountBinder,
                                    public ModelCatalogRefresher,
                                    public ContextModelLister,
                                    public RemoteEndConfirmer,
                                    public GenerationPreferenceService,
                                    public GenerationQueueSettingsService,
                                    public GenerationListAssetService {
 public:
  // Takes the service by value and moves it into service_, so a caller that passes a temporary or
  // uses std::move can avoid a copy.
  explicit CoreGenerationService(service::generation::core::GenerationService service)
      : service_(std::move(service)) {}

  // GenerationTaskService.
  Result<TaskAnswer> CancelGenerationTask(std::string_view task_id) const override;
  // The batch comes by value, so the implementation may move its items onward without changing the
  // caller's object. The context is borrowed for the call.
  Result<domain::generationrecords::GenerationBatchResponse> CreateGenerationBatch(
      const Context& ctx, domain::generationrecords::GenerationBatchRequest batch) const override;
  Result<ConversationRecord> CreateGenerationConversation(
      const domain::generationrecords::CreateGenerationConversationRequest& request) const override;
  Result<domain::generationrecords::GenerationMessageResponse> CreateGenerationMessage(
      const Context& ctx,
      domain::generationrecords::GenerationMessageRequest message) const override;
  // The bool is a second answer beside the error: check ok() first, then read the value. Testing
  // only for success would treat a false result like a true one.
  Result<bool> DeleteGenerationConversation(std::string_view session_id) const override;
  Result<TaskDeletion> DeleteGenerationTask(std::string_view task_id) const override;
  // The index is a signed 64-bit value, so the signature does not rule out a negative one; nothing
  // in this declaration limits its range.
  Result<TaskAnswer> DeleteGenerationTaskAsset(std::string_view task_id,
                                               int64_t index) const override;
  // Both ids are string_views side by side, so swapping them still compiles. Keep the project
  // first and the asset second at each call.
  Result<bool> DeleteSelectedGenerationAssetContext(
      const Context& ctx, std::string_view project_id,
      std::string_view selected_asset_id) const override;
  Result<Estimate> EstimateGenerationCredits(
      const Context& ctx, EstimateRequest request) const override;
  // Returns a plain event and not a Result, so a caller has no error branch to handle here.
  domain::generationrecords::GenerationNotificationEvent GenerationNotificationConnectedEvent(
      std::string_view project_id) const override;
  // Three outcomes fit in this type: an error, success with an empty optional, and success with a
  // sample. Check ok() before looking into the optional, or the first two cases get mixed up.
  Result<std::optional<VoicePreviewSample>> GenerationVoicePreviewContent(
      std::string_view route_id, std::string_view voice_id) const override;
  // Nested in the same way as the voice sample: a successful Result can still hold no batch, so
  // both layers need a check.
  Result<std::optional<BatchTasks>> GetGenerationBatch(std::string_view batch_id) const override;
  // TaskAnswer carries a found flag next to the task. A successful Result alone does not mean that
  // the task exists; read the flag before using the record.
  Result<TaskAnswer> GetGenerationTask(std::string_view task_id) const override;
  Result<domain::generationrecords::GenerationTasksResponse> ImportGenerationMediaAssets(
      const Context& ctx,
      domain::generationrecords::ImportGenerationMediaAssetsRequest request) const override;
  Result<std::vector<ConversationRecord>> ListGenerationConversations(
      std::string_view scope_id, std::string_view kind) const override;
  // Takes no context and returns no Result, so it can neither follow a request's context nor
  // report a failure. ListGenerationModelsContext is the form that does both.
  domain::generationrecords::GenerationModelsResponse ListGenerationModels() const override;
  Result<domain::generationrecords::GenerationNotificationsResponse> ListGenerationNotifications(
      const Context& ctx, std::string_view project_id) const override;
  Result<std::vector<TaskRecord>> ListGenerationTasks(const TaskListQuery& query) const override;
  Result<domain::generationrecords::SelectedGenerationAssetsResponse> ListSelectedGenerationAssets(
      std::string_view project_id, const SelectedAssetQuery& query) const override;
  Result<domain::generationrecords::StoryboardVideoResourcesResponse> ListStoryboardVideoResources(
      const Context& ctx, std::string_view project_id) const override;
  // Error tests true when it holds a failure, so an empty Error means success. That is the reverse
  // of how a bool result reads.
  Error MarkAllGenerationNotificationsRead(const Context& ctx,
                                           std::string_view project_id) const override;
  // The record is paired with a bool, so a caller must read both after ok(): the record is present
  // in the pair whichever value the bool has.
  Result<std::pair<domain::generationrecords::GenerationNotificationRecord, bool>>
  MarkGenerationNotificationRead(const Context& ctx,
                                 std::string_view notification_id) const override;
  Result<domain::generationrecords::GenerationMessageResponse> PollGenerationResult(
      const Context& ctx, std::string_view task_id) const override;
  Result<std::string> PreviewGenerationProviderPrompt(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::GenerationProviderPromptPreviewRequest& request)
      const override;
  Result<domain::generationrecords::GenerationVoicePreviewResponse> PreviewGenerationVoice(
      const Context& ctx,
      const domain::generationrecords::GenerationVoicePreviewRequest& request) const override;
  // Answers with the same type as CreateGenerationMessage and PollGenerationResult, so a change to
  // that response reaches all three operations.
  Result<domain::generationrecords::GenerationMessageResponse> RetryGenerationTask(
      const Context& ctx, std::string_view task_id) const override;
  // Events leave through emit while the call runs, and the returned Error gives the outcome of the
  // whole stream. The callback is passed by reference, so it must not be used after the return
  // unless it was copied.
  Error StreamGenerationText(const Context& ctx,
                             domain::generationrecords::GenerationMessageRequest message,
                             const TextStreamEmit& emit) const override;
  service::generation::tasks::NotificationSubscription SubscribeGenerationNotifications()
      const override;
  Result<TaskAnswer> UpdateGenerationTaskAsset(
      std::string_view task_id, int64_t index,
      const domain::generationrecords::UpdateGenerationTaskAssetRequest& request) const override;
  // The request is taken by value, unlike the const reference in UpdateGenerationTaskAsset, so the
  // implementation owns its copy and may change or move it.
  Result<domain::generationrecords::UpdateSelectedGenerationAssetResponse>
  UpdateSelectedGenerationAsset(
      const Context& ctx, std::string_view project_id,
      domain::generationrecords::UpdateSelectedGenerationAssetRequest request) const override;

  // Optional capabilities.
  std::shared_ptr<const GenerationTaskService> ForAccount(
      std::string_view account_id) const override;
  void RequestModelCatalogRefresh() const override;
  Result<domain::generationrecords::GenerationModelsResponse> ListGenerationModelsContext(
      const Context& ctx) const override;
  Error ConfirmPluginRemoteEnded(const Context& ctx, std::string_view task_id) const override;

  // GenerationPreferenceService.
  Result<std::string> PreferenceScopeForSession(const Context& ctx,
                                                std::string_view session_id) const override;
  Result<domain::generationrecords::GenerationPreferenceRecord> GetGenerationPreference(
      const Context& ctx, std::string_view scope_id) const override;
  Result<domain::generationrecords::GenerationPreferenceRecord> UpdateGenerationPreference(
      const Context& ctx,
      const domain::generationrecords::UpdateGenerationPreferenceRequest& update) const override;

  // GenerationQueueSettingsService.
  Result<domain::generationrecords::GenerationQueuesResponse> InspectGenerationQueues(
      const Context& ctx) const override;
  // The revision is unsigned, so a negative number must be refused before the call: -1 would turn
  // into 18446744073709551615. The map holds one limit for each key and is walked in key order.
  Result<domain::generationrecords::GenerationQueuesResponse> UpdateGenerationQueues(
      const Context& ctx, uint64_t expected_revision,
      const std::map<std::string, int64_t>& limits) const override;

  // GenerationListAssetService.
  Result<domain::generationrecords::AddGenerationListAssetsResponse> AddGenerationListAssets(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::AddGenerationListAssetsRequest& request) const override;
  // The query stands between the two ids, which differs from DeleteSelectedGenerationAssetContext,
  // where they are neighbours. The same query type also narrows ListGenerationListAssets.
  Result<domain::generationrecords::DeleteGenerationListAssetResponse> DeleteGenerationListAsset(
      const Context& ctx, std::string_view project_id, const ListAssetQuery& query,
      std::string_view asset_id) const override;
  Result<domain::generationrecords::GenerationListAssetsResponse> ListGenerationListAssets(
      const Context& ctx, std::string_view project_id, const ListAssetQuery& query) const override;

 private:
  // Held by value, so it lives as long as this object. Because the overrides are const, they see
  // it as const and can call only its const operations.
  service::generation::core::GenerationService service_;
};

// The result converts to a shared pointer to any of the public base interfaces, and the handler
// groups built from it then share one object and one reference count. Dropping the result would
// destroy the new service at once, hence nodiscard.
[[nodiscard]] std::shared_ptr<const CoreGenerationService> NewCoreGenerationService(
    service::generation::core::GenerationService service);

}  // namespace pluvo::http::generationroutes

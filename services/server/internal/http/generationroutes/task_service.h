// GenerationTaskService: what the generation handlers ask of the generation service, and the
// optional capabilities a service value may also offer (found by testing the value at request
// time). The application hands the handlers the generation service behind this interface;
// tests hand them a fake.
//
//   std::shared_ptr<const GenerationTaskService> service = NewGenerationTaskService(core);
//   GenerationTasks handlers = NewGenerationTasks(service);
//   if (auto* binder = dynamic_cast<const AccountBinder*>(service.get())) { ... }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/notification_bodies.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"
#include "services/server/internal/domain/generationrecords/preview_bodies.h"
#include "services/server/internal/domain/generationrecords/storyboard_bodies.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/notification_broker.h"

namespace pluvo::http::generationroutes {

using TaskRecord = service::generation::tasks::GenerationTaskRecord;
using ConversationRecord = service::generation::tasks::GenerationConversationRecord;
// The plug-in pricing records, as the generation service takes and gives them.
using EstimateRequest = generationengine::EstimateRequest;
using Estimate = generationengine::Estimate;

// One task, whether it exists.
struct TaskAnswer {
  TaskRecord task;
  bool found = false;
};

// The tasks left after a delete, and whether the task existed.
struct TaskDeletion {
  std::vector<TaskRecord> tasks;
  bool found = false;
};

using BatchTasks = domain::generationrecords::GenerationBatchTasksResponse;

struct TaskListQuery {
  std::string batch_id;
  std::string session_id;
  std::string kind;
  std::string project_id;
  std::string scope_id;
  int64_t limit = 0;
  int64_t offset = 0;
};

struct SelectedAssetQuery {
  std::string kind;
  std::string resource_id;
  std::string resource_type;
  std::string source_document_id;
};

// A packaged voice sample with its bytes.
struct VoicePreviewSample {
  domain::generationrecords::GenerationVoicePreviewAsset asset;
  std::string bytes;
};

// Receives one text stream event; an error stops the stream (the client went away).
using TextStreamEmit =
    std::function<Error(const domain::generationrecords::GenerationTextStreamEvent&)>;

class GenerationTaskService {
 public:
  virtual ~GenerationTaskService() = default;

  [[nodiscard]] virtual Result<TaskAnswer> CancelGenerationTask(std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationBatchResponse>
  CreateGenerationBatch(const Context& ctx,
                        domain::generationrecords::GenerationBatchRequest batch) const = 0;
  [[nodiscard]] virtual Result<ConversationRecord> CreateGenerationConversation(
      const domain::generationrecords::CreateGenerationConversationRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationMessageResponse>
  CreateGenerationMessage(const Context& ctx,
                          domain::generationrecords::GenerationMessageRequest message) const = 0;
  // Found.
  [[nodiscard]] virtual Result<bool> DeleteGenerationConversation(
      std::string_view session_id) const = 0;
  [[nodiscard]] virtual Result<TaskDeletion> DeleteGenerationTask(
      std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<TaskAnswer> DeleteGenerationTaskAsset(std::string_view task_id,
                                                                     int64_t index) const = 0;
  // Found.
  [[nodiscard]] virtual Result<bool> DeleteSelectedGenerationAssetContext(
      const Context& ctx, std::string_view project_id,
      std::string_view selected_asset_id) const = 0;
  [[nodiscard]] virtual Result<Estimate> EstimateGenerationCredits(
      const Context& ctx, EstimateRequest request) const = 0;
  [[nodiscard]] virtual domain::generationrecords::GenerationNotificationEvent
  GenerationNotificationConnectedEvent(std::string_view project_id) const = 0;
  // Nothing when the route has no such sample.
  [[nodiscard]] virtual Result<std::optional<VoicePreviewSample>> GenerationVoicePreviewContent(
      std::string_view route_id, std::string_view voice_id) const = 0;
  // Nothing for an id no task carries.
  [[nodiscard]] virtual Result<std::optional<BatchTasks>> GetGenerationBatch(
      std::string_view batch_id) const = 0;
  [[nodiscard]] virtual Result<TaskAnswer> GetGenerationTask(std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationTasksResponse>
  ImportGenerationMediaAssets(
      const Context& ctx,
      domain::generationrecords::ImportGenerationMediaAssetsRequest request) const = 0;
  [[nodiscard]] virtual Result<std::vector<ConversationRecord>> ListGenerationConversations(
      std::string_view scope_id, std::string_view kind) const = 0;
  [[nodiscard]] virtual domain::generationrecords::GenerationModelsResponse ListGenerationModels()
      const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationNotificationsResponse>
  ListGenerationNotifications(const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<std::vector<TaskRecord>> ListGenerationTasks(
      const TaskListQuery& query) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::SelectedGenerationAssetsResponse>
  ListSelectedGenerationAssets(std::string_view project_id,
                               const SelectedAssetQuery& query) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::StoryboardVideoResourcesResponse>
  ListStoryboardVideoResources(const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Error MarkAllGenerationNotificationsRead(
      const Context& ctx, std::string_view project_id) const = 0;
  // (record, found).
  [[nodiscard]] virtual Result<
      std::pair<domain::generationrecords::GenerationNotificationRecord, bool>>
  MarkGenerationNotificationRead(const Context& ctx, std::string_view notification_id) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationMessageResponse>
  PollGenerationResult(const Context& ctx, std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<std::string> PreviewGenerationProviderPrompt(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::GenerationProviderPromptPreviewRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationVoicePreviewResponse>
  PreviewGenerationVoice(
      const Context& ctx,
      const domain::generationrecords::GenerationVoicePreviewRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationMessageResponse>
  RetryGenerationTask(const Context& ctx, std::string_view task_id) const = 0;
  // Returns once the stream has ended; emit is called on the caller's thread only.
  [[nodiscard]] virtual Error StreamGenerationText(
      const Context& ctx, domain::generationrecords::GenerationMessageRequest message,
      const TextStreamEmit& emit) const = 0;
  // Each caller's own stream; a null events queue is a stream that is already closed.
  [[nodiscard]] virtual service::generation::tasks::NotificationSubscription
  SubscribeGenerationNotifications() const = 0;
  [[nodiscard]] virtual Result<TaskAnswer> UpdateGenerationTaskAsset(
      std::string_view task_id, int64_t index,
      const domain::generationrecords::UpdateGenerationTaskAssetRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::UpdateSelectedGenerationAssetResponse>
  UpdateSelectedGenerationAsset(
      const Context& ctx, std::string_view project_id,
      domain::generationrecords::UpdateSelectedGenerationAssetRequest request) const = 0;
};

// --- Optional capabilities ------------------------------------------------------------------

// The service bound to one account.
class AccountBinder {
 public:
  virtual ~AccountBinder() = default;
  [[nodiscard]] virtual std::shared_ptr<const GenerationTaskService> ForAccount(
      std::string_view account_id) const = 0;
};

// Asks for a catalog refresh without waiting for it.
class ModelCatalogRefresher {
 public:
  virtual ~ModelCatalogRefresher() = default;
  virtual void RequestModelCatalogRefresh() const = 0;
};

// The model list for the request's context, which may fail.
class ContextModelLister {
 public:
  virtual ~ContextModelLister() = default;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationModelsResponse>
  ListGenerationModelsContext(const Context& ctx) const = 0;
};

// The user's confirmation that an uncertain remote execution has ended.
class RemoteEndConfirmer {
 public:
  virtual ~RemoteEndConfirmer() = default;
  [[nodiscard]] virtual Error ConfirmPluginRemoteEnded(const Context& ctx,
                                                       std::string_view task_id) const = 0;
};

// --- The services of the smaller handler values ----------------------------------------------

class GenerationPreferenceService {
 public:
  virtual ~GenerationPreferenceService() = default;
  // The scope the session id of a preference route names: ScopeIDForSessionID, unless the
  // service resolves it further (a signed-in account's conversation ids).
  [[nodiscard]] virtual Result<std::string> PreferenceScopeForSession(
      const Context& ctx, std::string_view session_id) const;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationPreferenceRecord>
  GetGenerationPreference(const Context& ctx, std::string_view scope_id) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationPreferenceRecord>
  UpdateGenerationPreference(
      const Context& ctx,
      const domain::generationrecords::UpdateGenerationPreferenceRequest& update) const = 0;
};

class GenerationQueueReader {
 public:
  virtual ~GenerationQueueReader() = default;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationQueuesResponse>
  InspectGenerationQueues(const Context& ctx) const = 0;
};

class GenerationQueueSettingsService : public GenerationQueueReader {
 public:
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationQueuesResponse>
  UpdateGenerationQueues(const Context& ctx, uint64_t expected_revision,
                         const std::map<std::string, int64_t>& limits) const = 0;
};

struct ListAssetQuery {
  std::string scope_id;
  std::string kind;
};

class GenerationListAssetService {
 public:
  virtual ~GenerationListAssetService() = default;
  [[nodiscard]] virtual Result<domain::generationrecords::AddGenerationListAssetsResponse>
  AddGenerationListAssets(
      const Context& ctx, std::string_view project_id,
      const domain::generationrecords::AddGenerationListAssetsRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::DeleteGenerationListAssetResponse>
  DeleteGenerationListAsset(const Context& ctx, std::string_view project_id,
                            const ListAssetQuery& query, std::string_view asset_id) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationListAssetsResponse>
  ListGenerationListAssets(const Context& ctx, std::string_view project_id,
                           const ListAssetQuery& query) const = 0;
};

}  // namespace pluvo::http::generationroutes

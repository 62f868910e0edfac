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
#include "services/server/internal/domain/generation/asset_bodies.h"
#include "services/server/internal/domain/generation/batch_bodies.h"
#include "services/server/internal/domain/generation/catalog_bodies.h"
#include "services/server/internal/domain/generation/conversation_bodies.h"
#include "services/server/internal/domain/generation/message_records.h"
#include "services/server/internal/domain/generation/notification_bodies.h"
#include "services/server/internal/domain/generation/preference_bodies.h"
#include "services/server/internal/domain/generation/preview_bodies.h"
#include "services/server/internal/domain/generation/storyboard_bodies.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"
#include "services/server/internal/service/generation/tasks/notification_broker.h"

namespace pluvo::http::generation {

using TaskRecord = service::generation::tasks::GenerationTaskRecord;
using ConversationRecord = service::generation::tasks::GenerationConversationRecord;
// The plug-in pricing records, as the generation service takes and gives them.
using EstimateRequest = ::pluvo::generation::EstimateRequest;
using Estimate = ::pluvo::generation::Estimate;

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

struct BatchTasks {
  std::string id;
  std::string status;
  int64_t total = 0;
  int64_t active = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::vector<TaskRecord> tasks;
};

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
  domain::generation::GenerationVoicePreviewAsset asset;
  std::string bytes;
};

// Receives one text stream event; an error stops the stream (the client went away).
using TextStreamEmit = std::function<Error(const domain::generation::GenerationTextStreamEvent&)>;

class GenerationTaskService {
 public:
  virtual ~GenerationTaskService() = default;

  [[nodiscard]] virtual Result<TaskAnswer> CancelGenerationTask(std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationBatchResponse> CreateGenerationBatch(
      const Context& ctx, domain::generation::GenerationBatchRequest batch) const = 0;
  [[nodiscard]] virtual Result<ConversationRecord> CreateGenerationConversation(
      const domain::generation::CreateGenerationConversationRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationMessageResponse>
  CreateGenerationMessage(const Context& ctx,
                          domain::generation::GenerationMessageRequest message) const = 0;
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
  [[nodiscard]] virtual domain::generation::GenerationNotificationEvent
  GenerationNotificationConnectedEvent(std::string_view project_id) const = 0;
  // Nothing when the route has no such sample.
  [[nodiscard]] virtual Result<std::optional<VoicePreviewSample>> GenerationVoicePreviewContent(
      std::string_view route_id, std::string_view voice_id) const = 0;
  // Nothing for an id no task carries.
  [[nodiscard]] virtual Result<std::optional<BatchTasks>> GetGenerationBatch(
      std::string_view batch_id) const = 0;
  [[nodiscard]] virtual Result<TaskAnswer> GetGenerationTask(std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationTasksResponse>
  ImportGenerationMediaAssets(
      const Context& ctx, domain::generation::ImportGenerationMediaAssetsRequest request) const = 0;
  [[nodiscard]] virtual Result<std::vector<ConversationRecord>> ListGenerationConversations(
      std::string_view scope_id, std::string_view kind) const = 0;
  [[nodiscard]] virtual domain::generation::GenerationModelsResponse ListGenerationModels()
      const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationNotificationsResponse>
  ListGenerationNotifications(const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<std::vector<TaskRecord>> ListGenerationTasks(
      const TaskListQuery& query) const = 0;
  [[nodiscard]] virtual Result<domain::generation::SelectedGenerationAssetsResponse>
  ListSelectedGenerationAssets(std::string_view project_id,
                               const SelectedAssetQuery& query) const = 0;
  [[nodiscard]] virtual Result<domain::generation::StoryboardVideoResourcesResponse>
  ListStoryboardVideoResources(const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Error MarkAllGenerationNotificationsRead(
      const Context& ctx, std::string_view project_id) const = 0;
  // (record, found).
  [[nodiscard]] virtual Result<std::pair<domain::generation::GenerationNotificationRecord, bool>>
  MarkGenerationNotificationRead(const Context& ctx, std::string_view notification_id) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationMessageResponse> PollGenerationResult(
      const Context& ctx, std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<std::string> PreviewGenerationProviderPrompt(
      const Context& ctx, std::string_view project_id,
      const domain::generation::GenerationProviderPromptPreviewRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationVoicePreviewResponse>
  PreviewGenerationVoice(
      const Context& ctx,
      const domain::generation::GenerationVoicePreviewRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationMessageResponse> RetryGenerationTask(
      const Context& ctx, std::string_view task_id) const = 0;
  // Returns once the stream has ended; emit is called on the caller's thread only.
  [[nodiscard]] virtual Error StreamGenerationText(
      const Context& ctx, domain::generation::GenerationMessageRequest message,
      const TextStreamEmit& emit) const = 0;
  // Each caller's own stream; a null events queue is a stream that is already closed.
  [[nodiscard]] virtual service::generation::tasks::NotificationSubscription
  SubscribeGenerationNotifications() const = 0;
  [[nodiscard]] virtual Result<TaskAnswer> UpdateGenerationTaskAsset(
      std::string_view task_id, int64_t index,
      const domain::generation::UpdateGenerationTaskAssetRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generation::UpdateSelectedGenerationAssetResponse>
  UpdateSelectedGenerationAsset(
      const Context& ctx, std::string_view project_id,
      domain::generation::UpdateSelectedGenerationAssetRequest request) const = 0;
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
  [[nodiscard]] virtual Result<domain::generation::GenerationModelsResponse>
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
  [[nodiscard]] virtual Result<domain::generation::GenerationPreferenceRecord>
  GetGenerationPreference(const Context& ctx, std::string_view scope_id) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationPreferenceRecord>
  UpdateGenerationPreference(
      const Context& ctx,
      const domain::generation::UpdateGenerationPreferenceRequest& update) const = 0;
};

class GenerationQueueReader {
 public:
  virtual ~GenerationQueueReader() = default;
  [[nodiscard]] virtual Result<domain::generation::GenerationQueuesResponse>
  InspectGenerationQueues(const Context& ctx) const = 0;
};

class GenerationQueueSettingsService : public GenerationQueueReader {
 public:
  [[nodiscard]] virtual Result<domain::generation::GenerationQueuesResponse> UpdateGenerationQueues(
      const Context& ctx, uint64_t expected_revision,
      const std::map<std::string, int64_t>& limits) const = 0;
};

struct ListAssetQuery {
  std::string scope_id;
  std::string kind;
};

class GenerationListAssetService {
 public:
  virtual ~GenerationListAssetService() = default;
  [[nodiscard]] virtual Result<domain::generation::AddGenerationListAssetsResponse>
  AddGenerationListAssets(
      const Context& ctx, std::string_view project_id,
      const domain::generation::AddGenerationListAssetsRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generation::DeleteGenerationListAssetResponse>
  DeleteGenerationListAsset(const Context& ctx, std::string_view project_id,
                            const ListAssetQuery& query, std::string_view asset_id) const = 0;
  [[nodiscard]] virtual Result<domain::generation::GenerationListAssetsResponse>
  ListGenerationListAssets(const Context& ctx, std::string_view project_id,
                           const ListAssetQuery& query) const = 0;
};

}  // namespace pluvo::http::generation

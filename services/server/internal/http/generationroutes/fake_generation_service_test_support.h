// A generation service for handler tests and benchmarks: it records what the handlers pass,
// answers what a caller sets, and fans notifications out through a real broker.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/http/generationroutes/generation_list_assets.h"
#include "services/server/internal/http/generationroutes/generation_preferences.h"
#include "services/server/internal/http/generationroutes/generation_queues.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"

namespace pluvo::http::generationroutes::testing {

namespace dg = domain::generationrecords;

// AccountBinder and ContextModelLister are left out, so a cast from the task interface to either
// of them yields null with this fake. The overrides fall into three kinds: those that record and
// answer, those steered by the answer fields, and those that return a fixed or default value.
class FakeGenerationService final : public GenerationTaskService,
                                    public RemoteEndConfirmer,
                                    public ModelCatalogRefresher,
                                    public GenerationPreferenceService,
                                    public GenerationQueueSettingsService,
                                    public GenerationListAssetService {
 public:
  // What the handlers passed, last call first.
  struct Calls {
    // Holds only the latest message, since each call overwrites it. CreateGenerationMessage and
    // StreamGenerationText both write here, so a test that uses both sees whichever came last.
    std::optional<dg::GenerationMessageRequest> message;
    std::optional<TaskListQuery> task_query;
    std::optional<std::string> confirmed_task;
    std::optional<dg::UpdateGenerationPreferenceRequest> preference_update;
    // The revision and the limits from one UpdateGenerationQueues call, stored together so that
    // they cannot come from different calls.
    std::optional<std::pair<uint64_t, std::map<std::string, int64_t>>> queue_update;
    std::optional<dg::UpdateGenerationTaskAssetRequest> asset_update;
    // Counts up, while the other fields are overwritten, so repeated refresh requests can be told
    // apart.
    int refreshes = 0;
    std::string marked_all_project = "<none>";
  };

  // Answers.
  Error message_err;
  // Used by DeleteGenerationTask and DeleteGenerationTaskAsset. The conversation and
  // selected-asset deletes do not read it and answer with task_found.
  Error delete_err;
  Error cancel_err;
  // One switch for the cancel, get, delete, asset update and mark-read answers. Setting it to
  // false affects all of them, but an error set for an operation that has one still wins.
  bool task_found = true;
  Error confirm_err;
  // Sent by StreamGenerationText in this order. An empty vector makes the stream go straight to
  // stream_err.
  std::vector<dg::GenerationTextStreamEvent> stream_events;
  Error stream_err;
  // Empty by default, so the voice preview call succeeds without a sample until a test sets one.
  std::optional<VoicePreviewSample> voice_sample;
  // Public so that a test can reach the same broker that the handlers' subscriptions come from.
  service::generation::tasks::NotificationBroker broker;

  // Returns a copy made while the lock is held, so the caller can read it freely while server
  // threads go on recording. Calls made later do not show up in it.
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<TaskAnswer> CancelGenerationTask(std::string_view id) const override {
    if (cancel_err) return cancel_err;
    return TaskAnswer{.task = Task(id), .found = task_found};
  }
  Result<dg::GenerationBatchResponse> CreateGenerationBatch(
      const Context&, dg::GenerationBatchRequest batch) const override {
    // The total follows the request: three items give 3 and an empty batch gives 0. The cast is
    // needed because braces do not allow the narrowing from size_t to int64_t.
    return dg::GenerationBatchResponse{.id = "batch-1",
                                       .total = static_cast<int64_t>(batch.items.size())};
  }
  Result<ConversationRecord> CreateGenerationConversation(
      const dg::CreateGenerationConversationRequest& request) const override {
    ConversationRecord record;
    record.id = request.id;
    record.scope_id = request.scope_id;
    record.kind = request.kind;
    return record;
  }
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context&, dg::GenerationMessageRequest message) const override {
    // Recorded before the error check, so a test can inspect the message even when message_err
    // makes the call fail.
    Record([&](Calls& c) { c.message = message; });
    if (message_err) return message_err;
    return dg::GenerationMessageResponse{.id = "task-1", .status = "queued"};
  }
  Result<bool> DeleteGenerationConversation(std::string_view) const override { return task_found; }
  Result<TaskDeletion> DeleteGenerationTask(std::string_view) const override {
    if (delete_err) return delete_err;
    return TaskDeletion{.found = task_found};
  }
  // The index is ignored, so every index gets the same answer. Nothing is removed from the
  // returned task.
  Result<TaskAnswer> DeleteGenerationTaskAsset(std::string_view id, int64_t) const override {
    if (delete_err) return delete_err;
    return TaskAnswer{.task = Task(id), .found = task_found};
  }
  Result<bool> DeleteSelectedGenerationAssetContext(const Context&, std::string_view,
                                                    std::string_view) const override {
    return task_found;
  }
  Result<Estimate> EstimateGenerationCredits(const Context&, EstimateRequest) const override {
    return Estimate{};
  }
  dg::GenerationNotificationEvent GenerationNotificationConnectedEvent(
      std::string_view project_id) const override {
    return dg::GenerationNotificationEvent{.id = "connected",
                                           .type = std::string(dg::kNotificationConnected),
                                           .project_id = std::string(project_id)};
  }
  Result<std::optional<VoicePreviewSample>> GenerationVoicePreviewContent(
      std::string_view, std::string_view) const override {
    return voice_sample;
  }
  // The empty optional is spelled out so that the Result is a success holding no batch, and not an
  // error.
  Result<std::optional<BatchTasks>> GetGenerationBatch(std::string_view) const override {
    return std::optional<BatchTasks>();
  }
  // The record is filled in whatever task_found says. With the flag false, a call for "t1" still
  // carries a task with id "t1", so only found shows that it is absent.
  Result<TaskAnswer> GetGenerationTask(std::string_view id) const override {
    return TaskAnswer{.task = Task(id), .found = task_found};
  }
  Result<dg::GenerationTasksResponse> ImportGenerationMediaAssets(
      const Context&, dg::ImportGenerationMediaAssetsRequest) const override {
    return dg::GenerationTasksResponse{};
  }
  Result<std::vector<ConversationRecord>> ListGenerationConversations(
      std::string_view, std::string_view) const override {
    return std::vector<ConversationRecord>{};
  }
  dg::GenerationModelsResponse ListGenerationModels() const override { return {}; }
  Result<dg::GenerationNotificationsResponse> ListGenerationNotifications(
      const Context&, std::string_view) const override {
    return dg::GenerationNotificationsResponse{};
  }
  // Returns one task whatever the query asks for. Tests check filters through the recorded
  // task_query, not through the list.
  Result<std::vector<TaskRecord>> ListGenerationTasks(const TaskListQuery& query) const override {
    Record([&](Calls& c) { c.task_query = query; });
    return std::vector<TaskRecord>{Task("task-1")};
  }
  Result<dg::SelectedGenerationAssetsResponse> ListSelectedGenerationAssets(
      std::string_view, const SelectedAssetQuery&) const override {
    return dg::SelectedGenerationAssetsResponse{};
  }
  Result<dg::StoryboardVideoResourcesResponse> ListStoryboardVideoResources(
      const Context&, std::string_view) const override {
    return dg::StoryboardVideoResourcesResponse{};
  }
  Error MarkAllGenerationNotificationsRead(const Context&,
                                           std::string_view project_id) const override {
    Record([&](Calls& c) { c.marked_all_project = std::string(project_id); });
    return Error();
  }
  // The id is echoed into the record and task_found becomes the second half of the pair, so a
  // false flag still comes with a record.
  Result<std::pair<dg::GenerationNotificationRecord, bool>> MarkGenerationNotificationRead(
      const Context&, std::string_view id) const override {
    dg::GenerationNotificationRecord record;
    record.id = std::string(id);
    return std::pair{record, task_found};
  }
  Result<dg::GenerationMessageResponse> PollGenerationResult(const Context&,
                                                             std::string_view) const override {
    return dg::GenerationMessageResponse{};
  }
  // Echoes the prompt unchanged, which lets a test see that the request body reached the service.
  Result<std::string> PreviewGenerationProviderPrompt(
      const Context&, std::string_view,
      const dg::GenerationProviderPromptPreviewRequest& request) const override {
    return request.prompt;
  }
  Result<dg::GenerationVoicePreviewResponse> PreviewGenerationVoice(
      const Context&, const dg::GenerationVoicePreviewRequest&) const override {
    return dg::GenerationVoicePreviewResponse{};
  }
  Result<dg::GenerationMessageResponse> RetryGenerationTask(const Context&,
                                                            std::string_view) const override {
    return dg::GenerationMessageResponse{};
  }
  Error StreamGenerationText(const Context&, dg::GenerationMessageRequest message,
                             const TextStreamEmit& emit) const override {
    Record([&](Calls& c) { c.message = message; });
    for (const auto& event : stream_events) {
      // A failed emit ends the stream with that error. With three events and a failure on the
      // second, the third is not sent and stream_err is not looked at.
      if (Error err = emit(event)) return err;
    }
    // Reached only after every event was accepted, so a test can model a stream that fails after
    // partial output.
    return stream_err;
  }
  service::generation::tasks::NotificationSubscription SubscribeGenerationNotifications()
      const override {
    return broker.Subscribe();
  }
  Result<TaskAnswer> UpdateGenerationTaskAsset(
      std::string_view id, int64_t,
      const dg::UpdateGenerationTaskAssetRequest& request) const override {
    Record([&](Calls& c) { c.asset_update = request; });
    return TaskAnswer{.task = Task(id), .found = task_found};
  }
  Result<dg::UpdateSelectedGenerationAssetResponse> UpdateSelectedGenerationAsset(
      const Context&, std::string_view, dg::UpdateSelectedGenerationAssetRequest) const override {
    return dg::UpdateSelectedGenerationAssetResponse{};
  }

  // The task id is recorded even when confirm_err is set, so a refused confirmation still shows
  // which task was asked about.
  Error ConfirmPluginRemoteEnded(const Context&, std::string_view task_id) const override {
    Record([&](Calls& c) { c.confirmed_task = std::string(task_id); });
    return confirm_err;
  }
  void RequestModelCatalogRefresh() const override {
    Record([&](Calls& c) { ++c.refreshes; });
  }

  Result<dg::GenerationPreferenceRecord> GetGenerationPreference(
      const Context&, std::string_view scope_id) const override {
    // The scope id comes back in session_id, and the other fields keep their defaults.
    // UpdateGenerationPreference answers in the same way.
    return dg::GenerationPreferenceRecord{.session_id = std::string(scope_id)};
  }
  Result<dg::GenerationPreferenceRecord> UpdateGenerationPreference(
      const Context&, const dg::UpdateGenerationPreferenceRequest& update) const override {
    Record([&](Calls& c) { c.preference_update = update; });
    return dg::GenerationPreferenceRecord{.session_id = update.scope_id};
  }

  Result<dg::GenerationQueuesResponse> InspectGenerationQueues(const Context&) const override {
    return dg::GenerationQueuesResponse{};
  }
  Result<dg::GenerationQueuesResponse> UpdateGenerationQueues(
      const Context&, uint64_t revision,
      const std::map<std::string, int64_t>& limits) const override {
    // The pair deduces plain value types, so the limits are copied and stay valid after the
    // request's map is gone.
    Record([&](Calls& c) { c.queue_update = std::pair{revision, limits}; });
    return dg::GenerationQueuesResponse{};
  }

  // The three list-asset operations record nothing and succeed with default responses, so they
  // exercise routing and decoding but not the values passed.
  Result<dg::AddGenerationListAssetsResponse> AddGenerationListAssets(
      const Context&, std::string_view, const dg::AddGenerationListAssetsRequest&) const override {
    return dg::AddGenerationListAssetsResponse{};
  }
  Result<dg::DeleteGenerationListAssetResponse> DeleteGenerationListAsset(
      const Context&, std::string_view, const ListAssetQuery&, std::string_view) const override {
    return dg::DeleteGenerationListAssetResponse{};
  }
  Result<dg::GenerationListAssetsResponse> ListGenerationListAssets(
      const Context&, std::string_view, const ListAssetQuery&) const override {
    return dg::GenerationListAssetsResponse{};
  }

 private:
  // Builds the record for every answer that holds a task, so the status is "completed" throughout,
  // while a newly created message reports "queued".
  static TaskRecord Task(std::string_view id) {
    TaskRecord task;
    task.id = std::string(id);
    task.status = "completed";
    return task;
  }
  // Runs f on calls_ with the lock held. The mutex is not recursive, so f must not call Record or
  // calls(), which would lock it again.
  template <typename F>
  void Record(F&& f) const {
    std::lock_guard lock(mu_);
    f(calls_);
  }

  // Guards calls_ only. The answer fields are read without it, so set them before sending the
  // requests that depend on them. It is mutable because the overrides that lock it are const.
  mutable std::mutex mu_;
  mutable Calls calls_;
};

}  // namespace pluvo::http::generationroutes::testing

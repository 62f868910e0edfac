// GenerationTasks: the handler group of generation work over HTTP: models, estimates and
// prompt previews, conversations, messages, text streams, batches, tasks and their assets,
// project selections, storyboard video resources, the notification feed with its event
// stream, and voice previews. Every handler binds the caller's account view first, reads its
// parameters, calls one service operation and answers through the JSON envelope (the two
// event streams and the voice sample write their own bytes). The value holds no state
// between requests and is shared by every request thread.
//
//   GenerationTasks tasks = NewGenerationTasks(service);
//   api.Post("/generation/sessions/:sessionId/messages",
//            [tasks](auto& req, auto& w) { tasks.HandleGenerationMessage(req, w); });
#pragma once

#include <chrono>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/generationroutes/task_service.h"

namespace pluvo::http::generationroutes {

// A quiet notification stream sends a ping after this long.
inline constexpr std::chrono::milliseconds kNotificationHeartbeat = std::chrono::seconds(15);
// A signed-in account's stream checks the account again this often.
inline constexpr std::chrono::milliseconds kAccountVerification = std::chrono::seconds(30);

inline constexpr std::string_view kAuthenticationRequiredMessage = "authentication required";
inline constexpr std::string_view kConfirmRemoteEndedMessage =
    "请明确确认已在供应商核实远端任务结束";
inline constexpr std::string_view kActiveTaskDeleteMessage =
    "active generation task cannot be deleted";

class GenerationTasks {
 public:
  explicit GenerationTasks(std::shared_ptr<const GenerationTaskService> service)
      : service_(std::move(service)) {}

  // The hosted target: a notification stream without a signed-in account is refused, so that
  // nobody receives the events of every account.
  [[nodiscard]] GenerationTasks WithAccountRequired() const;
  // The stream intervals; tests shorten them.
  [[nodiscard]] GenerationTasks WithStreamIntervals(std::chrono::milliseconds heartbeat,
                                                    std::chrono::milliseconds verification) const;

  // Catalog, estimates and previews.
  void HandleGenerationModels(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationEstimate(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationProviderPromptPreview(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const;

  // Conversations.
  void HandleGenerationConversations(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCreateGenerationConversation(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;
  void HandleDeleteGenerationConversation(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;

  // Messages, text streams, imports and batches.
  void HandleGenerationMessage(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationTextStream(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleImportGenerationMediaAssets(httpserver::Request& req,
                                         httpserver::ResponseWriter& w) const;
  void HandleCreateGenerationBatch(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationBatchTasks(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // Tasks and their assets.
  void HandleGenerationTasks(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationSessionTasks(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationTask(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationVideo(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRetryGenerationTask(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCancelGenerationTask(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleConfirmGenerationRemoteEnded(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;
  void HandleUpdateGenerationTaskAsset(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleDeleteGenerationTaskAsset(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  void HandleDeleteGenerationTask(httpserver::Request& req, httpserver::ResponseWriter& w) const;

  // Selections and storyboard resources of a project.
  void HandleSelectedGenerationAssets(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;
  void HandleUpdateSelectedGenerationAsset(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;
  void HandleDeleteSelectedGenerationAsset(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;
  void HandleStoryboardVideoResources(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;

  // The notification feed, account-wide and per project.
  void HandleGenerationNotifications(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleMarkAllGenerationNotificationsRead(httpserver::Request& req,
                                                httpserver::ResponseWriter& w) const;
  void HandleMarkGenerationNotificationRead(httpserver::Request& req,
                                            httpserver::ResponseWriter& w) const;
  void HandleGenerationNotificationEvents(httpserver::Request& req,
                                          httpserver::ResponseWriter& w) const;
  void HandleProjectGenerationNotifications(httpserver::Request& req,
                                            httpserver::ResponseWriter& w) const;
  void HandleMarkAllProjectGenerationNotificationsRead(httpserver::Request& req,
                                                       httpserver::ResponseWriter& w) const;
  void HandleProjectGenerationNotificationEvents(httpserver::Request& req,
                                                 httpserver::ResponseWriter& w) const;

  // Voice previews.
  void HandleGenerationVoicePreview(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGenerationVoicePreviewContent(httpserver::Request& req,
                                           httpserver::ResponseWriter& w) const;

 private:
  // The service bound to the request's account when it has one and the service offers it.
  [[nodiscard]] std::shared_ptr<const GenerationTaskService> ForRequest(
      const httpserver::Request& req) const;
  void ListTasks(httpserver::Request& req, httpserver::ResponseWriter& w,
                 std::string session_id) const;

  std::shared_ptr<const GenerationTaskService> service_;
  std::chrono::milliseconds heartbeat_interval_ = kNotificationHeartbeat;
  std::chrono::milliseconds verification_interval_ = kAccountVerification;
  bool account_required_ = false;
};

[[nodiscard]] GenerationTasks NewGenerationTasks(
    std::shared_ptr<const GenerationTaskService> service);

}  // namespace pluvo::http::generationroutes

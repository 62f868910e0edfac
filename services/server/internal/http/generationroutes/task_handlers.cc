// The task routes: listings, one task and its result, retry, cancel, the confirmation that a
// remote execution ended, asset edits and deletions.
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/dto/generation_listings.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generationrecords;

// The optional keeps an absent "confirmed" apart from false, though the handler refuses both.
struct ConfirmGenerationRemoteEndedRequest {
  std::optional<bool> confirmed;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("confirmed", &ConfirmGenerationRemoteEndedRequest::confirmed, json::kOmitEmpty));
};

// The success body, always with confirmed set to true; failures are answered elsewhere and never
// use it.
struct ConfirmedAnswer {
  bool confirmed = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("confirmed", &ConfirmedAnswer::confirmed));
};

// Shared by the listings and by task deletion, so both answer in the same shape. The tasks keep
// the service's order, and no tasks give an empty list.
dto::GenerationTasksResponse TasksBody(const std::vector<TaskRecord>& tasks) {
  dto::GenerationTasksResponse body;
  body.tasks.reserve(tasks.size());
  for (const TaskRecord& task : tasks)
    body.tasks.push_back(dto::GenerationTaskRecordFromDomain(task));
  return body;
}

// The path asset index, or nothing after answering 400.
std::optional<int64_t> AssetIndex(Request& req, ResponseWriter& w) {
  const std::string raw = request::PathParam(req, "assetIndex");
  // An empty parameter is treated like one that fails to parse, so both end in the 400 below.
  // After an empty result the caller must return without writing, since the response is already
  // out.
  std::optional<int64_t> index = raw.empty() ? std::nullopt : internal::ParseNonNegative(raw);
  if (!index) response::Error(req, w, 400, "assetIndex must be a non-negative number");
  return index;
}

// A task the caller cannot see (another account's), or one that went away while the request
// ran, answers as a task that never was: what failed is the task's absence, not the server.
bool TaskGone(const GenerationTaskService& tasks, std::string_view id, const Error& err) {
  namespace generation_tasks = ::pluvo::service::generation::tasks;
  // This error already says that the task is absent, so no second read is needed.
  if (Is(err, generation_tasks::ErrTaskRecordNotFound())) return true;
  if (!Is(err, generation_tasks::ErrTaskChangedDuringPreparation())) {
    return false;
  }
  // A task that changed during preparation may have been edited or deleted, and the error does not
  // tell which. Reading it again decides: only a successful read that finds nothing counts as
  // gone. If the read itself fails, the answer is false and the caller reports the original error.
  Result<TaskAnswer> now = tasks.GetGenerationTask(id);
  return now.ok() && !now->found;
}

// The common ending of the handlers that return one task. An error is 404 when TaskGone says so
// and an internal error otherwise; a good answer with found false is also 404; the rest is 200
// with the record. The not_found text is the caller's, because it may speak of a task or of an
// asset.
void AnswerTask(Request& req, ResponseWriter& w, const GenerationTaskService& tasks,
                std::string_view id, const Result<TaskAnswer>& answer, std::string_view not_found) {
  if (!answer.ok()) {
    if (TaskGone(tasks, id, answer.error())) return response::Error(req, w, 404, not_found);
    return internal::AnswerInternal(req, w, answer.error());
  }
  if (!answer->found) return response::Error(req, w, 404, not_found);
  response::OK(req, w, dto::GenerationTaskRecordFromDomain(answer->task));
}

}  // namespace

GenerationTasks NewGenerationTasks(std::shared_ptr<const GenerationTaskService> service) {
  return GenerationTasks(std::move(service));
}

// Returns a changed copy and leaves this value as it was. Routes capture the handler by value, so
// intervals set after registration do not reach routes already registered.
GenerationTasks GenerationTasks::WithStreamIntervals(std::chrono::milliseconds heartbeat,
                                                     std::chrono::milliseconds verification) const {
  GenerationTasks copy = *this;
  copy.heartbeat_interval_ = heartbeat;
  copy.verification_interval_ = verification;
  return copy;
}

// Works on a copy like WithStreamIntervals, so the two can be chained in either order and neither
// undoes the other.
GenerationTasks GenerationTasks::WithAccountRequired() const {
  GenerationTasks copy = *this;
  copy.account_required_ = true;
  return copy;
}

// Picks the service for one request from the account in its context. With an account and a service
// that is an AccountBinder, the result is the bound service; with no account, no binder or a null
// binding it is service_ itself. Handlers keep the shared pointer in a local, which holds a bound
// service alive until they return.
std::shared_ptr<const GenerationTaskService> GenerationTasks::ForRequest(const Request& req) const {
  const std::string account = domain::AccountID(req.Context());
  if (account.empty() || !service_) return service_;
  // AccountBinder is not a base of GenerationTaskService, so this is a cross-cast: it succeeds
  // only when the concrete service class inherits from both.
  if (const auto* binder = dynamic_cast<const AccountBinder*>(service_.get())) {
    if (std::shared_ptr<const GenerationTaskService> bound = binder->ForAccount(account)) {
      return bound;
    }
  }
  return service_;
}

// The shared body of both listing routes, which differ only in where session_id comes from.
// Filters are trimmed, so a batchId of spaces reaches the service as an empty string.
void GenerationTasks::ListTasks(Request& req, ResponseWriter& w, std::string session_id) const {
  auto service = ForRequest(req);
  std::optional<int64_t> limit = internal::NonNegativeIntQuery(req, w, "limit");
  if (!limit) return;
  std::optional<int64_t> offset = internal::NonNegativeIntQuery(req, w, "offset");
  if (!offset) return;
  // Designated initializers have to follow the member order of TaskListQuery. scope_id is not set
  // and stays empty.
  const TaskListQuery query{.batch_id = strings::TrimSpaceCopy(req.Query("batchId")),
                            .session_id = std::move(session_id),
                            .kind = strings::TrimSpaceCopy(req.Query("kind")),
                            .project_id = strings::TrimSpaceCopy(req.Query("projectId")),
                            .limit = *limit,
                            .offset = *offset};
  Result<std::vector<TaskRecord>> tasks = service->ListGenerationTasks(query);
  // A conversation asked for with another kind is the client's mistake (400).
  if (!tasks.ok()) return internal::AnswerClassified(req, w, tasks.error());
  response::OK(req, w, TasksBody(*tasks));
}

void GenerationTasks::HandleGenerationTasks(Request& req, ResponseWriter& w) const {
  ListTasks(req, w, strings::TrimSpaceCopy(req.Query("sessionId")));
}

// The path wins over the query: sessionId is read from the query string only when the path
// parameter is empty.
void GenerationTasks::HandleGenerationSessionTasks(Request& req, ResponseWriter& w) const {
  std::string session = request::PathParam(req, "sessionId");
  if (session.empty()) session = strings::TrimSpaceCopy(req.Query("sessionId"));
  ListTasks(req, w, std::move(session));
}

void GenerationTasks::HandleGenerationTask(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  // AnswerTask gets the same account's service that did the read, so a second look in TaskGone
  // sees the same tasks.
  AnswerTask(req, w, *service, *id, service->GetGenerationTask(*id), "generation task not found");
}

// Polls with the request's context. Errors go to AnswerClassified and not through TaskGone,
// because the result is a message response without a found flag.
void GenerationTasks::HandleGenerationVideo(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  Result<dg::GenerationMessageResponse> result = service->PollGenerationResult(req.Context(), *id);
  if (!result.ok()) return internal::AnswerClassified(req, w, result.error());
  response::OK(req, w, *result);
}

// The service returns a message response for the retried task, so success and errors are answered
// as in the result route.
void GenerationTasks::HandleRetryGenerationTask(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  Result<dg::GenerationMessageResponse> result = service->RetryGenerationTask(req.Context(), *id);
  if (!result.ok()) return internal::AnswerClassified(req, w, result.error());
  response::OK(req, w, *result);
}

// Cancelling takes only the id and no request context, unlike retry. The answer is the task record
// as the service returns it.
void GenerationTasks::HandleCancelGenerationTask(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  AnswerTask(req, w, *service, *id, service->CancelGenerationTask(*id),
             "generation task not found");
}

// The checks run from the request inward: task id, body, then whether the service can confirm at
// all. A bad body therefore gets 400 even where confirmation is unavailable.
void GenerationTasks::HandleConfirmGenerationRemoteEnded(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  Result<ConfirmGenerationRemoteEndedRequest> body =
      request::DecodeJSON<ConfirmGenerationRemoteEndedRequest>(req);
  // Comparing an optional with true covers three cases at once: absent and false both differ from
  // true, and only an explicit true passes. A body that does not decode gets the same message.
  if (!body.ok() || body->confirmed != true) {
    return response::Error(req, w, 400, kConfirmRemoteEndedMessage);
  }
  // Confirming is an optional capability, tested on the service chosen for this request. When an
  // account binding is used, the bound object itself must offer it, or the answer is 501.
  const auto* confirmer = dynamic_cast<const RemoteEndConfirmer*>(service.get());
  if (confirmer == nullptr) return response::Error(req, w, 501, "plugin confirmation unavailable");
  // Every error of the confirmation is passed on with status 409, with no separate 404 for a
  // missing task.
  if (Error err = confirmer->ConfirmPluginRemoteEnded(req.Context(), *id)) {
    return response::ErrorFromStatus(req, w, 409, err);
  }
  response::OK(req, w, ConfirmedAnswer{});
}

void GenerationTasks::HandleUpdateGenerationTaskAsset(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  // The index is checked before the body is decoded, so a bad index is reported first.
  std::optional<int64_t> index = AssetIndex(req, w);
  if (!index) return;
  Result<dg::UpdateGenerationTaskAssetRequest> body =
      request::DecodeJSON<dg::UpdateGenerationTaskAssetRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // An update must change something. A resource_type of only spaces counts as absent, so a body
  // with nothing else is refused with 400.
  if (!body->selected && !body->title && strings::TrimSpace(body->resource_type).empty()) {
    return response::Error(req, w, 400, "selected, title, or resourceType is required");
  }
  AnswerTask(req, w, *service, *id, service->UpdateGenerationTaskAsset(*id, *index, *body),
             "generation task asset not found");
}

// Does not use AnswerTask, because errors that remain after the TaskGone check go to
// AnswerDeletion here and not to AnswerInternal.
void GenerationTasks::HandleDeleteGenerationTaskAsset(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  std::optional<int64_t> index = AssetIndex(req, w);
  if (!index) return;
  Result<TaskAnswer> answer = service->DeleteGenerationTaskAsset(*id, *index);
  // This test has to come before the general error answer below; otherwise a task that vanished
  // during the request would be reported as a failed deletion.
  if (!answer.ok() && TaskGone(*service, *id, answer.error())) {
    return response::Error(req, w, 404, "generation task asset not found");
  }
  if (!answer.ok()) return internal::AnswerDeletion(req, w, answer.error());
  if (!answer->found) return response::Error(req, w, 404, "generation task asset not found");
  response::OK(req, w, dto::GenerationTaskRecordFromDomain(answer->task));
}

// Answers with the tasks left after the deletion, not with the deleted one. A missing task gives
// 404 by either way: an error that TaskGone recognises, or a good result with found false.
void GenerationTasks::HandleDeleteGenerationTask(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "taskId", "taskId");
  if (!id) return;
  Result<TaskDeletion> deletion = service->DeleteGenerationTask(*id);
  if (!deletion.ok() && TaskGone(*service, *id, deletion.error())) {
    return response::Error(req, w, 404, "generation task not found");
  }
  if (!deletion.ok()) return internal::AnswerDeletion(req, w, deletion.error());
  if (!deletion->found) return response::Error(req, w, 404, "generation task not found");
  response::OK(req, w, TasksBody(deletion->tasks));
}

}  // namespace pluvo::http::generationroutes

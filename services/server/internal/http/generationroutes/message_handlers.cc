// The routes that start generation work: messages, streamed text, media imports and
// batches, and the progress of a batch.
#include <optional>
#include <string>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/batch_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/http/dto/generation_listings.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/generationroutes/sse_frames.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/generation_error.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generationrecords;

// The message body with the path's conversation in place of the body's, when the path names
// one: a client cannot post into one conversation's route and land in another.
std::optional<dg::GenerationMessageRequest> MessageBody(Request& req, ResponseWriter& w) {
  // An empty result means the 400 has already been written; callers return without answering
  // again.
  Result<dg::GenerationMessageRequest> body =
      request::DecodeJSON<dg::GenerationMessageRequest>(req);
  if (!body.ok()) {
    response::ErrorFromStatus(req, w, 400, body.error());
    return std::nullopt;
  }
  // An empty parameter means the route names no conversation, and the body's own value stays.
  if (std::string session = request::PathParam(req, "sessionId"); !session.empty()) {
    body->conversation_id = std::move(session);
  }
  return std::move(*body);
}

}  // namespace

void GenerationTasks::HandleGenerationMessage(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<dg::GenerationMessageRequest> body = MessageBody(req, w);
  if (!body) return;
  // The body is moved into the service and must not be read after this call.
  Result<dg::GenerationMessageResponse> answer =
      service->CreateGenerationMessage(req.Context(), std::move(*body));
  if (!answer.ok()) return internal::AnswerClassified(req, w, answer.error());
  response::OK(req, w, *answer);
}

// Streams generated text as server-sent events. The body is decoded before any header is written,
// so a bad body still gets a real 400; once the 200 is out, the status can no longer change.
void GenerationTasks::HandleGenerationTextStream(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<dg::GenerationMessageRequest> body = MessageBody(req, w);
  if (!body) return;
  // Headers have to be set before WriteHeader sends them. The flush after it lets the client see
  // the open stream before the first event is generated.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  (void)w.Flush();
  // From here on the answer is the stream: failures reach the client only as events.
  const Context& ctx = req.Context();
  // Called with each event; an empty Error means it was written and flushed. It holds the writer
  // and context by reference, so it must not be called after this handler returns.
  auto emit = [&](const dg::GenerationTextStreamEvent& event) -> Error {
    // A request that is already cancelled gets no further writes.
    if (ctx.Done()) return ctx.Err();
    if (Error err = WriteGenerationTextSSE(w, event)) return err;
    if (Error err = w.Flush()) return err;
    // Checked again because the request may have been cancelled during the write or flush; the
    // service then learns of it now and not at its next event.
    return ctx.Err();
  };
  Error err = service->StreamGenerationText(ctx, std::move(*body), emit);
  if (!err) return;
  // The status computed here only selects the public wording of the message; the HTTP status stays
  // 200.
  const dg::GenerationTextStreamEvent failed{
      .type = std::string(dg::kTextStreamEventError),
      .status = "failed",
      .error = response::PublicErrorMessage(response::GenerationErrorStatus(err), err)};
  // Flushes only if the event was written. A failure here is dropped, since the stream was the
  // last way to reach the client.
  if (!WriteGenerationTextSSE(w, failed)) (void)w.Flush();
}

void GenerationTasks::HandleImportGenerationMediaAssets(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  Result<dg::ImportGenerationMediaAssetsRequest> body =
      request::DecodeJSON<dg::ImportGenerationMediaAssetsRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The same rule as in MessageBody, applied to a different body type: a conversation in the path
  // replaces the one in the body.
  if (std::string session = request::PathParam(req, "sessionId"); !session.empty()) {
    body->conversation_id = std::move(session);
  }
  Result<dg::GenerationTasksResponse> imported =
      service->ImportGenerationMediaAssets(req.Context(), std::move(*body));
  if (!imported.ok()) return internal::AnswerClassified(req, w, imported.error());
  response::OK(req, w, *imported);
}

// Unlike messages and imports, no path parameter replaces anything here: the decoded body goes to
// the service as it came.
void GenerationTasks::HandleCreateGenerationBatch(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  Result<dg::GenerationBatchRequest> body = request::DecodeJSON<dg::GenerationBatchRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<dg::GenerationBatchResponse> batch =
      service->CreateGenerationBatch(req.Context(), std::move(*body));
  if (!batch.ok()) return internal::AnswerClassified(req, w, batch.error());
  response::OK(req, w, *batch);
}

void GenerationTasks::HandleGenerationBatchTasks(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  // Three outcomes are told apart: an error, a successful lookup that found no batch, which
  // becomes 404, and a batch.
  Result<std::optional<BatchTasks>> batch =
      service->GetGenerationBatch(request::PathParam(req, "batchId"));
  if (!batch.ok()) return internal::AnswerInternal(req, w, batch.error());
  if (!batch->has_value()) return response::Error(req, w, 404, "generation batch not found");
  // The first dereference opens the Result, the second the optional. The reference points into
  // batch, which lives until the answer is written.
  const BatchTasks& found = **batch;
  // The counters are copied from the service's result, not recounted from the task list below.
  dto::GenerationBatchTasksResponse out{.id = found.id,
                                        .status = found.status,
                                        .total = found.total,
                                        .active = found.active,
                                        .completed = found.completed,
                                        .failed = found.failed};
  out.tasks.reserve(found.tasks.size());
  for (const TaskRecord& task : found.tasks) {
    out.tasks.push_back(dto::GenerationTaskRecordFromDomain(task));
  }
  response::OK(req, w, out);
}

}  // namespace pluvo::http::generationroutes

/*
 * Serves the queue view and the queue settings over HTTP. Both reads and the update end in
 * AnswerQueues, which turns the service's result into either a classified error or an uncached
 * envelope. An update passes the account check, the body limit and the decode in that order, so a
 * refused request never reaches the service.
 */
#include "services/server/internal/http/generationroutes/generation_queues.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/json.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generationrecords;

// revision is optional so that HandleUpdate can tell a body without one from a body that sends 0.
struct GenerationQueueSettingsRequest {
  std::optional<uint64_t> revision;
  std::map<std::string, int64_t> limits;
  using Q = GenerationQueueSettingsRequest;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("revision", &Q::revision, json::kOmitEmpty),
                      json::Field("limits", &Q::limits, json::kOmitEmpty));
};

void AnswerQueues(Request& req, ResponseWriter& w,
                  const Result<dg::GenerationQueuesResponse>& queues) {
  // An error leaves here before the header is set, so no-store is added to successful answers
  // only.
  if (!queues.ok()) return internal::AnswerClassified(req, w, queues.error());
  // Set before response::OK, which writes the answer and with it the headers.
  w.Header().Set("Cache-Control", "no-store");
  response::OK(req, w, *queues);
}

}  // namespace

GenerationQueues NewGenerationQueues(std::shared_ptr<const GenerationQueueReader> reader) {
  return GenerationQueues(std::move(reader));
}

GenerationQueueSettings NewGenerationQueueSettings(
    std::shared_ptr<const GenerationQueueSettingsService> service) {
  return GenerationQueueSettings(std::move(service));
}

void GenerationQueues::HandleList(Request& req, ResponseWriter& w) const {
  AnswerQueues(req, w, reader_->InspectGenerationQueues(req.Context()));
}

void GenerationQueueSettings::HandleList(Request& req, ResponseWriter& w) const {
  AnswerQueues(req, w, service_->InspectGenerationQueues(req.Context()));
}

void GenerationQueueSettings::HandleUpdate(Request& req, ResponseWriter& w) const {
  // One set of limits serves every account of a hosted server: no single account sets it.
  if (!domain::AccountID(req.Context()).empty()) {
    return response::Error(req, w, 403, "生成队列设置由所有账号共用，当前账号无权修改");
  }
  // Must precede the decode, which is what reads the body.
  req.SetBodyLimit(kQueueSettingsBodyLimit);
  Result<GenerationQueueSettingsRequest> body =
      request::DecodeCompleteJSON<GenerationQueueSettingsRequest>(req);
  // The order matters: revision may be looked at only once the decode succeeded. {"limits":{}}
  // decodes but lacks a revision, so it gets the same fixed message as malformed JSON.
  if (!body.ok() || !body->revision) {
    return response::Error(req, w, 400, kInvalidQueueSettingsMessage);
  }
  AnswerQueues(req, w,
               service_->UpdateGenerationQueues(req.Context(), *body->revision, body->limits));
}

}  // namespace pluvo::http::generationroutes

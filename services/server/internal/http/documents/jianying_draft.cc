/*
 * Answers the draft export request in a fixed order: path parameters, optional JSON body, a check
 * of the drafts root, then the call to the draft service. The first step that fails writes the
 * reply and ends the request, so the service sees only input that passed the earlier steps.
 * Service errors get their status from one table, while body errors are answered directly with
 * 400.
 */
#include "services/server/internal/http/documents/jianying_draft.h"

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/request/path_fields.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/draftexport/errors.h"
#include "services/server/internal/service/settings/errors.h"

namespace pluvo::http::documents {
namespace {

namespace drafts = service::draftexport;

// Below 500 the error's text; from 500 on "internal error", with the error logged.
void WriteJianyingDraftError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const Error& err) {
  // Built once, on the first failure, and shared by later requests; initialisation of a function's
  // static is thread-safe.
  static const response::ErrorTable table({
      {{drafts::ErrRootNotConfigured, drafts::ErrNothingToExport,
        drafts::ErrUnsupportedMediaAssetURL, drafts::ErrMediaAssetInvalid,
        drafts::ErrDraftsRootOutside, drafts::ErrInvalidDraftName},
       {.status = 400}},
      {{drafts::ErrTimelineNotFound, drafts::ErrMediaAssetNotFound}, {.status = 404}},
      {drafts::ErrDraftExists, {.status = 409}},
      {service::settings::ErrAppSettingStoreUnavailable, {.status = 503}},
  });
  table.Answer(req, w, err);
}

}  // namespace

// Copies share one service through the pointer, so a route's lambda can hold the handler by value.
JianyingDraft::JianyingDraft(std::shared_ptr<const drafts::Service> service)
    : service_(std::move(service)) {}

JianyingDraft NewJianyingDraft(std::shared_ptr<const drafts::Service> service) {
  return JianyingDraft(std::move(service));
}

void JianyingDraft::HandleExportEpisodeJianyingDraft(httpserver::Request& req,
                                                     httpserver::ResponseWriter& w) const {
  // An empty result means the helper has already answered through w, so the handler must write
  // nothing more.
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<drafts::ExportRequest> body = request::DecodeOptionalJSON<drafts::ExportRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The draft's name has its own rule, the service's.
  if (Error bad = request::RefuseControlBytesInPaths({{"draftsRoot", body->drafts_root}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  // Without a service the request still gets an error reply instead of a null dereference, but
  // only after its input was checked.
  if (!service_) return WriteJianyingDraftError(req, w, Error("jianying draft service is nil"));
  Result<drafts::ExportResponse> exported =
      service_->ExportEpisode(req.Context(), *project, *document, body->draft_name,
                              body->drafts_root, body->replace_existing, body->copy_media);
  if (!exported.ok()) return WriteJianyingDraftError(req, w, exported.error());
  response::OK(req, w, *exported);
}

}  // namespace pluvo::http::documents

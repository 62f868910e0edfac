/*
 * Turns a project's export, preview and import requests into document service calls and writes the
 * outcome as the HTTP answer. A handler reads the route ids, then the query or body, and only then
 * calls the service, returning at the first step that fails so that a request gets one answer.
 * Service failures go through the error tests given at construction, while import bodies that do
 * not decode have their own status table.
 */
#include "services/server/internal/http/documents/document_exchange_handlers.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;
using httpserver::Request;
using httpserver::ResponseWriter;

// A decimal integer with an optional sign; 0 when missing or unreadable.
int64_t ExpectedVersionQuery(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped here: "+3" reads as
  // 3, while "++3" still starts with a plus and gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must span the whole text: "3x" stops before the x and gives 0, and so does a value
  // too large for int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A body over the routes' limit is too large, anything else that fails to decode is bad.
void WriteImportBodyError(Request& req, ResponseWriter& w, const Error& err) {
  // Built on the first call and shared by later requests. The first argument lists the exceptions,
  // the second is the answer for errors it does not list.
  static const response::ErrorTable table({{httpserver::ErrBodyTooLarge(), {.status = 413}}},
                                          {.status = 400});
  table.Answer(req, w, err);
}

}  // namespace

DocumentExchange::DocumentExchange(std::shared_ptr<const documents::Service> documents,
                                   ErrorTests tests,
                                   std::shared_ptr<WorkspaceProjectAssetStore> assets)
    : documents_(std::move(documents)), tests_(std::move(tests)), assets_(std::move(assets)) {}

DocumentExchange NewDocumentExchange(std::shared_ptr<const documents::Service> documents,
                                     ErrorTests tests,
                                     std::shared_ptr<WorkspaceProjectAssetStore> assets) {
  return DocumentExchange(std::move(documents), std::move(tests), std::move(assets));
}

std::shared_ptr<const documents::Service> DocumentExchange::Documents(const Request& req) const {
  const std::string account = domain::AccountID(req.Context());
  // An empty account id means the request is bound to no account and gets the shared service
  // itself.
  return account.empty() ? documents_ : documents_->ForAccount(account);
}

void DocumentExchange::HandleExportDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  // A missing or unreadable expectedVersion goes to the service as 0 and is not refused here. For
  // a document at version 1 the service then reports a version conflict, which becomes a 409.
  Result<documents::DocumentExport> exported =
      Documents(req)->ExportDocument(req.Context(), *id, *document, req.Query("format"),
                                     ExpectedVersionQuery(req.Query("expectedVersion")));
  if (!exported.ok()) return WriteDocumentMutationError(req, w, tests_, exported.error());
  response::OK(req, w, *exported);
}

void DocumentExchange::HandlePreviewDocumentImport(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  // The whole body must be one JSON value of the request's shape: an unknown field or a second
  // value after the first is refused before the service is called.
  Result<documents::DocumentImportRequest> body =
      request::DecodeCompleteJSON<documents::DocumentImportRequest>(req);
  if (!body.ok()) return WriteImportBodyError(req, w, body.error());
  Result<documents::DocumentImportPreview> preview =
      Documents(req)->PreviewDocumentImport(req.Context(), *id, *body);
  if (!preview.ok()) return WriteDocumentMutationError(req, w, tests_, preview.error());
  response::OK(req, w, *preview);
}

void DocumentExchange::HandleImportDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<documents::DocumentImportRequest> body =
      request::DecodeCompleteJSON<documents::DocumentImportRequest>(req);
  if (!body.ok()) return WriteImportBodyError(req, w, body.error());
  Result<records::WorkspaceDocumentMutationResponse> imported =
      Documents(req)->ImportDocument(req.Context(), *id, *body);
  if (!imported.ok()) return WriteDocumentMutationError(req, w, tests_, imported.error());
  // The assets are looked up by the project id in the returned state, not by the route's id.
  // Without a store, or with an empty id there, the state keeps the assets the service gave it.
  if (assets_ && !imported->state.project_id.empty()) {
    Result<std::vector<records::ProjectAssetRecord>> listed =
        assets_->List(req.Context(), imported->state.project_id);
    if (!listed.ok()) {
      return response::Fail(req, w, 500, response::kInternalErrorMessage, listed.error());
    }
    imported->state.assets = std::move(listed).value();
  }
  response::OK(req, w, *imported);
}

}  // namespace pluvo::http::documents

#include "services/server/internal/http/documents/workspace_errors.h"

#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/documents/records/document_relations.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;

constexpr std::string_view kDocumentNotFound = "文档不存在";

bool Matches(const ErrorPredicate& test, const Error& err) { return test && test(err); }

// What the service refuses by its own rules, as opposed to a store that failed.
bool IsServiceRefusal(const Error& err) {
  return Is(err, documents::ErrInvalidDocumentInput) || Is(err, documents::ErrDocumentsReadOnly) ||
         Is(err, domain::ErrLegacyProjectReadOnly) || Is(err, domain::ErrProjectWritesPending) ||
         err.Kind() == ErrorKind::kInvalidInput;
}

}  // namespace

bool WriteDocumentUnavailableError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                   const Error& err) {
  if (Is(err, documents::ErrDocumentsReadOnly)) {
    response::ErrorWithReason(req, w, 503, "workspace.documents_read_only", {}, "文档当前为只读");
    return true;
  }
  if (Is(err, documents::ErrDocumentHistoryUnavailable)) {
    response::ErrorWithReason(req, w, 503, "workspace.document_history_unavailable", {},
                              "文档历史暂不可用");
    return true;
  }
  return false;
}

void WriteDocumentMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const ErrorTests& tests, const Error& err) {
  if (WriteDocumentUnavailableError(req, w, err)) return;
  if (Is(err, documents::ErrInvalidDocumentInput)) {
    return response::Error(req, w, 400, err.Message());
  }
  if (Matches(tests.is_not_found, err)) {
    return response::ErrorWithReason(req, w, 404, "workspace.document_not_found", {},
                                     kDocumentNotFound);
  }
  if (Matches(tests.is_version_conflict, err)) return response::Error(req, w, 409, err.Message());
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

void WriteDocumentRelationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const ErrorTests& tests, const Error& err) {
  if (WriteDocumentUnavailableError(req, w, err)) return;
  if (Matches(tests.is_not_found, err)) {
    return response::ErrorWithReason(req, w, 404, "workspace.source_not_found", {},
                                     "来源文档或节点不存在");
  }
  if (Matches(tests.is_version_conflict, err) ||
      documents::records::IsDocumentRelationConflict(err)) {
    return response::Error(req, w, 409, err.Message());
  }
  if (documents::records::IsDocumentRelationValidationError(err)) {
    return response::Error(req, w, 400, err.Message());
  }
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

void WriteDocumentShortError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const ErrorTests& tests, const Error& err) {
  if (Matches(tests.is_not_found, err)) {
    return response::ErrorWithReason(req, w, 404, "workspace.document_not_found", {},
                                     kDocumentNotFound);
  }
  if (Matches(tests.is_version_conflict, err)) return response::Error(req, w, 409, err.Message());
  if (IsServiceRefusal(err)) return response::Error(req, w, 400, err.Message());
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

}  // namespace pluvo::http::documents

/*
 * Answers each history call with a fixed error, without reading or writing any document. The six
 * functions pass the service and one error to a shared helper, which puts a failed service
 * initialisation ahead of that error. Project ids, document ids, hashes, limits and request bodies
 * are left unnamed because nothing looks at them, so an unknown document gets the same answer as
 * an existing one.
 */
#include "services/server/internal/service/documents/document_history.h"

namespace pluvo::service::documents {
namespace {

// The service's initialisation error, else the answer of a build without history.
Error NoHistoryKept(const Service& documents, const Error& answer) {
  // The order matters: a service that failed to start reports its own failure, and callers don't
  // mistake it for a history that is merely unavailable.
  if (documents.InitErr()) return documents.InitErr();
  return answer;
}

}  // namespace

// The helper returns a plain Error, which converts to the failed form of the Result, so no
// response is ever built here.
Result<DocumentHistoryResponse> ListDocumentHistory(const Service& documents, const Context&,
                                                    std::string_view, std::string_view, int64_t) {
  return NoHistoryKept(documents, ErrDocumentHistoryUnavailable);
}

Result<DocumentHistoryVersionResponse> GetDocumentHistoryVersion(const Service& documents,
                                                                 const Context&, std::string_view,
                                                                 std::string_view,
                                                                 std::string_view) {
  return NoHistoryKept(documents, ErrDocumentHistoryUnavailable);
}

Result<DocumentHistoryDiffResponse> GetDocumentHistoryDiff(const Service& documents, const Context&,
                                                           std::string_view, std::string_view,
                                                           std::string_view, std::string_view) {
  return NoHistoryKept(documents, ErrDocumentHistoryUnavailable);
}

Result<DocumentHistoryRestoreResponse> RestoreDocumentHistoryVersion(
    const Service& documents, const Context&, std::string_view, std::string_view, std::string_view,
    const RestoreDocumentHistoryRequest&) {
  // A restore would change the document, so it gets the read-only error where the reads get the
  // unavailable one.
  return NoHistoryKept(documents, ErrDocumentsReadOnly);
}

Result<DocumentSectionHistoryResponse> ListDocumentSectionHistory(const Service& documents,
                                                                  const Context&, std::string_view,
                                                                  std::string_view,
                                                                  std::string_view, int64_t) {
  return NoHistoryKept(documents, ErrDocumentHistoryUnavailable);
}

Result<DocumentHistoryRestoreResponse> RestoreDocumentSectionHistoryVersion(
    const Service& documents, const Context&, std::string_view, std::string_view, std::string_view,
    std::string_view, const RestoreDocumentSectionHistoryRequest&) {
  // The section restore shares the document restore's error, so a caller can handle both in one
  // way.
  return NoHistoryKept(documents, ErrDocumentsReadOnly);
}

}  // namespace pluvo::service::documents

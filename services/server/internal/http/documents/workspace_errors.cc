/*
 * Turns document service errors into HTTP answers by matching them against tables of rules, each
 * pairing an error or a test with a status and, for some, a message and reason. The mutation and
 * relation writers put the shared unavailability rules ahead of their own, while the short writer
 * leaves them out. The not-found and version-conflict tests come from the handler group, so this
 * code need not know which store raised the error.
 */
#include "services/server/internal/http/documents/workspace_errors.h"

#include <iterator>
#include <string>
#include <vector>

#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/documentrecords/document_relations.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;
namespace documentrecords = service::documentrecords;

constexpr std::string_view kDocumentNotFound = "文档不存在";

// What the service refuses by its own rules, as opposed to a store that failed.
bool IsServiceRefusal(const Error& err) {
  // The first four are matched as particular errors, the last by kind, so any error classed as
  // invalid input counts as a refusal even if it is none of those named.
  return Is(err, documents::ErrInvalidDocumentInput) || Is(err, documents::ErrDocumentsReadOnly) ||
         Is(err, domain::ErrLegacyProjectReadOnly) || Is(err, domain::ErrProjectWritesPending) ||
         err.Kind() == ErrorKind::kInvalidInput;
}

// Returned as a fresh list because it is used in two ways: alone in WriteDocumentUnavailableError,
// and as the start of a longer table in WithUnavailable.
std::vector<response::ErrorRule> UnavailableRules() {
  return {
      {documents::ErrDocumentsReadOnly,
       {.status = 503,
        .message = "文档当前为只读",
        .reason = "workspace.documents_read_only",
        .standing = true}},
      {documents::ErrDocumentHistoryUnavailable,
       {.status = 503,
        .message = "文档历史暂不可用",
        .reason = "workspace.document_history_unavailable",
        .standing = true}},
  };
}

// The tables that hold the handler group's tests are built for the answer: errors are rare.
response::ErrorTable WithUnavailable(std::vector<response::ErrorRule> rules) {
  std::vector<response::ErrorRule> all = UnavailableRules();
  // The caller's rules are moved in behind the two shared ones, so a mutation table ends up with
  // five rules and a relation table with six.
  all.insert(all.end(), std::make_move_iterator(rules.begin()),
             std::make_move_iterator(rules.end()));
  return response::ErrorTable(std::move(all));
}

response::ErrorAnswer DocumentNotFound() {
  return {.status = 404,
          .message = std::string(kDocumentNotFound),
          .reason = "workspace.document_not_found"};
}

}  // namespace

bool WriteDocumentUnavailableError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                   const Error& err) {
  // This table depends on no caller's tests, so it is built once, on the first call, and reused by
  // later requests.
  static const response::ErrorTable table(UnavailableRules());
  // False means nothing was written and the caller still owes an answer; true means the answer is
  // complete.
  if (!table.Matches(err)) return false;
  table.Answer(req, w, err);
  return true;
}

void WriteDocumentMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const ErrorTests& tests, const Error& err) {
  WithUnavailable({
                      {documents::ErrInvalidDocumentInput, {.status = 400}},
                      {tests.is_not_found, DocumentNotFound()},
                      {tests.is_version_conflict, {.status = 409}},
                  })
      .Answer(req, w, err);
}

void WriteDocumentRelationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const ErrorTests& tests, const Error& err) {
  WithUnavailable({
                      {tests.is_not_found,
                       {.status = 404,
                        .message = "来源文档或节点不存在",
                        .reason = "workspace.source_not_found"}},
                      {tests.is_version_conflict, {.status = 409}},
                      {documentrecords::IsDocumentRelationConflict, {.status = 409}},
                      {documentrecords::IsDocumentRelationValidationError, {.status = 400}},
                  })
      .Answer(req, w, err);
}

void WriteDocumentShortError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const ErrorTests& tests, const Error& err) {
  // Read-only is caught by IsServiceRefusal and answers 400 here, not the 503 of the other
  // writers.
  response::ErrorTable({
                           {tests.is_not_found, DocumentNotFound()},
                           {tests.is_version_conflict, {.status = 409}},
                           {IsServiceRefusal, {.status = 400}},
                       })
      .Answer(req, w, err);
}

}  // namespace pluvo::http::documents

/*
 * Answers requests for the history of documents and their sections, from reading the ids to
 * writing the service's result. The helpers that read input return an empty optional once they
 * have written a 400, so a handler that gets nothing must return without writing again. Reads then
 * pass the service's result straight to Answer. Restores first check the body and read the
 * project's assets, so that nothing is written until these steps have succeeded, and finish in
 * AnswerRestored. Service failures from both paths end in WriteDocumentHistoryError.
 */
#include "services/server/internal/http/documents/document_history_handlers.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/documents/document_history.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr int64_t kDefaultHistoryLimit = 50;
// The error text in DocumentHistoryLimit spells out 200 as well, so the two must change together.
constexpr int64_t kMaxHistoryLimit = 200;

// The limit query value: 50 when blank, else a whole number from 1 to 200; answers 400
// and gives nothing otherwise.
std::optional<int64_t> DocumentHistoryLimit(Request& req, ResponseWriter& w) {
  // Trimming comes first, so a value of only spaces counts as blank and gives the default.
  const std::string text = strings::TrimSpaceCopy(req.Query("limit"));
  if (text.empty()) return kDefaultHistoryLimit;
  std::string_view digits = text;
  // std::from_chars does not accept a plus, so "+5" is cut to "5". A lone "+" is left as it is and
  // fails to parse, which gives the 400 and not the default.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "12a" stops before the end, a number beyond int64_t sets ec, and 0, -1 and 201 parse but fall
  // outside the range. All of them get the same 400.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 ||
      value > kMaxHistoryLimit) {
    response::Error(req, w, 400, "limit 必须是 1 到 200 之间的整数");
    return std::nullopt;
  }
  return value;
}

// The restore body; answers 400 and gives nothing when it does not decode or names no
// version to restore over.
std::optional<documents::RestoreDocumentHistoryRequest> RestoreBody(Request& req,
                                                                    ResponseWriter& w) {
  Result<documents::RestoreDocumentHistoryRequest> body =
      request::DecodeJSON<documents::RestoreDocumentHistoryRequest>(req);
  if (!body.ok()) {
    response::ErrorFromStatus(req, w, 400, body.error());
    return std::nullopt;
  }
  // Versions start at 1, so a smaller number cannot name a state to restore over. Refusing it here
  // keeps it from reaching the service as a version conflict.
  if (body->expected_version < 1) {
    response::Error(req, w, 400, "expectedVersion 必须是正整数");
    return std::nullopt;
  }
  return std::move(body).value();
}

// The ids a history route names, read in route order: project, document, then section and
// commit where the route has them.
struct HistoryTarget {
  std::string project_id;
  std::string document_id;
  std::string section_id;
  std::string commit_hash;
};

// Tells ReadHistoryTarget which optional ids to require. Both default to false, so {} reads
// project and document only, and {.section = true, .commit = true} reads all four.
struct HistoryRoute {
  bool section = false;
  bool commit = false;
};

// The route's ids; answers 400 and gives nothing when one is missing.
std::optional<HistoryTarget> ReadHistoryTarget(Request& req, ResponseWriter& w,
                                               HistoryRoute route) {
  // The ids are read one at a time and the first missing one ends the reading, so a request
  // lacking several gets a single answer, about the earliest.
  HistoryTarget target;
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return std::nullopt;
  target.project_id = std::move(*project);
  std::optional<std::string> doc = request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!doc) return std::nullopt;
  target.document_id = std::move(*doc);
  if (route.section) {
    std::optional<std::string> section =
        request::RequiredPathParam(req, w, "sectionId", "sectionId");
    if (!section) return std::nullopt;
    target.section_id = std::move(*section);
  }
  if (route.commit) {
    std::optional<std::string> hash =
        request::RequiredPathParam(req, w, "commitHash", "commitHash");
    if (!hash) return std::nullopt;
    target.commit_hash = std::move(*hash);
  }
  return target;
}

}  // namespace

void WriteDocumentHistoryError(Request& req, ResponseWriter& w, const ErrorTests& tests,
                               const Error& err) {
  // True means the answer has been written, so this must return at once. It runs before the
  // caller's tests, which keeps unavailable history from being reported as a missing version.
  if (WriteDocumentUnavailableError(req, w, err)) return;
  // Either test may be left unset. It is then skipped, and the errors it would have matched fall
  // through to the 500 at the end.
  if (tests.is_not_found && tests.is_not_found(err)) {
    return response::ErrorWithReason(req, w, 404, "workspace.history_not_found", {},
                                     "历史版本不存在");
  }
  if (tests.is_version_conflict && tests.is_version_conflict(err)) {
    return response::ErrorFromStatus(req, w, 409, err);
  }
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

DocumentHistory::DocumentHistory(std::shared_ptr<const documents::Service> documents,
                                 ErrorTests tests,
                                 std::shared_ptr<WorkspaceProjectAssetStore> assets)
    : documents_(std::move(documents)), tests_(std::move(tests)), assets_(std::move(assets)) {}

DocumentHistory NewDocumentHistory(std::shared_ptr<const documents::Service> documents,
                                   ErrorTests tests,
                                   std::shared_ptr<WorkspaceProjectAssetStore> assets) {
  return DocumentHistory(std::move(documents), std::move(tests), std::move(assets));
}

std::shared_ptr<const documents::Service> DocumentHistory::Documents(const Request& req) const {
  // The account is looked up for each request, so one group can serve requests of different
  // accounts.
  const std::string account = domain::AccountID(req.Context());
  return account.empty() ? documents_ : documents_->ForAccount(account);
}

// The template bodies of Answer and AnswerRestored are in this source file, so they can only be
// instantiated here; a call from another source file would not link.
template <typename T>
void DocumentHistory::Answer(Request& req, ResponseWriter& w, const Result<T>& answer) const {
  if (!answer.ok()) return WriteDocumentHistoryError(req, w, tests_, answer.error());
  response::OK(req, w, *answer);
}

template <typename T>
void DocumentHistory::AnswerRestored(
    Request& req, ResponseWriter& w, Result<T> restored,
    std::optional<std::vector<records::ProjectAssetRecord>> assets) const {
  // The result is taken by value because the state inside it is changed before it is written.
  if (!restored.ok()) return WriteDocumentHistoryError(req, w, tests_, restored.error());
  // No value leaves the state's assets as the service returned them. An empty list is still a
  // value and replaces them.
  if (assets) restored->state.assets = std::move(*assets);
  response::OK(req, w, *restored);
}

bool DocumentHistory::AssetsBeforeWrite(
    Request& req, ResponseWriter& w, const std::string& project_id,
    std::optional<std::vector<records::ProjectAssetRecord>>* assets) const {
  // The full qualification is needed: inside the class the plain name finds this member, which
  // hides the namespace function that does the read. The store may be null here, as it is optional
  // at construction.
  Result<std::optional<std::vector<records::ProjectAssetRecord>>> read =
      ::pluvo::http::documents::AssetsBeforeWrite(assets_.get(), req.Context(), project_id);
  if (!read.ok()) {
    response::Fail(req, w, 500, response::kInternalErrorMessage, read.error());
    return false;
  }
  *assets = std::move(read).value();
  return true;
}

void DocumentHistory::HandleListDocumentHistory(Request& req, ResponseWriter& w) const {
  // The ids are checked before the limit, so a request with both wrong hears about the ids.
  std::optional<HistoryTarget> target = ReadHistoryTarget(req, w, {});
  if (!target) return;
  std::optional<int64_t> limit = DocumentHistoryLimit(req, w);
  if (!limit) return;
  Answer(req, w,
         documents::ListDocumentHistory(*Documents(req), req.Context(), target->project_id,
                                        target->document_id, *limit));
}

void DocumentHistory::HandleGetDocumentHistoryVersion(Request& req, ResponseWriter& w) const {
  std::optional<HistoryTarget> target = ReadHistoryTarget(req, w, {.commit = true});
  if (!target) return;
  Answer(req, w,
         documents::GetDocumentHistoryVersion(*Documents(req), req.Context(), target->project_id,
                                              target->document_id, target->commit_hash));
}

void DocumentHistory::HandleGetDocumentHistoryDiff(Request& req, ResponseWriter& w) const {
  std::optional<HistoryTarget> target = ReadHistoryTarget(req, w, {.commit = true});
  if (!target) return;
  // A missing or blank "from" is passed on as an empty string; choosing what to compare with is
  // left to the service.
  const std::string from = strings::TrimSpaceCopy(req.Query("from"));
  Answer(req, w,
         documents::GetDocumentHistoryDiff(*Documents(req), req.Context(), target->project_id,
                                           target->document_id, target->commit_hash, from));
}

void DocumentHistory::HandleRestoreDocumentHistoryVersion(Request& req, ResponseWriter& w) const {
  std::optional<HistoryTarget> target = ReadHistoryTarget(req, w, {.commit = true});
  if (!target) return;
  std::optional<documents::RestoreDocumentHistoryRequest> body = RestoreBody(req, w);
  if (!body) return;
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  // The assets are read before the restore because a failed read answers 500. In this order that
  // 500 means the document was not touched, and once the restore has run no later read can turn
  // its success into a failure.
  if (!AssetsBeforeWrite(req, w, target->project_id, &assets)) return;
  AnswerRestored(
      req, w,
      documents::RestoreDocumentHistoryVersion(*Documents(req), req.Context(), target->project_id,
                                               target->document_id, target->commit_hash, *body),
      std::move(assets));
}

void DocumentHistory::HandleListDocumentSectionHistory(Request& req, ResponseWriter& w) const {
  std::optional<HistoryTarget> target = ReadHistoryTarget(req, w, {.section = true});
  if (!target) return;
  std::optional<int64_t> limit = DocumentHistoryLimit(req, w);
  if (!limit) return;
  Answer(req, w,
         documents::ListDocumentSectionHistory(*Documents(req), req.Context(), target->project_id,
                                               target->document_id, target->section_id, *limit));
}

void DocumentHistory::HandleRestoreDocumentSectionHistoryVersion(Request& req,
                                                                 ResponseWriter& w) const {
  std::optional<HistoryTarget> target =
      ReadHistoryTarget(req, w, {.section = true, .commit = true});
  if (!target) return;
  // Section restores follow the same body rules as whole-document ones. RestoreBody is shared, so
  // its request type must stay the same as, or convertible to, the section request type.
  std::optional<documents::RestoreDocumentSectionHistoryRequest> body = RestoreBody(req, w);
  if (!body) return;
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, target->project_id, &assets)) return;
  // The restore call is an argument, so it has finished before AnswerRestored starts to write the
  // answer.
  AnswerRestored(req, w,
                 documents::RestoreDocumentSectionHistoryVersion(
                     *Documents(req), req.Context(), target->project_id, target->document_id,
                     target->section_id, target->commit_hash, *body),
                 std::move(assets));
}

}  // namespace pluvo::http::documents

/*
 * Turns approval requests into store calls and the store's results into HTTP answers. Each handler
 * first takes the project id, then the approval id where the route has one, and stops as soon as a
 * request helper yields nothing. The store gets the request's context, and its errors are sorted
 * into 404, 400 or 500. The handlers are const and share only the store pointer and the not-found
 * predicate, so copies of the group work on the same store.
 */
#include "services/server/internal/http/documents/document_tool_approvals.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/log.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::documents {
namespace {

namespace approvals = service::approvals;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kApprovalNotFoundMessage = "确认请求不存在";

// The client sees only the generic message; the store's error goes to response::Fail as the cause.
void ApprovalInternalError(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

}  // namespace

DocumentToolApprovals::DocumentToolApprovals(
    std::shared_ptr<approvals::DocumentToolApprovalStore> store, ErrorPredicate is_not_found)
    : store_(std::move(store)), is_not_found_(std::move(is_not_found)) {}

DocumentToolApprovals NewDocumentToolApprovals(
    std::shared_ptr<approvals::DocumentToolApprovalStore> store, ErrorPredicate is_not_found) {
  return DocumentToolApprovals(std::move(store), std::move(is_not_found));
}

void DocumentToolApprovals::HandleListDocumentToolApprovals(Request& req, ResponseWriter& w) const {
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  // An empty optional means RequiredProjectID has already answered, so writing again here would
  // send a second response.
  if (!project) return;
  Result<std::vector<approvals::DocumentToolApprovalRecord>> listed =
      store_->ListPendingDocumentToolApprovals(req.Context(), *project);
  if (!listed.ok()) return ApprovalInternalError(req, w, listed.error());
  // Only a diagnostic form of the project id and the number of records are logged, not what the
  // records hold.
  Log().Debug("document tool approvals listed",
              {{"project_id", domain::DiagnosticProjectID(*project)},
               {"pending_count", static_cast<int64_t>(listed->size())}});
  response::OK(req, w, *listed);
}

void DocumentToolApprovals::HandleGetDocumentToolApproval(Request& req, ResponseWriter& w) const {
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  std::optional<std::string> id = request::RequiredPathParam(req, w, "approvalId", "approvalId");
  if (!id) return;
  // There are three outcomes: an error (500), a success holding nothing (404) and a success
  // holding a record. Check ok() before has_value(), and has_value() before the double dereference
  // below.
  Result<std::optional<approvals::DocumentToolApprovalRecord>> found =
      store_->GetDocumentToolApproval(req.Context(), *project, *id);
  if (!found.ok()) return ApprovalInternalError(req, w, found.error());
  if (!found->has_value()) return response::Error(req, w, 404, kApprovalNotFoundMessage);
  response::OK(req, w, **found);
}

void DocumentToolApprovals::HandleDecideDocumentToolApproval(Request& req,
                                                             ResponseWriter& w) const {
  std::optional<std::string> project = request::RequiredProjectID(req, w);
  if (!project) return;
  std::optional<std::string> id = request::RequiredPathParam(req, w, "approvalId", "approvalId");
  if (!id) return;
  // The body is decoded after both ids are checked, so a request lacking an id is refused for that
  // even when its JSON is bad too.
  Result<service::documents::DocumentToolApprovalDecisionRequest> body =
      request::DecodeJSON<service::documents::DocumentToolApprovalDecisionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // Logged before the store is called, so a decision that then fails still leaves a trace. The
  // payload may hold user content, so only its presence is recorded.
  Log().Info("document tool approval decision received",
             {{"approval_id", *id},
              {"project_id", domain::DiagnosticProjectID(*project)},
              {"decision", body->decision},
              {"has_payload", body->payload.has_value()}});
  // The decision string is passed on as received; this handler does not check its value.
  Result<approvals::DocumentToolApprovalRecord> decided = store_->DecideDocumentToolApproval(
      req.Context(), *project, *id, body->decision, body->payload);
  if (!decided.ok()) {
    // The not-found test comes first so that a missing approval gets 404 whatever the later checks
    // would say. With an empty predicate this step is skipped, and the error ends as a 400 or 500.
    if (is_not_found_ && is_not_found_(decided.error())) {
      return response::Error(req, w, 404, kApprovalNotFoundMessage);
    }
    // The service's refusals are written for the user; a store's failure stays opaque.
    if (approvals::IsApprovalRefusal(decided.error())) {
      return response::ErrorFromStatus(req, w, 400, decided.error());
    }
    return ApprovalInternalError(req, w, decided.error());
  }
  // These values come from the record the store returned, so the log shows the resulting status
  // and not merely what was asked for.
  Log().Info("document tool approval decision applied",
             {{"approval_id", decided->id},
              {"project_id", domain::DiagnosticProjectID(*project)},
              {"tool_name", decided->tool_name},
              {"status", decided->status},
              {"has_decision_payload", decided->decision_payload.has_value()}});
  response::OK(req, w, *decided);
}

}  // namespace pluvo::http::documents

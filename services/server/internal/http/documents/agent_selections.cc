/*
 * Answers the HTTP requests that list, read and decide selection cards. The project handlers take
 * the project id from the request and the global ones pass an empty id, after which both share the
 * same three private methods. Those pick a store through ForContext, call it and turn its result
 * into an OK envelope, a 404, a 400 or an opaque 500.
 */
#include "services/server/internal/http/documents/agent_selections.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/log.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::documents {
namespace {

namespace selections = service::selections;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kSelectionNotFoundMessage = "选择请求不存在";

// The client sees only the fixed message; err is handed to Fail separately and is not part of that
// text.
void SelectionInternalError(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

}  // namespace

AgentSelections::AgentSelections(std::shared_ptr<AgentSelectionStore> store,
                                 ErrorPredicate is_not_found)
    : store_(std::move(store)), is_not_found_(std::move(is_not_found)) {}

AgentSelections NewAgentSelections(std::shared_ptr<AgentSelectionStore> store,
                                   ErrorPredicate is_not_found) {
  return AgentSelections(std::move(store), std::move(is_not_found));
}

// Leaves this object as it was. The copy shares the same store_, which stays its fallback for
// requests without an account.
AgentSelections AgentSelections::WithAccountStore(AgentSelectionStoreFactory factory) const {
  AgentSelections copy = *this;
  copy.account_store_ = std::move(factory);
  return copy;
}

// With a factory set, a request for account "acme" gets account_store_("acme"); with no account,
// or no factory, it gets store_. The factory receives a view of a local string, so it must not
// keep the view after returning.
std::shared_ptr<AgentSelectionStore> AgentSelections::ForContext(const Request& req) const {
  const std::string account = domain::AccountID(req.Context());
  if (account.empty() || !account_store_) return store_;
  return account_store_(account);
}

void AgentSelections::HandleListAgentSelections(Request& req, ResponseWriter& w) const {
  // RequiredProjectID is given w, so on an empty result the handler writes nothing more.
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    ListAgentSelections(req, w, *project);
  }
}
void AgentSelections::HandleGetAgentSelection(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    GetAgentSelection(req, w, *project);
  }
}
void AgentSelections::HandleDecideAgentSelection(Request& req, ResponseWriter& w) const {
  if (std::optional<std::string> project = request::RequiredProjectID(req, w)) {
    DecideAgentSelection(req, w, *project);
  }
}
void AgentSelections::HandleListGlobalAgentSelections(Request& req, ResponseWriter& w) const {
  // The empty id selects the global scope, so no project id is demanded from the request.
  ListAgentSelections(req, w, "");
}
void AgentSelections::HandleGetGlobalAgentSelection(Request& req, ResponseWriter& w) const {
  GetAgentSelection(req, w, "");
}
void AgentSelections::HandleDecideGlobalAgentSelection(Request& req, ResponseWriter& w) const {
  DecideAgentSelection(req, w, "");
}

void AgentSelections::ListAgentSelections(Request& req, ResponseWriter& w,
                                          const std::string& project_id) const {
  Result<std::vector<selections::Record>> listed =
      ForContext(req)->ListPending(req.Context(), project_id);
  if (!listed.ok()) return SelectionInternalError(req, w, listed.error());
  Log().Debug("agent selections listed", {{"project_id", domain::DiagnosticProjectID(project_id)},
                                          {"pending_count", static_cast<int64_t>(listed->size())}});
  response::OK(req, w, *listed);
}

void AgentSelections::GetAgentSelection(Request& req, ResponseWriter& w,
                                        const std::string& project_id) const {
  std::shared_ptr<AgentSelectionStore> store = ForContext(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "selectionId", "selectionId");
  if (!id) return;
  Result<std::optional<selections::Record>> found = store->Get(req.Context(), project_id, *id);
  if (!found.ok()) return SelectionInternalError(req, w, found.error());
  // Two layers are told apart here: a failed Result is a store error, while a successful one
  // holding no record is a missing card.
  if (!found->has_value()) return response::Error(req, w, 404, kSelectionNotFoundMessage);
  response::OK(req, w, **found);
}

void AgentSelections::DecideAgentSelection(Request& req, ResponseWriter& w,
                                           const std::string& project_id) const {
  std::shared_ptr<AgentSelectionStore> store = ForContext(req);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "selectionId", "selectionId");
  if (!id) return;
  // The body is decoded before the store is touched, so malformed JSON gives 400 even when the
  // card does not exist.
  Result<selections::DecisionRequest> body = request::DecodeJSON<selections::DecisionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // Logs only whether an option or custom text was sent, never the user's text itself.
  Log().Info("agent selection decision received",
             {{"selection_id", *id},
              {"project_id", domain::DiagnosticProjectID(project_id)},
              {"has_option", !body->option_id.empty()},
              {"has_custom", !body->custom_text.empty()},
              {"cancelled", body->cancelled}});
  Result<selections::Record> decided = store->Decide(req.Context(), project_id, *id, *body);
  if (!decided.ok()) {
    // The missing-card test comes first. If no predicate is set, such an error falls through to
    // the checks below.
    if (is_not_found_ && is_not_found_(decided.error())) {
      return response::Error(req, w, 404, kSelectionNotFoundMessage);
    }
    // The service's refusals are written for the user; a store's failure stays opaque.
    if (selections::IsSelectionRefusal(decided.error())) {
      return response::ErrorFromStatus(req, w, 400, decided.error());
    }
    return SelectionInternalError(req, w, decided.error());
  }
  // Id and status come from the returned record, not from the request, because Decide can also
  // succeed on a card decided earlier and return that older decision.
  Log().Info("agent selection decision applied",
             {{"selection_id", decided->id},
              {"project_id", domain::DiagnosticProjectID(project_id)},
              {"status", decided->status}});
  response::OK(req, w, *decided);
}

}  // namespace pluvo::http::documents

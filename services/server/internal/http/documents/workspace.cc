/*
 * Answers the workspace and document requests of a project by turning each into one call on the
 * document service. A handler reads its path parameters first, then any query or JSON body, and
 * stops at the first one that is not usable. Writes whose answer carries assets read them before
 * calling the service, so a failed asset read ends the request with nothing stored. Service errors
 * go to the writers in workspace_errors or become a 500. Before a state or documents list is sent,
 * its server directory passes through Shown, which must happen before the answer is written. The
 * handlers are const and change no member, so copies of the group can serve side by side.
 */
#include "services/server/internal/http/documents/workspace.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/documentrecords/document_category.h"

namespace pluvo::http::documents {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// A decimal integer of at least 1, else nothing.
std::optional<int64_t> PositiveInteger(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed by hand: "+7" gives 7. A
  // lone "+" becomes empty and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is not a digit, so the end pointer has to be
  // compared too: "3x" reads 3 but leaves "x" and is refused. An overflowing number sets ec, and
  // "0" and "-5" fail the lower bound.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

// Answers 500 with the fixed internal message; the actual error is handed to Fail separately and
// is not used as the message.
void InternalError(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

}  // namespace

// The service must not be null, as the handlers dereference it unchecked. The asset store may be
// null, and answers then keep whatever assets the service put in them.
Workspace::Workspace(std::shared_ptr<const service::documents::Service> documents, ErrorTests tests,
                     std::shared_ptr<WorkspaceProjectAssetStore> assets)
    : documents_(std::move(documents)), tests_(std::move(tests)), assets_(std::move(assets)) {}

Workspace NewWorkspace(std::shared_ptr<const service::documents::Service> documents,
                       ErrorTests tests, std::shared_ptr<WorkspaceProjectAssetStore> assets) {
  return Workspace(std::move(documents), std::move(tests), std::move(assets));
}

// The copy shares the same service and asset store and differs only in the flag, so the group it
// was made from still shows its directories.
Workspace Workspace::WithoutServerPaths() const {
  Workspace copy = *this;
  copy.without_server_paths_ = true;
  return copy;
}

// Every handler reaches the service through here, which is what keeps a request with an account
// inside that account; using documents_ directly would bypass the binding. The returned pointer is
// owning, so a service made for one request lives until the call on it has finished.
std::shared_ptr<const service::documents::Service> Workspace::Documents(const Request& req) const {
  const std::string account = domain::AccountID(req.Context());
  return account.empty() ? documents_ : documents_->ForAccount(account);
}

// Returns false once the 500 has been written, and the caller must then return without answering
// again. True may still leave nullopt in the output, and callers then leave the state's assets
// untouched.
bool Workspace::AssetsBeforeWrite(
    Request& req, ResponseWriter& w, const std::string& project_id,
    std::optional<std::vector<records::ProjectAssetRecord>>* assets) const {
  // The full name is needed: inside the class a plain AssetsBeforeWrite would find this member and
  // not the free function.
  Result<std::optional<std::vector<records::ProjectAssetRecord>>> read =
      ::pluvo::http::documents::AssetsBeforeWrite(assets_.get(), req.Context(), project_id);
  if (!read.ok()) {
    InternalError(req, w, read.error());
    return false;
  }
  *assets = std::move(read).value();
  return true;
}

// For reads, where the order does not matter because nothing has been stored. Without a store or a
// project id it succeeds and leaves the list alone; otherwise it replaces the whole list and does
// not append. False means the 500 is already written.
bool Workspace::AttachAssets(Request& req, ResponseWriter& w, const std::string& project_id,
                             std::vector<records::ProjectAssetRecord>& assets) const {
  if (!assets_ || project_id.empty()) return true;
  Result<std::vector<records::ProjectAssetRecord>> listed =
      assets_->List(req.Context(), project_id);
  if (!listed.ok()) {
    InternalError(req, w, listed.error());
    return false;
  }
  assets = std::move(listed).value();
  return true;
}

void Workspace::HandleGetWorkspaceState(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<records::WorkspaceStateResponse> state =
      Documents(req)->LoadWorkspaceState(req.Context(), *id);
  if (!state.ok()) {
    // Known unavailability gets its own 503 answer first. Only when that function declines, having
    // written nothing, is the error answered as a 500.
    if (WriteDocumentUnavailableError(req, w, state.error())) return;
    return InternalError(req, w, state.error());
  }
  // Account-scoped answers carry no assets.
  if (domain::AccountID(req.Context()).empty() &&
      !AttachAssets(req, w, state->project_id, state->assets)) {
    // AttachAssets has already answered the failure, so a second answer must not be written here.
    return;
  }
  Shown(state->workspace_dir);
  response::OK(req, w, *state);
}

void Workspace::HandlePutWorkspaceState(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<service::documents::WorkspaceStateRequest> body =
      request::DecodeJSON<service::documents::WorkspaceStateRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<records::WorkspaceStateResponse> saved =
      Documents(req)->SaveWorkspaceState(req.Context(), *id, *body);
  if (!saved.ok()) {
    if (WriteDocumentUnavailableError(req, w, saved.error())) return;
    return InternalError(req, w, saved.error());
  }
  Shown(saved->workspace_dir);
  response::OK(req, w, *saved);
}

void Workspace::HandleListWorkspaceDocuments(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  // The ids choose the operation: a query that yields none lists the whole project, and any id
  // narrows the answer to those asked for.
  const std::vector<std::string> ids = request::ParseDocumentIDsQuery(req.Query("ids"));
  // Kept in a local so that the service is bound to the account once, whichever list is read.
  std::shared_ptr<const service::documents::Service> documents = Documents(req);
  Result<records::WorkspaceDocumentsResponse> listed =
      ids.empty() ? documents->ListWorkspaceDocuments(req.Context(), *id)
                  : documents->ListWorkspaceDocumentsByIDs(req.Context(), *id, ids);
  if (!listed.ok()) return InternalError(req, w, listed.error());
  if (!AttachAssets(req, w, listed->project_id, listed->assets)) return;
  Shown(listed->workspace_dir);
  response::OK(req, w, *listed);
}

void Workspace::HandleCreateWorkspaceDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<records::CreateWorkspaceDocumentRequest> body =
      request::DecodeJSON<records::CreateWorkspaceDocumentRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  // The category is checked before assets are read or the service is called, so a bad one costs no
  // lookup and answers 400. An Error converts to true when it holds a failure.
  if (Error err = records::ValidateRequiredDocumentCategory(body->category)) {
    return response::ErrorFromStatus(req, w, 400, err);
  }
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::WorkspaceDocumentMutationResponse> created =
      Documents(req)->CreateWorkspaceDocument(req.Context(), *id, *body);
  if (!created.ok()) return WriteDocumentMutationError(req, w, tests_, created.error());
  // The optional separates "no asset store" from "no assets": an engaged but empty list still
  // overwrites the state's assets, while nullopt leaves them.
  if (assets) created->state.assets = std::move(*assets);
  Shown(created->state.workspace_dir);
  response::OK(req, w, *created);
}

void Workspace::HandleCreateDerivedWorkspaceDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<records::CreateDerivedWorkspaceDocumentRequest> body =
      request::DecodeJSON<records::CreateDerivedWorkspaceDocumentRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  Result<records::CreateDerivedWorkspaceDocumentResponse> derived =
      Documents(req)->CreateDerivedWorkspaceDocument(req.Context(), *id, *body);
  // Creating a derived document and listing relations share the relation error writer, so a
  // missing record is reported as a missing source document or node.
  if (!derived.ok()) return WriteDocumentRelationError(req, w, tests_, derived.error());
  Shown(derived->state.workspace_dir);
  response::OK(req, w, *derived);
}

void Workspace::HandleListDocumentRelations(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  // Surrounding blanks are trimmed from each filter, so " d1 " queries for "d1" and a filter of
  // blanks only becomes empty.
  const records::DocumentRelationQuery query{
      .source_document_id = strings::TrimSpaceCopy(req.Query("sourceDocumentId")),
      .source_section_id = strings::TrimSpaceCopy(req.Query("sourceSectionId")),
      .target_document_id = strings::TrimSpaceCopy(req.Query("targetDocumentId")),
      .relation_type = strings::TrimSpaceCopy(req.Query("relationType"))};
  Result<records::DocumentRelationsResponse> listed =
      Documents(req)->ListDocumentRelations(req.Context(), *id, query);
  if (!listed.ok()) return WriteDocumentRelationError(req, w, tests_, listed.error());
  response::OK(req, w, *listed);
}

void Workspace::HandleListWorkspaceDocumentResources(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<records::WorkspaceDocumentResourcesResponse> listed =
      Documents(req)->ListWorkspaceDocumentResources(req.Context(), *id);
  if (!listed.ok()) return InternalError(req, w, listed.error());
  response::OK(req, w, *listed);
}

void Workspace::HandleGetWorkspaceDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<std::optional<records::WorkspaceDocumentAnswer>> found =
      Documents(req)->GetWorkspaceDocumentAnswer(req.Context(), *id, *document);
  if (!found.ok()) return InternalError(req, w, found.error());
  // Here the read succeeded but found nothing, which is a 404 and not a 500. In the answer below,
  // the first star opens the Result and the second the optional.
  if (!*found) {
    return response::ErrorWithReason(req, w, 404, "workspace.document_not_found", {}, "文档不存在");
  }
  response::OK(req, w, **found);
}

void Workspace::HandleUpdateWorkspaceDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<records::UpdateWorkspaceDocumentRequest> body =
      request::DecodeJSON<records::UpdateWorkspaceDocumentRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::WorkspaceDocumentMutationResponse> updated =
      Documents(req)->UpdateWorkspaceDocument(req.Context(), *id, *document, *body);
  if (!updated.ok()) return WriteDocumentMutationError(req, w, tests_, updated.error());
  // The replaced data is moved out to the response writer before the answer is built, so
  // updated->replaced must not be read after this line. The rest of the result stays intact for
  // the answer.
  w.ReleaseAfterAnswer(std::move(updated->replaced));
  if (assets) updated->state.assets = std::move(*assets);
  Shown(updated->state.workspace_dir);
  response::OK(req, w, *updated);
}

void Workspace::HandleDeleteWorkspaceDocument(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  // A missing, malformed or non-positive version all come back as nullopt and get the same 400.
  // This happens before the asset read and the delete, so no document is deleted without a version
  // to compare.
  std::optional<int64_t> expected = PositiveInteger(req.Query("expectedVersion"));
  if (!expected) return response::Error(req, w, 400, "expectedVersion is required");
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::DeleteWorkspaceDocumentResponse> deleted =
      Documents(req)->DeleteWorkspaceDocumentWithExpectedVersion(req.Context(), *id, *document,
                                                                 *expected);
  if (!deleted.ok()) return WriteDocumentShortError(req, w, tests_, deleted.error());
  if (assets) deleted->state.assets = std::move(*assets);
  Shown(deleted->state.workspace_dir);
  response::OK(req, w, *deleted);
}

void Workspace::HandleUpdateWorkspaceDocumentSectionMention(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> document =
      request::RequiredPathParam(req, w, "documentId", "documentId");
  if (!document) return;
  Result<records::WorkspaceDocumentSectionMentionRequest> body =
      request::DecodeJSON<records::WorkspaceDocumentSectionMentionRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::WorkspaceDocumentMutationResponse> updated =
      Documents(req)->UpdateWorkspaceDocumentSectionMention(req.Context(), *id, *document, *body);
  // Section mentions and deletes use the short error writer, so a read-only refusal answers 400
  // here, while creating or updating a document answers 503 for it.
  if (!updated.ok()) return WriteDocumentShortError(req, w, tests_, updated.error());
  if (assets) updated->state.assets = std::move(*assets);
  Shown(updated->state.workspace_dir);
  response::OK(req, w, *updated);
}

}  // namespace pluvo::http::documents

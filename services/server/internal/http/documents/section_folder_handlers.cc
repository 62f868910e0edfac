/*
 * Answers the requests on a project's sections and folders. A handler first checks the path
 * parameters and, where there is one, the body; a failed check has already written its answer, so
 * the handler just returns. It then calls the document service that Documents picks for the
 * request's account. Folder writes read the project's assets before that call and put them into
 * the answer's state. Failed reads go through ReadError and failed folder writes through
 * WriteFolderMutationError, and folder answers pass through Shown before they are sent.
 */
#include "services/server/internal/http/documents/section_folder_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/documents/workspace_errors.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/service/documents/folder_errors.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;
using httpserver::Request;
using httpserver::ResponseWriter;

// The client sees only the fixed message; the error itself goes to Fail separately and is not part
// of the text.
void FolderInternalError(Request& req, ResponseWriter& w, const Error& err) {
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

// WriteDocumentUnavailableError returns true when it has written the answer. Without the return, a
// second answer would follow the first.
void ReadError(Request& req, ResponseWriter& w, const Error& err) {
  if (WriteDocumentUnavailableError(req, w, err)) return;
  FolderInternalError(req, w, err);
}

}  // namespace

// The caller supplies is_not_found, so this code needs no knowledge of how the store reports a
// missing record. An error that matches neither entry is answered as a 500 with the general text.
void WriteFolderMutationError(Request& req, ResponseWriter& w, const ErrorPredicate& is_not_found,
                              const Error& err) {
  response::ErrorTable(
      {
          {is_not_found,
           {.status = 404, .message = "文件夹不存在", .reason = "workspace.folder_not_found"}},
          // The service's own refusals carry texts meant for the client; a store's failure
          // does not.
          {{documents::ErrInvalidDocumentInput, documents::ErrDocumentsReadOnly,
            domain::ErrLegacyProjectReadOnly, documents::ErrFolderDocumentChanged},
           {.status = 400}},
      })
      .Answer(req, w, err);
}

SectionsAndFolders::SectionsAndFolders(std::shared_ptr<const documents::Service> documents,
                                       ErrorPredicate is_not_found,
                                       std::shared_ptr<WorkspaceProjectAssetStore> assets)
    : documents_(std::move(documents)),
      is_not_found_(std::move(is_not_found)),
      assets_(std::move(assets)) {}

SectionsAndFolders NewSectionsAndFolders(std::shared_ptr<const documents::Service> documents,
                                         ErrorPredicate is_not_found,
                                         std::shared_ptr<WorkspaceProjectAssetStore> assets) {
  return SectionsAndFolders(std::move(documents), std::move(is_not_found), std::move(assets));
}

// Handlers have to go through this and not use documents_ directly, or a request made under an
// account would run on the service that is not bound to it. The account comes from the request's
// context; an empty one means the shared service.
std::shared_ptr<const documents::Service> SectionsAndFolders::Documents(const Request& req) const {
  const std::string account = domain::AccountID(req.Context());
  return account.empty() ? documents_ : documents_->ForAccount(account);
}

// The copy shares the service and the asset store with the original, which keeps its own flag and
// goes on showing the directory.
SectionsAndFolders SectionsAndFolders::WithoutServerPaths() const {
  SectionsAndFolders copy = *this;
  copy.without_server_paths_ = true;
  return copy;
}

bool SectionsAndFolders::AssetsBeforeWrite(
    Request& req, ResponseWriter& w, const std::string& project_id,
    std::optional<std::vector<records::ProjectAssetRecord>>* assets) const {
  // Qualified in full because the member of the same name hides the free function inside this
  // class. A null assets_ is passed on as it is; the optional then stays empty.
  Result<std::optional<std::vector<records::ProjectAssetRecord>>> read =
      ::pluvo::http::documents::AssetsBeforeWrite(assets_.get(), req.Context(), project_id);
  if (!read.ok()) {
    // Writes the whole answer, so a caller that gets false must return without writing; *assets is
    // left untouched.
    ReadError(req, w, read.error());
    return false;
  }
  *assets = std::move(read).value();
  return true;
}

void SectionsAndFolders::HandleListProjectSections(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<documents::ProjectSectionsResponse> listed =
      Documents(req)->ListProjectSections(req.Context(), *id);
  if (!listed.ok()) return ReadError(req, w, listed.error());
  response::OK(req, w, *listed);
}

void SectionsAndFolders::HandleReconcileProjectSections(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<documents::ProjectSectionsResponse> rebuilt =
      Documents(req)->ReconcileProjectSections(req.Context(), *id);
  // Handled like a failed read, not like a folder write, so an unavailable service gets its own
  // answer before the general 500 is considered.
  if (!rebuilt.ok()) return ReadError(req, w, rebuilt.error());
  response::OK(req, w, *rebuilt);
}

void SectionsAndFolders::HandleListDocumentFolders(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<records::DocumentFoldersResponse> listed =
      Documents(req)->ListDocumentFolders(req.Context(), *id);
  if (!listed.ok()) return ReadError(req, w, listed.error());
  // Has to come before OK, which sends the response as it stands at that moment.
  Shown(listed->workspace_dir);
  response::OK(req, w, *listed);
}

void SectionsAndFolders::HandleCreateDocumentFolder(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<records::CreateDocumentFolderRequest> body =
      request::DecodeJSON<records::CreateDocumentFolderRequest>(req);
  // A body that cannot be decoded ends here with 400, before the assets are read or the service is
  // called.
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  // Read before the write on purpose: if the read fails, no folder has been created yet. Read
  // afterwards, a failure would report an error for a change that had already been made.
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::DocumentFolderMutationResponse> created =
      Documents(req)->CreateDocumentFolder(req.Context(), *id, *body);
  if (!created.ok()) return WriteFolderMutationError(req, w, is_not_found_, created.error());
  // Tests whether a list was read, not whether it has entries: an empty list still replaces the
  // state's assets, while no list leaves them as the service returned them.
  if (assets) created->state.assets = std::move(*assets);
  Shown(created->state.workspace_dir);
  response::OK(req, w, *created);
}

void SectionsAndFolders::HandleUpdateDocumentFolder(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  // The project and the folder are both checked before the body is decoded, so a request with
  // several mistakes is answered for the first one only.
  std::optional<std::string> folder = request::RequiredPathParam(req, w, "folderId", "folderId");
  if (!folder) return;
  Result<records::UpdateDocumentFolderRequest> body =
      request::DecodeJSON<records::UpdateDocumentFolderRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::DocumentFolderMutationResponse> updated =
      Documents(req)->UpdateDocumentFolder(req.Context(), *id, *folder, *body);
  // A folder that is gone turns into a 404 here through is_not_found_; the handler makes no lookup
  // of its own beforehand.
  if (!updated.ok()) return WriteFolderMutationError(req, w, is_not_found_, updated.error());
  if (assets) updated->state.assets = std::move(*assets);
  Shown(updated->state.workspace_dir);
  response::OK(req, w, *updated);
}

// Takes no body: the two ids from the path are all it needs. The rest runs in the order of the
// other writes, with the assets read before anything is deleted.
void SectionsAndFolders::HandleDeleteDocumentFolder(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::optional<std::string> folder = request::RequiredPathParam(req, w, "folderId", "folderId");
  if (!folder) return;
  std::optional<std::vector<records::ProjectAssetRecord>> assets;
  if (!AssetsBeforeWrite(req, w, *id, &assets)) return;
  Result<records::DeleteDocumentFolderResponse> deleted =
      Documents(req)->DeleteDocumentFolder(req.Context(), *id, *folder);
  if (!deleted.ok()) return WriteFolderMutationError(req, w, is_not_found_, deleted.error());
  if (assets) deleted->state.assets = std::move(*assets);
  // A delete also answers the workspace state, so its directory needs the same blanking as in the
  // other folder answers.
  Shown(deleted->state.workspace_dir);
  response::OK(req, w, *deleted);
}

}  // namespace pluvo::http::documents

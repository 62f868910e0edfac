// The folder operations of database projects: list, create, update and delete. A deleted
// folder's documents and direct sub-folders move up one level; no document is deleted.
#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/documents/decoded_documents.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

using repository::documents::DocumentContentModel;
using repository::documents::DocumentFolderModel;

// Limits count bytes, not characters: a name of three-byte Chinese characters ends at 333 of them.
constexpr size_t kMaxFolderNameBytes = 1000;
constexpr size_t kMaxFolderIDBytes = 200;

// %w keeps ErrInvalidDocumentInput in the chain, so callers can match it with Is while the text
// gives the reason.
Error InvalidName() { return Errorf("%w: 文件夹名称无效", ErrInvalidDocumentInput); }
Error NegativeSortOrder() { return Errorf("%w: 排序值不能为负数", ErrInvalidDocumentInput); }

}  // namespace

// Unlike the three writes below, listing does not call RequireDatabaseDocuments and takes the read
// lock. An empty cleaned id is no error: it gives an empty folder list.
Result<documentrecords::DocumentFoldersResponse> Service::ListDocumentFolders(
    const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string cleaned = domain::CleanProjectID(project_id);
  ProjectLock lock = ReadProject(cleaned);
  documentrecords::DocumentFoldersResponse out;
  if (!cleaned.empty()) {
    PLUVO_ASSIGN_OR_RETURN(ProjectDocuments loaded,
                           LoadLocalMarkdownWorkspaceUnlocked(ctx, cleaned));
    out.folders = std::move(loaded.folders);
  }
  out.workspace_dir = ProjectDirUnlocked(ctx, cleaned);
  out.project_id = cleaned;
  return out;
}

// Checks the project, then holds its write lock from reading the siblings to reloading the state,
// so two creations under this lock cannot compute the same place from the same list.
Result<documentrecords::DocumentFolderMutationResponse> Service::CreateDocumentFolder(
    const Context& ctx, std::string_view project_id,
    const documentrecords::CreateDocumentFolderRequest& request) const {
  PLUVO_TRY(RequireDatabaseDocuments(ctx, project_id));
  ProjectLock lock = WriteProject(domain::CleanProjectID(project_id));
  PLUVO_ASSIGN_OR_RETURN(std::vector<documentrecords::DocumentFolder> folders,
                         LoadDatabaseFoldersUnlocked(ctx, project_id));
  const Time now = contents_->db()->Now();
  std::string id = strings::TrimSpaceCopy(request.id);
  // Runs after trimming, so an id of blanks is also replaced by a generated one.
  if (id.empty()) id = platform::id::MustRandomID("folder");
  const std::string name = strings::TrimSpaceCopy(request.name);
  // An id that is too long is refused with the same error as a bad name.
  if (name.empty() || name.size() > kMaxFolderNameBytes || id.size() > kMaxFolderIDBytes) {
    return InvalidName();
  }
  // The parent id is taken as sent: a blank in it names no folder.
  const std::string parent_id = request.parent_id.value_or("");
  PLUVO_TRY(ValidateFolderParent(folders, id, parent_id));
  int64_t sort_order = 0;
  if (request.sort_order) {
    sort_order = *request.sort_order;
  } else {
    // Without a place sent, the folder goes after its last sibling: siblings at 0 and 2 give 3, so
    // gaps are not filled, and no siblings give 0.
    for (const documentrecords::DocumentFolder& folder : folders) {
      if (folder.parent_id == parent_id) sort_order = std::max(sort_order, folder.sort_order + 1);
    }
  }
  // The computed place starts from 0 and is only raised, so this check is for a place sent by the
  // caller.
  if (sort_order < 0) return NegativeSortOrder();
  const DocumentFolderModel row{.project_id = std::string(project_id),
                                .id = id,
                                .name = name,
                                .parent_id = parent_id,
                                .sort_order = sort_order,
                                .created_at = now,
                                .updated_at = now};
  // This function moves no siblings itself; it passes the wanted place on, and making room at an
  // occupied one is left to SaveFolder.
  PLUVO_TRY(contents_->SaveFolder(ctx, row, /*create=*/true));
  // Reloaded after the save and still under the lock, so the returned state contains the new
  // folder.
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocumentsResponse state,
                         ReloadDocumentsUnlocked(ctx, project_id));
  return documentrecords::DocumentFolderMutationResponse{FolderFromRow(row), std::move(state)};
}

// Changes just the fields that were sent. It reads the stored rows instead of the folder records,
// because the whole row is written back and the columns not touched here, such as created_at, must
// survive.
Result<documentrecords::DocumentFolderMutationResponse> Service::UpdateDocumentFolder(
    const Context& ctx, std::string_view project_id, std::string_view folder_id,
    const documentrecords::UpdateDocumentFolderRequest& request) const {
  PLUVO_TRY(RequireDatabaseDocuments(ctx, project_id));
  ProjectLock lock = WriteProject(domain::CleanProjectID(project_id));
  PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentFolderModel> rows,
                         contents_->ListFolders(ctx, project_id));
  std::vector<documentrecords::DocumentFolder> folders;
  folders.reserve(rows.size());
  // ValidateFolderParent takes folder records, so the rows are converted as well.
  for (const DocumentFolderModel& row : rows) folders.push_back(FolderFromRow(row));
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const DocumentFolderModel& row) {
    return row.id == folder_id;
  });
  if (found == rows.end()) return sqldb::ErrRecordNotFound();
  // Edits go to a copy; rows and folders keep the stored state that the parent check compares
  // against.
  DocumentFolderModel row = *found;
  if (request.name) {
    row.name = strings::TrimSpaceCopy(*request.name);
    if (row.name.empty() || row.name.size() > kMaxFolderNameBytes) return InvalidName();
  }
  // An empty string is a value here and moves the folder to the top level; a missing one keeps the
  // parent.
  if (request.parent_id) row.parent_id = *request.parent_id;
  if (request.sort_order) row.sort_order = *request.sort_order;
  if (row.sort_order < 0) return NegativeSortOrder();
  // Needs the complete folder list to follow parents: with "child" inside "top", moving "top" into
  // "child" would form a loop and is refused.
  PLUVO_TRY(ValidateFolderParent(folders, row.id, row.parent_id));
  row.updated_at = contents_->db()->Now();
  PLUVO_TRY(contents_->SaveFolder(ctx, row, /*create=*/false));
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocumentsResponse state,
                         ReloadDocumentsUnlocked(ctx, project_id));
  return documentrecords::DocumentFolderMutationResponse{FolderFromRow(row), std::move(state)};
}

// Prepares new versions of the documents directly in the folder, then hands them over with the
// deletion in one call. An error before that call leaves the store unchanged.
Result<documentrecords::DeleteDocumentFolderResponse> Service::DeleteDocumentFolder(
    const Context& ctx, std::string_view project_id, std::string_view folder_id) const {
  PLUVO_TRY(RequireDatabaseDocuments(ctx, project_id));
  ProjectLock lock = WriteProject(domain::CleanProjectID(project_id));
  PLUVO_ASSIGN_OR_RETURN(std::vector<documentrecords::DocumentFolder> folders,
                         LoadDatabaseFoldersUnlocked(ctx, project_id));
  const auto folder =
      std::find_if(folders.begin(), folders.end(),
                   [&](const documentrecords::DocumentFolder& f) { return f.id == folder_id; });
  if (folder == folders.end()) return sqldb::ErrRecordNotFound();
  PLUVO_ASSIGN_OR_RETURN(ListedRows stored, ListRowsUnlocked(ctx, project_id));
  const Time now = contents_->db()->Now();
  std::vector<DocumentContentModel> moved;
  // The folder of a document is read from its decoded form, so each row has to be decoded to find
  // the ones to move. One that cannot be decoded stops the deletion.
  for (size_t i = 0; i < stored.size(); ++i) {
    const DocumentContentModel& row = stored.row(i);
    PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument doc, decoded_->Decode(stored, i));
    if (doc.folder_id != folder_id) continue;
    if (!doc.block_identities) {
      // Giving the blocks their identities now stores the moved document at schema 3; when
      // they cannot be read it keeps its older schema.
      Result<std::vector<markdownblocks::DocumentBlockIdentity>> ids =
          markdownblocks::SnapshotBlockIdentities(
              {.id = doc.id, .version = doc.version, .content = doc.content});
      if (ids.ok()) doc.block_identities = std::move(ids).value();
    }
    // A top-level folder has an empty parent_id, so its documents land at the top level. Documents
    // in sub-folders do not match folder_id above and are not rewritten.
    doc.folder_id = folder->parent_id;
    // The version goes up because the stored snapshot changes: a document read at version 1 is
    // written as 2, even though its content is the same.
    doc.version += 1;
    doc.updated_at = platform::timestamp::FormatRFC3339Nano(now);
    // Encoding must come after the changes to folder, version and time, or the snapshot would
    // disagree with the row built from the same values below.
    PLUVO_ASSIGN_OR_RETURN(std::string snapshot, EncodeDatabaseDocument(doc));
    // The place and creation time are carried over from the stored row; a move changes neither.
    moved.push_back({.project_id = row.project_id,
                     .document_id = row.document_id,
                     .version = doc.version,
                     .sort_order = row.sort_order,
                     .snapshot_json = std::move(snapshot),
                     .created_at = row.created_at,
                     .updated_at = now});
  }
  // Passing the old parent lets the repository move the sub-folders, which have no loop here.
  // Deletion and moved rows belong in one call, so that no document is left pointing at a deleted
  // folder.
  PLUVO_TRY(contents_->DeleteFolder(ctx, project_id, folder->id, folder->parent_id, moved));
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocumentsResponse state,
                         ReloadDocumentsUnlocked(ctx, project_id));
  return documentrecords::DeleteDocumentFolderResponse{std::string(folder_id), std::move(state)};
}

}  // namespace pluvo::service::documents

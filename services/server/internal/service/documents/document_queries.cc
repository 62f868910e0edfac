// The read side of the document service: the workspace state load every query and write
// ends in, the refused whole-state save, and the document queries over the state.
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/markdownblocks/block_structure.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/projects/project_status.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/decoded_documents.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::WorkspaceDocument;
using documentrecords::WorkspaceDocumentsResponse;
using documentrecords::WorkspaceStateResponse;

}  // namespace

// Answers document reads from the cached rows of a database project, or from a whole state load
// for other projects. ListWorkspaceDocumentsByIDs and ListDocumentMetadata narrow what
// ListWorkspaceDocuments returns, and the Require methods turn an absent document into an error on
// top of GetWorkspaceDocument. Methods named Unlocked expect the caller to hold a lock. The others
// take it in a block that first tries the database path, and leave that block, releasing the lock,
// before they fall back to LoadState, which locks for itself.
Result<WorkspaceStateResponse> Service::LoadUnlocked(const Context& ctx,
                                                     std::string_view project_id) const {
  const std::string cleaned = domain::CleanProjectID(project_id);
  PLUVO_ASSIGN_OR_RETURN(ProjectDocuments loaded, LoadLocalMarkdownWorkspaceUnlocked(ctx, cleaned));
  bool database_project = false;
  bool write_enabled = false;
  // An empty id stands for the workspace itself: it has no project row, so both flags stay false.
  if (!cleaned.empty()) {
    PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel row,
                           workspace_->GetProject(ctx, cleaned));
    database_project = row.storage_mode == repository::projects::kStorageModeDocumentDB;
    // Writing needs both conditions: an archived database project is still readable but reports
    // false, and so does a project of any other storage mode.
    write_enabled = database_project && row.status == repository::projects::kProjectStatusActive;
  }
  WorkspaceStateResponse state;
  // The operation log is read for projects outside the database mode; a database project answers
  // with an empty log.
  if (!database_project && records_) {
    Result<std::vector<repository::projects::DocumentOperationLogModel>> rows =
        records_->ListDocumentOperationLogs(ctx, cleaned);
    if (!rows.ok()) return Errorf("reading operation log: %w", rows.error());
    PLUVO_ASSIGN_OR_RETURN(state.operation_log,
                           documentrecords::DocumentOperationLogRecordsFromModels(*rows));
  }
  state.document_write_enabled = write_enabled;
  state.workspace_dir = ProjectDirUnlocked(ctx, cleaned);
  state.project_id = cleaned;
  state.documents = std::move(loaded.documents);
  state.folders = std::move(loaded.folders);
  return state;
}

// True when the project's documents are database rows. A false result without an error can also
// mean an empty id or a missing repository, and then *project is left untouched. Once the row has
// been read, *project is filled for either storage mode, which spares the caller a second read.
Result<bool> Service::ReadsDatabaseRowsUnlocked(
    const Context& ctx, std::string_view cleaned_id,
    repository::projects::WorkspaceProjectModel* project) const {
  if (cleaned_id.empty() || !workspace_ || !contents_) return false;
  PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel row,
                         workspace_->GetProject(ctx, cleaned_id));
  const bool rows = row.storage_mode == repository::projects::kStorageModeDocumentDB;
  // The mode was compared above because this move empties the row.
  if (project != nullptr) *project = std::move(row);
  return rows;
}

Result<WorkspaceStateResponse> Service::LoadState(const Context& ctx,
                                                  std::string_view project_id) const {
  if (init_error_) return init_error_;
  // Writes hold their project's lock exclusively, so a query never sees a write half done
  // on either engine. The rows of a database project are only read, so its loads share
  // that lock; every other load holds the workspace lock exclusively.
  const std::string cleaned = domain::CleanProjectID(project_id);
  {
    ProjectLock lock = ReadProject(cleaned);
    // An error here is not returned at once. The call falls through to the exclusive path, where
    // LoadUnlocked reads the project again and reports whatever still fails.
    Result<bool> rows = ReadsDatabaseRowsUnlocked(ctx, cleaned);
    if (rows.ok() && *rows) return LoadUnlocked(ctx, project_id);
  }
  // The project lock is already released here, so the project may change before this lock is held.
  // That does no harm, because LoadUnlocked reads the storage mode afresh instead of relying on
  // the answer above.
  std::unique_lock lock(Lock());
  return LoadUnlocked(ctx, project_id);
}

Result<WorkspaceStateResponse> Service::LoadWorkspaceState(const Context& ctx,
                                                           std::string_view project_id) const {
  return LoadState(ctx, project_id);
}

// Refuses whatever the request holds. An initialization error takes precedence; otherwise the call
// waits for the workspace lock and then answers ErrDocumentsReadOnly.
Result<WorkspaceStateResponse> Service::SaveWorkspaceState(
    const Context& ctx, std::string_view project_id, const WorkspaceStateRequest& request) const {
  (void)ctx, (void)project_id, (void)request;
  if (init_error_) return init_error_;
  std::unique_lock lock(Lock());
  return ErrDocumentsReadOnly;
}

// Lists the project's documents without its overview document, on both paths. The database path
// works under the project's read lock, and the other one loads the whole state.
Result<WorkspaceDocumentsResponse> Service::ListWorkspaceDocuments(
    const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  const std::string cleaned = domain::CleanProjectID(project_id);
  {
    ProjectLock lock = ReadProject(cleaned);
    // Filled by the storage check and passed on below, so the answer is built from that same
    // project row.
    repository::projects::WorkspaceProjectModel project;
    Result<bool> rows = ReadsDatabaseRowsUnlocked(ctx, cleaned, &project);
    if (rows.ok() && *rows) {
      // A database project's listing is built as a write's answer is: from the cached
      // documents and their texts, shared rather than decoded and copied three times over.
      std::vector<documentrecords::DocumentFolder> folders;
      // Rows and folders are asked for in one call, which lets a key scan bring both.
      PLUVO_ASSIGN_OR_RETURN(ListedRows listed, ListRowsUnlocked(ctx, cleaned, &folders));
      PLUVO_ASSIGN_OR_RETURN(
          WorkspaceDocumentsResponse out,
          DocumentsAfterWriteUnlocked(ctx, cleaned, listed, std::move(folders), &project));
      // Must follow the building of the answer, which reads listed, since the rows are moved into
      // the cache here. If building fails, the listing is not remembered.
      decoded_->RememberListing(cleaned, std::move(listed));
      // Filtering comes after RememberListing and touches just the answer, so the kept listing
      // still includes the overview row.
      out.documents.KeepIf([](const WorkspaceDocument& doc) {
        return !documentrecords::IsOverviewDocumentID(doc.id);
      });
      return out;
    }
  }
  PLUVO_ASSIGN_OR_RETURN(WorkspaceStateResponse state, LoadState(ctx, project_id));
  state.documents = documentrecords::RegularWorkspaceDocuments(state.documents);
  return documentrecords::WorkspaceDocumentsFromState(state);
}

// Ids are trimmed, blanks dropped and duplicates merged: {"d2", " d2 ", "", "x"} becomes {"d2",
// "x"}. An unknown id is no error, it simply matches nothing. The result keeps the listing's
// order, not that of ids, and an empty ids gives no documents but still the folders and flags.
Result<WorkspaceDocumentsResponse> Service::ListWorkspaceDocumentsByIDs(
    const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids) const {
  PLUVO_ASSIGN_OR_RETURN(WorkspaceDocumentsResponse listing,
                         ListWorkspaceDocuments(ctx, project_id));
  std::set<std::string, std::less<>> wanted;
  for (const std::string& id : ids) {
    std::string trimmed = strings::TrimSpaceCopy(id);
    if (!trimmed.empty()) wanted.insert(std::move(trimmed));
  }
  listing.documents.KeepIf([&](const WorkspaceDocument& doc) { return wanted.count(doc.id) > 0; });
  return listing;
}

// Starts from the listing, so the overview document is absent here too, and the text of the
// documents is left out. Version and tags pass through their normalizers instead of being copied
// as stored.
Result<ListDocumentsOutput> Service::ListDocumentMetadata(const Context& ctx,
                                                          std::string_view project_id) const {
  // The listing's documents are shared with the cache: only their metadata is copied.
  PLUVO_ASSIGN_OR_RETURN(WorkspaceDocumentsResponse listing,
                         ListWorkspaceDocuments(ctx, project_id));
  ListDocumentsOutput out;
  out.workspace_dir = std::move(listing.workspace_dir);
  out.project_id = std::move(listing.project_id);
  out.folders = std::move(listing.folders);
  out.documents.reserve(listing.documents.size());
  for (const WorkspaceDocument& doc : listing.documents) {
    out.documents.push_back(WorkspaceDocumentMetadata{
        .id = doc.id,
        .title = doc.title,
        .category = doc.category,
        .parent_id = doc.parent_id,
        .folder_id = doc.folder_id,
        .sort_order = doc.sort_order,
        .updated_at = doc.updated_at,
        .is_dirty = doc.is_dirty,
        .version = documentrecords::NormalizedDocumentVersion(doc.version),
        .tags = documentrecords::NormalizeDocumentTags(doc.tags)});
  }
  return out;
}

// A document that does not exist is an empty optional, not an error. The overview document can be
// fetched here, since no filter is applied.
Result<std::optional<WorkspaceDocument>> Service::GetWorkspaceDocument(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  if (init_error_) return init_error_;
  const std::string_view id = strings::TrimSpace(document_id);
  {
    // A database document is its one row, read by one statement: it is the document as the
    // last committed write left it, so the read need not wait for a write of its project in
    // progress. The workspace lock, shared, keeps the project's storage from changing.
    const std::string cleaned = domain::CleanProjectID(project_id);
    std::shared_lock lock(Lock());
    Result<bool> rows = ReadsDatabaseRowsUnlocked(ctx, cleaned);
    if (rows.ok() && *rows) {
      PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const documentrecords::KeptDocumentEncoding> kept,
                             KeptDatabaseDocumentUnlocked(ctx, cleaned, id));
      if (!kept) return std::optional<WorkspaceDocument>();
      // The kept document is const and shared with other readers, so the caller gets its own copy.
      // It has to be made before kept is moved into it on the next line.
      WorkspaceDocument doc = *kept->source;
      doc.kept_encoding = std::move(kept);
      return std::optional<WorkspaceDocument>(std::move(doc));
    }
  }
  // Without database rows the whole state is loaded to find one document, so a tree that fails to
  // load fails this call as well.
  PLUVO_ASSIGN_OR_RETURN(WorkspaceStateResponse state, LoadState(ctx, project_id));
  for (WorkspaceDocument& doc : state.documents) {
    if (doc.id == id) return std::optional<WorkspaceDocument>(std::move(doc));
  }
  return std::optional<WorkspaceDocument>();
}

// A null pointer means that the project has no such row; other failures come back as errors. The
// id is used as given, so callers trim it first.
Result<std::shared_ptr<const documentrecords::KeptDocumentEncoding>>
Service::KeptDatabaseDocumentUnlocked(const Context& ctx, std::string_view project_id,
                                      std::string_view document_id) const {
  // The row's key columns first: while they are those of the row decoded last, that decode
  // answers and the snapshot is not read at all.
  Result<repository::documents::DocumentContentModel> keys =
      contents_->GetKeys(ctx, project_id, document_id);
  if (!keys.ok()) {
    if (Is(keys.error(), sqldb::ErrRecordNotFound())) {
      return std::shared_ptr<const documentrecords::KeptDocumentEncoding>();
    }
    return keys.error();
  }
  if (auto kept = decoded_->KeptForKeys(*keys)) return kept;
  Result<repository::documents::DocumentContentModel> row =
      contents_->Get(ctx, project_id, document_id);
  // The row can be removed between the two reads, so a missing record is an ordinary outcome here
  // too.
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) {
      return std::shared_ptr<const documentrecords::KeptDocumentEncoding>();
    }
    return row.error();
  }
  // Built from the row just read, not from the earlier keys, so a write between the two reads
  // yields the newer document.
  return decoded_->Kept(*row);
}

// A database document is answered with its shared kept encoding in .kept, without copying the
// document; a document from any other project is moved into .own. Callers have to handle both
// forms.
Result<std::optional<documentrecords::WorkspaceDocumentAnswer>> Service::GetWorkspaceDocumentAnswer(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  using documentrecords::WorkspaceDocumentAnswer;
  if (init_error_) return init_error_;
  {
    const std::string cleaned = domain::CleanProjectID(project_id);
    std::shared_lock lock(Lock());
    Result<bool> rows = ReadsDatabaseRowsUnlocked(ctx, cleaned);
    if (rows.ok() && *rows) {
      PLUVO_ASSIGN_OR_RETURN(
          std::shared_ptr<const documentrecords::KeptDocumentEncoding> kept,
          KeptDatabaseDocumentUnlocked(ctx, cleaned, strings::TrimSpace(document_id)));
      if (!kept) return std::optional<WorkspaceDocumentAnswer>();
      return std::optional<WorkspaceDocumentAnswer>(
          WorkspaceDocumentAnswer{.kept = std::move(kept)});
    }
  }
  // Runs after the block has released the shared lock. GetWorkspaceDocument takes the same lock
  // again and may go on to LoadState, which wants it exclusively and would wait for this very
  // thread.
  PLUVO_ASSIGN_OR_RETURN(std::optional<WorkspaceDocument> doc,
                         GetWorkspaceDocument(ctx, project_id, document_id));
  if (!doc) return std::optional<WorkspaceDocumentAnswer>();
  return std::optional<WorkspaceDocumentAnswer>(WorkspaceDocumentAnswer{.own = std::move(*doc)});
}

// A blank id is refused before anything is read. An absent document becomes a not-found error,
// with the id clipped so that a very long one cannot swell the message.
Result<WorkspaceDocument> Service::RequireWorkspaceDocument(const Context& ctx,
                                                            std::string_view project_id,
                                                            std::string_view document_id) const {
  const std::string id = strings::TrimSpaceCopy(document_id);
  if (id.empty()) return Error("documentId is required");
  PLUVO_ASSIGN_OR_RETURN(std::optional<WorkspaceDocument> doc,
                         GetWorkspaceDocument(ctx, project_id, id));
  if (!doc) return KindErrorf(ErrorKind::kNotFound, "文档不存在：%s", ClipForMessage(id));
  return std::move(*doc);
}

Result<std::pair<WorkspaceDocument, markdownblocks::DocumentBlockNode>>
Service::RequireWorkspaceDocumentBlock(const Context& ctx, std::string_view project_id,
                                       std::string_view document_id,
                                       std::string_view block_id) const {
  PLUVO_ASSIGN_OR_RETURN(WorkspaceDocument doc,
                         RequireWorkspaceDocument(ctx, project_id, document_id));
  // The block is searched in the text of the document just read, so the returned pair belongs
  // together even if the document is saved meanwhile.
  PLUVO_ASSIGN_OR_RETURN(
      markdownblocks::DocumentBlockNode block,
      markdownblocks::FindDocumentBlockNode(strings::TrimSpace(block_id), doc.content));
  return std::make_pair(std::move(doc), std::move(block));
}

}  // namespace pluvo::service::documents

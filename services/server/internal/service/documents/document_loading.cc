// How the document service reads a project's documents and folders: database projects
// from their stored snapshots and folder rows, older projects from their Markdown tree
// with the project's non-Markdown reference files left out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documents/decoded_documents.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/filesync/markdown_tree.h"
#include "services/server/internal/service/documents/filesync/names.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::WorkspaceProjectModel;

// Turns a project id into its documents and folders. LoadLocalMarkdownWorkspaceUnlocked reads the
// project's storage mode and goes either to the content store or to the Markdown tree in the
// "work" directory below the project. On the database path ListRowsUnlocked compares stored keys
// with the last listing kept in decoded_ and fetches content just for rows it cannot reuse;
// LoadDatabaseDocuments then decodes the rows and hands them back with RememberListing for the
// next call. Nothing here takes a lock, so the caller must hold one that fits the load.
std::string DocumentsDir(const std::string& project_dir) {
  return project_dir.empty() ? std::string() : project_dir + "/work";
}

// The path of target below base when it stays there; "" otherwise.
std::string LocalRelative(const std::string& base, const std::string& target) {
  std::error_code ec;
  // Both paths are normalized first, and the comparison is purely on text: links are not followed
  // and the target need not exist. With base "/p/work", target "/p/work/refs/../a.md" gives
  // "a.md", while "/p/workshop/a.md" gives "../workshop/a.md" and is turned down below.
  const std::filesystem::path rel =
      std::filesystem::path(target).lexically_normal().lexically_relative(
          std::filesystem::path(base).lexically_normal());
  if (ec || rel.empty()) return "";
  const std::string text = rel.generic_string();
  // "." is the base itself. The parent test includes the slash, so a file whose name merely begins
  // with two dots, such as "..notes.md", still counts as inside.
  if (text == "." || text.starts_with("/") || text == ".." || text.starts_with("../")) return "";
  return text;
}

}  // namespace

// The project id must already be cleaned, because it is also the key under which the last listing
// is kept. When folders is given it is replaced on success. held is filled just when the key scan
// runs with a usable section store, so the caller has to look at held->read before it relies on
// held->held.
Result<ListedRows> Service::ListRowsUnlocked(const Context& ctx, std::string_view project_id,
                                             std::vector<documentrecords::DocumentFolder>* folders,
                                             HeldAhead* held) const {
  using repository::documents::DocumentContentModel;
  // Only the keys are read: a row the last listing held at the same place with the same
  // stored keys is taken as it was, so an unchanged row costs neither a parse nor a lookup,
  // while a write by anyone (another process too) changes its keys.
  const std::shared_ptr<ListedRows> last = decoded_->TakeListing(std::string(project_id));
  // True when this pointer is the sole reference to the last listing, so nobody else can be
  // reading its rows while they are reused.
  const bool own = last && last.use_count() == 1;
  // Read before the rows: a commit after it makes the next mark differ, so rows read after
  // it stand for the database as long as the marks stay the Same. Without one, a scan.
  Result<sqldb::DataMark> read = contents_->db()->ReadMark(ctx);
  const sqldb::DataMark mark = read.ok() ? *read : sqldb::DataMark();
  if (last) {
    if (std::optional<ListedRows> same = decoded_->Unchanged(*last, own, mark)) {
      if (folders) {
        // The kept listing covers document rows and no folders, so the folders are read again even
        // when the rows are unchanged.
        PLUVO_ASSIGN_OR_RETURN(*folders, LoadDatabaseFoldersUnlocked(ctx, project_id));
      }
      return std::move(same).value();
    }
  }
  ListedRows rows;
  rows.ReadAfter(mark);
  std::vector<repository::documents::DocumentFolderModel> folder_rows;
  std::function<void(sqldb::Batch&)> more;
  // The section lookup joins the key scan's batch, which is possible only if both repositories
  // work on the same database handle. Otherwise more stays empty and held->read is left as it was.
  if (held != nullptr && !held->ids.empty() && sections_ && sections_->db() == contents_->db()) {
    more = [&](sqldb::Batch& batch) {
      held->held.clear();
      sections_->ReadSectionIDsOfOtherDocuments(batch, project_id, held->document_id, held->ids,
                                                &held->held);
      held->read = true;
    };
  }
  PLUVO_TRY(contents_->ScanKeys(
      ctx, project_id,
      [&](const repository::documents::DocumentContentKeys& keys) {
        return decoded_->AddScanned(rows, last.get(), own, project_id, keys);
      },
      folders ? &folder_rows : nullptr, more));
  if (folders) {
    folders->clear();
    folders->reserve(folder_rows.size());
    for (const auto& row : folder_rows) folders->push_back(FolderFromRow(row));
  }
  decoded_->FillScanned(rows);
  const std::vector<size_t>& unknown = rows.unknown();
  if (unknown.empty()) return rows;
  // Mostly unknown, as on a first read: one whole listing costs less.
  if (unknown.size() * 2 > rows.size()) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentContentModel> all, contents_->List(ctx, project_id));
    ListedRows listed(std::move(all));
    // The mark is older than these rows, which errs on the right side: a write in between makes
    // the next mark differ and costs a scan, but never lets an outdated listing pass as current.
    listed.ReadAfter(mark);
    return listed;
  }
  std::vector<std::string> ids;
  ids.reserve(unknown.size());
  for (size_t i : unknown) ids.push_back(rows.row(i).document_id);
  PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentContentModel> fetched,
                         contents_->ListByIDs(ctx, project_id, ids));
  // The keys are views into the fetched rows and the values point at them, so fetched must not
  // grow or be reordered while the map is in use.
  std::unordered_map<std::string_view, DocumentContentModel*> by_id;
  for (DocumentContentModel& row : fetched) by_id.emplace(row.document_id, &row);
  for (size_t i : unknown) {
    const DocumentContentModel& listed_row = rows.row(i);
    auto it = by_id.find(listed_row.document_id);
    // Another process wrote or removed the row between the two reads: list them all again.
    if (it == by_id.end() || it->second->version != listed_row.version ||
        it->second->sort_order != listed_row.sort_order ||
        it->second->created_at != listed_row.created_at ||
        it->second->updated_at != listed_row.updated_at) {
      // There is no retry loop: a whole listing brings keys and content together, so it needs no
      // second read to match.
      PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentContentModel> all,
                             contents_->List(ctx, project_id));
      ListedRows listed(std::move(all));
      listed.ReadAfter(mark);
      return listed;
    }
    // The content goes to the row's own place, so the listing keeps the order of the scan.
    rows.Fetched(i, std::move(*it->second));
  }
  return rows;
}

// Documents come back in row order. One row that cannot be decoded fails the whole load, and the
// listing is then not remembered.
Result<std::vector<documentrecords::WorkspaceDocument>> Service::LoadDatabaseDocuments(
    const Context& ctx, std::string_view project_id) const {
  if (!contents_) return Error("document content store is unavailable");
  PLUVO_ASSIGN_OR_RETURN(ListedRows rows, ListRowsUnlocked(ctx, project_id));
  std::vector<documentrecords::WorkspaceDocument> documents;
  documents.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument doc, decoded_->Decode(rows, i));
    documents.push_back(std::move(doc));
  }
  // Comes last because it moves the rows away, and Decode needs them until the loop ends.
  decoded_->RememberListing(std::string(project_id), std::move(rows));
  return documents;
}

// Does not look at the storage mode: the caller must already know that the project keeps its
// documents in the database.
Result<std::vector<documentrecords::WorkspaceDocument>> Service::LoadDocumentsFromDBUnlocked(
    const Context& ctx, std::string_view project_id) const {
  Result<std::vector<documentrecords::WorkspaceDocument>> docs =
      LoadDatabaseDocuments(ctx, domain::CleanProjectID(project_id));
  if (!docs.ok()) return Errorf("reading workspace documents: %w", docs.error());
  return docs;
}

Result<std::vector<documentrecords::DocumentFolder>> Service::LoadDatabaseFoldersUnlocked(
    const Context& ctx, std::string_view project_id) const {
  if (!contents_) return Error("document content store is unavailable");
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::documents::DocumentFolderModel> rows,
                         contents_->ListFolders(ctx, project_id));
  std::vector<documentrecords::DocumentFolder> folders;
  folders.reserve(rows.size());
  for (const auto& row : rows) folders.push_back(FolderFromRow(row));
  return folders;
}

// Returns paths relative to documents_dir, in lower case. With project_dir "/w/p", a non-Markdown
// asset stored as "work/refs/Shot.md" becomes "/w/p/work/refs/Shot.md", then "refs/Shot.md", then
// "refs/shot.md". Without an asset repository the set is empty, so the scan leaves nothing out.
Result<std::set<std::string>> Service::ProjectAssetDocumentRelativePaths(
    const Context& ctx, std::string_view project_id, const std::string& project_dir,
    const std::string& documents_dir) const {
  std::set<std::string> excluded;
  if (!assets_ || project_dir.empty()) return excluded;
  Result<std::vector<repository::media::ProjectReferenceAssetModel>> refs =
      assets_->ListProjectAssets(ctx, project_id);
  if (!refs.ok()) return Errorf("listing project assets for document scan: %w", refs.error());
  for (const auto& ref : *refs) {
    // The asset's own filename and type decide here, not its stored path, so a Markdown asset
    // remains a document of the tree.
    if (filesync::IsMarkdownAsset(ref.asset.filename, ref.asset.mime_type)) continue;
    std::string path = strings::TrimSpaceCopy(ref.asset.rel_path);
    if (path.empty()) continue;
    // A relative path starts at the project directory, not at documents_dir, so an asset inside
    // the tree carries the "work/" part itself.
    if (!path.starts_with("/")) path = project_dir + "/" + path;
    const std::string rel = LocalRelative(documents_dir, path);
    if (rel.empty()) continue;
    const std::string cleaned = filesync::NormalizePath(rel);
    if (!cleaned.empty() && filesync::IsDocumentFile(cleaned)) {
      excluded.insert(strings::ToLowerASCII(cleaned));
    }
  }
  return excluded;
}

Result<ProjectDocuments> Service::LoadLocalMarkdownWorkspaceUnlocked(
    const Context& ctx, std::string_view project_id) const {
  const std::string cleaned = domain::CleanProjectID(project_id);
  // An id that cleans to nothing yields an empty result and no error, even when there is no
  // workspace repository.
  if (cleaned.empty()) return ProjectDocuments{};
  if (!workspace_) return Error("workspace repository is nil");
  PLUVO_ASSIGN_OR_RETURN(WorkspaceProjectModel row, workspace_->GetProject(ctx, cleaned));
  ProjectDocuments out;
  if (row.storage_mode == repository::projects::kStorageModeDocumentDB) {
    PLUVO_ASSIGN_OR_RETURN(out.documents, LoadDatabaseDocuments(ctx, cleaned));
    PLUVO_ASSIGN_OR_RETURN(out.folders, LoadDatabaseFoldersUnlocked(ctx, cleaned));
    return out;
  }
  const std::string project_dir = strings::TrimSpace(row.project_dir).empty()
                                      ? std::string()
                                      : workspacepaths::ResolveWorkspaceDir(row.project_dir);
  const std::string documents_dir = DocumentsDir(project_dir);
  // A project without a directory has no documents. DocumentsDir keeps "" as "" for this test;
  // appending to it would have pointed the scan at "/work" in the filesystem root.
  if (documents_dir.empty()) return out;
  PLUVO_ASSIGN_OR_RETURN(
      std::set<std::string> excluded,
      ProjectAssetDocumentRelativePaths(ctx, cleaned, project_dir, documents_dir));
  PLUVO_ASSIGN_OR_RETURN(filesync::Workspace tree,
                         filesync::LoadWorkspace(cleaned, documents_dir, excluded));
  out.documents = std::move(tree.documents);
  out.folders = std::move(tree.folders);
  return out;
}

}  // namespace pluvo::service::documents

// DocumentContentRepository: the rows that hold the documents and document folders of
// database projects ("document-db-v1"). Each document or folder mutation is one guarded
// transaction that first checks that the project is writable, then keeps the identity row
// (`documents`), the content row (`document_contents`), the section registry rows and the
// links of sections to media and generation tasks consistent: an embedded asset must be a
// ready library asset of the project, media may not be added outside a named section, and
// a section that still has candidates, selected assets or unfinished tasks may not vanish.
//
//   DocumentContentRepository contents(db);
//   PLUVO_ASSIGN_OR_RETURN(bool changed,
//                          contents.Update(ctx, next_row, expected, hash, observed));
//   if (!changed) return VersionConflict(...);   // the row moved on, nothing was written
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/documents/models.h"
#include "services/server/internal/repository/documents/snapshot_media.h"
#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::sqldb {
class Batch;
}  // namespace pluvo::sqldb

namespace pluvo::repository::documents {

// Every refusal that protects the links of sections and media wraps it.
inline const Error& ErrDocumentAssociation = domain::ErrDocumentAssociationPreventsChange;
// A document named in the references of a creation no longer has the expected version.
inline const Error ErrReferenceChanged =
    Sentinel("引用文档已变化，请重新预览", ErrorKind::kConflict);
// A document rewrite inside a folder deletion met a row that changed meanwhile.
inline const Error ErrInvalidTransaction = Sentinel("invalid transaction", ErrorKind::kConflict);
// A write that checked its section ids itself met one a row of another document holds.
inline const Error ErrSectionIDHeld =
    Sentinel("section id held by another document", ErrorKind::kConflict);

// Who makes sure that no section row of another document of the project (deleted ones
// included) holds an id the written text gives a section.
enum class SectionIDCheck {
  kByCaller,  // checked before the write
  // The section upsert itself: meeting such a row fails the write with ErrSectionIDHeld,
  // nothing of it kept, and leaves the row as it was.
  kByWrite,
};

// The columns of a listed row that tell whether it changed, as a scan reads them; the texts
// are valid only during the call that gives them.
struct DocumentContentKeys {
  std::string_view document_id;
  int64_t version = 0;
  int64_t sort_order = 0;
  // The two times as the database holds them, when it gives them as text (times_text);
  // otherwise created_at and updated_at hold them read (PostgreSQL's scan reads them so).
  bool times_text = false;
  std::string_view created_text;
  std::string_view updated_text;
  Time created_at;
  Time updated_at;
};

class DocumentContentRepository {
 public:
  explicit DocumentContentRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // The project's rows by sort order and document id.
  [[nodiscard]] Result<std::vector<DocumentContentModel>> List(const Context& ctx,
                                                               std::string_view project_id) const;
  // List without the snapshots (snapshot_json stays empty), for a caller that holds the
  // snapshots of the rows it read before.
  [[nodiscard]] Result<std::vector<DocumentContentModel>> ListWithoutSnapshots(
      const Context& ctx, std::string_view project_id) const;
  // The key columns of the rows List gives, in its order, one call of fn each; an error of
  // fn ends the scan with it. With folders, *folders gets what ListFolders gives, read in
  // the same round trip where the engine pipelines; so do the reads more adds to the batch,
  // after those.
  [[nodiscard]] Error ScanKeys(const Context& ctx, std::string_view project_id,
                               const std::function<Error(const DocumentContentKeys&)>& fn,
                               std::vector<DocumentFolderModel>* folders = nullptr,
                               const std::function<void(sqldb::Batch&)>& more = nullptr) const;
  // The row of the keys, without its snapshot, as ListWithoutSnapshots reads it.
  [[nodiscard]] static Result<DocumentContentModel> RowOfKeys(std::string_view project_id,
                                                              const DocumentContentKeys& keys);
  // The whole rows of the named documents of the project, in no particular order; ids
  // without a row are left out.
  [[nodiscard]] Result<std::vector<DocumentContentModel>> ListByIDs(
      const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids) const;
  // The row, or sqldb::ErrRecordNotFound().
  [[nodiscard]] Result<DocumentContentModel> Get(const Context& ctx, std::string_view project_id,
                                                 std::string_view document_id) const;
  // Get without the snapshot (snapshot_json stays empty): the columns that tell whether the
  // row changed, for a caller holding what it decoded from the row.
  [[nodiscard]] Result<DocumentContentModel> GetKeys(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view document_id) const;

  // CreateWithReferences without references.
  [[nodiscard]] Error Create(const Context& ctx, const DocumentContentModel& row,
                             std::string_view content_hash,
                             const std::vector<DocumentSectionModel>& sections) const;
  // Inserts the identity and content rows and syncs the sections. Refuses media before the
  // first section marker, and a reference (document id -> expected version) whose document
  // moved on (ErrReferenceChanged). An existing document id fails with the database's
  // duplicate-key error. media, when given, is what ReadSnapshotMedia reads from the row's
  // snapshot, which the caller has just encoded: the snapshot is then not read again.
  // marks, when given, receives the transaction's (sqldb::TxMarks); of the content rows it
  // writes only this one. ids: see SectionIDCheck.
  [[nodiscard]] Error CreateWithReferences(const Context& ctx, const DocumentContentModel& row,
                                           const std::map<std::string, int64_t>& references,
                                           std::string_view content_hash,
                                           const std::vector<DocumentSectionModel>& sections,
                                           const SnapshotMedia* media = nullptr,
                                           sqldb::TxMarks* marks = nullptr,
                                           SectionIDCheck ids = SectionIDCheck::kByCaller) const;

  // Writes the row's snapshot, version, sort order and update time over the stored row of
  // the expected version, after the heading-change guard; then the identity row and the
  // sections. False without error, and nothing written, when no row had that version.
  // media, marks and ids as for CreateWithReferences.
  [[nodiscard]] Result<bool> Update(const Context& ctx, const DocumentContentModel& row,
                                    int64_t expected_version, std::string_view content_hash,
                                    const std::vector<DocumentSectionModel>& sections,
                                    const SnapshotMedia* media = nullptr,
                                    sqldb::TxMarks* marks = nullptr,
                                    SectionIDCheck ids = SectionIDCheck::kByCaller) const;
  // Deletes the document of the expected version once none of its active sections has
  // candidates, selections or unfinished tasks; false without error when no row had that
  // version. The schema's cascade removes the sections, versions and timeline. marks as
  // for CreateWithReferences.
  [[nodiscard]] Result<bool> Delete(const Context& ctx, std::string_view project_id,
                                    std::string_view document_id, int64_t expected_version,
                                    sqldb::TxMarks* marks = nullptr) const;

  // The project's folders by sort order and id.
  [[nodiscard]] Result<std::vector<DocumentFolderModel>> ListFolders(
      const Context& ctx, std::string_view project_id) const;
  // Creates or updates a folder; a new place among its siblings moves the siblings at or
  // after it one down. Updating a missing folder fails with sqldb::ErrRecordNotFound().
  [[nodiscard]] Error SaveFolder(const Context& ctx, const DocumentFolderModel& folder,
                                 bool create) const;
  // Rewrites the folder's documents (each row one version after the stored one, else
  // ErrInvalidTransaction), moves its child folders to new_parent_id and deletes it
  // (sqldb::ErrRecordNotFound() when there is none).
  [[nodiscard]] Error DeleteFolder(const Context& ctx, std::string_view project_id,
                                   std::string_view folder_id, std::string_view new_parent_id,
                                   const std::vector<DocumentContentModel>& documents) const;

  // The asset check of a content write, on the plain handle: every id must be a ready
  // library asset linked to the project.
  [[nodiscard]] Error ValidateImportAssets(const Context& ctx, std::string_view project_id,
                                           const std::vector<std::string>& asset_ids) const;

  // The uses of assets by the document: generation inputs and outputs of its tasks, then
  // candidates, then live selections.
  [[nodiscard]] Result<std::vector<DocumentAssetRelation>> DocumentAssetRelations(
      const Context& ctx, std::string_view project_id, std::string_view document_id) const;
  // The library assets of the ids that belong to or are linked to the project.
  [[nodiscard]] Result<std::vector<generationstore::AssetModel>> DocumentAssets(
      const Context& ctx, std::string_view project_id,
      const std::vector<std::string>& asset_ids) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::documents

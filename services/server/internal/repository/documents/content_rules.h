// The checks every content write runs inside its transaction: the writable project, the
// assets of a snapshot, the heading-change guard and the section sync. Used by
// DocumentContentRepository only.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/pipelined_writes.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/models.h"
#include "services/server/internal/repository/documents/snapshot_media.h"

namespace pluvo::repository::documents::internal {

// sqldb::ErrRecordNotFound() for a missing project; the read-only project error unless it
// is an active database project.
Error RequireContentProject(const Context& ctx, sqldb::Handle& tx, std::string_view project_id);

// RequireContentProject's check, and in the same statement whether the document's stored
// row is at version: a write that needs both reads them in one round trip.
Result<bool> RequireContentProjectAtVersion(const Context& ctx, sqldb::Handle& tx,
                                            std::string_view project_id,
                                            std::string_view document_id, int64_t version);

// The same read as a statement of a batch, and its answer once the batch ran.
struct ContentProjectRead {
  std::string storage_mode;
  std::string status;
  int64_t at_version = 0;  // the document's rows at the version asked for
  bool found = false;
  // As RequireContentProjectAtVersion answers.
  Result<bool> Check() const;
};
void ReadContentProjectAtVersion(sqldb::Batch& batch, std::string_view project_id,
                                 std::string_view document_id, int64_t version,
                                 ContentProjectRead* out);

// Each id a ready library asset linked to the project, else "文档素材不存在、已删除或未关联
// 当前项目：<id>" naming the first failing id in list order.
Error ValidateContentAssets(const Context& ctx, sqldb::Handle& db, std::string_view project_id,
                            const std::vector<std::string>& asset_ids);

// The document's sections that are neither missing nor deleted, the active ones in the
// order the status read gives them.
Result<std::vector<DocumentSectionModel>> PresentSections(const Context& ctx, sqldb::Handle& tx,
                                                          std::string_view project_id,
                                                          std::string_view document_id);
// The same read as a statement of a batch, into *out.
void ReadPresentSections(sqldb::Batch& batch, std::string_view project_id,
                         std::string_view document_id, std::vector<DocumentSectionModel>* out);
// The ids of the document's active sections, read, or picked from its present sections.
Result<std::vector<std::string>> ActiveSectionIDs(const Context& ctx, sqldb::Handle& tx,
                                                  std::string_view project_id,
                                                  std::string_view document_id);
std::vector<std::string> ActiveSectionIDs(const std::vector<DocumentSectionModel>& present);
// The document's sections that hold candidates, live selections or unfinished tasks, as a
// statement of a batch, into *out (each id once, in no set order).
void ReadLinkedSections(sqldb::Batch& batch, std::string_view project_id,
                        std::string_view document_id, std::vector<std::string>* out);

// Refuses a write that removes an active section (one of active whose id is not in
// next_sections) which still has candidates, live selections or unfinished tasks, that adds
// media outside every named section, or that would move media of a removed section under
// another one; the stored snapshot is read only for media the next text holds. A deletion
// passes next_media = nullptr and an empty section set. linked_read, when given, is what
// ReadLinkedSections read in this transaction; else the links of the removed sections are
// read here.
Error GuardHeadingChanges(const Context& ctx, sqldb::Handle& tx, std::string_view project_id,
                          std::string_view document_id, const std::vector<std::string>& active,
                          const SnapshotMedia* next_media,
                          const std::set<std::string>& next_sections,
                          const std::vector<std::string>* linked_read = nullptr);

// Checks the row's assets (media: what its snapshot holds), marks the document's present
// sections that the rows leave out "missing" (missing and deleted ones stay as they are),
// upserts the observed rows that differ from the stored ones and gives the others only the
// observation's times. ids: see SectionIDCheck.
Error SyncContentSections(const Context& ctx, sqldb::Handle& tx, const DocumentContentModel& row,
                          const SnapshotMedia& media,
                          const std::vector<DocumentSectionModel>& sections,
                          SectionIDCheck ids = SectionIDCheck::kByCaller);
// The same after the assets were checked, given the document's present sections as
// PresentSections read them in this transaction.
Error SyncPresentSections(const Context& ctx, sqldb::Handle& tx, const DocumentContentModel& row,
                          const std::vector<DocumentSectionModel>& sections,
                          const std::vector<DocumentSectionModel>& present,
                          SectionIDCheck ids = SectionIDCheck::kByCaller);
// ErrSectionIDHeld for the failure of a write by SectionIDCheck::kByWrite that met another
// document's section row; any other error as it is.
Error SectionIDHeldError(Error err);

}  // namespace pluvo::repository::documents::internal

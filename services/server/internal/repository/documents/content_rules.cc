#include "services/server/internal/repository/documents/content_rules.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/section_repository.h"
#include "services/server/internal/repository/documents/snapshot_media.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::documents::internal {
namespace {

// Task statuses after which a task no longer holds its section.
const std::vector<std::string> kFinishedTaskStatuses = {
    "completed", "succeeded", "success", "failed", "error", "cancelled", "canceled"};

struct ProjectState {
  std::string storage_mode;
  std::string status;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("storage_mode", &ProjectState::storage_mode),
                           sqldb::Col("status", &ProjectState::status));
  }
  // The read-only project error unless it is an active database project.
  Error Check() const {
    // An empty stored status reads as active, as everywhere in the registry.
    std::string_view trimmed = strings::TrimSpace(status);
    if (storage_mode != projects::kStorageModeDocumentDB ||
        !(trimmed.empty() || trimmed == "active")) {
      return domain::ErrLegacyProjectReadOnly;
    }
    return Error();
  }
};

struct ProjectAtVersion {
  std::string storage_mode;
  std::string status;
  int64_t at_version = 0;  // the document's rows at the version asked for
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("storage_mode", &ProjectAtVersion::storage_mode),
                           sqldb::Col("status", &ProjectAtVersion::status),
                           sqldb::Col("at_version", &ProjectAtVersion::at_version));
  }
};

constexpr char kProjectAtVersionSQL[] =
    "SELECT storage_mode, status, (SELECT COUNT(*) FROM document_contents WHERE project_id = ? "
    "AND document_id = ? AND version = ?) AS at_version FROM projects WHERE id = ?";

// The present statuses are read as the three ranges around 'deleted' and 'missing', so the
// document's index seeks past its missing rows instead of reading each of them.
const std::string& PresentSectionsSQL() {
  static const std::string sql = [] {
    const std::string select = "SELECT " + ColumnList<DocumentSectionModel>() +
                               " FROM document_sections WHERE project_id = ? AND document_id = ? "
                               "AND ";
    return select + "status < 'deleted' UNION ALL " + select +
           "status > 'deleted' AND status < 'missing' UNION ALL " + select + "status > 'missing'";
  }();
  return sql;
}

// The links LinkedSections looks for, of every section of the document at once, as one
// statement a batch can carry; the sections a write removes are picked from it.
// Links without a section (a task of the document as a whole) name none and are left out.
constexpr char kLinkedSectionsOfDocumentSQL[] =
    "SELECT section_id FROM generation_list_assets WHERE project_id = ? AND document_id = ? "
    "AND section_id IS NOT NULL UNION SELECT resource_id FROM project_selected_assets WHERE "
    "project_id = ? AND source_document_id = ? AND deleted_at IS NULL AND resource_id IS NOT "
    "NULL UNION SELECT section_id FROM generation_tasks WHERE project_id = ? AND document_id = ? "
    "AND section_id IS NOT NULL AND lower(trim(status)) NOT IN ?";

// The sections among ids that still hold candidates, live selections or unfinished tasks:
// one statement for each chunk of ids, not three per section (nor one per kind of link).
Result<std::set<std::string>> LinkedSections(const Context& ctx, sqldb::Handle& tx,
                                             std::string_view project_id,
                                             std::string_view document_id,
                                             const std::vector<std::string>& ids) {
  std::set<std::string> linked;
  for (size_t begin = 0; begin < ids.size(); begin += kSectionRowsPerStatement) {
    size_t end = std::min(ids.size(), begin + kSectionRowsPerStatement);
    std::vector<std::string> chunk(ids.begin() + begin, ids.begin() + end);
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<std::string> held,
        tx.Select<std::string>(
            ctx,
            "SELECT section_id FROM generation_list_assets WHERE project_id = ? AND "
            "document_id = ? AND section_id IN ? UNION ALL SELECT resource_id FROM "
            "project_selected_assets WHERE project_id = ? AND source_document_id = ? AND "
            "resource_id IN ? AND deleted_at IS NULL UNION ALL SELECT section_id FROM "
            "generation_tasks WHERE project_id = ? AND document_id = ? AND section_id IN ? AND "
            "lower(trim(status)) NOT IN ?",
            project_id, document_id, chunk, project_id, document_id, chunk, project_id, document_id,
            chunk, kFinishedTaskStatuses));
    linked.insert(held.begin(), held.end());
  }
  return linked;
}

// Sections seen again unchanged at one observation time.
struct SeenAgain {
  Time updated_at;
  std::optional<Time> last_seen_at;
  std::vector<std::string> section_ids;
};

// Whether the content sync would leave the stored row as it is, but for its times.
bool SameObservedColumns(const DocumentSectionModel& stored, const DocumentSectionModel& next) {
  return stored.section_type == next.section_type && stored.title == next.title &&
         stored.observed_title == next.observed_title && stored.status == next.status &&
         stored.heading_level == next.heading_level && stored.heading_path == next.heading_path &&
         stored.line_start == next.line_start && stored.line_end == next.line_end &&
         stored.content_hash == next.content_hash;
}

// Whether the times of the sections seen again can move in one statement over the
// document's present rows: they share one observation time, and every present row the
// statement would also reach is either seen again or upserted after it.
bool SeenAgainInOneStatement(const std::vector<DocumentSectionModel>& stored,
                             const std::unordered_set<std::string_view>& observed,
                             const std::vector<SeenAgain>& seen_again) {
  if (seen_again.size() != 1) return false;
  // Below this many rows the listed ids cost no more than the document's range.
  if (seen_again.front().section_ids.size() < 8) return false;
  for (const DocumentSectionModel& s : stored) {
    if (!observed.contains(s.section_id)) continue;  // marked missing first
    if (s.status != kSectionActive && s.status != kSectionDetached &&
        s.status != kSectionDuplicated) {
      return false;
    }
  }
  return true;
}

// Whether every present row of the document goes missing, each of a status the document's
// index is read at in one statement.
bool AllPresentGoneInOneStatement(const std::vector<DocumentSectionModel>& stored,
                                  const std::vector<std::string>& gone) {
  if (gone.size() < 8 || gone.size() != stored.size()) return false;
  for (const DocumentSectionModel& s : stored) {
    if (s.status != kSectionActive && s.status != kSectionDetached &&
        s.status != kSectionDuplicated) {
      return false;
    }
  }
  return true;
}

}  // namespace

Error RequireContentProject(const Context& ctx, sqldb::Handle& tx, std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(
      ProjectState project,
      tx.Get<ProjectState>(ctx, "SELECT storage_mode, status FROM projects WHERE id = ?",
                           project_id));
  return project.Check();
}

Result<bool> RequireContentProjectAtVersion(const Context& ctx, sqldb::Handle& tx,
                                            std::string_view project_id,
                                            std::string_view document_id, int64_t version) {
  PLUVO_ASSIGN_OR_RETURN(ProjectAtVersion project,
                         tx.Get<ProjectAtVersion>(ctx, kProjectAtVersionSQL, project_id,
                                                  document_id, version, project_id));
  const ProjectState state{.storage_mode = project.storage_mode, .status = project.status};
  PLUVO_TRY(state.Check());
  return project.at_version > 0;
}

Result<bool> ContentProjectRead::Check() const {
  if (!found) return sqldb::ErrRecordNotFound();
  const ProjectState state{.storage_mode = storage_mode, .status = status};
  PLUVO_TRY(state.Check());
  return at_version > 0;
}

void ReadContentProjectAtVersion(sqldb::Batch& batch, std::string_view project_id,
                                 std::string_view document_id, int64_t version,
                                 ContentProjectRead* out) {
  batch.Query(
      [out, scanner = std::make_shared<sqldb::RowScanner<ProjectAtVersion>>()](
          const sqldb::Row& row) -> Error {
        ProjectAtVersion project;
        PLUVO_TRY(scanner->Scan(row, &project));
        *out = {.storage_mode = std::move(project.storage_mode),
                .status = std::move(project.status),
                .at_version = project.at_version,
                .found = true};
        return sqldb::Handle::StopRows();
      },
      kProjectAtVersionSQL, project_id, document_id, version, project_id);
}

Error ValidateContentAssets(const Context& ctx, sqldb::Handle& db, std::string_view project_id,
                            const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return Error();
  // One query for the whole list; the first id it lacks is the one named.
  std::set<std::string> ready;
  for (size_t begin = 0; begin < asset_ids.size(); begin += kSectionRowsPerStatement) {
    size_t end = std::min(asset_ids.size(), begin + kSectionRowsPerStatement);
    std::vector<std::string> chunk(asset_ids.begin() + begin, asset_ids.begin() + end);
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<std::string> found,
        db.Select<std::string>(
            ctx,
            "SELECT id FROM library_assets WHERE id IN ? AND storage_status = 'ready' AND "
            "EXISTS (SELECT 1 FROM library_project_assets p WHERE p.asset_id = "
            "library_assets.id AND p.project_id = ?)",
            chunk, project_id));
    ready.insert(found.begin(), found.end());
  }
  for (const std::string& id : asset_ids) {
    if (!ready.contains(id)) {
      return WithKind(Errorf("文档素材不存在、已删除或未关联当前项目：%s", id),
                      ErrorKind::kInvalidInput);
    }
  }
  return Error();
}

Result<std::vector<DocumentSectionModel>> PresentSections(const Context& ctx, sqldb::Handle& tx,
                                                          std::string_view project_id,
                                                          std::string_view document_id) {
  return tx.Select<DocumentSectionModel>(ctx, PresentSectionsSQL(), project_id, document_id,
                                         project_id, document_id, project_id, document_id);
}

void ReadPresentSections(sqldb::Batch& batch, std::string_view project_id,
                         std::string_view document_id, std::vector<DocumentSectionModel>* out) {
  batch.Select(out, PresentSectionsSQL(), project_id, document_id, project_id, document_id,
               project_id, document_id);
}

void ReadLinkedSections(sqldb::Batch& batch, std::string_view project_id,
                        std::string_view document_id, std::vector<std::string>* out) {
  batch.Select(out, kLinkedSectionsOfDocumentSQL, project_id, document_id, project_id, document_id,
               project_id, document_id, kFinishedTaskStatuses);
}

Result<std::vector<std::string>> ActiveSectionIDs(const Context& ctx, sqldb::Handle& tx,
                                                  std::string_view project_id,
                                                  std::string_view document_id) {
  return tx.Select<std::string>(ctx,
                                "SELECT section_id FROM document_sections WHERE project_id = ? "
                                "AND document_id = ? AND status = ?",
                                project_id, document_id, kSectionActive);
}

std::vector<std::string> ActiveSectionIDs(const std::vector<DocumentSectionModel>& present) {
  std::vector<std::string> active;
  for (const DocumentSectionModel& s : present) {
    if (s.status == kSectionActive) active.push_back(s.section_id);
  }
  return active;
}

Error GuardHeadingChanges(const Context& ctx, sqldb::Handle& tx, std::string_view project_id,
                          std::string_view document_id, const std::vector<std::string>& active,
                          const SnapshotMedia* next_media,
                          const std::set<std::string>& next_sections,
                          const std::vector<std::string>* linked_read) {
  std::vector<std::string> removed;
  for (const std::string& section : active) {
    if (!next_sections.contains(section)) removed.push_back(section);
  }
  std::set<std::string> linked;
  if (linked_read != nullptr) {
    linked.insert(linked_read->begin(), linked_read->end());
  } else {
    PLUVO_ASSIGN_OR_RETURN(linked, LinkedSections(ctx, tx, project_id, document_id, removed));
  }
  // The first removed section that holds a link is the one named.
  for (const std::string& section : removed) {
    if (linked.contains(section)) {
      return Errorf("%w: 标题 %s 有候选、已选素材或未结束的任务，不能删除或改为段落",
                    ErrDocumentAssociation, section);
    }
  }
  if (next_media == nullptr) return Error();

  const MediaOwners after = next_media->Owners();
  // Only media the next text holds are checked against their owners before.
  if (after.empty()) return Error();
  // The stored snapshot is read only here, where its media are asked for.
  PLUVO_ASSIGN_OR_RETURN(
      std::string current_snapshot,
      tx.Get<std::string>(ctx,
                          "SELECT snapshot_json FROM document_contents WHERE project_id = ? AND "
                          "document_id = ?",
                          project_id, document_id));
  PLUVO_ASSIGN_OR_RETURN(SnapshotMedia current_media, ReadSnapshotMedia(current_snapshot));
  const MediaOwners before = current_media.Owners();
  static const std::set<std::string> kNone;
  for (const auto& [asset, owners] : after) {
    auto it = before.find(asset);
    const std::set<std::string>& old_owners = it == before.end() ? kNone : it->second;
    if (owners.contains("") && !old_owners.contains("")) {
      return Errorf("%w: 素材 %s 需要位于一个已命名标题下", ErrDocumentAssociation, asset);
    }
    for (const std::string& owner : old_owners) {
      if (owner.empty() || next_sections.contains(owner) || owners.contains(owner)) continue;
      return Errorf("%w: 删除标题会改变素材 %s 的归属；请先移动素材或连同正文删除",
                    ErrDocumentAssociation, asset);
    }
  }
  return Error();
}

Error SyncContentSections(const Context& ctx, sqldb::Handle& tx, const DocumentContentModel& row,
                          const SnapshotMedia& media,
                          const std::vector<DocumentSectionModel>& sections, SectionIDCheck ids) {
  PLUVO_TRY(ValidateContentAssets(ctx, tx, row.project_id, media.asset_ids));
  PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentSectionModel> stored,
                         PresentSections(ctx, tx, row.project_id, row.document_id));
  return SyncPresentSections(ctx, tx, row, sections, stored, ids);
}

Error SectionIDHeldError(Error err) {
  const sqldb::DriverError* driver = sqldb::FindDriverError(err);
  // Only the upsert's document id can be null among the write's statements.
  const bool not_null = driver != nullptr && (driver->sqlite_code == SQLITE_CONSTRAINT_NOTNULL ||
                                              driver->sqlstate == "23502");
  if (not_null && driver->message.find("document_sections") != std::string::npos &&
      driver->message.find("document_id") != std::string::npos) {
    return Errorf("%w: %v", ErrSectionIDHeld, err);
  }
  return err;
}

Error SyncPresentSections(const Context& ctx, sqldb::Handle& tx, const DocumentContentModel& row,
                          const std::vector<DocumentSectionModel>& sections,
                          const std::vector<DocumentSectionModel>& stored, SectionIDCheck ids) {
  // Only the document's present sections can go missing: a section already missing keeps
  // the time it went, and the rows of long-gone sections are not rewritten on every write.
  std::unordered_map<std::string_view, const DocumentSectionModel*> present;
  present.reserve(stored.size());
  for (const DocumentSectionModel& s : stored) present.emplace(s.section_id, &s);

  // The observed rows are used where they are; only a text that repeats an id has them
  // merged first.
  std::unordered_set<std::string_view> observed;
  observed.reserve(sections.size());
  bool repeated = false;
  for (const DocumentSectionModel& s : sections) repeated |= !observed.insert(s.section_id).second;
  std::vector<DocumentSectionModel> merged;
  if (repeated) merged = MergeRepeatedSections(sections, SectionUpsert::kContentSync);
  const std::vector<DocumentSectionModel>& rows = repeated ? merged : sections;
  std::vector<const DocumentSectionModel*> changed;
  // Sections whose observed columns are as stored only take the observation's times.
  std::vector<SeenAgain> seen_again;
  for (const DocumentSectionModel& s : rows) {
    auto it = present.find(s.section_id);
    if (it == present.end() || !SameObservedColumns(*it->second, s)) {
      changed.push_back(&s);
      continue;
    }
    const DocumentSectionModel& before = *it->second;
    if (before.updated_at == s.updated_at && before.last_seen_at == s.last_seen_at) continue;
    auto group = std::find_if(seen_again.begin(), seen_again.end(), [&](const SeenAgain& g) {
      return g.updated_at == s.updated_at && g.last_seen_at == s.last_seen_at;
    });
    if (group == seen_again.end()) {
      group = seen_again.insert(
          seen_again.end(), SeenAgain{.updated_at = s.updated_at, .last_seen_at = s.last_seen_at});
    }
    group->section_ids.push_back(s.section_id);
  }

  std::vector<std::string> gone;
  for (const DocumentSectionModel& s : stored) {
    if (!observed.contains(s.section_id)) gone.push_back(s.section_id);
  }
  if (AllPresentGoneInOneStatement(stored, gone)) {
    // A text marked afresh: the document's range of its index finds every row at once.
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE document_sections SET status = 'missing', updated_at = ? WHERE "
                      "project_id = ? AND document_id = ? AND status IN ('active', 'detached', "
                      "'duplicated')",
                      row.updated_at, row.project_id, row.document_id)
                  .error());
    gone.clear();
  }
  for (size_t begin = 0; begin < gone.size(); begin += kSectionRowsPerStatement) {
    size_t end = std::min(gone.size(), begin + kSectionRowsPerStatement);
    std::vector<std::string> chunk(gone.begin() + begin, gone.begin() + end);
    // The ids were just read as this document's rows, so the key alone finds them; with
    // the document in the condition the document's index would be read instead.
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE document_sections SET status = 'missing', updated_at = ? WHERE "
                      "project_id = ? AND section_id IN ?",
                      row.updated_at, row.project_id, chunk)
                  .error());
  }
  if (SeenAgainInOneStatement(stored, observed, seen_again)) {
    // The document's rows still present after the marking above are those seen again and
    // those about to be upserted, so one range of the document's index finds them all.
    const SeenAgain& group = seen_again.front();
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE document_sections SET updated_at = ?, last_seen_at = ? WHERE "
                      "project_id = ? AND document_id = ? AND status IN ('active', "
                      "'detached', 'duplicated')",
                      group.updated_at, group.last_seen_at, row.project_id, row.document_id)
                  .error());
    seen_again.clear();
  }
  for (const SeenAgain& group : seen_again) {
    for (size_t begin = 0; begin < group.section_ids.size(); begin += kSectionRowsPerStatement) {
      size_t end = std::min(group.section_ids.size(), begin + kSectionRowsPerStatement);
      std::vector<std::string> chunk(group.section_ids.begin() + begin,
                                     group.section_ids.begin() + end);
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE document_sections SET updated_at = ?, last_seen_at = ? WHERE "
                        "project_id = ? AND section_id IN ?",
                        group.updated_at, group.last_seen_at, row.project_id, chunk)
                    .error());
    }
  }
  if (changed.empty()) return Error();
  return UpsertSections(ctx, tx, changed,
                        ids == SectionIDCheck::kByWrite ? SectionUpsert::kContentSyncOwnRows
                                                        : SectionUpsert::kContentSync);
}

}  // namespace pluvo::repository::documents::internal

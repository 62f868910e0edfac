#include "services/server/internal/repository/documents/content_repository.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "packages/base/format.h"
#include "packages/sqldb/pipelined_writes.h"
#include "services/server/internal/repository/documents/content_rules.h"
#include "services/server/internal/repository/documents/snapshot_media.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::documents {
namespace {

std::string SelectContents() {
  return "SELECT " + ColumnList<DocumentContentModel>() + " FROM document_contents ";
}

std::string SelectFolders() {
  return "SELECT " + ColumnList<DocumentFolderModel>() +
         " FROM document_folders WHERE project_id = ? ORDER BY sort_order, id";
}

std::set<std::string> SectionIDs(const std::vector<DocumentSectionModel>& sections) {
  std::set<std::string> ids;
  for (const DocumentSectionModel& s : sections) ids.insert(s.section_id);
  return ids;
}

constexpr char kRewriteContentSQL[] =
    "UPDATE document_contents SET snapshot_json = ?, version = ?, sort_order = ?, updated_at = ? "
    "WHERE project_id = ? AND document_id = ? AND version = ?";

constexpr char kGenericPlansSQL[] = "SET LOCAL plan_cache_mode = force_generic_plan";

// Sets the content columns of the row whose version is `version`; the rows changed.
Result<int64_t> RewriteContent(const Context& ctx, sqldb::Handle& tx, std::string_view project_id,
                               const DocumentContentModel& row, int64_t version) {
  PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult res, tx.Exec(ctx, kRewriteContentSQL, row.snapshot_json,
                                                        row.version, row.sort_order, row.updated_at,
                                                        project_id, row.document_id, version));
  return res.rows_affected;
}

// The key columns of one scanned row; *id holds the id when the engine gives it other than
// as text, and keys.document_id views it then.
Error ReadKeys(const sqldb::Row& row, DocumentContentKeys* keys, std::string* id) {
  if (!row.ColumnText(0, &keys->document_id)) {
    PLUVO_TRY(sqldb::Decode(row.Column(0), id));
    keys->document_id = *id;
  }
  PLUVO_TRY(sqldb::Decode(row.Column(1), &keys->version));
  PLUVO_TRY(sqldb::Decode(row.Column(2), &keys->sort_order));
  keys->times_text =
      row.ColumnText(3, &keys->created_text) && row.ColumnText(4, &keys->updated_text);
  if (!keys->times_text) {
    PLUVO_TRY(sqldb::Decode(row.Column(3), &keys->created_at));
    PLUVO_TRY(sqldb::Decode(row.Column(4), &keys->updated_at));
  }
  return Error();
}

// Keys taken in the order the database gives them and handed on in the listing's: by sort
// order, then by the id's bytes, as the id column's "C" collation orders them.
class KeysInListingOrder {
 public:
  Error Add(const sqldb::Row& row) {
    DocumentContentKeys keys;
    std::string id;
    PLUVO_TRY(ReadKeys(row, &keys, &id));
    Kept kept{.version = keys.version,
              .sort_order = keys.sort_order,
              .times_text = keys.times_text,
              .created_at = keys.created_at,
              .updated_at = keys.updated_at};
    kept.id = Put(keys.document_id);
    if (keys.times_text) {
      kept.created = Put(keys.created_text);
      kept.updated = Put(keys.updated_text);
    }
    kept_.push_back(kept);
    return Error();
  }

  Error Each(const std::function<Error(const DocumentContentKeys&)>& fn) {
    std::vector<uint32_t> order(kept_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    auto before = [&](uint32_t a, uint32_t b) {
      const Kept& x = kept_[a];
      const Kept& y = kept_[b];
      if (x.sort_order != y.sort_order) return x.sort_order < y.sort_order;
      // Compares as unsigned bytes, as the collation does.
      return View(x.id) < View(y.id);
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) {
      std::sort(order.begin(), order.end(), before);
    }
    for (uint32_t i : order) {
      const Kept& k = kept_[i];
      DocumentContentKeys keys{.document_id = View(k.id),
                               .version = k.version,
                               .sort_order = k.sort_order,
                               .times_text = k.times_text,
                               .created_text = View(k.created),
                               .updated_text = View(k.updated),
                               .created_at = k.created_at,
                               .updated_at = k.updated_at};
      // A handler that stops early ends the scan cleanly, as it does when rows stream.
      if (Error err = fn(keys)) return Is(err, sqldb::Handle::StopRows()) ? Error() : err;
    }
    return Error();
  }

 private:
  struct Span {
    size_t at = 0;
    size_t size = 0;
  };
  struct Kept {
    int64_t version = 0;
    int64_t sort_order = 0;
    bool times_text = false;
    Time created_at;
    Time updated_at;
    Span id;
    Span created;
    Span updated;
  };

  Span Put(std::string_view bytes) {
    Span span{.at = text_.size(), .size = bytes.size()};
    text_.append(bytes);
    return span;
  }
  std::string_view View(Span span) const {
    return std::string_view(text_).substr(span.at, span.size);
  }

  std::string text_;  // every kept text, one after another
  std::vector<Kept> kept_;
};

}  // namespace

Result<std::vector<DocumentContentModel>> DocumentContentRepository::List(
    const Context& ctx, std::string_view project_id) const {
  return db_->Select<DocumentContentModel>(
      ctx, SelectContents() + "WHERE project_id = ? ORDER BY sort_order, document_id", project_id);
}

Result<std::vector<DocumentContentModel>> DocumentContentRepository::ListWithoutSnapshots(
    const Context& ctx, std::string_view project_id) const {
  return db_->Select<DocumentContentModel>(
      ctx,
      "SELECT project_id, document_id, version, sort_order, created_at, updated_at FROM "
      "document_contents WHERE project_id = ? ORDER BY sort_order, document_id",
      project_id);
}

Error DocumentContentRepository::ScanKeys(
    const Context& ctx, std::string_view project_id,
    const std::function<Error(const DocumentContentKeys&)>& fn,
    std::vector<DocumentFolderModel>* folders,
    const std::function<void(sqldb::Batch&)>& more) const {
  static constexpr char kScanSQL[] =
      "SELECT document_id, version, sort_order, created_at, updated_at FROM document_contents "
      "WHERE project_id = ? ORDER BY sort_order, document_id";
  static constexpr char kStoredOrderSQL[] =
      "SELECT document_id, version, sort_order, created_at, updated_at FROM document_contents "
      "WHERE project_id = ?";
  // SQLite reads the keys in order from the listing index. PostgreSQL reads a project that
  // holds most of the table from the table itself and would sort it on the server, which
  // costs as much as the read: there the keys come as stored and are put in order here.
  const bool order_here = db_->dialect().engine() == sqldb::Engine::kPostgres;
  KeysInListingOrder sorted;
  const sqldb::RowHandler scan = [&](const sqldb::Row& row) -> Error {
    if (order_here) return sorted.Add(row);
    DocumentContentKeys keys;
    std::string document_id;
    PLUVO_TRY(ReadKeys(row, &keys, &document_id));
    return fn(keys);
  };
  const char* sql = order_here ? kStoredOrderSQL : kScanSQL;
  if (folders == nullptr && !more && !order_here) {
    PLUVO_TRY(db_->ForEach(ctx, sql, scan, project_id));
  } else {
    sqldb::Batch batch;
    // PostgreSQL formatting the two times of every row as text costs about as much as the
    // rest of the scan; in the binary form each is a number.
    if (order_here) {
      batch.QueryBinary(scan, sql, project_id);
    } else {
      batch.Query(scan, sql, project_id);
    }
    if (folders != nullptr) {
      folders->clear();
      batch.Select(folders, SelectFolders(), project_id);
    }
    if (more) more(batch);
    PLUVO_TRY(sqldb::RunBatch(ctx, *db_, batch));
  }
  return order_here ? sorted.Each(fn) : Error();
}

Result<DocumentContentModel> DocumentContentRepository::RowOfKeys(std::string_view project_id,
                                                                  const DocumentContentKeys& keys) {
  DocumentContentModel row{.project_id = std::string(project_id),
                           .document_id = std::string(keys.document_id),
                           .version = keys.version,
                           .sort_order = keys.sort_order,
                           .created_at = keys.created_at,
                           .updated_at = keys.updated_at};
  if (keys.times_text) {
    PLUVO_TRY(sqldb::Decode(sqldb::Value::Text(std::string(keys.created_text)), &row.created_at));
    PLUVO_TRY(sqldb::Decode(sqldb::Value::Text(std::string(keys.updated_text)), &row.updated_at));
  }
  return row;
}

Result<std::vector<DocumentContentModel>> DocumentContentRepository::ListByIDs(
    const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids) const {
  std::vector<DocumentContentModel> out;
  if (ids.empty()) return out;
  Error err = ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentContentModel> rows,
                           db_->Select<DocumentContentModel>(
                               ctx, SelectContents() + "WHERE project_id = ? AND document_id IN ?",
                               project_id, chunk));
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
    return Error();
  });
  if (err) return err;
  return out;
}

Result<DocumentContentModel> DocumentContentRepository::Get(const Context& ctx,
                                                            std::string_view project_id,
                                                            std::string_view document_id) const {
  return db_->Get<DocumentContentModel>(
      ctx, SelectContents() + "WHERE project_id = ? AND document_id = ?", project_id, document_id);
}

Result<DocumentContentModel> DocumentContentRepository::GetKeys(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  return db_->Get<DocumentContentModel>(
      ctx,
      "SELECT project_id, document_id, version, sort_order, created_at, updated_at FROM "
      "document_contents WHERE project_id = ? AND document_id = ?",
      project_id, document_id);
}

Error DocumentContentRepository::Create(const Context& ctx, const DocumentContentModel& row,
                                        std::string_view content_hash,
                                        const std::vector<DocumentSectionModel>& sections) const {
  return CreateWithReferences(ctx, row, {}, content_hash, sections);
}

Error DocumentContentRepository::CreateWithReferences(
    const Context& ctx, const DocumentContentModel& row,
    const std::map<std::string, int64_t>& references, std::string_view content_hash,
    const std::vector<DocumentSectionModel>& sections, const SnapshotMedia* known,
    sqldb::TxMarks* marks, SectionIDCheck ids) const {
  // The snapshot is read once; a retried transaction reuses what it holds.
  const Result<SnapshotMedia> read =
      known ? Result<SnapshotMedia>(SnapshotMedia{}) : ReadSnapshotMedia(row.snapshot_json);
  const sqldb::TxFunc create = [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(internal::RequireContentProject(ctx, tx, row.project_id));
    if (!read.ok()) return read.error();
    const SnapshotMedia& media = known ? *known : *read;
    for (const SnapshotBlockMedia& block : media.blocks) {
      if (block.block_id.empty() && !block.media_ids.empty()) {
        return Errorf("%w: 新增素材需要位于已命名标题下", ErrDocumentAssociation);
      }
    }
    for (const auto& [document_id, version] : references) {
      PLUVO_ASSIGN_OR_RETURN(
          int64_t n, tx.Get<int64_t>(ctx,
                                     "SELECT COUNT(*) FROM document_contents WHERE project_id = ? "
                                     "AND document_id = ? AND version = ?",
                                     row.project_id, document_id, version));
      if (n != 1) return ErrReferenceChanged;
    }
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO documents (project_id, id, relative_path, content_hash, "
                      "observation_status, observed_at) VALUES (?, ?, '', ?, ?, ?)",
                      row.project_id, row.document_id, content_hash, projects::kObservationPresent,
                      row.updated_at)
                  .error());
    PLUVO_TRY(tx.Exec(ctx,
                      "INSERT INTO document_contents (project_id, document_id, version, "
                      "sort_order, snapshot_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                      "?, ?)",
                      row.project_id, row.document_id, row.version, row.sort_order,
                      row.snapshot_json, row.created_at, row.updated_at)
                  .error());
    return internal::SyncContentSections(ctx, tx, row, media, sections, ids);
  };
  Error err = Transaction(ctx, *db_, create, {.marks = marks});
  return ids == SectionIDCheck::kByWrite ? internal::SectionIDHeldError(std::move(err)) : err;
}

Result<bool> DocumentContentRepository::Update(const Context& ctx, const DocumentContentModel& row,
                                               int64_t expected_version,
                                               std::string_view content_hash,
                                               const std::vector<DocumentSectionModel>& sections,
                                               const SnapshotMedia* known, sqldb::TxMarks* marks,
                                               SectionIDCheck ids) const {
  bool changed = false;
  const Result<SnapshotMedia> read =
      known ? Result<SnapshotMedia>(SnapshotMedia{}) : ReadSnapshotMedia(row.snapshot_json);
  const sqldb::TxFunc update = [&](sqldb::Handle& tx) -> Error {
    changed = false;  // a retried attempt starts over
    const SnapshotMedia* media = known ? known : read.ok() ? &*read : nullptr;
    // The row is rewritten in the round trip of the reads that decide whether it may be,
    // unless the guard must first read it as stored; a refusal takes the rewrite back with
    // the transaction.
    const bool rewrite_early = media != nullptr && media->Owners().empty();
    sqldb::Batch first;
    // Each statement below finds its rows by key, so on PostgreSQL one plan per connection
    // serves every run, where a connection would otherwise plan each of its first runs
    // again. Only for a transaction of its own: the setting lasts to the outer commit.
    const bool generic_plans =
        tx.dialect().engine() == sqldb::Engine::kPostgres && !db_->InTransaction();
    if (generic_plans) first.Exec(nullptr, kGenericPlansSQL);
    const size_t ahead_of_project_read = generic_plans ? 1 : 0;
    internal::ContentProjectRead project;
    internal::ReadContentProjectAtVersion(first, row.project_id, row.document_id, expected_version,
                                          &project);
    // Read once for the guard and the sync: neither statement between them touches them.
    std::vector<DocumentSectionModel> present;
    internal::ReadPresentSections(first, row.project_id, row.document_id, &present);
    // Where statements share a round trip, the links of the sections the write may remove
    // come in this one; elsewhere they are read only for sections it does remove.
    std::vector<std::string> linked;
    const bool links_ahead = tx.dialect().engine() == sqldb::Engine::kPostgres;
    if (links_ahead) {
      internal::ReadLinkedSections(first, row.project_id, row.document_id, &linked);
    }
    sqldb::ExecResult rewritten;
    if (rewrite_early) {
      first.Exec(&rewritten, kRewriteContentSQL, row.snapshot_json, row.version, row.sort_order,
                 row.updated_at, row.project_id, row.document_id, expected_version);
    }
    Error sent = sqldb::RunBatch(ctx, tx, first);
    // The project was not read: nothing of the batch tells more than its error.
    if (first.ran() <= ahead_of_project_read) return sent;
    PLUVO_ASSIGN_OR_RETURN(bool at_version, project.Check());
    if (!at_version) return sent;
    if (!read.ok()) return read.error();
    if (sent) return sent;
    PLUVO_TRY(internal::GuardHeadingChanges(ctx, tx, row.project_id, row.document_id,
                                            internal::ActiveSectionIDs(present), media,
                                            SectionIDs(sections), links_ahead ? &linked : nullptr));
    if (!rewrite_early) {
      PLUVO_ASSIGN_OR_RETURN(rewritten.rows_affected,
                             RewriteContent(ctx, tx, row.project_id, row, expected_version));
    }
    if (rewritten.rows_affected == 0) return Error();
    changed = true;
    // Nothing below reads what these writes change, so they travel together with the
    // commit.
    return sqldb::WithWritesAtCommit(ctx, tx, [&](sqldb::Handle& writes) -> Error {
      PLUVO_TRY(writes
                    .Exec(ctx,
                          "UPDATE documents SET content_hash = ?, observed_at = ? WHERE "
                          "project_id = ? AND id = ?",
                          content_hash, row.updated_at, row.project_id, row.document_id)
                    .error());
      PLUVO_TRY(internal::ValidateContentAssets(ctx, writes, row.project_id, media->asset_ids));
      return internal::SyncPresentSections(ctx, writes, row, sections, present, ids);
    });
  };
  Error err = Transaction(ctx, *db_, update, {.marks = marks});
  if (err) {
    return ids == SectionIDCheck::kByWrite ? internal::SectionIDHeldError(std::move(err)) : err;
  }
  return changed;
}

Result<bool> DocumentContentRepository::Delete(const Context& ctx, std::string_view project_id,
                                               std::string_view document_id,
                                               int64_t expected_version,
                                               sqldb::TxMarks* marks) const {
  bool deleted = false;
  const sqldb::TxFunc remove = [&](sqldb::Handle& tx) -> Error {
    deleted = false;
    PLUVO_ASSIGN_OR_RETURN(
        bool at_version, internal::RequireContentProjectAtVersion(ctx, tx, project_id, document_id,
                                                                  expected_version));
    if (!at_version) return Error();
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> active,
                           internal::ActiveSectionIDs(ctx, tx, project_id, document_id));
    PLUVO_TRY(internal::GuardHeadingChanges(ctx, tx, project_id, document_id, active, nullptr, {}));
    PLUVO_ASSIGN_OR_RETURN(
        sqldb::ExecResult res,
        tx.Exec(ctx,
                "DELETE FROM document_contents WHERE project_id = ? AND document_id = ? AND "
                "version = ?",
                project_id, document_id, expected_version));
    if (res.rows_affected == 0) return Error();
    deleted = true;
    return tx
        .Exec(ctx, "DELETE FROM documents WHERE project_id = ? AND id = ?", project_id, document_id)
        .error();
  };
  Error err = Transaction(ctx, *db_, remove, {.marks = marks});
  if (err) return err;
  return deleted;
}

Result<std::vector<DocumentFolderModel>> DocumentContentRepository::ListFolders(
    const Context& ctx, std::string_view project_id) const {
  return db_->Select<DocumentFolderModel>(ctx, SelectFolders(), project_id);
}

Error DocumentContentRepository::SaveFolder(const Context& ctx, const DocumentFolderModel& folder,
                                            bool create) const {
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(internal::RequireContentProject(ctx, tx, folder.project_id));
    bool moved = create;
    if (!create) {
      PLUVO_ASSIGN_OR_RETURN(
          DocumentFolderModel stored,
          tx.Get<DocumentFolderModel>(ctx,
                                      "SELECT " + ColumnList<DocumentFolderModel>() +
                                          " FROM document_folders WHERE project_id = ? AND id = ?",
                                      folder.project_id, folder.id));
      moved = stored.parent_id != folder.parent_id || stored.sort_order != folder.sort_order;
    }
    if (moved) {
      // Only the order moves: the siblings' update times stay. The old place's gap stays.
      PLUVO_TRY(tx.Exec(ctx,
                        "UPDATE document_folders SET sort_order = sort_order + 1 WHERE "
                        "project_id = ? AND parent_id = ? AND id <> ? AND sort_order >= ?",
                        folder.project_id, folder.parent_id, folder.id, folder.sort_order)
                    .error());
    }
    const Time now = tx.Now();
    const Time updated = folder.updated_at.IsZero() ? now : folder.updated_at;
    if (create) {
      const Time created = folder.created_at.IsZero() ? now : folder.created_at;
      return tx
          .Exec(ctx,
                "INSERT INTO document_folders (project_id, id, name, parent_id, sort_order, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                folder.project_id, folder.id, folder.name, folder.parent_id, folder.sort_order,
                created, updated)
          .error();
    }
    PLUVO_ASSIGN_OR_RETURN(
        sqldb::ExecResult res,
        tx.Exec(ctx,
                "UPDATE document_folders SET name = ?, parent_id = ?, sort_order = ?, "
                "updated_at = ? WHERE project_id = ? AND id = ?",
                folder.name, folder.parent_id, folder.sort_order, updated, folder.project_id,
                folder.id));
    if (res.rows_affected == 0) return sqldb::ErrRecordNotFound();
    return Error();
  });
}

Error DocumentContentRepository::DeleteFolder(
    const Context& ctx, std::string_view project_id, std::string_view folder_id,
    std::string_view new_parent_id, const std::vector<DocumentContentModel>& documents) const {
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    PLUVO_TRY(internal::RequireContentProject(ctx, tx, project_id));
    for (const DocumentContentModel& row : documents) {
      PLUVO_ASSIGN_OR_RETURN(int64_t n, RewriteContent(ctx, tx, project_id, row, row.version - 1));
      if (n != 1) return ErrInvalidTransaction;
    }
    PLUVO_TRY(tx.Exec(ctx,
                      "UPDATE document_folders SET parent_id = ?, updated_at = ? WHERE "
                      "project_id = ? AND parent_id = ?",
                      new_parent_id, tx.Now(), project_id, folder_id)
                  .error());
    PLUVO_ASSIGN_OR_RETURN(
        sqldb::ExecResult res,
        tx.Exec(ctx, "DELETE FROM document_folders WHERE project_id = ? AND id = ?", project_id,
                folder_id));
    if (res.rows_affected == 0) return sqldb::ErrRecordNotFound();
    return Error();
  });
}

Error DocumentContentRepository::ValidateImportAssets(
    const Context& ctx, std::string_view project_id,
    const std::vector<std::string>& asset_ids) const {
  return internal::ValidateContentAssets(ctx, *db_, project_id, asset_ids);
}

Result<std::vector<DocumentAssetRelation>> DocumentContentRepository::DocumentAssetRelations(
    const Context& ctx, std::string_view project_id, std::string_view document_id) const {
  struct Query {
    std::string_view sql;
    std::string_view type;
    bool historical;
  };
  static constexpr Query kQueries[] = {
      {"SELECT r.asset_id AS asset_id, COALESCE(t.section_id, '') AS section_id, t.id AS "
       "task_id FROM generation_task_references r JOIN generation_tasks t ON t.id = r.task_id "
       "WHERE t.project_id = ? AND t.document_id = ? AND r.asset_id IS NOT NULL",
       "generation_input", true},
      {"SELECT a.asset_id AS asset_id, COALESCE(t.section_id, '') AS section_id, t.id AS "
       "task_id FROM generation_task_assets a JOIN generation_tasks t ON t.id = a.task_id "
       "WHERE t.project_id = ? AND t.document_id = ?",
       "generation_output", true},
      {"SELECT asset_id, section_id, '' AS task_id FROM generation_list_assets WHERE "
       "project_id = ? AND document_id = ?",
       "candidate", false},
      {"SELECT asset_id, COALESCE(resource_id, '') AS section_id, COALESCE(source_task_id, "
       "'') AS task_id FROM project_selected_assets WHERE project_id = ? AND "
       "source_document_id = ? AND deleted_at IS NULL",
       "selected", false},
  };
  std::vector<DocumentAssetRelation> out;
  for (const Query& q : kQueries) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DocumentAssetRelation> rows,
                           db_->Select<DocumentAssetRelation>(ctx, q.sql, project_id, document_id));
    for (DocumentAssetRelation& r : rows) {
      r.type = std::string(q.type);
      r.historical = q.historical;
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::vector<generationstore::AssetModel>> DocumentContentRepository::DocumentAssets(
    const Context& ctx, std::string_view project_id,
    const std::vector<std::string>& asset_ids) const {
  std::vector<generationstore::AssetModel> out;
  if (asset_ids.empty()) return out;
  Error err = ForChunks(asset_ids, [&](std::vector<std::string> chunk) -> Error {
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<generationstore::AssetModel> rows,
        db_->Select<generationstore::AssetModel>(
            ctx,
            "SELECT " + ColumnList<generationstore::AssetModel>() +
                " FROM library_assets WHERE id IN ? AND (project_id = ? OR EXISTS (SELECT 1 "
                "FROM library_project_assets p WHERE p.asset_id = library_assets.id AND "
                "p.project_id = ?))",
            chunk, project_id, project_id));
    out.insert(out.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace pluvo::repository::documents

// The write operations of the project reference asset store: registration by identity
// with its merge, creation, change sets and deletion.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/media/project_asset_repository.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::media {
namespace {

// Failed attempts wait 5 ms, 10 ms and so on up to 100 ms, so using up all 20 adds 5 * (1 + ... +
// 20) = 1050 ms of sleep.
constexpr int kRegisterAttempts = 20;

// Takes the handle as a parameter so the insert joins the caller's transaction. Column list and
// arguments both derive from the model, which keeps them in the same order.
Error InsertLibraryAsset(const Context& ctx, sqldb::Handle& db, const assetcatalog::AssetModel& a) {
  sqldb::Args args;
  AppendInsertArgs(a, &args);
  return db.ExecArgs(ctx, InsertSQL<assetcatalog::AssetModel>("library_assets", 1), std::move(args))
      .error();
}

Error InsertReference(const Context& ctx, sqldb::Handle& db, const ProjectReferenceAssetModel& r) {
  return db
      .Exec(ctx,
            "INSERT INTO project_reference_assets (id, project_id, asset_id, identity_key, "
            "parent_id, folder_id, sort_order, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            r.id, r.project_id, r.asset_id, r.identity_key, r.parent_id, r.folder_id, r.sort_order,
            r.created_at, r.updated_at)
      .error();
}

// Fills only times that are still zero, so a caller's own timestamps survive. The row and its
// asset get the same instant.
void FillTimes(const Time& now, ProjectReferenceAssetModel* row) {
  if (row->created_at.IsZero()) row->created_at = now;
  if (row->updated_at.IsZero()) row->updated_at = now;
  if (row->asset.created_at.IsZero()) row->asset.created_at = now;
  if (row->asset.updated_at.IsZero()) row->asset.updated_at = now;
}

// Ignores case and outer blanks: " Upload " counts as an upload.
bool IsUpload(std::string_view source) {
  return strings::ToLowerASCII(strings::TrimSpace(source)) == "upload";
}

// One "SET a = ?, b = ?" update of table's row with the id; whether it changed a row.
Result<bool> UpdateColumns(const Context& ctx, sqldb::Handle& db, std::string_view table,
                           const std::vector<std::pair<std::string, sqldb::Value>>& sets,
                           const std::string& id) {
  // Nothing to set would leave a malformed statement, so it reports no change without touching the
  // database.
  if (sets.empty()) return false;
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  sqldb::Args args;
  for (const auto& [column, value] : sets) {
    // The argument list doubles as the first-column test. Columns kind and url give "SET kind = ?,
    // url = ? WHERE id = ?". Names are joined in as text and only values are bound, so callers
    // must pass known column names.
    if (!args.empty()) sql += ", ";
    sql += column + " = ?";
    args.push_back(value);
  }
  sql += " WHERE id = ?";
  args.push_back(sqldb::ToValue(id));
  PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult res, db.ExecArgs(ctx, sql, std::move(args)));
  return res.rows_affected > 0;
}

}  // namespace

// Gives different spellings of one path the same key: " .\Ref\A.PNG " becomes "ref/a.png". Only
// ASCII letters are lowered, so names that differ in the case of other letters stay distinct.
std::string NormalizeProjectAssetIdentityKey(std::string_view text) {
  std::string key(text);
  // Has to come before cleaning, which works on slash-separated parts.
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  key = filepath::Clean(strings::TrimSpaceCopy(key));
  if (strings::HasPrefix(key, "./")) key.erase(0, 2);
  // Callers read the empty result as "no identity given".
  if (key == "." || key.empty()) return "";
  return strings::ToLowerASCII(key);
}

// Looks up the identity inside a transaction, then inserts or merges, and repeats the whole step
// when another registration gets in between. Validation and normalisation happen once, before the
// loop, so each attempt works with the same values.
Result<RegisteredProjectAsset> ProjectAssetRepository::RegisterProjectAsset(
    const Context& ctx, ProjectReferenceAssetModel row) const {
  const std::string project = strings::TrimSpaceCopy(row.project_id);
  std::string identity = NormalizeProjectAssetIdentityKey(row.identity_key);
  // An explicit identity wins; the asset's path is used only when that one normalises to nothing.
  if (identity.empty()) identity = NormalizeProjectAssetIdentityKey(row.asset.rel_path);
  if (project.empty()) return Error("project id is required");
  if (identity.empty()) return Error("project asset identity is required");
  if (strings::TrimSpace(row.id).empty() || strings::TrimSpace(row.asset.id).empty()) {
    return Error("project asset id is required");
  }
  row.project_id = project;
  row.identity_key = identity;
  if (strings::TrimSpace(row.asset_id).empty()) row.asset_id = row.asset.id;
  // The asset always takes the project of its reference, whatever project the caller put on it.
  row.asset.project_id = project;
  FillTimes(db_->Now(), &row);

  Error last;
  for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
    // Declared inside the loop so that an attempt that was rolled back cannot leave its created
    // flag or row behind for the next one.
    RegisteredProjectAsset out;
    last = db_->Transaction(ctx, [&](sqldb::Handle& tx) -> Error {
      Result<ProjectReferenceAssetModel> existing =
          GetProjectAssetByIdentity(ctx, tx, project, identity);
      if (!existing.ok() && !Is(existing.error(), sqldb::ErrRecordNotFound())) {
        return existing.error();
      }
      if (!existing.ok()) {
        // Asset and reference are inserted in the same transaction, so a failure of the second
        // insert also undoes the first.
        if (Error err = InsertLibraryAsset(ctx, tx, row.asset)) {
          return Errorf("creating registered project asset file: %w", err);
        }
        if (Error err = InsertReference(ctx, tx, row)) {
          return Errorf("creating registered project asset: %w", err);
        }
        out.created = true;
      } else {
        PLUVO_TRY(Merge(ctx, tx, *existing, row));
      }
      // Read back because after a merge the stored row differs from the incoming one: it keeps its
      // existing id and asset_id, along with values the merge left alone.
      PLUVO_ASSIGN_OR_RETURN(out.row, GetProjectAssetByIdentity(ctx, tx, project, identity));
      return Error();
    });
    if (!last) return out;
    // Once the context is cancelled or past its deadline, further attempts are pointless.
    if (ctx.Err()) break;
    // A lookup that finds the row means a concurrent registration won the insert: the
    // next attempt merges into it.
    Result<ProjectReferenceAssetModel> found =
        GetProjectAssetByIdentity(ctx, *db_, project, identity);
    // Another attempt follows if the transaction error is retryable, the row now exists, or this
    // lookup itself failed in a retryable way. Otherwise the error would just repeat, so the loop
    // ends.
    if (!IsRetryableTransactionError(last) && !found.ok() &&
        !IsRetryableTransactionError(found.error())) {
      break;
    }
    // The wait grows with each attempt, giving competing registrations time to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
  }
  // Reports the error of the last transaction, not that of the lookup after it.
  return Errorf("registering project asset: %w", last);
}

// Keeps the existing ids and updates both rows in place, so other rows that refer to them still
// match. The incoming asset's id is never stored.
Error ProjectAssetRepository::Merge(const Context& ctx, sqldb::Handle& tx,
                                    const ProjectReferenceAssetModel& existing,
                                    const ProjectReferenceAssetModel& incoming) const {
  const assetcatalog::AssetModel& in = incoming.asset;
  const assetcatalog::AssetModel& old = existing.asset;
  // These columns are overwritten without condition, even by blank or zero values; the optional
  // ones below are added only when the newcomer has something to offer.
  std::vector<std::pair<std::string, sqldb::Value>> asset = {
      {"filename", sqldb::ToValue(in.filename)},
      {"kind", sqldb::ToValue(in.kind)},
      {"mime_type", sqldb::ToValue(in.mime_type)},
      {"size_bytes", sqldb::ToValue(in.size_bytes)},
      {"rel_path", sqldb::ToValue(in.rel_path)},
      {"storage_status", sqldb::ToValue(in.storage_status)},
      {"updated_at", sqldb::ToValue(in.updated_at)}};
  // An uploaded file stays an upload unless the newcomer is one too.
  if (!IsUpload(old.source) || IsUpload(in.source)) {
    // A generated file registered over an upload leaves the source as it was; an upload registered
    // over a generated file changes it.
    asset.emplace_back("source", sqldb::ToValue(in.source));
  }
  // A URL already stored is kept; the incoming one only fills a gap.
  if (strings::TrimSpace(old.url).empty() && !strings::TrimSpace(in.url).empty()) {
    asset.emplace_back("url", sqldb::ToValue(in.url));
  }
  // Zero means the size is unknown here, so a newcomer without dimensions does not erase those
  // already recorded.
  if (in.width > 0) asset.emplace_back("width", sqldb::ToValue(in.width));
  if (in.height > 0) asset.emplace_back("height", sqldb::ToValue(in.height));
  if (in.palette_version > 0) {
    asset.emplace_back("palette_version", sqldb::ToValue(in.palette_version));
  }
  if (!in.palette_color.empty())
    asset.emplace_back("palette_color", sqldb::ToValue(in.palette_color));
  // Addressed by the existing asset id. Only an error matters here; the flag telling whether a row
  // changed is ignored.
  if (Result<bool> done = UpdateColumns(ctx, tx, "library_assets", asset, existing.asset_id);
      !done.ok()) {
    return Errorf("merging registered project asset file: %w", done.error());
  }

  std::vector<std::pair<std::string, sqldb::Value>> ref = {
      {"identity_key", sqldb::ToValue(incoming.identity_key)},
      {"updated_at", sqldb::ToValue(incoming.updated_at)}};
  // Only an upload may move the entry in the list; other registrations leave its position alone.
  if (IsUpload(in.source)) ref.emplace_back("sort_order", sqldb::ToValue(incoming.sort_order));
  // An absent parent or folder means "not stated", so a merge can move a reference but cannot take
  // it out of its folder.
  if (incoming.parent_id) ref.emplace_back("parent_id", sqldb::ToValue(*incoming.parent_id));
  if (incoming.folder_id) ref.emplace_back("folder_id", sqldb::ToValue(*incoming.folder_id));
  if (Result<bool> done = UpdateColumns(ctx, tx, "project_reference_assets", ref, existing.id);
      !done.ok()) {
    return Errorf("merging registered project asset: %w", done.error());
  }
  return Error();
}

// A plain insert: unlike registration it looks for no existing row of the same identity and merges
// nothing.
Error ProjectAssetRepository::CreateProjectAsset(const Context& ctx,
                                                 ProjectReferenceAssetModel row) const {
  FillTimes(db_->Now(), &row);
  row.project_id = strings::TrimSpaceCopy(row.project_id);
  return repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Without an asset id only the reference is written, which lets it point through asset_id to
    // an asset already in the library.
    if (!strings::TrimSpace(row.asset.id).empty()) {
      if (row.project_id.empty()) {
        // A blank project is stored as no project at all, the form that project_id IS NULL queries
        // look for.
        row.asset.project_id.reset();
      } else {
        row.asset.project_id = row.project_id;
      }
      if (Error err = InsertLibraryAsset(ctx, tx, row.asset)) {
        return Errorf("creating project reference asset file: %w", err);
      }
      // An asset_id set by the caller is kept; only a blank one is filled from the asset just
      // inserted.
      if (strings::TrimSpace(row.asset_id).empty()) row.asset_id = row.asset.id;
    }
    if (Error err = InsertReference(ctx, tx, row)) return Errorf("creating project asset: %w", err);
    return Error();
  });
}

// Sorts the changes into two column lists before opening the transaction, so an unknown name fails
// without any write. It then updates the library row and the reference row together.
Result<bool> ProjectAssetRepository::UpdateProjectAsset(
    const Context& ctx, std::string_view project_id, std::string_view id,
    std::map<std::string, sqldb::Value> changes) const {
  // Answers before any lookup, so even an id that does not exist gives true here.
  if (changes.empty()) return true;
  std::vector<std::pair<std::string, sqldb::Value>> asset, ref;
  for (auto& [key, value] : changes) {
    // Text timestamps are parsed first so that the column receives a time value like the other
    // writes do.
    if (key == "updated_at" && value.type() == sqldb::Value::Type::kText) {
      Result<Time> parsed = ParseRFC3339(strings::TrimSpace(value.text()));
      value = sqldb::ToValue(parsed.ok() ? *parsed : Time());
    }
    if (key == "url" || key == "kind" || key == "filename" || key == "mime_type" ||
        key == "size_bytes" || key == "updated_at") {
      asset.emplace_back(key, value);
    } else if (key == "rel_path" || key == "path") {
      // The path itself is stored as given, while the identity derived from it is normalised:
      // "Ref\A.png" keeps that rel_path and gets the identity "ref/a.png". A value that is not
      // text, such as NULL, changes the path but leaves the identity alone.
      if (value.type() == sqldb::Value::Type::kText) {
        ref.emplace_back("identity_key",
                         sqldb::ToValue(NormalizeProjectAssetIdentityKey(value.text())));
      }
      asset.emplace_back("rel_path", value);
    } else if (key == "identity_key" || key == "parent_id" || key == "folder_id" ||
               key == "sort_order") {
      ref.emplace_back(key, value);
    } else {
      // Column names become statement text: only known ones get there.
      return Errorf("updating project asset: unknown column %q", key);
    }
  }
  // A path change names the identity too, whatever the change set said of it.
  std::stable_partition(ref.begin(), ref.end(),
                        [](const auto& set) { return set.first != "identity_key"; });
  // Lives outside the callback because the transaction itself returns only an Error.
  Result<bool> updated = false;
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Reading in the same transaction confirms that the id belongs to the project and supplies the
    // asset_id needed for the library update.
    Result<ProjectReferenceAssetModel> row = GetOn(ctx, tx, project_id, id);
    if (!row.ok()) {
      if (Is(row.error(), sqldb::ErrRecordNotFound())) {
        // A missing row is an answer, not a failure: the transaction ends normally with nothing
        // written.
        updated = false;
        return Error();
      }
      return Errorf("reading project asset: %w", row.error());
    }
    // The library row may be shared, so other references to the same asset see these changes too.
    Result<bool> asset_done = UpdateColumns(ctx, tx, "library_assets", asset, row->asset_id);
    if (!asset_done.ok()) return Errorf("updating project asset file: %w", asset_done.error());
    Result<bool> ref_done = UpdateColumns(ctx, tx, "project_reference_assets", ref, row->id);
    if (!ref_done.ok()) return Errorf("updating project asset: %w", ref_done.error());
    // A change to either row counts. With only "kind" given, the reference list is empty and
    // reports false, and the asset update alone decides the result.
    updated = *asset_done || *ref_done;
    return Error();
  });
  if (err) return err;
  return updated;
}

Result<int64_t> ProjectAssetRepository::DeleteProjectAssets(
    const Context& ctx, std::string_view project_id, const std::vector<std::string>& ids) const {
  // Ids are trimmed and blanks dropped: " r1 " and "" leave just "r1".
  std::vector<sqldb::Value> kept;
  for (const std::string& id : ids) {
    std::string trimmed = strings::TrimSpaceCopy(id);
    if (!trimmed.empty()) kept.push_back(sqldb::ToValue(std::move(trimmed)));
  }
  // Returns before any statement is built, so the IN list is never empty.
  if (kept.empty()) return int64_t{0};
  int64_t deleted = 0;
  Error err = repository::Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The project condition keeps ids that belong to other projects untouched, and they do not add
    // to the count.
    PLUVO_ASSIGN_OR_RETURN(
        sqldb::ExecResult res,
        tx.ExecArgs(ctx, "DELETE FROM project_reference_assets WHERE project_id = ? AND id IN ?",
                    sqldb::MakeArgs(strings::TrimSpaceCopy(project_id), sqldb::Value::List(kept))));
    // Counts rows really removed, so unknown or repeated ids make it smaller than the number
    // passed in.
    deleted = res.rows_affected;
    return Error();
  });
  if (err) return Errorf("deleting project assets: %w", err);
  return deleted;
}

}  // namespace pluvo::repository::media

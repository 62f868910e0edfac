/*
 * Builds and runs SELECT statements over `library_assets`, decoding each result row into an
 * AssetModel. Each of those lookups starts from the same column list, adds its own conditions and
 * bound values, lets the account filter join the WHERE clause, and then appends any ordering and
 * limit. Placeholders are positional, so text and arguments must grow in step. The single-row
 * lookups pass a not-found error through untouched, so that callers can test for it, and label
 * other failures. The project reference lookup stands apart: it reads another table and refuses
 * bound copies outright.
 */
#include "services/server/internal/repository/media/media_asset_repository.h"

#include "packages/base/error.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/placeholders.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::media {
namespace {

using assetcatalog::AssetModel;

// Ends in an open "WHERE ", so a caller must add at least one condition before the statement is
// valid. The column list comes from the model, which keeps the selected columns in line with what
// the row decoder expects.
std::string SelectAssets() {
  return "SELECT " + ColumnList<AssetModel>() + " FROM library_assets WHERE ";
}

}  // namespace

// Leaves the original unbound; both share the same database handle through the shared_ptr. Calling
// it on a bound copy replaces the account instead of adding a second one.
MediaAssetRepository MediaAssetRepository::ForAccount(std::string_view account_id) const {
  MediaAssetRepository copy = *this;
  copy.account_id_ = strings::TrimSpaceCopy(account_id);
  // The flag, not the id text, turns filtering on: a blank account id still gets the condition, so
  // it never widens to an unfiltered read.
  copy.account_scoped_ = true;
  return copy;
}

// Must run while the statement is still inside its WHERE clause, before ORDER BY or LIMIT is
// added, and after the arguments of the earlier placeholders are pushed. It begins with AND, so it
// relies on a condition already being there.
void MediaAssetRepository::AppendAccount(std::string* sql, sqldb::Args* args) const {
  if (!account_scoped_) return;
  *sql += " AND library_assets.owner_account_id = ? AND library_assets.owner_account_id <> ''";
  args->push_back(sqldb::ToValue(account_id_));
}

Result<AssetModel> MediaAssetRepository::GetMediaAsset(const Context& ctx,
                                                       std::string_view id) const {
  std::string sql = SelectAssets() + "id = ?";
  sqldb::Args args = sqldb::MakeArgs(strings::TrimSpaceCopy(id));
  AppendAccount(&sql, &args);
  sql += " LIMIT 1";
  Result<AssetModel> row = GetArgs<AssetModel>(ctx, *db_, sql, std::move(args));
  // Not-found skips the wrapping and leaves through the final return along with a successful row.
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("getting media asset: %w", row.error());
  }
  return row;
}

Result<std::vector<AssetModel>> MediaAssetRepository::ListMediaAssetsForScope(
    const Context& ctx, int limit, std::string_view project_id, bool include_global) const {
  std::string sql = SelectAssets() + "archived = 0 AND storage_status <> ?";
  sqldb::Args args = sqldb::MakeArgs(std::string("trashed"));
  std::string project = strings::TrimSpaceCopy(project_id);
  // A blank project decides the case before include_global is looked at, so the flag has no effect
  // then. For project "p1", include_global true gives rows of "p1" plus those without a project;
  // false gives only those of "p1".
  if (project.empty()) {
    sql += " AND project_id IS NULL";
  } else if (include_global) {
    // The parentheses matter: AND binds tighter than OR, so without them the archived, status and
    // account conditions would each cover only one half.
    sql += " AND (project_id IS NULL OR project_id = ?)";
    args.push_back(sqldb::ToValue(project));
  } else {
    sql += " AND project_id = ?";
    args.push_back(sqldb::ToValue(project));
  }
  AppendAccount(&sql, &args);
  sql += " ORDER BY updated_at DESC LIMIT ?";
  // Pushed last because its placeholder comes after the account's.
  args.push_back(sqldb::ToValue(static_cast<int64_t>(limit)));
  Result<std::vector<AssetModel>> rows = SelectArgs<AssetModel>(ctx, *db_, sql, std::move(args));
  if (!rows.ok()) return Errorf("listing media assets: %w", rows.error());
  return rows;
}

// Pages by key: a caller passes the last id it received as the next after_id. Unlike the other
// text arguments here, after_id is not trimmed, so the comparison uses the id exactly as given.
Result<std::vector<AssetModel>> MediaAssetRepository::ListPreviewCandidates(
    const Context& ctx, std::string_view after_id, int limit) const {
  std::string sql = SelectAssets() +
                    "archived = 0 AND id > ? AND kind IN (?, ?) AND storage_status = ? AND "
                    "rel_path <> ?";
  sqldb::Args args = sqldb::MakeArgs(std::string(after_id), std::string("image"),
                                     std::string("video"), std::string("ready"), std::string());
  AppendAccount(&sql, &args);
  // The order must stay on id, the column compared with after_id; sorting by anything else would
  // make paging skip or repeat rows.
  sql += " ORDER BY id ASC LIMIT ?";
  args.push_back(sqldb::ToValue(static_cast<int64_t>(limit)));
  return SelectArgs<AssetModel>(ctx, *db_, sql, std::move(args));
}

Result<AssetModel> MediaAssetRepository::FindMediaAssetByContentHashAndScope(
    const Context& ctx, std::string_view hash, std::string_view kind, std::string_view project_id,
    std::string_view source) const {
  // COALESCE lets one equality test serve both cases, since NULL = ? never matches in SQL. A blank
  // project_id argument therefore finds the rows without a project.
  std::string sql = SelectAssets() +
                    "archived = 0 AND content_hash = ? AND kind = ? AND "
                    "COALESCE(project_id, '') = ? AND source = ?";
  sqldb::Args args =
      sqldb::MakeArgs(strings::TrimSpaceCopy(hash), strings::TrimSpaceCopy(kind),
                      strings::TrimSpaceCopy(project_id), strings::TrimSpaceCopy(source));
  AppendAccount(&sql, &args);
  // Several rows may share the same hash and scope; the most recently updated one wins.
  sql += " ORDER BY updated_at DESC LIMIT 1";
  Result<AssetModel> row = GetArgs<AssetModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("finding media asset by content hash and scope: %w", row.error());
  }
  return row;
}

Result<AssetModel> MediaAssetRepository::FindMediaAssetBySourceURL(const Context& ctx,
                                                                   std::string_view url) const {
  // Matches the URL in every project and source, unlike the scoped variant.
  std::string sql = SelectAssets() + "archived = 0 AND source_url = ?";
  sqldb::Args args = sqldb::MakeArgs(strings::TrimSpaceCopy(url));
  AppendAccount(&sql, &args);
  sql += " ORDER BY updated_at DESC LIMIT 1";
  Result<AssetModel> row = GetArgs<AssetModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("finding media asset by source URL: %w", row.error());
  }
  return row;
}

Result<AssetModel> MediaAssetRepository::FindMediaAssetBySourceURLAndScope(
    const Context& ctx, std::string_view url, std::string_view project_id,
    std::string_view source) const {
  std::string sql = SelectAssets() +
                    "archived = 0 AND source_url = ? AND COALESCE(project_id, '') = ? AND "
                    "source = ?";
  sqldb::Args args =
      sqldb::MakeArgs(strings::TrimSpaceCopy(url), strings::TrimSpaceCopy(project_id),
                      strings::TrimSpaceCopy(source));
  AppendAccount(&sql, &args);
  sql += " ORDER BY updated_at DESC LIMIT 1";
  Result<AssetModel> row = GetArgs<AssetModel>(ctx, *db_, sql, std::move(args));
  if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) {
    return Errorf("finding media asset by source URL and scope: %w", row.error());
  }
  return row;
}

Result<std::string> MediaAssetRepository::ProjectReferencePhysicalID(
    const Context& ctx, std::string_view project_id, std::string_view reference_id) const {
  // Reference rows carry no owner, so an account never reaches them through this lookup.
  if (account_scoped_) return sqldb::ErrRecordNotFound();
  // Both ids are bound as given, without trimming, and errors return without a label.
  return db_->Get<std::string>(
      ctx, "SELECT asset_id FROM project_reference_assets WHERE project_id = ? AND id = ? LIMIT 1",
      std::string(project_id), std::string(reference_id));
}

}  // namespace pluvo::repository::media

// MediaAssetRepository: the reads of `library_assets` rows behind the media facade. A copy
// bound to an account sees only that account's rows.
//
//   media::MediaAssetRepository repo(db);
//   Result<assetcatalog::AssetModel> row = repo.ForAccount("acct-1").GetMediaAsset(ctx, id);
//   if (!row.ok() && Is(row.error(), sqldb::ErrRecordNotFound())) { /* no such asset */ }
//
// Missing rows are sqldb::ErrRecordNotFound() unwrapped; other errors are wrapped with the
// operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/assetcatalog/models.h"

namespace pluvo::repository::media {

class MediaAssetRepository {
 public:
  explicit MediaAssetRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // A copy bound to the trimmed account id.
  [[nodiscard]] MediaAssetRepository ForAccount(std::string_view account_id) const;
  bool account_scoped() const { return account_scoped_; }

  // Any row with the trimmed id, archived and trashed ones too.
  [[nodiscard]] Result<assetcatalog::AssetModel> GetMediaAsset(const Context& ctx,
                                                               std::string_view id) const;
  // Rows neither archived nor trashed, newest change first: without a project those with
  // no project; otherwise the project's, plus those with no project when include_global.
  [[nodiscard]] Result<std::vector<assetcatalog::AssetModel>> ListMediaAssetsForScope(
      const Context& ctx, int limit, std::string_view project_id, bool include_global) const;
  // The newest row that is not archived with the content hash, kind, project ("" for
  // none) and source.
  [[nodiscard]] Result<assetcatalog::AssetModel> FindMediaAssetByContentHashAndScope(
      const Context& ctx, std::string_view hash, std::string_view kind, std::string_view project_id,
      std::string_view source) const;

  // The newest row that is not archived with the trimmed source URL.
  [[nodiscard]] Result<assetcatalog::AssetModel> FindMediaAssetBySourceURL(
      const Context& ctx, std::string_view url) const;
  // The same, limited to a project ("" for none) and a source.
  [[nodiscard]] Result<assetcatalog::AssetModel> FindMediaAssetBySourceURLAndScope(
      const Context& ctx, std::string_view url, std::string_view project_id,
      std::string_view source) const;
  // Rows whose previews can be prepared ahead of use: neither archived nor pending, an
  // image or a video with a relative path, after after_id in id order. Errors unwrapped.
  [[nodiscard]] Result<std::vector<assetcatalog::AssetModel>> ListPreviewCandidates(
      const Context& ctx, std::string_view after_id, int limit) const;
  // The library asset a project reference points to; a bound copy finds none.
  [[nodiscard]] Result<std::string> ProjectReferencePhysicalID(const Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view reference_id) const;

 private:
  // Appends the account condition of a bound copy.
  void AppendAccount(std::string* sql, sqldb::Args* args) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::string account_id_;
  bool account_scoped_ = false;
};

}  // namespace pluvo::repository::media

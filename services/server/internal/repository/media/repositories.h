// Repositories of media assets and project reference assets (not account-scoped when built).
// Each repository holds the database handle it was built with; its operations arrive
// with the feature that owns the tables.
#pragma once

#include <memory>
#include <utility>

#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/media/project_asset_repository.h"

namespace pluvo::repository::media {

class MediaAssetRepository {
 public:
  explicit MediaAssetRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::media

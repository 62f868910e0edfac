// Repositories of the generation tables: preferences, list assets, notifications, provider
// sessions, tasks.
// Each repository holds the database handle it was built with; the operations of the task
// repository live in generation_task_repository.h, the others arrive with their features.
#pragma once

#include <memory>
#include <utility>

#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/generation/generation_task_repository.h"

namespace pluvo::repository::generation {

// Generation preferences: global ones in the settings database, per-project ones (the
// project flag) in the workspace database.
class GenerationPreferenceRepository {
 public:
  GenerationPreferenceRepository(std::shared_ptr<sqldb::Handle> db, bool per_project)
      : db_(std::move(db)), per_project_(per_project) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }
  bool per_project() const { return per_project_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
  bool per_project_ = false;
};

class GenerationListAssetRepository {
 public:
  explicit GenerationListAssetRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

class GenerationNotificationRepository {
 public:
  explicit GenerationNotificationRepository(std::shared_ptr<sqldb::Handle> db)
      : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

class GenerationProviderSessionRepository {
 public:
  explicit GenerationProviderSessionRepository(std::shared_ptr<sqldb::Handle> db)
      : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::generation

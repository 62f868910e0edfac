// Repositories of prompt packs and the prompt library.
// Each repository holds the database handle it was built with; its operations arrive
// with the feature that owns the tables.
#pragma once

#include <memory>
#include <utility>

#include "packages/sqldb/handle.h"

namespace pluvo::repository::packs {

class PackRepository {
 public:
  explicit PackRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

class PromptLibraryRepository {
 public:
  explicit PromptLibraryRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::packs

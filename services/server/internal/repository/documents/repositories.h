// Repositories of the document tables: tool approvals, sections and their versions, relations,
// contents. Each repository holds the database handle it was built with; its operations arrive with
// the feature that owns the tables (the section registry and the content store have theirs).
#pragma once

#include <memory>
#include <utility>

#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/relation_repository.h"
#include "services/server/internal/repository/documents/section_repository.h"
#include "services/server/internal/repository/documents/section_version_repository.h"

namespace pluvo::repository::documents {

class DocumentToolApprovalRepository {
 public:
  explicit DocumentToolApprovalRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::documents

// The Feishu bridge store: bindings, conversations, inbox, deliveries and actions.
// Each repository holds the database handle it was built with; its operations arrive
// with the feature that owns the tables.
#pragma once

#include <memory>
#include <utility>

#include "packages/sqldb/handle.h"

namespace pluvo::repository::feishu {

class Store {
 public:
  explicit Store(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::feishu

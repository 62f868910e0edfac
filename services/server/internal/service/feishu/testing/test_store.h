// A Feishu store on a new SQLite workspace database with the server's schema, for tests
// of the bridge's consumers, which may not reach the repository layer themselves.
//
//   Result<std::shared_ptr<repository::feishu::Store>> store = NewTestStore(dir + "/ws.db");
#pragma once

#include <memory>
#include <string>

#include "packages/base/result.h"
#include "services/server/internal/repository/feishu/store.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::feishu::testing {

inline Result<std::shared_ptr<repository::feishu::Store>> NewTestStore(const std::string& path) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, repository::OpenSQLite(Context(), path));
  PLUVO_TRY(repository::EnsureWorkspaceSchema(Context(), *db));
  return std::make_shared<repository::feishu::Store>(db);
}

}  // namespace pluvo::service::feishu::testing

// The weave history store of the web target on PostgreSQL: each snapshot is a row of
// agent_history_snapshots under its session, engine session and digest, so that every
// instance on the database, at whatever workspace path, reads what another one wrote, and a
// database backup holds them. The path a caller names only places the snapshot's errors.
//
//   BackendConfig config{...};
//   config.history = NewDatabaseHistoryStore(resources->workspace_db);
#pragma once

#include <memory>

#include "packages/sqldb/db.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"

namespace pluvo::service::agentapp::engine::weave {

[[nodiscard]] std::shared_ptr<HistoryStore> NewDatabaseHistoryStore(std::shared_ptr<sqldb::DB> db);

}  // namespace pluvo::service::agentapp::engine::weave

// Repositories of the agent tables: sessions, coordinator state, executions, the workflow unit of
// work, selections. Each repository holds the database handle it was built with; the session
// index, the selection cards, the coordinator state and the workflow execution store have their
// operations, the unit of work arrives with the feature that owns it.
#pragma once

#include <memory>
#include <utility>

#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/agents/coordinator_state_store.h"
#include "services/server/internal/repository/agents/execution_repository.h"
#include "services/server/internal/repository/agents/selection_repository.h"
#include "services/server/internal/repository/agents/session_repository.h"

namespace pluvo::repository::agents {

class AgentWorkflowUnitOfWork {
 public:
  explicit AgentWorkflowUnitOfWork(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents

// Repositories of the agent tables: sessions, coordinator state, executions, the workflow unit of
// work, selections. Each repository holds the database handle it was built with.
#pragma once

#include "services/server/internal/repository/agents/coordinator_state_store.h"
#include "services/server/internal/repository/agents/execution_repository.h"
#include "services/server/internal/repository/agents/selection_repository.h"
#include "services/server/internal/repository/agents/session_repository.h"
#include "services/server/internal/repository/agents/workflow_uow.h"

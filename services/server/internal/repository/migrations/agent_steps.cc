// Steps 3→4 and 13→14: the agent session tables. Step 4 added its two columns through
// the object-relational mapper of that release, so their stored definitions carry its
// form (backquoted name, lower-case type, double-quoted default).
#include <string_view>
#include <vector>

#include "services/server/internal/repository/migrations/expected_schema.h"
#include "services/server/internal/repository/migrations/roles.h"
#include "services/server/internal/repository/migrations/step_sql.h"
#include "services/server/internal/repository/migrations/steps.h"

namespace pluvo::repository::migrations {

namespace {

// The two one-column records of release 4, each as the mapper's add-column statement.
constexpr std::string_view kSessionStateV4Columns =
    "ALTER TABLE `agent_session_state` ADD `configuration_id` text NOT NULL DEFAULT \"\"";
// The default is the four-character text null, a JSON null, and not an SQL NULL, which the column
// would refuse. SQLite reads the double-quoted word as a string here.
constexpr std::string_view kAgentRunV4Columns =
    "ALTER TABLE `agent_runs` ADD `execution_json` text NOT NULL DEFAULT \"null\"";

}  // namespace

// Listed in order of dependence: pending messages refer to queues, queues to the session state,
// and the index needs its table. Deleting a session state row cascades to its queue and from there
// to the pending messages. A request id can be queued once per session, while another session may
// use the same one.
std::vector<SchemaObject> AgentMessageQueueObjectsV14() {
  return {
      {"agent_message_queues",
       "CREATE TABLE agent_message_queues (session_id TEXT NOT NULL PRIMARY KEY REFERENCES "
       "agent_session_state(session_id) ON DELETE CASCADE, project_id TEXT NOT NULL DEFAULT '', "
       "revision INTEGER NOT NULL DEFAULT 1, paused INTEGER NOT NULL DEFAULT 0, reason TEXT NOT "
       "NULL DEFAULT '', last_run_id TEXT NOT NULL DEFAULT '')"},
      {"agent_pending_messages",
       "CREATE TABLE agent_pending_messages (id TEXT NOT NULL PRIMARY KEY, session_id TEXT NOT "
       "NULL REFERENCES agent_message_queues(session_id) ON DELETE CASCADE, request_id TEXT NOT "
       "NULL, digest TEXT NOT NULL, position INTEGER NOT NULL, revision INTEGER NOT NULL DEFAULT "
       "1, state TEXT NOT NULL, payload_json TEXT NOT NULL, run_id TEXT NOT NULL DEFAULT '', "
       "edit_token TEXT NOT NULL DEFAULT '', edit_until INTEGER NOT NULL DEFAULT 0, created_at "
       "INTEGER NOT NULL, UNIQUE (session_id, request_id))"},
      {"agent_pending_messages_order_idx",
       "CREATE INDEX agent_pending_messages_order_idx ON agent_pending_messages(session_id, state, "
       "position)"},
  };
}

// The tables already exist at this step, so only columns are added. The first failing statement
// ends the step with its error.
Error ApplyV3ToV4(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  PLUVO_TRY(tx.Exec(ctx, kSessionStateV4Columns).error());
  return tx.Exec(ctx, kAgentRunV4Columns).error();
}

// Runs the very list that AgentMessageQueueObjectsV14 hands to its callers, so the created tables
// and that list share one text.
Error ApplyV13ToV14(const Context& ctx, sqldb::Handle& tx, std::string_view role) {
  PLUVO_ASSIGN_OR_RETURN(bool runs, RunsWorkspaceStep(role));
  if (!runs) return Error();
  return ExecObjects(ctx, tx, AgentMessageQueueObjectsV14());
}

}  // namespace pluvo::repository::migrations

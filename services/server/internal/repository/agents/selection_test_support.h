// Seeding of selection cards and agent sessions for tests, straight into the tables, as
// the agent tools and the agent store would leave them.
//
//   PLUVO_ASSERT_OK(testing::SeedSelection(ctx, *db, testing::PendingCard("p1", "s1", "sess")));
//   PLUVO_ASSERT_OK(testing::SeedAgentSession(ctx, *db, "sess", "p1", "acme"));
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/agents/selection_repository.h"
#include "services/server/internal/repository/sql_rows.h"

namespace pluvo::repository::agents::testing {

// A pending plain card with two options, created `created` seconds after a fixed instant
// and expiring `lifetime` seconds after creation (no expiry when lifetime is 0).
inline AgentSelectionModel PendingCard(std::string project, std::string id,
                                       std::string session = "", int64_t created = 0,
                                       int64_t lifetime = 0) {
  const Time base = Time::FromUnix(1714550400);
  AgentSelectionModel row;
  row.project_id = std::move(project);
  row.id = std::move(id);
  row.session_id = std::move(session);
  row.title = "Pick one";
  row.options_json = R"([{"id":"a","label":"A"},{"id":"b","label":"B"}])";
  row.status = "pending";
  row.created_at = Time::FromUnix(base.Unix() + created);
  if (lifetime > 0) row.expires_at = Time::FromUnix(base.Unix() + created + lifetime);
  return row;
}

inline Error SeedSelection(const Context& ctx, sqldb::Handle& db, const AgentSelectionModel& row) {
  sqldb::Args args;
  AppendInsertArgs(row, &args);
  return db.ExecArgs(ctx, InsertSQL<AgentSelectionModel>("agent_selections", 1), std::move(args))
      .error();
}

// A session of the project ("" for the account-wide scope) owned by the account.
inline Error SeedAgentSession(const Context& ctx, sqldb::Handle& db, const std::string& session,
                              const std::string& project, const std::string& owner) {
  return db
      .Exec(ctx,
            "INSERT INTO agent_sessions (session_id, project_id, owner_account_id, updated_at) "
            "VALUES (?, ?, ?, ?)",
            session, project, owner, Time::FromUnix(1714550400))
      .error();
}

}  // namespace pluvo::repository::agents::testing

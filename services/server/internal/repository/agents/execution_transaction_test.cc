// The workflow transaction runner on both engines, its waits recorded instead of slept, and
// once on a real SQLite file whose write lock another connection holds.
#include "services/server/internal/repository/agents/execution_transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/agents/execution_test_support.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::agents::execution_tests {
namespace {

using namespace std::chrono_literals;
using testing::Message;

const std::string kExhausted =
    "agent workflow transaction retries exhausted: agent execution revision is stale";

// 5, 10, ... 5n ms.
std::vector<std::chrono::milliseconds> Waits(int n) {
  std::vector<std::chrono::milliseconds> out;
  for (int k = 1; k <= n; ++k) out.push_back(5ms * k);
  return out;
}

class AgentWorkflowTransactionTest : public testing::ExecutionStoreTest {
 protected:
  // Runs the runner with a body that writes one workflow row and then fails while the attempt
  // number is in `failing` (1-based), with `failure`.
  Error Run(int failing_attempts, const Error& failure, const Context* ctx = nullptr) {
    attempts_ = 0;
    return internal::RunAgentWorkflowTransaction(
        ctx ? *ctx : ctx_, *db_,
        [&](sqldb::Handle& tx) -> Error {
          ++attempts_;
          PLUVO_TRY(
              tx.Exec(ctx_,
                      "INSERT INTO agent_workflows (project_id, id, session_id, root_task_id, "
                      "created_at, updated_at) VALUES ('p1', ?, 's1', 'r', ?, ?)",
                      "w" + std::to_string(attempts_), testing::At(0), testing::At(0))
                  .error());
          return attempts_ <= failing_attempts ? failure : Error();
        },
        [&](std::chrono::milliseconds wait) {
          waits_.push_back(wait);
          if (on_wait_) on_wait_();
        });
  }

  int attempts_ = 0;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> on_wait_;
};

TEST_P(AgentWorkflowTransactionTest, RetriesRetryableFailuresWithGrowingWaits) {
  const Error busy = Errorf("inserting: %w", Error("database is locked"));
  const Error serialization = sqldb::NewDriverError(
      {.engine = sqldb::Engine::kPostgres, .sqlstate = "40001", .message = "could not serialize"});
  struct Case {
    std::string name;
    Error failure;
    int failing;
    int attempts;
    std::string want;
  };
  const Case cases[] = {
      {"retry sentinel, then success", ErrRetryWorkflowTransaction(), 3, 4, "ok"},
      {"busy database, then success", busy, 1, 2, "ok"},
      {"serialization failure, then success", serialization, 2, 3, "ok"},
      {"retry sentinel every time", ErrRetryWorkflowTransaction(), 99, 20, kExhausted},
      {"busy every time", busy, 99, 20, kExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM agent_workflows");
    waits_.clear();
    Error err = Run(c.failing, c.failure);
    EXPECT_EQ(Message(err), c.want);
    EXPECT_EQ(attempts_, c.attempts);
    EXPECT_EQ(waits_, Waits(std::min(c.failing, 20)));
    if (err) {
      EXPECT_TRUE(Is(err, ErrExecutionRevisionStale()));
    }
    // Only the attempt that succeeded left its row.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_workflows"), err ? 0 : 1);
    if (!err) {
      const std::string last = "w" + std::to_string(c.attempts);
      EXPECT_EQ(StoredWorkflow(last).id, last);
    }
  }
}

TEST_P(AgentWorkflowTransactionTest, OtherErrorsAndEndedContextsStopAtOnce) {
  const Error own("the body's own failure");
  Error err = Run(1, own);
  EXPECT_TRUE(err.SameAs(own)) << Message(err);
  EXPECT_EQ(attempts_, 1);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_workflows"), 0);

  // A context that ends during a wait: the wait runs to its end, the next attempt meets the
  // ended context and its error is the answer.
  auto [ctx, cancel] = WithCancel(ctx_);
  on_wait_ = [cancel = cancel] { cancel(); };
  err = Run(99, ErrRetryWorkflowTransaction(), &ctx);
  EXPECT_TRUE(Is(err, ctx.Err())) << Message(err);
  EXPECT_FALSE(Is(err, ErrExecutionRevisionStale()));
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(waits_, Waits(1));
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentWorkflowTransactionTest, projects::testing::kEngines,
                         projects::testing::EngineName);

// Another process holding the write lock of the workspace file for the whole call.
TEST(AgentWorkflowBusyDatabaseTest, ExhaustsItsAttemptsAfterTheirWaits) {
  Context ctx;
  sqldb::testing::TempDir dir;
  const std::string path = dir.path() + "/app.db";
  {
    auto db = OpenSQLite(ctx, path);
    PLUVO_ASSERT_OK(db);
    PLUVO_ASSERT_OK(EnsureWorkspaceSchema(ctx, **db));
    PLUVO_ASSERT_OK((*db)
                        ->Exec(ctx,
                               "INSERT INTO projects (id, name, relative_dir, storage_mode, "
                               "created_at, updated_at) VALUES ('p1', 'P', 'p1', "
                               "'document-db-v1', ?, ?)",
                               testing::At(0), testing::At(0))
                        .error());
    PLUVO_ASSERT_OK((*db)->Close());
  }
  // No busy wait inside the connection: every attempt meets the lock at once, so the call
  // takes as long as the runner's own waits.
  auto uri = SQLiteConnectionStringWith(path, "_busy_timeout", "0");
  PLUVO_ASSERT_OK(uri);
  auto db = OpenSQLite(ctx, *uri);
  PLUVO_ASSERT_OK(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  AgentExecutionRepository store(*db);
  const auto start = std::chrono::steady_clock::now();
  auto appended = store.CreateWorkflowEvent(ctx, testing::Event("e1", "w1", "k1"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::Message(appended), kExhausted);
  EXPECT_GE(took, 1050ms);
  // A connection that waited for the lock would spend its 5 s busy time-out on each of the
  // 20 attempts: far past this bound.
  EXPECT_LT(took, 30s);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  PLUVO_EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace pluvo::repository::agents::execution_tests

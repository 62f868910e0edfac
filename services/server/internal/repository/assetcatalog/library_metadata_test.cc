/*
 * Runs the library's metadata queue against each database engine the suite is instantiated for.
 * Rows are inserted straight into library_assets, so every queue column is under the test's
 * control and no revision counter moves during setup. One test drains the queue through
 * PendingLibraryMetadata and CompleteLibraryMetadata, after checking that the statement behind it
 * is answered by its index without a sort. The other walks a fixed series of bumps and completions
 * and compares both revisions after each step, so its steps depend on the ones before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account_library.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

const domain::CatalogScope kQueueLibrary{"workspace", "default"};

// The defaults describe a row that is waiting and can be completed: pending, stored, ready and not
// archived. A test row overrides just the column that should keep it out of the queue.
struct QueueRow {
  std::string id;
  std::string scope;
  std::string owner;
  std::string sort;
  std::string metadata = "pending";
  std::string storage = "ready";
  std::string status = "ready";
  int archived = 0;
};

class MetadataQueueRowsTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    catalog_ = std::make_unique<AssetCatalogRepository>(db_);
    account_scope_ = domain::CatalogScope{
        std::string(domain::kAccountLibraryScopeKind),
        domain::AccountLibraryScopeID(kQueueLibrary.kind, kQueueLibrary.id, "acct-a")};
  }

  // Writes all rows in one transaction. The id is pasted into the JSON payload unescaped, so test
  // ids must not contain quotes or backslashes. A fatal failure in here only leaves this helper,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Insert(const std::vector<QueueRow>& rows) {
    PLUVO_ASSERT_OK(Transaction(ctx_, *db_, [&](sqldb::Handle& tx) -> Error {
      for (const QueueRow& r : rows) {
        PLUVO_TRY(tx.Exec(ctx_,
                          "INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, "
                          "created_at, updated_at, scope, status, payload, created_at_sort, "
                          "owner_account_id, archived, metadata_status, storage_status) VALUES "
                          "(?, 'image', 'a.png', 'image/png', 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          r.id, tx.Now(), tx.Now(), r.scope, r.status,
                          R"({"id":")" + r.id + R"("})", r.sort, r.owner, r.archived, r.metadata,
                          r.storage)
                      .error());
      }
      return Error();
    }));
  }

  // The whole pass as the worker's batch loop runs it: a batch, each row completed in
  // the scope it names, until a batch comes back empty.
  std::vector<std::string> Pass(int batch) {
    std::vector<std::string> done;
    // The bound ends the loop if completed rows kept coming back as pending. The 300 waiting rows
    // of the first test need 39 rounds at a batch of 8: 37 full ones, one of 4 and the empty one.
    for (int rounds = 0; rounds < 1000; ++rounds) {
      auto rows =
          catalog_->PendingLibraryMetadata(ctx_, kQueueLibrary.kind, kQueueLibrary.id, batch);
      EXPECT_TRUE(rows.ok()) << rows.error().Message();
      if (!rows.ok() || rows->empty()) break;
      for (const AssetModel& row : *rows) {
        // The scope key splits at its first colon, so "workspace:default" gives the kind
        // "workspace" and the id "default", and any later colon stays in the id. Account rows are
        // thus completed under their own scope, not the library's.
        const size_t colon = row.scope.find(':');
        auto completed = catalog_->CompleteLibraryMetadata(
            ctx_, row.scope.substr(0, colon), row.scope.substr(colon + 1), row.id,
            {.width = 4, .height = 3}, "", "/cover", false, std::nullopt);
        EXPECT_TRUE(completed.ok() && completed->written) << row.id;
        done.push_back(row.id);
      }
    }
    return done;
  }

  // Returns the engine's plan as text, one line per plan row, so that tests can compare it or
  // search in it.
  std::string Plan(const std::string& sql, sqldb::Args args) {
    const bool postgres = GetParam() == projects::testing::TestEngine::kPostgres;
    std::string plan;
    Error err = db_->QueryArgs(ctx_, (postgres ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + sql,
                               std::move(args), [&](const sqldb::Row& row) -> Error {
                                 std::string line;
                                 if (postgres) {
                                   PLUVO_TRY(row.Scan(&line));
                                 } else {
                                   // SQLite reports a plan step as four columns with the readable
                                   // text last, whereas PostgreSQL returns a single text column.
                                   int64_t id = 0, parent = 0, unused = 0;
                                   PLUVO_TRY(row.Scan(&id, &parent, &unused, &line));
                                 }
                                 plan += line + "\n";
                                 return Error();
                               });
    EXPECT_TRUE(!err) << err.Message();
    return plan;
  }

  ScopeRevisions Revisions(const domain::CatalogScope& scope) {
    auto revisions = catalog_->LibraryRevisions(ctx_, scope);
    EXPECT_TRUE(revisions.ok()) << revisions.error().Message();
    // No real counter is negative, so a failed read also fails the comparison that follows instead
    // of passing for a fresh scope at 0.
    return revisions.ok() ? *revisions : ScopeRevisions{-1, -1};
  }

  std::unique_ptr<AssetCatalogRepository> catalog_;
  domain::CatalogScope account_scope_;
};

TEST_P(MetadataQueueRowsTest, APassTakesEveryWaitingRowOnceOldestFirstThroughTheQueueIndex) {
  // Mostly finished rows, as in a library that imported long ago; among the waiting ones
  // the library's own and an account's below it, in sort keys that repeat so the id
  // decides, beside waiting rows that can never complete here.
  std::vector<QueueRow> rows;
  std::vector<std::tuple<std::string, std::string>> expected;  // (sort, id)
  for (int i = 0; i < 2400; ++i) {
    // 7919 shares no factor with 2400, so the ids are a permutation of as-0000 to as-2399 and
    // insertion order differs from id order: i = 8 becomes as-0952. Seven neighbouring rows share
    // a minute, and the minutes start again after 420 rows.
    QueueRow r{.id = Sprintf("as-%04d", (i * 7919) % 2400),
               .scope = kQueueLibrary.Key(),
               .owner = "",
               .sort = Sprintf("2026-01-01T00:%02d:00.000000000Z", (i / 7) % 60)};
    // Every eighth row stays pending, 300 in all. Of those, the ones with i % 24 == 8 (8, 32, 56
    // and so on) go to the account, which makes 100 account rows among 200 of the library.
    if (i % 8 != 0) {
      r.metadata = i % 2 == 0 ? "ready" : "failed";
    } else if (i % 24 == 8) {
      r.scope = account_scope_.Key();
      r.owner = "acct-a";
    }
    rows.push_back(r);
    if (r.metadata == "pending") expected.emplace_back(r.sort, r.id);
  }
  // Older than all the rows above, so any of the following five that slipped through the filter
  // would come out first.
  const std::string old = "2025-12-01T00:00:00.000000000Z";
  rows.push_back({.id = "other-scope", .scope = "project:p9", .owner = "", .sort = old});
  rows.push_back(
      {.id = "not-stored", .scope = kQueueLibrary.Key(), .sort = old, .storage = "missing"});
  rows.push_back({.id = "trashed", .scope = kQueueLibrary.Key(), .sort = old, .status = "trashed"});
  rows.push_back({.id = "archived", .scope = kQueueLibrary.Key(), .sort = old, .archived = 1});
  // An account outside the library, whose id only looks like it.
  rows.push_back(
      {.id = "foreign-account", .scope = "workspace:web-0123", .owner = "acct-z", .sort = old});
  ASSERT_NO_FATAL_FAILURE(Insert(rows));
  // Tuples compare by sort key and then by id, the order the queue has to deliver.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> want;
  for (const auto& [sort, id] : expected) want.push_back(id);

  // Fresh statistics let the PostgreSQL planner see how few of the rows are pending before it
  // chooses a plan.
  if (GetParam() == projects::testing::TestEngine::kPostgres) {
    ExecAll({"ANALYZE library_assets"});
  }
  sqldb::Args args;
  const std::string sql =
      internal::PendingMetadataStatement(kQueueLibrary.kind, kQueueLibrary.id, 8, &args);
  const std::string plan = Plan(sql, std::move(args));
  if (GetParam() == projects::testing::TestEngine::kPostgres) {
    EXPECT_NE(plan.find("Index Scan using library_assets_metadata_queue"), std::string::npos)
        << plan;
    // A sort step would mean that the index does not supply the order and that all waiting rows
    // are read before the limit applies.
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
  } else {
    // Comparing the whole plan also rules out a second line, such as a temporary B-tree for the
    // ordering.
    EXPECT_EQ(plan,
              "SEARCH library_assets USING INDEX library_assets_metadata_queue "
              "(metadata_status=? AND storage_status=? AND archived=? AND status=?)\n");
  }

  EXPECT_EQ(Pass(8), want);
  // The five left are the rows added after the loop, still pending because no batch offered them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets WHERE metadata_status = 'pending'"), 5);
}

TEST_P(MetadataQueueRowsTest, ACompletionMovesTheRevisionAndLeavesTheListingRevision) {
  const std::string sort = "2026-01-01T00:00:00.000000000Z";
  ASSERT_NO_FATAL_FAILURE(Insert({{.id = "a", .scope = kQueueLibrary.Key(), .sort = sort},
                                  {.id = "b", .scope = kQueueLibrary.Key(), .sort = sort}}));
  auto bump = [&] {
    PLUVO_ASSERT_OK(Transaction(ctx_, *db_, [&](sqldb::Handle& tx) {
      return catalog_->BumpLibraryRevision(ctx_, tx, kQueueLibrary);
    }));
  };
  // Returns whether the row was written. A completion with failed set counts as written too, since
  // it also takes the row out of the pending state.
  auto complete = [&](const std::string& id, bool failed) {
    auto done = catalog_->CompleteLibraryMetadata(ctx_, kQueueLibrary.kind, kQueueLibrary.id, id,
                                                  {.width = 4, .height = 3}, "", "/cover", failed,
                                                  std::nullopt);
    EXPECT_TRUE(done.ok()) << done.error().Message();
    return done.ok() && done->written;
  };
  EXPECT_EQ(Revisions(kQueueLibrary).revision, 0);

  // The revisions are the totals expected after the step, not its increments. "an import" and "a
  // removal" both run the same plain bump, which moves both numbers; a completion that writes
  // moves only the first. At the end 4 and 2 differ by the two completions written, for a and b.
  struct Step {
    std::string name;
    std::function<void()> run;
    int64_t revision;
    int64_t listing;
  };
  const std::vector<Step> steps = {
      {"an import", bump, 1, 1},
      {"facts filled in", [&] { EXPECT_TRUE(complete("a", false)); }, 2, 1},
      {"a row no longer pending", [&] { EXPECT_FALSE(complete("a", false)); }, 2, 1},
      {"a failure", [&] { EXPECT_TRUE(complete("b", true)); }, 3, 1},
      {"a removal", bump, 4, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    const ScopeRevisions got = Revisions(kQueueLibrary);
    EXPECT_EQ(got.revision, step.revision);
    EXPECT_EQ(got.listing, step.listing);
    // A page reads both with its rows.
    auto page = catalog_->Query(ctx_, {.scope = kQueueLibrary, .limit = 1});
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(page->revision, step.revision);
    EXPECT_EQ(page->listing_revision, step.listing);
  }
  // The completions and bumps all named the library's scope, so the account scope below it must
  // not have moved.
  EXPECT_EQ(Revisions(account_scope_).revision, 0) << "another scope's counter stays";
}

INSTANTIATE_TEST_SUITE_P(Engines, MetadataQueueRowsTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::assetcatalog

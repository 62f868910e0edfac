/*
 * Checks the statement builders, first as plain text and then against a real SQLite file. One
 * model, NoteRow, supplies the columns for the texts, inserts, reads and comparisons, so they all
 * share its order. The database tests start from the notes table that the fixture creates and
 * insert their own rows before reading. Splitting ids into pieces needs no database and runs on
 * plain vectors.
 */
#include "services/server/internal/repository/sql_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository {
namespace {

struct NoteRow {
  std::string id;
  int64_t rank = 0;
  std::optional<std::string> body;

  // The tuple's order sets both the column names and the arguments of an insert, so the n-th "?"
  // gets the value of the n-th name.
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &NoteRow::id), sqldb::Col("rank", &NoteRow::rank),
                           sqldb::Col("body", &NoteRow::body));
  }
};

TEST(SqlRowsTest, StatementTexts) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no placeholders", Placeholders(0), ""},
      {"three placeholders", Placeholders(3), "?, ?, ?"},
      {"value rows", ValueRows(2, 3), "(?, ?, ?), (?, ?, ?)"},
      {"columns", ColumnList<NoteRow>(), "id, rank, body"},
      {"columns of an alias", ColumnList<NoteRow>("n"), "n.id, n.rank, n.body"},
      {"two-row insert", InsertSQL<NoteRow>("notes", 2),
       "INSERT INTO notes (id, rank, body) VALUES (?, ?, ?), (?, ?, ?)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

class SqlRowsDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSQLite(ctx_, dir_.path() + "/rows.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_, "CREATE TABLE notes (id TEXT PRIMARY KEY, rank INTEGER, body TEXT)")
            .error());
  }
  void TearDown() override {
    // A failed open ends SetUp before db_ is set, and TearDown still runs then.
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  sqldb::testing::TempDir dir_;
  Context ctx_;
  std::shared_ptr<sqldb::DB> db_;
};

TEST_F(SqlRowsDBTest, InsertedRowsReadBackWithEveryColumn) {
  // Row b has the lower rank, so ordering by id and by rank give different first rows. Its empty
  // body takes a NULL through the insert and the read.
  const std::vector<NoteRow> rows = {{"a", 2, "first"}, {"b", 1, std::nullopt}};
  sqldb::Args args;
  for (const NoteRow& row : rows) AppendInsertArgs(row, &args);
  // Two rows of three columns make six placeholders, matched by six arguments: a, 2, first, b, 1,
  // NULL.
  PLUVO_ASSERT_OK(db_->ExecArgs(ctx_, InsertSQL<NoteRow>("notes", rows.size()), std::move(args)));

  auto stored = SelectArgs<NoteRow>(
      ctx_, *db_, "SELECT " + ColumnList<NoteRow>() + " FROM notes ORDER BY id", {});
  PLUVO_ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_TRUE(SameColumns((*stored)[0], rows[0]));
  EXPECT_TRUE(SameColumns((*stored)[1], rows[1]));
  EXPECT_FALSE(SameColumns((*stored)[0], rows[1]));

  // The first row in the statement's order, and a single-column value.
  auto first = GetArgs<NoteRow>(
      ctx_, *db_, "SELECT " + ColumnList<NoteRow>() + " FROM notes ORDER BY rank", {});
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->id, "b");
  auto count = GetArgs<int64_t>(ctx_, *db_, "SELECT COUNT(*) FROM notes WHERE rank > ?",
                                sqldb::MakeArgs(int64_t{0}));
  PLUVO_ASSERT_OK(count);
  EXPECT_EQ(*count, 2);

  // A query without rows is no error in itself: the row callback never sets found, and GetArgs
  // turns that into record-not-found.
  auto missing =
      GetArgs<NoteRow>(ctx_, *db_, "SELECT " + ColumnList<NoteRow>() + " FROM notes WHERE id = ?",
                       sqldb::MakeArgs("zz"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsRecordNotFound(missing.error())) << missing.error().Message();
}

TEST_F(SqlRowsDBTest, ReadErrorsAreReturned) {
  // The row is needed: on an empty table the scan would never run, and SelectArgs would succeed
  // with an empty list.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "INSERT INTO notes (id, rank) VALUES ('a', 1)").error());
  // A text column scanned into a number fails the read instead of giving a zero.
  EXPECT_FALSE(SelectArgs<int64_t>(ctx_, *db_, "SELECT id FROM notes", {}).ok());
  EXPECT_FALSE(GetArgs<int64_t>(ctx_, *db_, "SELECT id FROM notes", {}).ok());
  EXPECT_FALSE(SelectArgs<NoteRow>(ctx_, *db_, "SELECT id FROM no_such_table", {}).ok());
}

TEST(SqlRowsTest, ForChunksCoversEveryIDOnceInOrderAndStopsAtAnError) {
  std::vector<std::string> ids;
  // 1001 ids give the ranges 0-499, 500-999 and 1000 alone, so the last piece is cut short by
  // std::min.
  for (size_t i = 0; i < 2 * kIDChunk + 1; ++i) ids.push_back(std::to_string(i));

  std::vector<std::string> seen;
  std::vector<size_t> sizes;
  PLUVO_ASSERT_OK(ForChunks(ids, [&](std::vector<std::string> chunk) -> Error {
    sizes.push_back(chunk.size());
    seen.insert(seen.end(), chunk.begin(), chunk.end());
    return Error();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{kIDChunk, kIDChunk, 1}));
  EXPECT_EQ(seen, ids);

  int calls = 0;
  Error err = ForChunks(ids, [&](std::vector<std::string>) -> Error {
    // Fails on the second of three pieces; a count of 2 afterwards shows that the third was not
    // run.
    return ++calls == 2 ? Error("second piece failed") : Error();
  });
  EXPECT_EQ(err.Message(), "second piece failed");
  EXPECT_EQ(calls, 2);

  calls = 0;
  PLUVO_ASSERT_OK(ForChunks({}, [&](std::vector<std::string>) -> Error {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace pluvo::repository

/*
 * Checks the rewriting through its in-place overload, which leaves the flattened arguments in the
 * list it was given. Table-driven cases compare the resulting text and argument count, and a
 * separate test checks the values and their order. The remaining tests cover the refusals and the
 * check that tells whether a rewrite is needed at all.
 */
#include "packages/sqldb/placeholders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::sqldb {
namespace {

// args is both input and output: the call replaces it, so want_args counts values after
// flattening, not the arguments passed in. Three list items and one scalar give 4.
struct RewriteCase {
  const char* name;
  const Dialect* dialect;
  std::string sql;
  Args args;
  std::string want_sql;
  size_t want_args;
};

TEST(RewritePlaceholdersTest, RewritesOnlyRealPlaceholders) {
  const Dialect* pg = &PostgresDialect();
  const Dialect* lite = &SQLiteDialect();
  std::vector<std::string> three = {"a", "b", "c"};
  // Passed as one argument holding an empty list, not as no arguments: it satisfies one "?" and
  // then flattens to nothing, hence the expected count of 0.
  std::vector<std::string> none;
  std::vector<RewriteCase> cases = {
      {"postgres numbers in order", pg, "SELECT * FROM t WHERE a = ? AND b = ?", MakeArgs(1, 2),
       "SELECT * FROM t WHERE a = $1 AND b = $2", 2},
      {"list expands and numbering continues", pg, "SELECT * FROM t WHERE id IN ? AND p = ?",
       MakeArgs(three, "p"), "SELECT * FROM t WHERE id IN ($1, $2, $3) AND p = $4", 4},
      {"empty list matches nothing", lite, "DELETE FROM t WHERE id IN ?", MakeArgs(none),
       "DELETE FROM t WHERE id IN (NULL)", 0},
      {"sqlite keeps question marks", lite, "SELECT ? , ? FROM t WHERE x IN ?",
       MakeArgs(1, 2, std::vector<int>{7, 8}), "SELECT ? , ? FROM t WHERE x IN (?, ?)", 4},
      {"string literal", pg, "SELECT '?', 'it''s ?' , ?", MakeArgs(1), "SELECT '?', 'it''s ?' , $1",
       1},
      {"quoted identifier", pg, "SELECT \"a?\" FROM t WHERE b = ?", MakeArgs(1),
       "SELECT \"a?\" FROM t WHERE b = $1", 1},
      {"line comment", pg, "SELECT 1 -- what?\n WHERE a = ?", MakeArgs(1),
       "SELECT 1 -- what?\n WHERE a = $1", 1},
      {"nested block comment", pg, "SELECT /* a /* ? */ ? */ ?", MakeArgs(1),
       "SELECT /* a /* ? */ ? */ $1", 1},
      {"dollar quoted body", pg, "SELECT $fn$ ? $fn$, $$?$$, ?", MakeArgs(1),
       "SELECT $fn$ ? $fn$, $$?$$, $1", 1},
      {"escape string", pg, "SELECT E'\\'?', ?", MakeArgs(1), "SELECT E'\\'?', $1", 1},
      {"backquotes and brackets on sqlite", lite, "SELECT `a?`, [b?] FROM t WHERE c IN ?",
       MakeArgs(std::vector<int>{1}), "SELECT `a?`, [b?] FROM t WHERE c IN (?)", 1},
  };
  for (RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    PLUVO_ASSERT_OK(RewritePlaceholders(*c.dialect, c.sql, &c.args, &out)) << c.name;
    // The count alone would miss a misread literal. If the backslash in E'\'?', ? were ignored,
    // the first "?" would become $1 and the second would be swallowed by a new literal, still one
    // argument but the wrong text.
    EXPECT_EQ(out, c.want_sql);
    EXPECT_EQ(c.args.size(), c.want_args);
    for (const Value& v : c.args) EXPECT_NE(v.type(), Value::Type::kList);
  }
}

TEST(RewritePlaceholdersTest, KeepsArgumentOrderWhenFlattening) {
  Args args = MakeArgs("first", std::vector<int64_t>{10, 20}, "last");
  std::string out;
  // The scan does not check grammar, so bare placeholders are enough here.
  PLUVO_ASSERT_OK(RewritePlaceholders(PostgresDialect(), "? ? ?", &args, &out));
  // Stops the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].text(), "first");
  EXPECT_EQ(args[1].int_value(), 10);
  EXPECT_EQ(args[2].int_value(), 20);
  EXPECT_EQ(args[3].text(), "last");
}

TEST(RewritePlaceholdersTest, RefusesMismatchesAndNestedLists) {
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  };
  // The quoted "?" counts as no placeholder, so its argument is left over. The inner list is
  // refused for its type, even though it is empty.
  std::vector<Case> cases = {
      {"SELECT ?, ?", MakeArgs(1), "statement has 2 placeholders but 1 arguments were given"},
      {"SELECT ?", MakeArgs(1, 2), "statement has 1 placeholders but 2 arguments were given"},
      {"SELECT '?'", MakeArgs(1), "statement has 0 placeholders but 1 arguments were given"},
      {"SELECT ?", {Value::List({Value::List({})})}, "a list argument cannot hold a list"},
  };
  for (Case& c : cases) {
    std::string out;
    Error err = RewritePlaceholders(PostgresDialect(), c.sql, &c.args, &out);
    ASSERT_TRUE(err) << c.sql;
    // Looks for a part of the message, since the full text starts with a "sqldb: " prefix.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

// Scalars leave a SQLite statement as it is, while a list needs expanding even with one item.
// PostgreSQL needs the rewrite for a lone scalar too, because its placeholders are numbered.
TEST(RewritePlaceholdersTest, SQLiteNeedsRewriteOnlyForLists) {
  EXPECT_FALSE(NeedsRewrite(SQLiteDialect(), MakeArgs(1, "a")));
  EXPECT_TRUE(NeedsRewrite(SQLiteDialect(), MakeArgs(std::vector<int>{1})));
  EXPECT_TRUE(NeedsRewrite(PostgresDialect(), MakeArgs(1)));
}

}  // namespace
}  // namespace pluvo::sqldb

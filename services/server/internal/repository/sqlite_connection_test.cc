/*
 * Checks the texts and file names derived from SQLite paths and URIs; no database is opened. The
 * connection string and path tests compare text only. The resource key test builds a real
 * directory with a symbolic link to it, because links are resolved by asking the file system.
 */
#include "services/server/internal/repository/sqlite_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"

namespace pluvo::repository {
namespace {

constexpr const char* kPragmas =
    "_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=synchronous%28NORMAL%29"
    "&_pragma=cache_size%28-8192%29";

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof(buf));
}

TEST(SQLiteConnectionStringTest, FollowsTheRules) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"/d/app.db", std::string("file:///d/app.db?") + kPragmas},
      {"data/../data/./app.db", "file://" + Cwd() + "/data/app.db?" + kPragmas},
      {":memory:", std::string("file::memory:?") + kPragmas},
      // A given URI keeps its other parameters but loses its own pragmas.
      {"file:/d/a.db?_pragma=journal_mode(DELETE)&mode=rwc",
       std::string("file:/d/a.db?") + kPragmas + "&mode=rwc"},
      {"file:///d/a.db?mode=ro&cache=shared",
       std::string("file:///d/a.db?") + kPragmas + "&cache=shared&mode=ro"},
      // Characters that end a URI path are escaped, so the same file is opened.
      {"/d/what?#%.db", std::string("file:///d/what%3F%23%25.db?") + kPragmas},
  };
  for (const Case& c : cases) {
    Result<std::string> got = SQLiteConnectionString(c.input);
    PLUVO_ASSERT_OK(got) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
  }
  EXPECT_FALSE(SQLiteConnectionString("file:///d/%zz.db").ok());

  Result<std::string> ro = SQLiteConnectionStringWith("/d/app.db", "mode", "ro");
  PLUVO_ASSERT_OK(ro);
  EXPECT_EQ(*ro, std::string("file:///d/app.db?") + kPragmas + "&mode=ro");
}

TEST(SQLiteFilesystemPathTest, NamesTheFileOrNothing) {
  struct Case {
    const char* connection;
    std::optional<std::string> want;
  };
  // In-memory databases are recognised by name or by mode=memory. Escapes in a URI are decoded,
  // and a relative path stays relative.
  const Case cases[] = {
      {"", std::nullopt},
      {":memory:", std::nullopt},
      {"file::memory:", std::nullopt},
      {"file:shared?mode=memory&cache=shared", std::nullopt},
      {"file:///d/%zz.db", std::nullopt},
      {"file:///d/a%20b.db?mode=ro", "/d/a b.db"},
      {"file:rel.db", "rel.db"},
      {"rel/app.db", "rel/app.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLiteFilesystemPath(c.connection), c.want) << c.connection;
  }
}

TEST(SQLiteResourceKeyTest, SymbolicLinksNameTheSameFile) {
  sqldb::testing::TempDir dir;
  std::string real = dir.path() + "/real";
  std::string link = dir.path() + "/link";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // The temporary directory may itself lie behind a link, so the expected name comes from realpath
  // and not from dir.path().
  char resolved_dir[4096];
  ASSERT_NE(realpath(real.c_str(), resolved_dir), nullptr);
  std::string want = std::string(resolved_dir) + "/app.db";

  // A file that does not exist yet.
  EXPECT_EQ(SQLiteResourceKey(link + "/app.db"), want);
  EXPECT_EQ(SQLiteResourceKey(real + "/app.db"), want);
  Result<std::string> dsn = SQLiteConnectionString(link + "/app.db");
  PLUVO_ASSERT_OK(dsn);
  EXPECT_EQ(SQLiteResourceKey(*dsn), want);

  // Once the file exists, the whole path resolves directly; before, only its directory could be
  // resolved and the file name joined on. Both ways must give the same key.
  std::ofstream(real + "/app.db") << "";
  EXPECT_EQ(SQLiteResourceKey(link + "/./app.db"), want);
  EXPECT_EQ(SQLiteResourceKey("file://" + link + "/app.db?mode=ro"), want);

  EXPECT_EQ(SQLiteResourceKey(":memory:"), std::nullopt);
  // Neither the file nor its directory exists: the absolute path.
  EXPECT_EQ(SQLiteResourceKey(dir.path() + "/none/../gone/x.db"), dir.path() + "/gone/x.db");
}

}  // namespace
}  // namespace pluvo::repository

// The empty database images of this build: a file placed from an image is the file the
// schema statements create, for every role; an image never replaces or shadows a file that
// is there, nor stands in for objects other than its own; and the packed form refuses
// damage.
#include "services/server/internal/repository/schemaimage/schema_image.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/migrations/schema_sets.h"
#include "services/server/internal/repository/schema_catalog.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/schemaimage/codec.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/repository/versions.h"

namespace pluvo::repository::schemaimage {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What a file holds, read by a plain connection of its own: every schema row, the version,
// the role, the page size and the integrity check.
std::string Describe(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  auto collect = [](void* to, int n, char** values, char**) {
    auto* text = static_cast<std::string*>(to);
    for (int i = 0; i < n; ++i) text->append(values[i] ? values[i] : "NULL").append("|");
    text->append("\n");
    return 0;
  };
  for (const char* sql :
       {"SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
        "PRAGMA user_version", "SELECT singleton, role FROM schema_metadata", "PRAGMA page_size",
        "PRAGMA integrity_check", "PRAGMA foreign_key_check"}) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, collect, &out, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return out;
}

std::vector<SchemaObject> Objects(std::string_view role) {
  auto objects = migrations::MigrationSchemaCatalog().ObjectsAt(kCurrentSchemaSet, role);
  PLUVO_EXPECT_OK(objects);
  return objects.ok() ? *objects : std::vector<SchemaObject>{};
}

// Opens the file the ordinary way and creates or checks its schema, as every start does.
void OpenAndEnsure(const std::string& path, std::string_view role) {
  const Context ctx = Context::Background();
  auto db = OpenSQLite(ctx, path);
  PLUVO_ASSERT_OK(db);
  PLUVO_EXPECT_OK(EnsureSchema(ctx, **db, role, migrations::MigrationSchemaCatalog()));
  PLUVO_EXPECT_OK((*db)->Close());
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SchemaImageTest, EachRoleStartsAsTheFileItsStatementsCreate) {
  for (const char* role : {config::kDatabaseRoleWorkspace, config::kDatabaseRoleSettings,
                           config::kDatabaseRoleCombined}) {
    SCOPED_TRACE(role);
    sqldb::testing::TempDir dir;
    const std::string placed = dir.Join("db/placed.db");
    const std::string created = dir.Join("created.db");
    ASSERT_TRUE(PlaceSchemaImage(placed, role, kCurrentSchemaVersion, Objects(role)));
    EXPECT_EQ(Names(dir.Join("db")), std::vector<std::string>{"placed.db"});
    EXPECT_EQ(std::filesystem::status(placed).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    OpenAndEnsure(placed, role);  // finds it current: validates instead of creating
    OpenAndEnsure(created, role);
    const std::string described = Describe(placed);
    EXPECT_EQ(described, Describe(created));
    EXPECT_NE(described.find(std::string("1|") + role + "|"), std::string::npos);
    EXPECT_NE(described.find("\nok|\n"), std::string::npos);
  }
}

TEST(SchemaImageTest, NeverReplacesOrShadowsWhatIsThere) {
  const std::string role = config::kDatabaseRoleWorkspace;
  std::vector<SchemaObject> changed = Objects(role);
  ASSERT_GT(changed.size(), 2u);
  changed[1].sql += " ";
  struct Case {
    const char* name;
    bool database;        // a real database at "app.db" first
    std::string present;  // else a file made before, beside it or in its place
    std::string content;
    std::string role;
    std::vector<SchemaObject> objects;
    int64_t version = kCurrentSchemaVersion;
  };
  const Case cases[] = {
      {"a database is there", true, "", "", role, Objects(role)},
      {"an empty file is there", false, "app.db", "", role, Objects(role)},
      {"only its log is left", false, "app.db-wal", "log bytes", role, Objects(role)},
      {"only its journal is left", false, "app.db-journal", "journal", role, Objects(role)},
      {"other objects", false, "", "", role, changed},
      {"another version", false, "", "", role, Objects(role), kCurrentSchemaVersion + 1},
      {"an unknown role", false, "", "", "archive", Objects(role)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqldb::testing::TempDir dir;
    const std::string path = dir.Join("app.db");
    if (c.database) OpenAndEnsure(path, role);
    if (!c.present.empty()) std::ofstream(dir.Join(c.present), std::ios::binary) << c.content;
    std::map<std::string, std::string> before;
    for (const std::string& name : Names(dir.path())) before[name] = ReadBytes(dir.Join(name));
    EXPECT_FALSE(PlaceSchemaImage(path, c.role, c.version, c.objects));
    std::map<std::string, std::string> after;
    for (const std::string& name : Names(dir.path())) after[name] = ReadBytes(dir.Join(name));
    EXPECT_EQ(after, before);
  }
}

// A database made by a plain connection of its own, in the default journal mode.
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE mine(x); INSERT INTO mine VALUES (1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : Names(dir)) files[name] = ReadBytes(dir + "/" + name);
  return files;
}

// A staged image is moved into place only if, when its turn comes, nothing has been made at
// its path meanwhile; whichever way it goes, nothing of the staging is left beside.
TEST(SchemaImageTest, StagedImageIsPlacedOnlyWhereNothingWasMadeMeanwhile) {
  const std::string role = config::kDatabaseRoleWorkspace;
  struct Case {
    const char* name;
    std::string made;   // made after the staging began
    std::string bytes;  // its content; "database" makes a real database there
    bool place;         // false: the staged image is dropped unplaced
  };
  const Case cases[] = {
      {"nothing made", "", "", true},
      {"a database made", "app.db", "database", true},
      {"an empty file made", "app.db", "", true},
      {"a log left", "app.db-wal", "log bytes", true},
      {"a journal left", "app.db-journal", "journal", true},
      {"dropped unplaced", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqldb::testing::TempDir dir;
    const std::string path = dir.Join("app.db");
    std::unique_ptr<StagedImage> staged =
        StagedImage::Begin(path, role, kCurrentSchemaVersion,
                           [&] { return std::optional<std::vector<SchemaObject>>(Objects(role)); });
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->path(), path);
    if (c.bytes == "database") {
      MakeDatabase(path);
    } else if (!c.made.empty()) {
      std::ofstream(dir.Join(c.made), std::ios::binary) << c.bytes;
    }
    std::map<std::string, std::string> made = Contents(dir.path());
    std::erase_if(made, [](const auto& file) { return file.first[0] == '.'; });

    const bool placed = c.place && staged->Place();
    EXPECT_EQ(placed, c.place && c.made.empty());
    if (c.place) {
      EXPECT_FALSE(staged->Place()) << "a second time";
    }
    staged.reset();
    if (!placed) {
      EXPECT_EQ(Contents(dir.path()), made);
      continue;
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"app.db"});
    OpenAndEnsure(path, role);
    EXPECT_NE(Describe(path).find("\nok|\n"), std::string::npos);
  }
}

TEST(SchemaImageTest, PackedFormRefusesDamage) {
  auto packed = ImageFor(config::kDatabaseRoleWorkspace, kCurrentSchemaVersion,
                         Objects(config::kDatabaseRoleWorkspace));
  ASSERT_TRUE(packed.has_value());
  std::optional<std::string> file = Unpack(*packed);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size() % 4096, 0u);
  EXPECT_EQ(Pack(*file), std::string(*packed));
  EXPECT_LT(packed->size(), file->size() / 4);  // the empty pages cost next to nothing

  EXPECT_EQ(Unpack(packed->substr(0, packed->size() - 1)), std::nullopt);
  EXPECT_EQ(Unpack(std::string(*packed) + "x"), std::nullopt);
  EXPECT_EQ(Unpack(packed->substr(0, 6)), std::nullopt);
  std::string odd_size(*packed);
  odd_size[2] = 0x11;  // page size 0x1100: not a power of two
  EXPECT_EQ(Unpack(odd_size), std::nullopt);
  std::string long_page(*packed);
  long_page[8] = static_cast<char>(0xff);  // the first page claims more bytes than a page
  long_page[9] = static_cast<char>(0xff);
  EXPECT_EQ(Unpack(long_page), std::nullopt);
  EXPECT_EQ(Pack(file->substr(0, file->size() - 1)), std::nullopt);
  EXPECT_EQ(Pack("short"), std::nullopt);
}

}  // namespace
}  // namespace pluvo::repository::schemaimage

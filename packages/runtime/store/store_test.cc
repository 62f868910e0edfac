/*
 * Checks the state database both through its own calls and from outside, with raw SQLite
 * connections and byte comparisons of the file. The tests that open a file work in a temporary
 * directory and close the store before they inspect or alter what it left there. The row tests use
 * an in-memory database and carry its rows from step to step, so the order of their calls matters.
 * Rows come from two builders whose values the tests change where a case needs it.
 */
#include "packages/runtime/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/store/schema.h"

namespace pluvo::runtime::store {
namespace {

using testsupport::IsOkAndHolds;

const Context kCtx = Context::Background();

// Runs statements on the file directly, past the store.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
  // The connection is closed before returning: when the last connection to a WAL database closes,
  // SQLite moves the log into the main file, so a later ReadFile sees the change.
  sqlite3_close(db);
}

// Joins the first column of the rows with commas, so two rows "a" and "b" give "a,b". SQL that
// does not prepare gives an empty string, which fails a comparison with non-empty text.
std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += ",";
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a row whose paths and spec derive from the id: "a" gives projects/a, data/a and
// {"name":"a"}. The id is pasted into the JSON unescaped, so it must hold no quotes or
// backslashes.
ProjectRecord Project(std::string id) {
  return {.id = id,
          .repository = "https://example.invalid/" + id + ".git",
          .revision = "0123abcd",
          .ecosystem = "node+python",
          .state = "ready",
          .relative_dir = "projects/" + id,
          .data_relative_dir = "data/" + id,
          .spec_json = R"({"name":")" + id + R"("})",
          .installed_at = Time::FromUnixMilli(1767000000123)};
}

// Leaves stopped_at and error unset, even for the state "stopped"; the tests rely on that zero
// stop time.
ServiceRecord Service(std::string id, std::string project, std::string state) {
  return {.id = id,
          .project_id = project,
          .target = "web",
          .state = state,
          .pid = 4242,
          .relative_dir = "projects/" + project + "/services/" + id,
          .endpoints_json = R"({"http":"127.0.0.1:8188"})",
          .started_at = Time::FromUnixMilli(1767000001000)};
}

TEST(StoreOpen, FreshFileGetsTheSchemaAndOpensAgain) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("runtime.db");
  // What an open killed while writing the image leaves goes; other files stay.
  for (const char* name : {".runtime.db.new-AbC123", ".runtime.db.new-zz99ZZ"}) {
    std::ofstream(dir.Join(name)) << "part of an image";
  }
  // Near misses of the build name: a suffix of five characters instead of six, another database's
  // name, and no leading dot. Cleanup must match the whole pattern to spare them.
  for (const char* name :
       {".runtime.db.new-AbC12", ".other.db.new-AbC123", "runtime.db.new-AbC123"}) {
    std::ofstream(dir.Join(name)) << "not a build";
  }
  {
    auto store = Store::Open(path);
    PLUVO_ASSERT_OK(store);
    // Closing the last connection also removes SQLite's -wal and -shm files, which would otherwise
    // show up in the listing below.
    PLUVO_ASSERT_OK((*store)->Close());
  }
  // The file was built beside its place and moved in: nothing of the build stays.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".other.db.new-AbC123", ".runtime.db.new-AbC12",
                                             "runtime.db", "runtime.db.new-AbC123"}));
  EXPECT_EQ(QueryText(path, "PRAGMA user_version"), "5");
  // WAL mode is stored in the database file, so this separate connection reports it too.
  EXPECT_EQ(QueryText(path, "PRAGMA journal_mode"), "wal");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and compares the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state database is the owner's alone";
  EXPECT_EQ(QueryText(path, "SELECT id || ':' || role FROM schema_metadata"), "1:quorvel-runtime");
  // Leaves out SQLite's internal objects, such as automatic indexes; rowid order lists the rest in
  // the order their schema rows were added.
  EXPECT_EQ(QueryText(path,
                      "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY rowid"),
            "schema_metadata,projects,services,services_project_id,services_active");
  // This open takes the path for an existing file, and the write shows that the accepted database
  // is usable.
  auto again = Store::Open(path);
  PLUVO_ASSERT_OK(again);
  PLUVO_EXPECT_OK((*again)->CreateProject(kCtx, Project("p1")));
}

// A new state file is written from the image the build recorded: it must be, byte for byte,
// the file this build makes for a new one, and what a first open leaves before its own
// writes is that file.
TEST(StoreOpen, TheRecordedImageIsTheFileABuildMakes) {
  testsupport::TempDir dir;
  const std::string built = dir.Join("built.db");
  // Creates the empty file that BuildStoreFile is then given to fill.
  std::ofstream(built, std::ios::binary).close();
  PLUVO_ASSERT_OK(internal::BuildStoreFile(built));
  const std::string image(internal::BuiltStoreImage());
  // Without this check, an empty image and an unreadable file would compare as equal.
  ASSERT_FALSE(image.empty());
  // Comparing inside EXPECT_TRUE keeps two binary images out of the failure output.
  EXPECT_TRUE(ReadFile(built) == image) << "the recorded image differs from a new build";

  const std::string path = dir.Join("runtime.db");
  auto store = Store::Open(path);
  PLUVO_ASSERT_OK(store);
  PLUVO_ASSERT_OK((*store)->Close());
  EXPECT_TRUE(ReadFile(path) == image) << "an open that writes nothing left other bytes";
}

TEST(StoreOpen, RefusesAnotherShapeAndLeavesTheFileAlone) {
  const std::string unsupported = "unsupported Runtime state schema: ";
  const std::string preserved = "; original data is preserved";
  struct Case {
    const char* name;
    bool from_store;  // tamper with a file the store made, else with a new file
    std::string sql;
    std::string want;
  } cases[] = {
      {"extra table", true, "CREATE TABLE extra (x)",
       unsupported + "unexpected definition for extra" + preserved},
      {"extra index", true, "CREATE INDEX projects_state ON projects(state)",
       unsupported + "unexpected definition for projects_state" + preserved},
      {"changed column", true,
       "PRAGMA writable_schema = 1; UPDATE sqlite_master SET sql = replace(sql, "
       "'repository TEXT NOT NULL', 'repository TEXT') WHERE name = 'projects'",
       unsupported + "unexpected definition for projects" + preserved},
      {"missing index", true, "DROP INDEX services_active",
       unsupported + "incomplete schema" + preserved},
      {"other role", true,
       "PRAGMA ignore_check_constraints = 1; UPDATE schema_metadata SET role = 'settings'",
       unsupported + "wrong database role" + preserved},
      {"no role row", true, "DELETE FROM schema_metadata",
       unsupported + "wrong database role" + preserved},
      {"older version", true, "PRAGMA user_version = 4",
       "unsupported Runtime state schema version 4 (expected 5); an identified migration path "
       "is required; original data is preserved"},
      {"version 0 with a table", false, "CREATE TABLE notes (body TEXT)",
       "unsupported Runtime state schema version 0 (expected 5); an identified migration path "
       "is required; original data is preserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Join("runtime.db");
    // In the other case Exec's sqlite3_open creates the database, and its user_version is SQLite's
    // default of 0.
    if (c.from_store) {
      auto store = Store::Open(path);
      PLUVO_ASSERT_OK(store);
      PLUVO_ASSERT_OK((*store)->Close());
    }
    Exec(path, c.sql);
    // Taken after the tampering, so that the comparison below shows only what the refused open
    // did.
    const std::string before = ReadFile(path);
    auto store = Store::Open(path);
    ASSERT_FALSE(store.ok());
    // The version is judged before the shape: the file holding just a notes table reports version
    // 0, not an unexpected definition.
    EXPECT_EQ(store.error().Message(), c.want);
    EXPECT_TRUE(ReadFile(path) == before);
  }
}

TEST(StoreProjects, RowsRoundTripAndMissingOrDuplicateRowsAreSentinels) {
  auto opened = Store::Open(":memory:");
  PLUVO_ASSERT_OK(opened);
  Store& store = **opened;
  PLUVO_ASSERT_OK(store.CreateProject(kCtx, Project("b")));
  // Inserted after "b", so the listing below can return "a" first only by sorting on the id.
  PLUVO_ASSERT_OK(store.CreateProject(kCtx, Project("a")));
  // The duplicate error carries detail after the sentinel's text, so it is matched with Is; the
  // not-found errors below are the sentinel itself and pass SameAs.
  Error dup = store.CreateProject(kCtx, Project("a"));
  EXPECT_TRUE(Is(dup, ErrRecordExists())) << dup.Message();
  EXPECT_TRUE(strings::HasPrefix(dup.Message(), "state record already exists: ")) << dup.Message();

  ProjectRecord changed = Project("a");
  changed.state = "failed";
  changed.installed_at = Time::FromUnixMilli(1767000009999);
  PLUVO_ASSERT_OK(store.ReplaceProject(kCtx, changed));
  // Follows the replacement, so the checks below also show that a spec update leaves state and
  // install time as they were.
  PLUVO_ASSERT_OK(store.UpdateProjectSpec(kCtx, "a", R"({"v":2})"));
  auto got = store.GetProject(kCtx, "a");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->state, "failed");
  EXPECT_EQ(got->spec_json, R"({"v":2})");
  EXPECT_EQ(got->installed_at, Time::FromUnixMilli(1767000009999));
  EXPECT_EQ(got->repository, Project("a").repository);

  auto all = store.ListProjects(kCtx);
  PLUVO_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "a");
  EXPECT_EQ((*all)[1].id, "b");

  // Replacing, updating or deleting an unknown project is an error, unlike DeleteCompletedService,
  // which accepts an unknown id.
  for (Error err : {store.GetProject(kCtx, "zz").error(), store.ReplaceProject(kCtx, Project("zz")),
                    store.UpdateProjectSpec(kCtx, "zz", "{}"), store.DeleteProject(kCtx, "zz")}) {
    EXPECT_TRUE(err.SameAs(ErrRecordNotFound())) << err.Message();
  }
  // The database's own checks stand: not an object, an empty id.
  ProjectRecord bad = Project("c");
  // An array is valid JSON, so the refusal comes from the type and not from the syntax.
  bad.spec_json = "[1]";
  EXPECT_TRUE(store.CreateProject(kCtx, bad));
  EXPECT_FALSE(Is(store.CreateProject(kCtx, Project(" ")), ErrRecordExists()));
}

TEST(StoreServices, InterruptionStopTimesOrderAndCascade) {
  auto opened = Store::Open(":memory:");
  PLUVO_ASSERT_OK(opened);
  Store& store = **opened;
  PLUVO_ASSERT_OK(store.CreateProject(kCtx, Project("p")));
  // A service of an unknown project must fail, but with an error distinct from the one for a
  // duplicate id.
  Error orphan = store.CreateService(kCtx, Service("s0", "missing", "starting"));
  EXPECT_TRUE(orphan && !Is(orphan, ErrRecordExists())) << orphan.Message();

  // Carries its own error text, to show that the interruption fills in an error only where there
  // is none.
  ServiceRecord failing = Service("s1", "p", "running");
  failing.error = "port in use";
  PLUVO_ASSERT_OK(store.CreateService(kCtx, failing));
  PLUVO_ASSERT_OK(store.CreateService(kCtx, Service("s2", "p", "starting")));
  PLUVO_ASSERT_OK(store.CreateService(kCtx, Service("s3", "p", "stopped")));
  EXPECT_TRUE(Is(store.CreateService(kCtx, Service("s3", "p", "stopped")), ErrRecordExists()));

  auto active = store.ActiveServices(kCtx);
  PLUVO_ASSERT_OK(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].id, "s1");

  // A zero stop time is written and read back as zero.
  auto stopped = store.GetService(kCtx, "s3");
  PLUVO_ASSERT_OK(stopped);
  EXPECT_TRUE(stopped->stopped_at.IsZero());
  PLUVO_ASSERT_OK(store.UpdateService(kCtx, *stopped));
  EXPECT_TRUE(store.GetService(kCtx, "s3")->stopped_at.IsZero());

  // Read in milliseconds, as the stored stop time is, so an interruption within the same
  // millisecond still passes the >= below.
  const int64_t before = Time::Now().UnixMilli();
  PLUVO_ASSERT_OK(store.MarkServicesInterrupted(kCtx));
  struct Want {
    const char* id;
    const char* state;
    const char* error;
  } wants[] = {{"s1", "interrupted", "port in use"},
               {"s2", "interrupted", "Runtime session ended before a clean stop"},
               {"s3", "stopped", ""}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    auto row = store.GetService(kCtx, w.id);
    PLUVO_ASSERT_OK(row);
    EXPECT_EQ(row->state, w.state);
    EXPECT_EQ(row->error, w.error);
    EXPECT_EQ(row->started_at, Time::FromUnixMilli(1767000001000));
    if (std::string(w.state) == "interrupted") {
      EXPECT_GE(row->stopped_at.UnixMilli(), before);
    }
  }
  EXPECT_THAT(store.ActiveServices(kCtx), IsOkAndHolds(testing::IsEmpty()));

  // Two rows with one stop time: the larger id first.
  for (const char* id : {"s1", "s2"}) {
    ServiceRecord row = *store.GetService(kCtx, id);
    // Overwrites the stop times set by the interruption, which could differ, to force a tie
    // between s1 and s2.
    row.stopped_at = Time::FromUnixMilli(1767000005000);
    PLUVO_ASSERT_OK(store.UpdateService(kCtx, row));
  }
  auto completed = store.CompletedServices(kCtx, "p");
  PLUVO_ASSERT_OK(completed);
  std::vector<std::string> order;
  for (const ServiceRecord& r : *completed) order.push_back(r.id);
  // The tie puts s2 before s1, and s3 comes last because its stop time is zero.
  EXPECT_EQ(order, (std::vector<std::string>{"s2", "s1", "s3"}));

  PLUVO_ASSERT_OK(store.CreateService(kCtx, Service("s4", "p", "running")));
  // Reports success although s4 is running; the lookup below shows that the row stayed.
  PLUVO_ASSERT_OK(store.DeleteCompletedService(kCtx, "s4"));
  PLUVO_ASSERT_OK(store.DeleteCompletedService(kCtx, "s3"));
  PLUVO_ASSERT_OK(store.DeleteCompletedService(kCtx, "never"));
  PLUVO_EXPECT_OK(store.GetService(kCtx, "s4"));
  EXPECT_TRUE(store.GetService(kCtx, "s3").error().SameAs(ErrRecordNotFound()));
  EXPECT_TRUE(
      store.UpdateService(kCtx, Service("never", "p", "running")).SameAs(ErrRecordNotFound()));

  PLUVO_ASSERT_OK(store.DeleteProject(kCtx, "p"));
  // s1 belonged to p and was never deleted itself, so its absence shows the cascade.
  EXPECT_TRUE(store.GetService(kCtx, "s1").error().SameAs(ErrRecordNotFound()));
}

}  // namespace
}  // namespace pluvo::runtime::store

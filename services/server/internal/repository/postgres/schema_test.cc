/*
 * Runs the PostgreSQL schema code against real databases and checks what it leaves behind in the
 * metadata row, the system catalogs and the backup directory. Most tests bring a database to a
 * known state, either the current schema through Ensure or an older one through
 * BuildPostgresVersion, then act on it and read the result back. The fixture shares one context,
 * database handle, configuration and backup path, and an empty backup directory is the sign that
 * no migration ran. The long case tables run each case in a transaction that ends in a deliberate
 * error, so one case's rows are gone before the next begins. Threads appear in the concurrency
 * test alone, where promises fix the order in which sessions reach the lock.
 */
#include "services/server/internal/repository/postgres/schema.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/postgres/test_support.h"

namespace pluvo::repository {
namespace {

using namespace std::chrono_literals;
using testing::BuildPostgresVersion;
using testing::PostgresConfigFor;

// A directory that cannot be opened gives the same empty list as one with no entries, so a check
// for "no backups" holds whether or not the backup directory was ever made. Names come in the
// order readdir gives them, without sorting; callers look at the size or at a single entry.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Without this skip an empty directory would count two entries, and one backup would look
      // like three.
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// What describe-database prints of a database at version.
std::string Described(int64_t version, bool initialized) {
  // The result is compared as a whole string with json::Marshal, so member order and the lack of
  // blanks are part of what is tested. With 14 steps registered, Described(0, false) gives
  // {"driver":"postgres","version":0,"target":14,"initialized":false}.
  return Sprintf(R"({"driver":"postgres","version":%d,"target":%d,"initialized":%s})", version,
                 kPostgresSchemaVersion, initialized ? "true" : "false");
}

// SqlColumns pairs each column name with the member it fills, which is how Select<Metadata> turns
// a row of SELECT * into this type. The zero defaults differ from the values the tests expect, a
// singleton of 1 and the current version, so a member that was not filled shows up as a failure.
struct Metadata {
  int64_t singleton = 0;
  int64_t version = 0;
  std::string baseline_digest;
  std::string structure_digest;
  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("singleton", &Metadata::singleton),
                           sqldb::Col("version", &Metadata::version),
                           sqldb::Col("baseline_digest", &Metadata::baseline_digest),
                           sqldb::Col("structure_digest", &Metadata::structure_digest));
  }
};

// The helpers work on the fixture's db_ handle. A test that needs a second session, or a database
// it may damage, opens its own with OpenPostgres.
class PostgresSchemaTest : public testing::PostgresRepositoryTest {
 protected:
  // The path is handed to the schema code by the tests themselves, so they know where to look for
  // archives and can tell a migration from a start that changed nothing.
  std::string Backups() { return dir_.path() + "/db/postgres-backups"; }

  // Returns the error instead of asserting on it, because some tests expect a refusal and compare
  // its message.
  Error Ensure() { return EnsurePostgresSchema(ctx_, *db_, cfg_, Backups()); }

  // A failed read is recorded as a test failure and gives an empty list. Callers therefore assert
  // a size of one before they touch rows[0], which also catches a missing or doubled row.
  std::vector<Metadata> ReadMetadata() {
    auto rows = db_->Select<Metadata>(ctx_, "SELECT * FROM pluvo_schema_metadata");
    PLUVO_EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<Metadata>{};
  }

  // Upgrades the database to the current version; rows_sql reads the same before and after.
  void UpgradeKeeps(const std::string& rows_sql) {
    // The first read has to come before Ensure, since it is the only record of the old rows. The
    // query must give one text value in a fixed order, hence the ORDER BY inside the callers'
    // string_agg. An ASSERT here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto before = db_->Get<std::string>(ctx_, rows_sql);
    PLUVO_ASSERT_OK(before);
    PLUVO_ASSERT_OK(Ensure());
    std::vector<Metadata> rows = ReadMetadata();
    ASSERT_EQ(rows.size(), 1u);
    // Without the version check, an Ensure that did nothing would pass, as the rows would
    // trivially read the same before and after.
    EXPECT_EQ(rows[0].version, kPostgresSchemaVersion);
    auto kept = db_->Get<std::string>(ctx_, rows_sql);
    PLUVO_ASSERT_OK(kept);
    EXPECT_EQ(*kept, *before);
  }

  // Counts pg_class entries, so indexes and sequences add to the number as well as tables. A
  // failed query gives -1, which no real count can equal.
  int64_t Relations() {
    auto n = Count(
        "SELECT COUNT(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = 'quorvel_pluvo'");
    PLUVO_EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }
};

// Needs no database: it reads the statement lists through PostgresBaselineAt and checks their
// sizes and digests. A statement added to or taken from an already released step fails here.
TEST(PostgresBaselineTest, StatementFilesHaveTheirReleasedShape) {
  // The statements each version adds, as released; a new step adds its count here.
  const int64_t want[] = {353, 2, 2, 2, 7, 1, 1, 1, 2, 2, 10, 1, 2, 1};
  // This has to be an assertion that stops the test, because the loop below indexes want by
  // version. If a step were registered without its count, want[v - 1] would read past the end of
  // the array.
  ASSERT_EQ(static_cast<int64_t>(std::size(want)), kPostgresSchemaVersion);
  size_t previous = 0;
  std::string previous_digest;
  for (int64_t v = 1; v <= kPostgresSchemaVersion; ++v) {
    auto baseline = PostgresBaselineAt(v);
    PLUVO_ASSERT_OK(baseline);
    // Each baseline holds the statements of all versions up to v, so a step's own count is the
    // growth since the previous one. Version 1 gives 353 - 0, version 2 gives 355 - 353 = 2, and
    // version 5 gives 366 - 359 = 7. A list that shrank would wrap in size_t and turn negative in
    // the cast, which matches no entry.
    EXPECT_EQ(static_cast<int64_t>(baseline->statements.size() - previous), want[v - 1]) << v;
    EXPECT_EQ(baseline->digest.size(), 64u);
    // Neighbouring versions are compared, and the first one against the empty string. Two equal
    // digests in a row would leave the recorded digest unable to tell those versions apart.
    EXPECT_NE(baseline->digest, previous_digest);
    previous = baseline->statements.size();
    previous_digest = baseline->digest;
  }
  // Covers both ends of the valid range 1 to 14: zero, the first number past the end, here 15, and
  // a negative one. Each must come back as an error before anything indexes the step list with it.
  for (int64_t v : {int64_t{0}, kPostgresSchemaVersion + 1, int64_t{-1}}) {
    auto baseline = PostgresBaselineAt(v);
    ASSERT_FALSE(baseline.ok());
    EXPECT_EQ(baseline.error().Message(), "unsupported PostgreSQL version");
  }
  // A default-constructed inspection already describes an empty database: version 0, not
  // initialized, yet with the current target filled in.
  PostgresInspection fresh;
  EXPECT_EQ(json::Marshal(fresh), Described(0, false));
}

// Follows an empty database through inspection, a first start, a second start and inspection
// again. Inspecting an empty database has to succeed and report version 0, since it is a normal
// state and not an error.
TEST_F(PostgresSchemaTest, CreatesTheCurrentSchemaOnceAndASecondStartChangesNothing) {
  PostgresInspection before;
  PLUVO_ASSERT_OK(InspectPostgres(ctx_, cfg_, &before));
  EXPECT_EQ(before.version, 0);
  EXPECT_FALSE(before.initialized);

  PLUVO_ASSERT_OK(Ensure());
  auto target = PostgresBaselineAt(kPostgresSchemaVersion);
  PLUVO_ASSERT_OK(target);
  std::vector<Metadata> rows = ReadMetadata();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].singleton, 1);
  EXPECT_EQ(rows[0].version, kPostgresSchemaVersion);
  EXPECT_EQ(rows[0].baseline_digest, target->digest);
  // The two digests in the metadata row have different sources. The baseline digest belongs to the
  // statement files, while the structure digest is measured from the live database; measuring it
  // again here shows that the recorded one describes the finished schema.
  auto measured = PostgresStructureDigest(ctx_, *db_);
  PLUVO_ASSERT_OK(measured);
  EXPECT_EQ(rows[0].structure_digest, *measured);

  auto tables = Count("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'quorvel_pluvo'");
  auto functions = Count(
      "SELECT COUNT(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE n.nspname = 'quorvel_pluvo'");
  // PostgreSQL implements foreign keys with triggers of its own. The tgisinternal filter leaves
  // those out, so the count covers just the triggers the schema declares and does not move when a
  // foreign key is added.
  auto triggers = Count(
      "SELECT COUNT(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN "
      "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'quorvel_pluvo' "
      "AND NOT t.tgisinternal");
  ASSERT_TRUE(tables.ok() && functions.ok() && triggers.ok());
  EXPECT_EQ(*tables, 90);     // 89 tables and the metadata table
  EXPECT_EQ(*functions, 11);  // three JSON helpers, the snapshot check, seven trigger functions
  EXPECT_EQ(*triggers, 7);

  // Taken before the second start, so that any table, index or sequence the second start adds or
  // drops changes the count. The structure digest below covers changes that keep the count the
  // same, such as an altered default.
  int64_t relations = Relations();
  PLUVO_ASSERT_OK(Ensure());
  EXPECT_EQ(Relations(), relations);
  std::vector<Metadata> again = ReadMetadata();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].structure_digest, rows[0].structure_digest);
  EXPECT_TRUE(ListDir(Backups()).empty());  // nothing was migrated

  PostgresInspection after;
  PLUVO_ASSERT_OK(InspectPostgres(ctx_, cfg_, &after));
  EXPECT_EQ(json::Marshal(after), Described(kPostgresSchemaVersion, true));
}

// A schema that holds a table but no metadata must be refused, not filled in. The message is the
// same from the start and from the inspection, with no prefix on the latter, unlike the cases of
// the next test.
TEST_F(PostgresSchemaTest, RefusesAStrayTableAndCreatesNothing) {
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE SCHEMA quorvel_pluvo").error());
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "CREATE TABLE quorvel_pluvo.stray (id bigint)").error());
  Error err = Ensure();
  EXPECT_EQ(err.Message(), "unrecognized PostgreSQL structure; original data preserved");
  // The stray table has no key and no index, so it is exactly one pg_class entry. Any other count
  // means the refused start created something or dropped the table.
  EXPECT_EQ(Relations(), 1);

  PostgresInspection inspection;
  err = InspectPostgres(ctx_, cfg_, &inspection);
  EXPECT_EQ(err.Message(), "unrecognized PostgreSQL structure; original data preserved");
  EXPECT_FALSE(inspection.initialized);
}

// Each case starts from a complete, valid schema and spoils one thing. The changes are committed
// and not undone, so every case gets a database of its own.
TEST_F(PostgresSchemaTest, RefusesAChangedStructureOrMetadata) {
  struct Case {
    std::string name;
    std::string change;
    std::string want;
  };
  // Three kinds of damage lead to three messages. The first two cases alter the structure and
  // leave the metadata alone, so only a fresh measurement can find them. A recorded version of 15
  // gives the same text as PostgresBaselineAt(15). For the baseline digest, md5('x') is 32
  // characters long where a real one has 64, so it cannot match; a deleted row gives the same
  // message as a wrong digest.
  const std::vector<Case> cases = {
      {"index dropped by hand", "DROP INDEX quorvel_pluvo.packs_source_idx",
       "unsupported PostgreSQL structure; original data preserved"},
      {"column default changed",
       "ALTER TABLE quorvel_pluvo.projects ALTER COLUMN category SET DEFAULT 'other'",
       "unsupported PostgreSQL structure; original data preserved"},
      {"a later version",
       Sprintf("UPDATE quorvel_pluvo.pluvo_schema_metadata SET version = %d",
               kPostgresSchemaVersion + 1),
       "unsupported PostgreSQL version"},
      {"baseline digest changed",
       "UPDATE quorvel_pluvo.pluvo_schema_metadata SET baseline_digest = md5('x')",
       "unsupported PostgreSQL baseline or version; original data preserved"},
      {"metadata row missing", "DELETE FROM quorvel_pluvo.pluvo_schema_metadata",
       "unsupported PostgreSQL baseline or version; original data preserved"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto url = pg_->CreateSibling(std::to_string(n++));
    PLUVO_ASSERT_OK(url);
    config::DatabaseConfig cfg = PostgresConfigFor(*url);
    auto db = OpenPostgres(ctx_, cfg);
    PLUVO_ASSERT_OK(db);
    // The first start must succeed, or the refusal further down could come from a broken setup and
    // not from the change. All cases share one backup directory, so the single check after the
    // loop covers every refusal.
    PLUVO_ASSERT_OK(EnsurePostgresSchema(ctx_, **db, cfg, Backups())) << c.name;
    PLUVO_ASSERT_OK((*db)->Exec(ctx_, c.change).error()) << c.name;
    EXPECT_EQ(EnsurePostgresSchema(ctx_, **db, cfg, Backups()).Message(), c.want) << c.name;
    PostgresInspection inspection;
    EXPECT_EQ(InspectPostgres(ctx_, cfg, &inspection).Message(),
              std::string("PostgreSQL inspection: ") + c.want)
        << c.name;
    // The inspection is filled in even though the call returns an error. It counts as initialized
    // in all five cases, also when the metadata row is deleted, because the metadata table is
    // still there; the stray table of the previous test reports false.
    EXPECT_TRUE(inspection.initialized) << c.name;
    PLUVO_EXPECT_OK((*db)->Close());
  }
  EXPECT_TRUE(ListDir(Backups()).empty());
}

// Takes a version 3 database with one project through the whole upgrade: inspection first, then
// the start, then the metadata, the archive on disk and the data itself.
TEST_F(PostgresSchemaTest, MigratesAnOlderVersionBehindAVerifiedBackup) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 3));
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                            "VALUES ('p1', 'Pilot', 'p1', now(), now())")
                      .error());
  PostgresInspection older;
  PLUVO_ASSERT_OK(InspectPostgres(ctx_, cfg_, &older));
  // Inspection reports the old version as it is and does not refuse it. It must not migrate
  // either, or the start below would find nothing to do and leave no backup.
  EXPECT_EQ(older.version, 3);

  PLUVO_ASSERT_OK(Ensure());
  std::vector<Metadata> rows = ReadMetadata();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, kPostgresSchemaVersion);
  auto target = PostgresBaselineAt(kPostgresSchemaVersion);
  PLUVO_ASSERT_OK(target);
  EXPECT_EQ(rows[0].baseline_digest, target->digest);

  std::vector<std::string> dirs = ListDir(Backups());
  ASSERT_EQ(dirs.size(), 1u);
  // Searching backwards from position 0 can only match at the very start, so rfind gives 0 for a
  // name beginning with "v3-v14-" and npos otherwise. The rest of the name varies and is left
  // unchecked.
  EXPECT_EQ(dirs[0].rfind(Sprintf("v3-v%d-", kPostgresSchemaVersion), 0), 0u) << dirs[0];
  struct stat st;
  ASSERT_EQ(::stat((Backups() + "/" + dirs[0]).c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field. The directory must be open
  // to its owner alone, and the dump below readable and writable by its owner alone, since it is
  // taken from a database with user data in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Backups() + "/" + dirs[0] + "/before.dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);

  // The data survived, and the statements of every later version ran.
  auto name = db_->Get<std::string>(ctx_, "SELECT name FROM projects WHERE id = 'p1'");
  PLUVO_ASSERT_OK(name);
  EXPECT_EQ(*name, "Pilot");
  // The version number alone could be written without the steps having run. Counting a column that
  // later versions add shows that their statements took effect.
  auto columns = Count(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = 'quorvel_pluvo' "
      "AND column_name = 'owner_account_id'");
  PLUVO_ASSERT_OK(columns);
  EXPECT_EQ(*columns, 7);  // six tables gained it; the account preferences start with it
}

// Stores a document at version 7 and upgrades. The row must come through unchanged, and the new
// index must exist with its exact column list.
TEST_F(PostgresSchemaTest, VersionSevenKeepsItsDocumentsAndGainsTheListingIndex) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 7));
  const std::string snapshot =
      R"({"format":"quorvel-document","schemaVersion":3,"document":{"id":"d1","version":2}})";
  // The rows go in parent first: project, document, contents. The explicit std::string on the
  // plain literals gives all elements of the braced list one type, which the range-for needs; the
  // last one is a std::string already through the concatenation. The snapshot names id d1 and
  // version 2, the same as its row, because the table's check compares them.
  for (const std::string& sql : {
           std::string("INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                       "VALUES ('p1', 'Pilot', 'p1', now(), now())"),
           std::string("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                       "observation_status, observed_at) VALUES ('p1', 'd1', 'd1.md', 'h', "
                       "'present', now())"),
           "INSERT INTO document_contents (project_id, document_id, version, sort_order, "
           "snapshot_json, created_at, updated_at) VALUES ('p1', 'd1', 2, 5, '" +
               snapshot + "', now(), now())",
       }) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_, sql).error()) << sql;
  }

  PLUVO_ASSERT_OK(Ensure());
  std::vector<Metadata> rows = ReadMetadata();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, kPostgresSchemaVersion);
  // Joining the columns into one text lets a single comparison cover them all. In SQL a null
  // operand makes the whole concatenation null, so a value lost in the upgrade cannot go
  // unnoticed.
  auto kept = db_->Get<std::string>(
      ctx_,
      "SELECT document_id || ':' || version || ':' || sort_order || ':' || snapshot_json FROM "
      "document_contents WHERE project_id = 'p1'");
  PLUVO_ASSERT_OK(kept);
  EXPECT_EQ(*kept, "d1:2:5:" + snapshot);
  auto index = db_->Get<std::string>(
      ctx_,
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'quorvel_pluvo' AND indexname = "
      "'document_contents_listing_idx'");
  PLUVO_ASSERT_OK(index);
  // The column order is part of the check: a btree on the same columns in another order would not
  // serve a listing by project and sort order. Matching from the table name on leaves out the
  // start of indexdef, which may qualify the table with its schema.
  EXPECT_NE(index->find("document_contents USING btree (project_id, sort_order, document_id, "
                        "version, created_at, updated_at)"),
            std::string::npos)
      << *index;
}

// The two sections differ in title, status and line, and s2 was updated a day after it was
// created, so a migration that swapped, reset or restamped rows would change the joined text.
TEST_F(PostgresSchemaTest, VersionEightKeepsItsSectionsAndTheirIndexGainsTheStatus) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 8));
  for (const std::string& sql : {
           std::string("INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                       "VALUES ('p1', 'Pilot', 'p1', now(), now())"),
           std::string("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                       "observation_status, observed_at) VALUES ('p1', 'd1', 'd1.md', 'h', "
                       "'present', now())"),
           std::string("INSERT INTO document_sections (project_id, section_id, document_id, "
                       "title, status, line_start, created_at, updated_at) VALUES "
                       "('p1', 's1', 'd1', 'One', 'active', 2, '2026-01-02T03:04:05Z', "
                       "'2026-01-02T03:04:05Z'), ('p1', 's2', 'd1', 'Two', 'missing', 4, "
                       "'2026-01-02T03:04:05Z', '2026-01-03T03:04:05Z')"),
       }) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_, sql).error()) << sql;
  }
  const std::string rows_sql =
      "SELECT string_agg(section_id || ':' || document_id || ':' || title || ':' || status || "
      "':' || line_start || ':' || updated_at::text, '|' ORDER BY section_id) FROM "
      "document_sections WHERE project_id = 'p1'";
  ASSERT_NO_FATAL_FAILURE(UpgradeKeeps(rows_sql));
  auto index = db_->Get<std::string>(
      ctx_,
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'quorvel_pluvo' AND indexname = "
      "'document_sections_project_document_idx'");
  PLUVO_ASSERT_OK(index);
  // The name alone would not tell whether status is part of the index, so the definition is read.
  // Status comes last, which keeps project and document usable as a leading prefix.
  EXPECT_NE(index->find("document_sections USING btree (project_id, document_id, status)"),
            std::string::npos)
      << *index;
}

// Checks three things in turn: that the section history survives the upgrade, that the planner
// uses the new index for a delete by project and document, and that deleting one document takes
// its own history and no other.
TEST_F(PostgresSchemaTest, VersionThirteenKeepsItsSectionHistoryAndADeleteReadsOnlyItsOwn) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 13));
  // 200 documents of ten versions each in one project, and a document of the same id in
  // another, so that only both key columns find one document's history.
  for (const std::string& sql : {
           // Rows 1 to 2000 go to p1 and are spread by n % 200 + 1: n = 1 lands on d2, n = 199 on
           // d200 and n = 200 on d1, so each of the 200 documents gets ten. Rows 2001 to 2010 all
           // go to d1 of p2. The documents are inserted first because the history refers to them.
           std::string("INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                       "VALUES ('p1', 'Pilot', 'p1', now(), now()), ('p2', 'Other', 'p2', "
                       "now(), now())"),
           std::string("INSERT INTO documents (project_id, id, relative_path, content_hash, "
                       "observation_status, observed_at) SELECT 'p1', 'd' || n, 'd' || n || "
                       "'.md', 'h', 'present', now() FROM generate_series(1, 200) n UNION ALL "
                       "SELECT 'p2', 'd1', 'd1.md', 'h', 'present', now()"),
           std::string("INSERT INTO document_section_versions (id, project_id, document_id, "
                       "section_id, section_markdown, content_hash, created_at) SELECT 'v' || "
                       "n, CASE WHEN n > 2000 THEN 'p2' ELSE 'p1' END, 'd' || (CASE WHEN n > "
                       "2000 THEN 1 ELSE n % 200 + 1 END), 's' || n % 7, '## S', 'h' || n, "
                       "'2026-01-02T03:04:05Z' FROM generate_series(1, 2010) n"),
       }) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_, sql).error()) << sql;
  }
  const std::string rows_sql =
      "SELECT string_agg(id || ':' || project_id || ':' || document_id || ':' || section_id, "
      "'|' ORDER BY id) FROM document_section_versions";
  ASSERT_NO_FATAL_FAILURE(UpgradeKeeps(rows_sql));
  auto index = db_->Get<std::string>(
      ctx_,
      "SELECT indexdef FROM pg_indexes WHERE schemaname = 'quorvel_pluvo' AND indexname = "
      "'document_section_versions_project_document_idx'");
  PLUVO_ASSERT_OK(index);
  EXPECT_NE(index->find("document_section_versions USING btree (project_id, document_id)"),
            std::string::npos)
      << *index;

  // The statement the cascade of a document delete runs on the history.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "ANALYZE document_section_versions").error());
  // ANALYZE has just given the planner real row counts; without them its choice would rest on
  // default estimates. The delete asked about matches 10 of 2010 rows, few enough for an index to
  // pay off. EXPLAIN without ANALYZE plans the statement and does not run it, so d7 keeps its
  // history and the counts further down still hold.
  std::string plan;
  PLUVO_ASSERT_OK(db_->ForEach(ctx_,
                               "EXPLAIN DELETE FROM ONLY document_section_versions WHERE 'p1' = "
                               "project_id AND 'd7' = document_id",
                               [&](const sqldb::Row& row) -> Error {
                                 std::string line;
                                 PLUVO_TRY(row.Scan(&line));
                                 // EXPLAIN returns its plan as one row per line, so the lines are
                                 // collected before the search for the index name.
                                 plan += line + "\n";
                                 return Error();
                               }));
  EXPECT_NE(plan.find("document_section_versions_project_document_idx"), std::string::npos) << plan;

  // Deletes the document and leaves its history to the cascade. The numbers read afterwards are
  // the total, what is left of p1's d1, and what p2 holds: 2010 - 10 = 2000, 0 and 10. The last
  // one would drop if the cascade matched on the document id alone.
  PLUVO_ASSERT_OK(
      db_->Exec(ctx_, "DELETE FROM documents WHERE project_id = 'p1' AND id = 'd1'").error());
  auto left = db_->Get<std::string>(
      ctx_,
      "SELECT COUNT(*) || ' ' || COUNT(*) FILTER (WHERE project_id = 'p1' AND document_id = "
      "'d1') || ' ' || COUNT(*) FILTER (WHERE project_id = 'p2') FROM document_section_versions");
  PLUVO_ASSERT_OK(left);
  EXPECT_EQ(*left, "2000 0 10");
}

// The snapshot check as version 9 wrote it, taken from its statement file.
std::string VersionNineSnapshotCheck() {
  // Walks the statements up to version 9, oldest first, and lets a later match overwrite an
  // earlier one, so the newest definition wins. A statement under the same name that does not add
  // the constraint is passed over. A failed lookup or no match gives an empty string, which the
  // caller has to check for.
  auto nine = PostgresBaselineAt(9);
  if (!nine.ok()) return "";
  std::string check;
  for (const SchemaObject& o : nine->statements) {
    if (o.name != "document_contents_check") continue;
    const std::string added = "ADD CONSTRAINT \"document_contents_check\" CHECK ";
    size_t at = o.sql.find(added);
    if (at != std::string::npos) check = o.sql.substr(at + added.size());
  }
  return check;
}

// Starts from rows accepted under the old check and upgrades. Replacing a check makes PostgreSQL
// validate the stored rows against the new one, so a stricter check would fail the migration for
// data that was fine before.
TEST_F(PostgresSchemaTest, VersionNineKeepsItsDocumentsAndTheirCheckParsesEachSnapshotOnce) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 9));
  // Rows the check of version 9 let in, odd ones too: a quoted schema version, a version
  // given as true.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"d1",
       R"({"format":"quorvel-document","schemaVersion":3,"document":{"id":"d1","version":2}})"},
      {"d2",
       R"({"schemaVersion":"1","document":{"version":true,"id":"d2"},"format":"quorvel-document"})"},
  };
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                            "VALUES ('p1', 'Pilot', 'p1', now(), now())")
                      .error());
  // Values are bound as parameters, so the snapshots need no quoting. The row version must agree
  // with what each snapshot names: 2 for d1, and 1 for d2, whose version true reads as 1.
  for (const auto& [id, snapshot] : stored) {
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO documents (project_id, id, relative_path, content_hash, "
                              "observation_status, observed_at) VALUES ('p1', ?, '', 'h', "
                              "'present', now())",
                              id)
                        .error());
    PLUVO_ASSERT_OK(db_->Exec(ctx_,
                              "INSERT INTO document_contents (project_id, document_id, version, "
                              "sort_order, snapshot_json, created_at, updated_at) VALUES ('p1', ?, "
                              "?, 0, ?, now(), now())",
                              id, id == "d1" ? 2 : 1, snapshot)
                        .error());
  }
  const std::string rows_sql =
      "SELECT string_agg(document_id || ':' || version || ':' || snapshot_json, '|' ORDER BY "
      "document_id) FROM document_contents";
  ASSERT_NO_FATAL_FAILURE(UpgradeKeeps(rows_sql));
  auto check =
      db_->Get<std::string>(ctx_,
                            "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = "
                            "'document_contents_check'");
  PLUVO_ASSERT_OK(check);
  // A check constraint passes on null as well as on true. IS TRUE closes that gap: a snapshot for
  // which the function gives null is kept out.
  EXPECT_EQ(*check,
            "CHECK ((pluvo_document_snapshot_fits(snapshot_json, document_id, version) IS TRUE))");
}

// The one-parse check of version 10 lets in and keeps out exactly the snapshots the check of
// version 9 did, failing with the same error where that one failed.
TEST_F(PostgresSchemaTest, SnapshotCheckDecidesAsTheCheckOfVersionNine) {
  // The table carries the current check, while the old one is run as a plain expression in a
  // SELECT. Both get the same input and are compared with the same expected state, so the cases
  // also document what the old check decided.
  PLUVO_ASSERT_OK(Ensure());
  const std::string old_check = VersionNineSnapshotCheck();
  // Stops here if the old expression was not found. With an empty one, each case would fail on
  // malformed SQL and hide the real cause.
  ASSERT_NE(old_check.find("pluvo_json_valid"), std::string::npos) << old_check;
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                            "VALUES ('p1', 'Pilot', 'p1', now(), now())")
                      .error());
  // Twenty nines; the largest bigint is 9223372036854775807, with nineteen digits. Converting this
  // text to bigint fails with state 22003.
  const std::string big = "99999999999999999999";  // past bigint
  // The defaults are those of an accepted snapshot for d1 at version 1, so such a case gives just
  // a name and a text. A case that expects an error has to spell out id and version to reach
  // want_state by position.
  struct Case {
    std::string name;
    std::string snapshot;
    std::string document_id = "d1";
    int64_t version = 1;
    std::string want_state = "";  // empty: let in; 23514: kept out; else that error
  };
  // The arguments are pasted in as raw JSON, so a string must bring its own quotes: R"("d1")" is a
  // string and 7 a number. That is what lets the cases put true, null or an object in the same
  // place.
  auto doc = [](const std::string& format, const std::string& schema, const std::string& id,
                const std::string& version) {
    return R"({"format":)" + format + R"(,"schemaVersion":)" + schema + R"(,"document":{"id":)" +
           id + R"(,"version":)" + version + "}}";
  };
  const std::string format = R"("quorvel-document")";
  // The pairs of cases past bigint pin down the order of evaluation. A wrong format is false and
  // settles the answer before the number is converted, so the result is 23514. A missing format is
  // null, which does not settle an AND, so the conversion still runs and fails with 22003.
  // Likewise another document id hides a document version past bigint. A rewrite that evaluates
  // the terms in another order would change these states even if it accepted the same snapshots.
  const std::vector<Case> cases = {
      {"schema version 3", doc(format, "3", R"("d1")", "1")},
      {"schema version 1", doc(format, "1", R"("d1")", "1")},
      {"schema version 2", doc(format, "2", R"("d1")", "1")},
      {"schema version 4", doc(format, "4", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version 0", doc(format, "0", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version -1", doc(format, "-1", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version as text", doc(format, R"("3")", R"("d1")", "1")},
      {"schema version with leading zeros", doc(format, R"("002")", R"("d1")", "1")},
      {"schema version with a plus", doc(format, R"("+3")", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version with a blank", doc(format, R"(" 3")", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version 3.0", doc(format, "3.0", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version true reads as 1", doc(format, "true", R"("d1")", "1")},
      {"schema version false reads as 0", doc(format, "false", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version null", doc(format, "null", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version an object", doc(format, R"({"v":3})", R"("d1")", "1"), "d1", 1, "23514"},
      {"schema version past bigint", doc(format, big, R"("d1")", "1"), "d1", 1, "22003"},
      {"schema version past bigint behind a wrong format", doc(R"("other")", big, R"("d1")", "1"),
       "d1", 1, "23514"},
      {"schema version past bigint behind a missing format",
       R"({"schemaVersion":)" + big + R"(,"document":{"id":"d1","version":1}})", "d1", 1, "22003"},
      {"format of another case", doc(R"("Quorvel-document")", "3", R"("d1")", "1"), "d1", 1,
       "23514"},
      {"format true", doc("true", "3", R"("d1")", "1"), "d1", 1, "23514"},
      {"format missing", R"({"schemaVersion":3,"document":{"id":"d1","version":1}})", "d1", 1,
       "23514"},
      {"the last of two formats counts",
       R"({"format":"x","format":"quorvel-document","schemaVersion":3,)"
       R"("document":{"id":"d1","version":1}})"},
      {"the first of two formats does not",
       R"({"format":"quorvel-document","format":"x","schemaVersion":3,)"
       R"("document":{"id":"d1","version":1}})",
       "d1", 1, "23514"},
      {"another document id", doc(format, "3", R"("d2")", "1"), "d1", 1, "23514"},
      {"document id of another case", doc(format, "3", R"("D1")", "1"), "d1", 1, "23514"},
      {"numeric document id", doc(format, "3", "7", "1"), "7"},
      {"document id true reads as 1", doc(format, "3", "true", "1"), "1"},
      {"document id with an escape", doc(format, "3", R"("d\u0031")", "1")},
      {"document id missing",
       R"({"format":"quorvel-document","schemaVersion":3,)"
       R"("document":{"version":1}})",
       "d1", 1, "23514"},
      {"document version 2 against 1", doc(format, "3", R"("d1")", "2"), "d1", 1, "23514"},
      {"document version 2", doc(format, "3", R"("d1")", "2"), "d1", 2},
      {"document version as text", doc(format, "3", R"("d1")", R"("1")")},
      {"document version true reads as 1", doc(format, "3", R"("d1")", "true")},
      {"document version 1.0", doc(format, "3", R"("d1")", "1.0"), "d1", 1, "23514"},
      {"document version past bigint", doc(format, "3", R"("d1")", big), "d1", 1, "22003"},
      {"document version past bigint behind another id", doc(format, "3", R"("d2")", big), "d1", 1,
       "23514"},
      {"document as a list", R"({"format":"quorvel-document","schemaVersion":3,"document":[1]})",
       "d1", 1, "23514"},
      {"unknown members beside", R"({"format":"quorvel-document","x":[1,{"y":null}],)"
                                 R"("schemaVersion":3,"document":{"id":"d1","version":1,)"
                                 R"("title":"标题"}})"},
      {"blanks around", " \n" + doc(format, "3", R"("d1")", "1") + "\t "},
      {"not JSON", "{not json", "d1", 1, "23514"},
      {"empty text", "", "d1", 1, "23514"},
      {"trailing text", doc(format, "3", R"("d1")", "1") + " x", "d1", 1, "23514"},
      {"a list", "[1,2]", "d1", 1, "23514"},
      {"a string", R"("quorvel-document")", "d1", 1, "23514"},
      {"JSON null", "null", "d1", 1, "23514"},
      {"a lone low surrogate", R"({"format":"\udc00"})", "d1", 1, "23514"},
      {"an escaped NUL fails as it did", R"({"format":"quorvel-document\u0000"})", "d1", 1,
       "22P05"},
  };
  // Puts the old check over a one-row subquery whose columns carry the names the expression refers
  // to, so it runs unchanged without a table. The casts give the untyped parameters their types.
  // They are bound by position: snapshot, document id, version.
  const std::string old_sql = "SELECT " + old_check +
                              " FROM (SELECT ?::text COLLATE \"C\" AS snapshot_json, ?::text "
                              "COLLATE \"C\" AS document_id, ?::bigint AS version) AS given";
  // Returned on purpose from each transaction to make it roll back. Without that, the second case
  // would insert project p1's document d1 again on top of the first. Testing for this very error
  // afterwards tells the planned rollback from a real failure.
  const Error rollback = Sentinel("roll back the case");
  for (const Case& c : cases) {
    // Version 9's answer: true, false or an error.
    std::string old_state;
    // The old check gets a transaction of its own, because an error such as 22003 aborts a
    // PostgreSQL transaction and the insert below could not run in it.
    Error err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
      auto fits = tx.Get<bool>(ctx_, old_sql, c.snapshot, c.document_id, c.version);
      // Folds three outcomes into the notation of want_state: an error gives its SQLSTATE, true
      // gives the empty string and false gives 23514, the state a table check reports when it
      // refuses a row.
      old_state = !fits.ok() ? sqldb::SQLState(fits.error()) : *fits ? "" : "23514";
      return rollback;
    });
    EXPECT_TRUE(Is(err, rollback)) << c.name << ": " << err.Message();
    EXPECT_EQ(old_state, c.want_state) << c.name << " (version 9)";

    // A failure to insert the document leaves through PLUVO_TRY with its own error, so it fails
    // the rollback test below and cannot pass for the check's answer. The error of the second
    // insert is kept and compared instead, since many cases expect one.
    err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
      PLUVO_TRY(tx.Exec(ctx_,
                        "INSERT INTO documents (project_id, id, relative_path, content_hash, "
                        "observation_status, observed_at) VALUES ('p1', ?, '', 'h', 'present', "
                        "now())",
                        c.document_id)
                    .error());
      Error got = tx.Exec(ctx_,
                          "INSERT INTO document_contents (project_id, document_id, version, "
                          "snapshot_json, created_at, updated_at) VALUES ('p1', ?, ?, ?, now(), "
                          "now())",
                          c.document_id, c.version, c.snapshot)
                      .error();
      EXPECT_EQ(got ? sqldb::SQLState(got) : "", c.want_state) << c.name << ": " << got.Message();
      // Other checks report 23514 too, so the constraint's name must appear in the message to show
      // that this one refused the row.
      if (got && c.want_state == "23514") {
        EXPECT_NE(got.Message().find("document_contents_check"), std::string::npos)
            << c.name << ": " << got.Message();
      }
      // Runs only after an accepted insert, as a refused one has aborted the transaction. The
      // UPDATE needs no WHERE because the case's row is the only one in the table. A row at
      // version 1 moves to 2 while its snapshot still says 1, and must be refused.
      if (!got && c.want_state.empty()) {
        // A rewrite is checked as well: here to a version the snapshot does not name.
        Error rewritten =
            tx.Exec(ctx_, "UPDATE document_contents SET version = version + 1").error();
        EXPECT_EQ(sqldb::SQLState(rewritten), "23514") << c.name << ": " << rewritten.Message();
      }
      return rollback;
    });
    EXPECT_TRUE(Is(err, rollback)) << c.name << ": " << err.Message();
  }
}

// Makes a migration fail at its last statement and checks that the database is still a valid
// version 3 while the archive made beforehand stays on disk.
TEST_F(PostgresSchemaTest, FailedMigrationKeepsTheVersionAndTheArchive) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 3));
  auto v4 = PostgresBaselineAt(4);
  auto v3 = PostgresBaselineAt(3);
  ASSERT_TRUE(v4.ok() && v3.ok());
  // The list of version 4 begins with that of version 3, so skipping as many entries as version 3
  // has leaves the two that the step adds. The broken one goes last to make three, so there is
  // real work to undo when it fails.
  std::vector<SchemaObject> statements(v4->statements.begin() + v3->statements.size(),
                                       v4->statements.end());
  statements.push_back({"broken", "ALTER TABLE no_such_table ADD COLUMN x text"});
  ASSERT_EQ(statements.size(), 3u);
  // The lock is taken in the same transaction that migrates, so both end together. At read
  // committed each statement takes a fresh snapshot, so whatever runs after a wait for the lock
  // sees what the former holder committed.
  Error err = db_->Transaction(ctx_,
                               [&](sqldb::Handle& tx) -> Error {
                                 PLUVO_TRY(tx.Exec(ctx_, kPostgresAdvisoryLockSQL).error());
                                 return internal::MigratePostgresWith(ctx_, tx, cfg_, Backups(), 3,
                                                                      statements, "unused");
                               },
                               {.isolation = sqldb::Isolation::kReadCommitted});
  // The 14 is written out here and not taken from kPostgresSchemaVersion, so look at this line
  // when adding a step. What follows the prefix is the path of the archive, which the test cuts
  // out and looks up.
  const std::string prefix = "PostgreSQL v3 to v14 migration failed; backup retained at ";
  ASSERT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  std::string archive = err.Message().substr(prefix.size());
  struct stat st;
  EXPECT_EQ(::stat(archive.c_str(), &st), 0) << archive;

  // Reading version 3 back without an error shows that structure and metadata still agree, so the
  // two statements that did succeed were rolled back with the broken one.
  auto version = ValidateKnownPostgresSchema(ctx_, *db_);
  PLUVO_ASSERT_OK(version);
  EXPECT_EQ(*version, 3);
  auto columns = Count(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = 'quorvel_pluvo' "
      "AND table_name = 'agent_sessions' AND column_name = 'owner_account_id'");
  PLUVO_ASSERT_OK(columns);
  EXPECT_EQ(*columns, 0);
}

// Two starts meet an old database at the same moment. Both must succeed, one by migrating and the
// other by finding the work done once it gets the lock.
TEST_F(PostgresSchemaTest, ConcurrentStartsWaitOnTheAdvisoryLockAndMigrateOnce) {
  PLUVO_ASSERT_OK(BuildPostgresVersion(ctx_, *db_, 3));
  // A third session holds the lock, so both starts queue behind it.
  std::promise<void> release;
  // Both promises are declared before the thread that uses them. Locals are destroyed in reverse
  // order and a jthread joins in its destructor, so the thread ends before they go away.
  std::promise<void> held;
  std::jthread holder([&] {
    auto db = OpenPostgres(ctx_, cfg_);
    PLUVO_ASSERT_OK(db);
    Error err = (*db)->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
      PLUVO_TRY(tx.Exec(ctx_, kPostgresAdvisoryLockSQL).error());
      // Signals after the lock is granted and not before, so the starts below cannot slip in
      // first. The wait that follows keeps the transaction, and the lock with it, open until the
      // main thread releases it.
      held.set_value();
      release.get_future().wait();
      return Error();
    });
    PLUVO_EXPECT_OK(err);
    PLUVO_EXPECT_OK((*db)->Close());
  });
  held.get_future().wait();

  // Declared before the threads, so the slots outlive them. Each thread writes to its own slot and
  // the main thread reads after the join, which makes a mutex unnecessary.
  Error results[2];
  std::vector<std::jthread> starts;
  for (Error& result : results) {
    starts.emplace_back([&] {
      auto db = OpenPostgres(ctx_, cfg_);
      if (!db.ok()) {
        result = db.error();
        return;
      }
      result = EnsurePostgresSchema(ctx_, **db, cfg_, Backups());
      (*db)->Close().Ignore();
    });
  }
  // Polls until both starts show up as ungranted advisory locks, with at most 200 sleeps of 25 ms,
  // about five seconds in all. Releasing earlier could let one start finish before the other
  // arrives, and then nothing would have been tested at the same time.
  int64_t waiting = 0;
  for (int i = 0; i < 200 && waiting < 2; ++i) {
    std::this_thread::sleep_for(25ms);
    auto n = Count("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    PLUVO_ASSERT_OK(n);
    waiting = *n;
  }
  EXPECT_EQ(waiting, 2);
  release.set_value();
  // Destroying the jthreads joins them, so both results are written before they are read below.
  // This has to follow the release, or the join would wait on starts that are still queued behind
  // the holder.
  starts.clear();
  holder.join();

  PLUVO_EXPECT_OK(results[0]) << results[0].Message();
  PLUVO_EXPECT_OK(results[1]) << results[1].Message();
  // Each migration leaves a directory of its own, so a single entry shows that the second start
  // did not migrate again.
  EXPECT_EQ(ListDir(Backups()).size(), 1u);
  auto version = ValidateKnownPostgresSchema(ctx_, *db_);
  PLUVO_ASSERT_OK(version);
  EXPECT_EQ(*version, kPostgresSchemaVersion);
  EXPECT_EQ(ReadMetadata().size(), 1u);
}

// The schema enforces the rules of the tables it was written from.
TEST_F(PostgresSchemaTest, TablesEnforceTheirRules) {
  // One schema serves all cases. The statement beginnings below end in VALUES, so that a case adds
  // just the row it is about.
  PLUVO_ASSERT_OK(Ensure());
  const std::string project =
      "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES ";
  const std::string conversation =
      "INSERT INTO generation_conversations (id, scope_kind, project_id, context, kind, title, "
      "created_at, updated_at) VALUES ";
  const std::string task =
      "INSERT INTO generation_tasks (id, conversation_id, project_id, kind, route_id, family_id, "
      "version_id, provider, model, prompt, params_json, status, message, created_at, "
      "updated_at) VALUES ";
  // The project goes in as raw SQL, unlike the other two arguments, so that a case can pass NULL;
  // a real id must bring its own quotes, as in "'b'".
  auto task_row = [&](const char* id, const char* conv, const char* proj) {
    return task + "('" + id + "', '" + conv + "', " + proj +
           ", 'image', 'r', 'f', 'v', 'p', 'm', '', '{}', 'pending', '', now(), now())";
  };
  const std::string session =
      "INSERT INTO agent_sessions (session_id, project_id, updated_at) VALUES ";
  const std::string flow_run =
      "INSERT INTO workflow_flow_runs (id, project_id, pack_id, flow_slug, definition_json, "
      "definition_digest, inputs_json, created_at, updated_at) VALUES ";
  // The shortest digest the flow tables accept is the concern here: 64 characters pass, and a case
  // further down shows that 63 are refused with 23514.
  const std::string digest(64, 'a');
  const std::string content =
      "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, "
      "created_at, updated_at) VALUES ";
  // Fixed to document d1 of project a at version 1, so a case varies the JSON alone. The text sits
  // between single quotes as it is and must not contain one.
  auto snapshot = [](const std::string& json) {
    return "('a', 'd1', 1, '" + json + "', now(), now())";
  };
  const std::string execution =
      "INSERT INTO generation_plugin_executions (id, revision, status, queue_order, provider, "
      "plugin_id, target_id, needs_recovery, busy, payload) VALUES ";
  // The arguments come as busy, then recovery, while the row lists needs_recovery before busy.
  // execution_row("queued", 0, 1, ...) therefore writes 1, 0. Id, revision, queue order and the
  // three target names are fixed, and a payload has to repeat them to be accepted.
  auto execution_row = [](const char* status, int busy, int recovery, const std::string& json) {
    return "('e1', 1, '" + std::string(status) + "', 1, 'p', 'pl', 't', " +
           std::to_string(recovery) + ", " + std::to_string(busy) + ", '" + json + "')";
  };
  // Repeats the provider, plugin and target that execution_row writes into the columns. The case
  // with another provider shows that a mismatch is refused.
  const std::string ref = R"("ref":{"provider":"p","pluginId":"pl","targetId":"t"})";
  const std::string binding =
      "INSERT INTO feishu_bindings (project_id, account_id, chat_id, chat_name, revision, "
      "status, allowed_users, updated_at) VALUES ";

  struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string statement;
    std::string want_state;    // empty: the statement succeeds
    std::string want_message;  // part of the message
    std::string check = "";    // with success: a query that must give 1
  };
  // The states are PostgreSQL's: 23514 for a check, which the triggers here also raise with a
  // message of their own, 23503 for a foreign key and 23505 for a unique index. Deferred
  // constraints are normally tested at commit, which these cases do not reach because they roll
  // back. SET CONSTRAINTS ALL IMMEDIATE runs the waiting checks on the spot: as the statement
  // under test it makes a missing workflow fail, and in a setup it settles the inserted rows
  // before the delete.
  const std::vector<Case> cases = {
      {"storage mode outside its two values",
       {},
       project + "('a', 'A', 'a', now(), now())",
       "",
       "",
       "SELECT COUNT(*) FROM projects WHERE storage_mode = 'legacy-files'"},
      {"storage mode refused",
       {},
       "INSERT INTO projects (id, name, relative_dir, created_at, updated_at, storage_mode) "
       "VALUES ('a', 'A', 'a', now(), now(), 'other')",
       "23514",
       ""},
      {"task of a project conversation carrying another project",
       {project + "('a', 'A', 'a', now(), now()), ('b', 'B', 'b', now(), now())",
        conversation + "('c1', 'project', 'a', 'studio', 'image', 't', now(), now())"},
       task_row("t1", "c1", "'b'"),
       "23514",
       "generation task conversation project mismatch"},
      {"task of a project conversation without a project",
       {project + "('a', 'A', 'a', now(), now())",
        conversation + "('c1', 'project', 'a', 'studio', 'image', 't', now(), now())"},
       task_row("t1", "c1", "NULL"),
       "23514",
       "generation task conversation project mismatch"},
      {"task of a workspace conversation with any project",
       {project + "('b', 'B', 'b', now(), now())",
        conversation + "('c1', 'workspace', NULL, 'studio', 'image', 't', now(), now())"},
       task_row("t1", "c1", "'b'"),
       "",
       ""},
      {"moving a task to another project",
       {project + "('a', 'A', 'a', now(), now()), ('b', 'B', 'b', now(), now())",
        conversation + "('c1', 'project', 'a', 'studio', 'image', 't', now(), now())",
        task_row("t1", "c1", "'a'")},
       "UPDATE generation_tasks SET project_id = 'b'",
       "23514",
       "generation task conversation project mismatch"},
      {"conversation context change",
       {conversation + "('c1', 'workspace', NULL, 'studio', 'image', 't', now(), now())"},
       "UPDATE generation_conversations SET context = 'agent'",
       "23514",
       "generation conversation ownership is immutable"},
      {"conversation title change",
       {conversation + "('c1', 'workspace', NULL, 'studio', 'image', 't', now(), now())"},
       "UPDATE generation_conversations SET title = 'new'",
       "",
       "",
       "SELECT COUNT(*) FROM generation_conversations WHERE scope_id = 'studio'"},
      {"workspace conversation with a project",
       {project + "('a', 'A', 'a', now(), now())"},
       conversation + "('c1', 'workspace', 'a', 'studio', 'image', 't', now(), now())",
       "23514",
       ""},
      {"project conversation outside the studio",
       {project + "('a', 'A', 'a', now(), now())"},
       conversation + "('c1', 'project', 'a', 'agent', 'image', 't', now(), now())",
       "23514",
       ""},
      {"project conversation scope id",
       {project + "('a', 'A', 'a', now(), now())"},
       conversation + "('c1', 'project', 'a', 'studio', 'image', 't', now(), now())",
       "",
       "",
       "SELECT COUNT(*) FROM generation_conversations WHERE scope_id = 'project-a'"},
      {"a new session gets its control row",
       {},
       session + "('s1', '', now())",
       "",
       "",
       "SELECT COUNT(*) FROM agent_session_control WHERE session_id = 's1' AND revision = 0 "
       "AND root_run_lease_token = 0"},
      {"session ownership change",
       {project + "('a', 'A', 'a', now(), now())", session + "('s1', 'a', now())"},
       "UPDATE agent_sessions SET project_id = ''",
       "23514",
       "session ownership is immutable"},
      {"deleting a project deletes its sessions, not the global ones",
       {project + "('a', 'A', 'a', now(), now())", session + "('s1', 'a', now())",
        session + "('s2', '', now())",
        "INSERT INTO agent_session_state (session_id, project_id) VALUES ('s1', 'a')",
        "SET CONSTRAINTS ALL IMMEDIATE"},
       "DELETE FROM projects WHERE id = 'a'",
       "",
       "",
       "SELECT COUNT(*) FROM agent_sessions WHERE session_id = 's2' AND NOT EXISTS "
       "(SELECT 1 FROM agent_session_state) AND NOT EXISTS (SELECT 1 FROM agent_session_control "
       "WHERE session_id = 's1')"},
      {"a task whose workflow is missing fails at the deferred check",
       {"INSERT INTO projects (id, name, relative_dir, created_at, updated_at) VALUES "
        "('a', 'A', 'a', now(), now())",
        "INSERT INTO agent_tasks (project_id, id, workflow_id, created_at, updated_at) "
        "VALUES ('a', 't1', 'w-missing', now(), now())"},
       "SET CONSTRAINTS ALL IMMEDIATE",
       "23503",
       ""},
      {"flow run inputs change",
       {project + "('a', 'A', 'a', now(), now())",
        flow_run + "('r1', 'a', 'pk', 'f', '{\"schemaVersion\":2}', '" + digest +
            "', '{}', now(), now())"},
       "UPDATE workflow_flow_runs SET inputs_json = '{\"x\":1}'",
       "23514",
       "flow run definition and inputs are immutable"},
      {"flow run status change and the same inputs again",
       {project + "('a', 'A', 'a', now(), now())",
        flow_run + "('r1', 'a', 'pk', 'f', '{\"schemaVersion\":1}', '" + digest +
            "', '{}', now(), now())"},
       "UPDATE workflow_flow_runs SET status = 'done', inputs_json = '{}'",
       "",
       "",
       "SELECT COUNT(*) FROM workflow_flow_runs WHERE status = 'done'"},
      {"flow definition of schema version 3",
       {project + "('a', 'A', 'a', now(), now())"},
       flow_run + "('r1', 'a', 'pk', 'f', '{\"schemaVersion\":3}', '" + digest +
           "', '{}', now(), now())",
       "23514",
       ""},
      {"flow digest of 63 characters",
       {project + "('a', 'A', 'a', now(), now())"},
       flow_run + "('r1', 'a', 'pk', 'f', '{\"schemaVersion\":1}', '" + std::string(63, 'a') +
           "', '{}', now(), now())",
       "23514",
       ""},
      {"snapshot update that changes nothing",
       {"INSERT INTO workflow_flow_snapshots VALUES ('s1', 'pk', 'f', '{\"schemaVersion\":1}', '" +
        digest + "', now())"},
       "UPDATE workflow_flow_snapshots SET pack_id = pack_id",
       "23514",
       "flow snapshot is immutable"},
      {"snapshot of schema version 3",
       {project + "('a', 'A', 'a', now(), now())",
        "INSERT INTO documents VALUES ('a', 'd1', 'd1.md', 'h', 'present', now())"},
       content + snapshot(R"({"format":"quorvel-document","schemaVersion":3,)"
                          R"("document":{"id":"d1","version":1}})"),
       "",
       "",
       "SELECT COUNT(*) FROM document_contents"},
      {"snapshot of schema version 4",
       {project + "('a', 'A', 'a', now(), now())",
        "INSERT INTO documents VALUES ('a', 'd1', 'd1.md', 'h', 'present', now())"},
       content + snapshot(R"({"format":"quorvel-document","schemaVersion":4,)"
                          R"("document":{"id":"d1","version":1}})"),
       "23514",
       ""},
      {"snapshot whose document version differs",
       {project + "('a', 'A', 'a', now(), now())",
        "INSERT INTO documents VALUES ('a', 'd1', 'd1.md', 'h', 'present', now())"},
       content + snapshot(R"({"format":"quorvel-document","schemaVersion":1,)"
                          R"("document":{"id":"d1","version":2}})"),
       "23514",
       ""},
      {"snapshot that is not JSON is a check failure, not a parse error",
       {project + "('a', 'A', 'a', now(), now())",
        "INSERT INTO documents VALUES ('a', 'd1', 'd1.md', 'h', 'present', now())"},
       content + snapshot("{not json"),
       "23514",
       ""},
      {"execution row consistent with its payload",
       {},
       execution + execution_row("running", 0, 0,
                                 R"({"version":3,"id":"e1","revision":1,"status":"running",)"
                                 R"("queueOrder":1,)" +
                                     ref + "}"),
       "",
       "",
       "SELECT COUNT(*) FROM generation_plugin_executions"},
      {"queued execution that is not busy",
       {},
       execution + execution_row("queued", 0, 1,
                                 R"({"version":3,"id":"e1","revision":1,"status":"queued",)"
                                 R"("queueOrder":1,)" +
                                     ref + "}"),
       "23514",
       ""},
      {"execution whose provider differs from its payload",
       {},
       execution + execution_row("running", 0, 0,
                                 R"({"version":3,"id":"e1","revision":1,"status":"running",)"
                                 R"("queueOrder":1,"ref":{"provider":"other"}})"),
       "23514",
       ""},
      {"execution payload of version 2",
       {},
       execution + execution_row("running", 0, 0,
                                 R"({"version":2,"id":"e1","revision":1,"status":"running",)"
                                 R"("queueOrder":1,)" +
                                     ref + "}"),
       "23514",
       ""},
      {"held slot makes an execution busy and in need of recovery",
       {},
       execution + execution_row("running", 1, 1,
                                 R"({"version":3,"id":"e1","revision":1,"status":"running",)"
                                 R"("queueOrder":1,"slotHeld":true,)" +
                                     ref + "}"),
       "",
       "",
       "SELECT COUNT(*) FROM generation_plugin_executions WHERE busy = 1"},
      {"two active bindings of one chat",
       {binding + "('a', 'acc', 'chat', 'n', 1, 'active', '[]', now())"},
       binding + "('b', 'acc', 'chat', 'n', 1, 'active', '[]', now())",
       "23505",
       ""},
      {"an active and a disabled binding of one chat",
       {binding + "('a', 'acc', 'chat', 'n', 1, 'active', '[]', now())"},
       binding + "('b', 'acc', 'chat', 'n', 1, 'disabled', '[]', now())",
       "",
       "",
       "SELECT COUNT(*) FROM feishu_bindings WHERE status = 'disabled'"},
      {"allowed users that are not JSON",
       {},
       binding + "('a', 'acc', 'chat', 'n', 1, 'active', '[', now())",
       "23514",
       ""},
      {"reference asset keys unique only when not blank",
       {project + "('a', 'A', 'a', now(), now())",
        "INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, created_at, "
        "updated_at) VALUES ('x', 'image', 'x.png', 'image/png', 1, now(), now())",
        "INSERT INTO project_reference_assets (id, project_id, asset_id, identity_key, "
        "created_at, updated_at) VALUES ('r1', 'a', 'x', ' ', now(), now())"},
       "INSERT INTO project_reference_assets (id, project_id, asset_id, identity_key, "
       "created_at, updated_at) VALUES ('r2', 'a', 'x', ' ', now(), now()), "
       "('r3', 'a', 'x', 'hero', now(), now())",
       "",
       "",
       "SELECT COUNT(*) FROM project_reference_assets WHERE identity_key = 'hero'"},
      {"deleting a library asset clears the references that used it",
       {"INSERT INTO library_assets (id, kind, filename, mime_type, size_bytes, created_at, "
        "updated_at) VALUES ('x', 'image', 'x.png', 'image/png', 1, now(), now())",
        conversation + "('c1', 'workspace', NULL, 'studio', 'image', 't', now(), now())",
        task_row("t1", "c1", "NULL"),
        "INSERT INTO generation_task_references VALUES ('t1', 0, 'x', NULL, now())",
        "INSERT INTO generation_task_assets (task_id, slot_index, asset_id, created_at, "
        "updated_at) VALUES ('t1', 0, 'x', now(), now())"},
       "DELETE FROM library_assets WHERE id = 'x'",
       "",
       "",
       "SELECT COUNT(*) FROM generation_task_references WHERE asset_id IS NULL AND NOT EXISTS "
       "(SELECT 1 FROM generation_task_assets)"},
  };
  const Error rollback = Sentinel("roll back the case");
  for (const Case& c : cases) {
    Error err = db_->Transaction(ctx_, [&](sqldb::Handle& tx) -> Error {
      for (const std::string& sql : c.setup) {
        Error setup = tx.Exec(ctx_, sql).error();
        PLUVO_EXPECT_OK(setup) << c.name << ": " << sql << ": " << setup.Message();
        // A failed statement aborts the transaction, so going on would report a misleading state
        // for the statement under test. The case ends here with the setup's own message already
        // recorded.
        if (setup) return rollback;
      }
      Error got = tx.Exec(ctx_, c.statement).error();
      if (c.want_state.empty()) {
        PLUVO_EXPECT_OK(got) << c.name << ": " << got.Message();
        if (!got && !c.check.empty()) {
          // The query has to run on tx, because the case's rows are not committed and another
          // session could not see them. It must give exactly 1, so the cases phrase their
          // expectation as a count of one matching row.
          auto one = tx.Get<int64_t>(ctx_, c.check);
          EXPECT_TRUE(one.ok() && *one == 1)
              << c.name << ": " << (one.ok() ? std::to_string(*one) : one.error().Message());
        }
      } else {
        EXPECT_EQ(sqldb::SQLState(got), c.want_state) << c.name << ": " << got.Message();
        // A case that gives no message matches any text, as searching for an empty string succeeds
        // at position 0. Where a trigger raises the error, the message is what tells it from an
        // ordinary check with the same state.
        EXPECT_NE(got.Message().find(c.want_message), std::string::npos)
            << c.name << ": " << got.Message();
      }
      return rollback;
    });
    EXPECT_TRUE(Is(err, rollback)) << c.name << ": " << err.Message();
  }
}

}  // namespace
}  // namespace pluvo::repository

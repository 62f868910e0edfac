#include "services/server/internal/repository/postgres/backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "packages/base/env.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/postgres/test_support.h"
#include "services/server/internal/repository/postgres/tool.h"

namespace pluvo::repository {
namespace {

using testing::PostgresConfigFor;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PostgresBackupTest : public testing::PostgresRepositoryTest {
 protected:
  void SetUp() override {
    testing::PostgresRepositoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved_path_ = Getenv("PATH");
    PLUVO_ASSERT_OK(EnsurePostgresSchema(ctx_, *db_, cfg_, dir_.path() + "/backups"));
    PLUVO_ASSERT_OK(
        db_->Exec(ctx_,
                  "INSERT INTO projects (id, name, relative_dir, created_at, updated_at) "
                  "VALUES ('p1', 'Pilot', 'p1', now(), now())")
            .error());
  }
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    testing::PostgresRepositoryTest::TearDown();
  }

  // Puts a script named tool first on the search path; it records its arguments and its
  // PGPASSWORD, then runs body.
  std::string FakeTool(const std::string& tool, const std::string& body) {
    std::string bin = dir_.path() + "/fake-bin";
    ::mkdir(bin.c_str(), 0700);
    std::string log = dir_.path() + "/" + tool + ".log";
    std::ofstream(bin + "/" + tool) << "#!/bin/sh\necho \"args: $*\" > " << log
                                    << "\necho \"password: $PGPASSWORD\" >> " << log << "\n"
                                    << body << "\n";
    ::chmod((bin + "/" + tool).c_str(), 0755);
    ::setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
    return log;
  }

  Result<std::string> Digest(const config::DatabaseConfig& cfg) {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db, OpenPostgres(ctx_, cfg));
    Result<std::string> digest = PostgresStructureDigest(ctx_, *db);
    db->Close().Ignore();
    return digest;
  }

  std::string saved_path_;
};

TEST_F(PostgresBackupTest, ArchiveRestoresIntoAnEmptyDatabaseWithTheSameDigests) {
  std::string archive = dir_.path() + "/pluvo.dump";
  PLUVO_ASSERT_OK(BackupPostgres(ctx_, cfg_, archive));
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto target_url = pg_->CreateSibling("restored");
  PLUVO_ASSERT_OK(target_url);
  config::DatabaseConfig target = PostgresConfigFor(*target_url);
  Error restored = RestorePostgres(ctx_, target, archive);
  PLUVO_ASSERT_OK(restored);

  auto source_digest = Digest(cfg_);
  auto target_digest = Digest(target);
  ASSERT_TRUE(source_digest.ok() && target_digest.ok());
  EXPECT_EQ(*source_digest, *target_digest);
  PostgresInspection inspection;
  PLUVO_ASSERT_OK(InspectPostgres(ctx_, target, &inspection));
  EXPECT_EQ(inspection.version, kPostgresSchemaVersion);
  auto db = OpenPostgres(ctx_, target);
  PLUVO_ASSERT_OK(db);
  auto name = (*db)->Get<std::string>(ctx_, "SELECT name FROM projects WHERE id = 'p1'");
  PLUVO_ASSERT_OK(name);
  EXPECT_EQ(*name, "Pilot");
  // The restored schema is current: opening it again changes nothing.
  PLUVO_EXPECT_OK(EnsurePostgresSchema(ctx_, **db, target, dir_.path() + "/backups"));
  PLUVO_EXPECT_OK((*db)->Close());
}

TEST_F(PostgresBackupTest, PasswordReachesTheToolOnlyThroughItsEnvironment) {
  // The server requires the password: a dump only works when it arrives.
  auto url = ParseURL(pg_->url());
  ASSERT_TRUE(url.ok() && url->user && url->user->has_password);
  std::string password = url->user->password;
  // A wrapper that records what it was given and runs the real tool.
  std::string log =
      FakeTool("pg_dump", "exec \"$(PATH='" + saved_path_ + "' command -v pg_dump)\" \"$@\"");
  std::string archive = dir_.path() + "/pluvo.dump";
  PLUVO_ASSERT_OK(BackupPostgres(ctx_, cfg_, archive));
  std::string seen = ReadFile(log);
  EXPECT_NE(seen.find("password: " + password), std::string::npos) << seen;
  std::string args = seen.substr(0, seen.find('\n'));
  EXPECT_EQ(args.find(password), std::string::npos) << args;
  EXPECT_NE(args.find("--dbname=postgres://postgres@127.0.0.1:"), std::string::npos) << args;
  EXPECT_NE(args.find("--no-password"), std::string::npos) << args;
}

TEST_F(PostgresBackupTest, FailedOrRefusedBackupsLeaveNoFileBehind) {
  std::string existing = dir_.path() + "/existing.dump";
  std::ofstream(existing) << "keep me";
  EXPECT_EQ(BackupPostgres(ctx_, cfg_, existing).Message(),
            "cannot create new PostgreSQL backup destination");
  EXPECT_EQ(ReadFile(existing), "keep me");

  FakeTool("pg_dump", "echo partial; echo 'FATAL: password=s3cret' >&2; exit 1");
  std::string failed = dir_.path() + "/failed.dump";
  Error err = BackupPostgres(ctx_, cfg_, failed);
  EXPECT_EQ(err.Message(),
            "pg_dump failed; check client availability, server version and access permissions");
  EXPECT_FALSE(Exists(failed));

  EXPECT_EQ(BackupPostgres(ctx_, {.driver = "sqlite"}, failed).Message(),
            "PostgreSQL backup requires driver postgres");

  // An unrecognised schema is never dumped.
  ::setenv("PATH", saved_path_.c_str(), 1);
  auto stray_url = pg_->CreateSibling("stray");
  PLUVO_ASSERT_OK(stray_url);
  auto stray = OpenPostgres(ctx_, PostgresConfigFor(*stray_url));
  PLUVO_ASSERT_OK(stray);
  PLUVO_ASSERT_OK((*stray)->Exec(ctx_, "CREATE SCHEMA quorvel_pluvo").error());
  PLUVO_ASSERT_OK((*stray)->Exec(ctx_, "CREATE TABLE stray (id bigint)").error());
  PLUVO_EXPECT_OK((*stray)->Close());
  EXPECT_EQ(BackupPostgres(ctx_, PostgresConfigFor(*stray_url), failed).Message(),
            "unrecognized PostgreSQL structure; original data preserved");
  EXPECT_FALSE(Exists(failed));
}

TEST_F(PostgresBackupTest, RestoreRefusesADatabaseWithDataOfItsOwn) {
  std::string archive = dir_.path() + "/pluvo.dump";
  PLUVO_ASSERT_OK(BackupPostgres(ctx_, cfg_, archive));
  std::string log = FakeTool("pg_restore", "exit 0");

  EXPECT_EQ(RestorePostgres(ctx_, cfg_, archive).Message(),
            "restore requires a separate empty database without the application schema; "
            "existing data preserved");

  auto public_url = pg_->CreateSibling("public");
  PLUVO_ASSERT_OK(public_url);
  config::DatabaseConfig with_table = PostgresConfigFor(*public_url);
  auto db = sqldb::testing::PostgresTestDatabase::Connect(*public_url);
  PLUVO_ASSERT_OK(db);
  PLUVO_ASSERT_OK((*db)->Exec(ctx_, "CREATE TABLE public.notes (id bigint)").error());
  PLUVO_EXPECT_OK((*db)->Close());
  EXPECT_EQ(RestorePostgres(ctx_, with_table, archive).Message(),
            "restore requires a separate empty database; existing data preserved");
  EXPECT_FALSE(Exists(log)) << "pg_restore ran";

  EXPECT_EQ(RestorePostgres(ctx_, cfg_, dir_.path() + "/missing.dump").Message(),
            "cannot open PostgreSQL backup");
  EXPECT_EQ(RestorePostgres(ctx_, {.driver = "sqlite"}, archive).Message(),
            "PostgreSQL restore requires driver postgres");
}

TEST_F(PostgresBackupTest, RestoreOfABrokenArchiveLeavesTheTargetEmpty) {
  std::string archive = dir_.path() + "/broken.dump";
  std::ofstream(archive) << "PGDMP but not really an archive";
  auto target_url = pg_->CreateSibling("target");
  PLUVO_ASSERT_OK(target_url);
  config::DatabaseConfig target = PostgresConfigFor(*target_url);
  EXPECT_EQ(RestorePostgres(ctx_, target, archive).Message(),
            "pg_restore failed; source backup and target data preserved");
  PostgresInspection inspection;
  PLUVO_EXPECT_OK(InspectPostgres(ctx_, target, &inspection));
  EXPECT_FALSE(inspection.initialized);
  EXPECT_EQ(ReadFile(archive), "PGDMP but not really an archive");
}

TEST_F(PostgresBackupTest, RestoredSchemaThatFailsValidationStaysForDiagnosis) {
  // An archive of a database whose structure was changed by hand.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "DROP INDEX packs_source_idx").error());
  std::string archive = dir_.path() + "/changed.dump";
  // The backup itself refuses the changed schema, so dump it with the tool directly.
  auto cmd = PostgresTool(cfg_, "pg_dump",
                          {"--format=custom", "--schema=quorvel_pluvo", "--no-owner",
                           "--no-privileges", "--file=" + archive});
  PLUVO_ASSERT_OK(cmd);
  PLUVO_ASSERT_OK(RunPostgresTool(ctx_, *cmd, -1, -1));

  auto target_url = pg_->CreateSibling("diagnosis");
  PLUVO_ASSERT_OK(target_url);
  config::DatabaseConfig target = PostgresConfigFor(*target_url);
  EXPECT_EQ(RestorePostgres(ctx_, target, archive).Message(),
            "restored database is unsupported; preserved for diagnosis: unsupported PostgreSQL "
            "structure; original data preserved");
  auto db = OpenPostgres(ctx_, target);
  PLUVO_ASSERT_OK(db);
  auto rows = (*db)->Get<int64_t>(ctx_, "SELECT COUNT(*) FROM projects");
  PLUVO_ASSERT_OK(rows);
  EXPECT_EQ(*rows, 1);
  PLUVO_EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace pluvo::repository

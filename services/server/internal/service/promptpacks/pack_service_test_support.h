// The pack service over a real settings database, on SQLite or on a database of its own on
// the PostgreSQL test server, with a real pack files directory; and archives for it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/repository/postgres/open.h"
#include "services/server/internal/repository/postgres/schema.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks::testing {

// Gives tests a working PromptPackService on a chosen engine, together with helpers that seed and
// read its rows. The fixture opens the database, creates the schema, then builds one repository
// which it shares with the service, so tests see exactly what the service stored. The seeding
// helpers write through the repository and skip the service's checks, which allows states that
// service calls might refuse. Separately, BundleOf and ArchiveOf turn a short spec into a pack
// bundle and its encoded bytes, without using the fixture.
enum class TestEngine { kSQLite, kPostgres };

// GoogleTest puts the result into the test name, so it must be unique for each engine and hold
// only letters, digits and underscores.
inline std::string EngineName(const ::testing::TestParamInfo<TestEngine>& info) {
  return info.param == TestEngine::kSQLite ? "SQLite" : "Postgres";
}

// The parameter picks the engine, and suites that derive from this fixture must be instantiated
// with TestEngine values. Everything it creates belongs to a single test.
class PackServiceTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  // The order matters: open the database, create its tables, and only then build the repository
  // and the service on top. A failed step returns early and leaves the later members null, which
  // TearDown has to cope with.
  void SetUp() override {
    if (GetParam() == TestEngine::kPostgres) {
      PLUVO_POSTGRES_TEST_SETUP(pg_);
      const config::DatabaseConfig cfg{.driver = config::kDriverPostgres, .dsn = pg_->url()};
      auto db = repository::OpenPostgres(ctx_, cfg);
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      // The backup path lies inside the temporary directory, so whatever is written there stays
      // with this test's other files.
      PLUVO_ASSERT_OK(
          repository::EnsurePostgresSchema(ctx_, *db_, cfg, dir_.path() + "/postgres-backups"));
    } else {
      auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      db_ = *db;
      PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    }
    repo_ = std::make_shared<repository::packs::PackRepository>(db_);
    // The second argument is an empty Error, meaning no failure is handed to the service, and
    // files_ becomes its pack files directory.
    service_ = std::make_unique<PromptPackService>(repo_, Error(), files_);
  }
  // The service and the fixture's repository pointer are released before the database closes, so
  // neither is left holding a closed handle.
  void TearDown() override {
    service_.reset();
    repo_.reset();
    // Null when SetUp stopped before the database was open; GoogleTest calls TearDown even then.
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // An upsert: calling it again with the same id replaces the pack row instead of failing. The
  // defaults give an enabled local pack without a release.
  void AddPack(const std::string& id, const std::string& source = "local", bool enabled = true,
               const std::string& release = "") {
    PLUVO_ASSERT_OK(repo_->UpsertPack(repository::packs::PackModel{.id = id,
                                                                   .name = "Pack " + id,
                                                                   .version = "1.0.0",
                                                                   .release_id = release,
                                                                   .author = "me",
                                                                   .source = source,
                                                                   .enabled = enabled}));
  }
  // An entry row; metadata is JSON object text.
  void AddEntry(const std::string& pack, const std::string& kind, const std::string& slug,
                const std::string& source = "pack", const std::string& metadata = "{}",
                const std::string& overridden = "", const std::string& body = "") {
    // The id is always built as pack/kind/slug, for example "lib/prompt/tone", which is the form
    // Row and LinkTo expect. An empty body argument selects the default "Body of lib/tone" plus a
    // newline, so an entry with an empty body cannot be made this way.
    PLUVO_ASSERT_OK(repo_->UpsertEntry(repository::packs::PackEntryModel{
        .id = pack + "/" + kind + "/" + slug,
        .pack_id = pack,
        .kind = kind,
        .slug = slug,
        .name = "Name " + slug,
        .title = "Title " + slug,
        .description = "About " + slug,
        .body = body.empty() ? "Body of " + pack + "/" + slug + "\n" : body,
        .metadata = metadata,
        .source = source,
        .overridden_from = overridden}));
  }
  // An empty label falls back to the category id.
  void AddCategory(const std::string& pack, const std::string& id, int64_t order = 0,
                   const std::string& source = "pack", const std::string& label = "") {
    PLUVO_ASSERT_OK(repo_->UpsertCategory(
        repository::packs::PackCategoryModel{.pack_id = pack,
                                             .id = id,
                                             .label = label.empty() ? id : label,
                                             .order = order,
                                             .source = source}));
  }
  // Metadata that makes an entry a link to entry id of the given pack. Both values are pasted into
  // the JSON without escaping, so they must not contain quotes or backslashes.
  static std::string LinkTo(const std::string& id, const std::string& pack) {
    return R"({"linked":true,"copied_from":")" + id + R"(","copied_from_pack":")" + pack + R"("})";
  }

  // The stored row, or an empty row with the failure's message as its id.
  repository::packs::PackEntryModel Row(const std::string& id) {
    // Because a failure turns into an odd id with the other fields at their defaults, a test can
    // compare fields directly and still fail when the row is absent.
    Result<repository::packs::PackEntryModel> row = repo_->GetEntry(id);
    return row.ok() ? *row : repository::packs::PackEntryModel{.id = row.error().Message()};
  }
  // "<id> <source> <overridden_from>" of every entry row of the pack, in id order.
  std::vector<std::string> RowStates(const std::string& pack) {
    Result<std::vector<repository::packs::PackEntryModel>> rows = repo_->ListEntriesByPack(pack);
    std::vector<std::string> out;
    // A one-element list holding the message can't be mistaken for a pack without entries.
    if (!rows.ok()) return {rows.error().Message()};
    // With no overridden_from the string ends in a space, as in "mine/prompt/own user ", and
    // expected values must include it.
    for (const auto& r : *rows) out.push_back(r.id + " " + r.source + " " + r.overridden_from);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the service, repository and database handles go
  // before the PostgreSQL test database and the temporary directory they use.
  Context ctx_;
  sqldb::testing::TempDir dir_;
  // Must stay declared after dir_, whose path its initializer reads.
  std::string files_ = dir_.path() + "/packs";
  // Used on the PostgreSQL engine only; SetUp leaves it null for SQLite.
  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::unique_ptr<PromptPackService> service_;
};

// A pack archive of prompts, written by the archive writer.
struct ArchiveSpec {
  std::string id;
  std::string version = "1.0.0";
  std::vector<std::string> prompts;  // slugs; each body "Body of <slug>"
  std::string flow_body;             // a flow "make" with this body when not empty
};

// Builds the bundle in memory and checks nothing, so a broken flow body passes through unchanged.
// Prompts come first, in the order given, followed by the flow if there is one.
inline archive::Bundle BundleOf(const ArchiveSpec& spec) {
  archive::Bundle bundle;
  bundle.manifest = archive::Manifest{
      .id = spec.id, .name = "Pack " + spec.id, .version = spec.version, .author = "me"};
  for (const std::string& slug : spec.prompts) {
    // The body names only the slug, "Body of tone", whereas AddEntry writes "Body of lib/tone"; a
    // test can tell an archived entry from a seeded one by that.
    bundle.entries.push_back(archive::Entry{.id = archive::EntryID(spec.id, "prompt", slug),
                                            .pack_id = spec.id,
                                            .kind = "prompt",
                                            .slug = slug,
                                            .name = "Prompt " + slug,
                                            .title = "Prompt " + slug,
                                            .body = "Body of " + slug + "\n",
                                            .metadata = {{"category", "extra"}}});
  }
  if (!spec.flow_body.empty()) {
    bundle.entries.push_back(archive::Entry{.id = archive::EntryID(spec.id, "flow", "make"),
                                            .pack_id = spec.id,
                                            .kind = "flow",
                                            .slug = "make",
                                            .name = "Make",
                                            .body = spec.flow_body});
  }
  return bundle;
}

// GoogleTest's fatal assertions need a void function, so an encoding failure is recorded with
// EXPECT and the caller goes on with an empty string.
inline std::string ArchiveOf(const ArchiveSpec& spec) {
  Result<std::string> data = internal::EncodeBundle(BundleOf(spec));
  EXPECT_TRUE(data.ok()) << (data.ok() ? "" : data.error().Message());
  return data.ok() ? *data : "";
}

}  // namespace pluvo::service::promptpacks::testing
